/*
 * Fetches bot updates by long polling and turns start messages that carry a token into customer
 * activations, as a chain of callbacks. Poller loads the saved offset, or steps over the backlog
 * when there is none, then goes round from request to sliced handling to a pause and back. Each
 * callback it leaves behind holds a shared_ptr to the Poller and checks stopped_ before going on,
 * so stop() may come while a request or timer is pending. Task builds the Environment from the
 * process's services, owns the Poller and shares with the pool a count of running transfers that
 * its stop() waits on.
 */
#include "links/telegram_polling.hpp"

#include "framework/env/env.hpp"
#include "framework/http/app.hpp"
#include "framework/json/optional.hpp"
#include "framework/log/log.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/system_settings_service.hpp"
#include "telegram/polling_state.hpp"
#include "links/ws_manager.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace zentill::routers::telegram_polling {


namespace {

constexpr std::string_view kStart = "/start";

// The pointer leads into the object, so it is valid only while that object lives unchanged. A key
// holding JSON null gives a pointer to that null, not nullptr.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool empty_value(const Json* value) {
  return !value || value->is_null() || ((value->is_object() || value->is_array() || value->is_string()) && value->empty());
}

std::string text_of(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// Where the first run of blanks (White_Space code points) begins and ends; npos when none.
std::pair<std::size_t, std::size_t> first_blank_run(std::string_view text) {
  // For "/start  abc" with two spaces the answer is {6, 8}, so the token starts at end.
  std::size_t begin = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view code_point = unicode::cut(text.substr(at), 1);
    const bool blank = !code_point.empty() && unicode::trim(code_point).empty();
    if (blank && begin == std::string_view::npos) begin = at;
    if (!blank && begin != std::string_view::npos) return {begin, at};
    // At least one byte is stepped over, or an empty cut would keep the loop from ending.
    at += std::max<std::size_t>(code_point.size(), 1);
  }
  return {begin, text.size()};
}

}  // namespace

std::optional<StartCommand> parse_start_command(const Json& update) {
  const Json* message = member(update, "message");
  if (empty_value(message)) message = member(update, "edited_message");
  if (empty_value(message) || !message->is_object()) return std::nullopt;
  const std::string full = text_of(member(*message, "text"));
  const std::string_view text = unicode::trim(full);
  // Only the prefix is compared, so "/start@name abc" passes too and gives the token abc.
  if (text.substr(0, kStart.size()) != kStart) return std::nullopt;
  const auto [begin, end] = first_blank_run(text);
  if (begin == std::string_view::npos) return std::nullopt;
  StartCommand command;
  command.token = std::string(unicode::trim(text.substr(end)));
  const Json* chat = member(*message, "chat");
  command.chat_id = chat ? text_of(member(*chat, "id")) : "";
  const Json* from = member(*message, "from");
  // text_of returns a temporary here; copying the trimmed view into a string within the same
  // expression keeps it from dangling.
  const std::string username(unicode::trim(from ? text_of(member(*from, "username")) : ""));
  if (!username.empty()) command.username = username;
  if (command.token.empty() || command.chat_id.empty()) return std::nullopt;
  return command;
}

// An update_id of 41 gives 42: the Bot API takes an offset as confirming the updates with lower
// ids.
std::int64_t next_offset(const Json& update) {
  const Json* id = member(update, "update_id");
  if (id && id->is_number_integer()) return id->get<std::int64_t>() + 1;
  return 1;
}

// ---- the loop ---------------------------------------------------------------------------

Poller::Poller(Environment env)
    : env_(std::move(env)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

// Needs a Poller already owned by a shared_ptr, since the steps from here on call
// shared_from_this().
void Poller::start() { begin(); }

// stopped_ turns away callbacks that still arrive, the shared flag reaches a transfer on the pool,
// and cancel_pause_ drops a waiting timer; it is empty while a request is in flight.
void Poller::stop() {
  stopped_ = true;
  cancelled_->store(true);
  if (cancel_pause_) cancel_pause_();
  cancel_pause_ = nullptr;
}

std::string Poller::masked(std::string_view text) const {
  return telegram_polling_state::mask_bot_token(text, env::get("TELEGRAM_BOT_TOKEN").value_or(""));
}

// A missing, blank, out-of-range or only partly numeric value such as "12x" gives none, which
// sends begin() to skip_backlog().
std::optional<std::int64_t> Poller::load_offset() {
  db::Session session = env_.open_session();
  const auto value = system_settings_service::get_system_setting_value(session, OFFSET_KEY);
  session.close();
  if (!value) return std::nullopt;
  const std::string_view text = unicode::trim(*value);
  std::int64_t offset = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return offset;
}

void Poller::save_offset(std::int64_t offset) {
  db::Session session = env_.open_session();
  session.begin_write();
  const bool exists = system_settings_service::has_system_setting(session, OFFSET_KEY);
  // The description is given when the row is made; later writes change the value only.
  system_settings_service::upsert_system_setting(session, OFFSET_KEY, std::to_string(offset),
                                  exists ? std::nullopt : std::optional<std::string>(OFFSET_DESCRIPTION));
  session.commit();
}

void Poller::begin() {
  try {
    offset_ = load_offset();
  } catch (const std::exception& e) {
    // Retried: the task must outlive a database that is briefly unavailable.
    failed(e);
    pause(next_failure_pause(), &Poller::begin);
    return;
  }
  // With a saved offset, updates that arrived in the meantime are fetched and handled; only
  // without one is the backlog passed over.
  if (offset_) {
    poll();
  } else {
    skip_backlog();
  }
}

// Updates that waited while the backend was not polling are confirmed, not handled.
void Poller::skip_backlog() {
  try {
    env_.get_updates(std::nullopt, kBacklogPollSeconds, cancelled_, [self = shared_from_this()](Json updates) {
      if (self->stopped_) return;
      if (updates.is_array() && !updates.empty()) {
        // With ids 7, 8 and 9 waiting the offset becomes 10; an empty answer leaves it unset and
        // poll() asks without one.
        self->offset_ = next_offset(updates.back());
        try {
          self->save_offset(*self->offset_);
        } catch (const std::exception&) {
          // The offset held here still confirms them with the next poll.
        }
      }
      self->poll();
    });
  } catch (const std::exception&) {
    poll();  // the regular poll reports and retries
  }
}

void Poller::poll() {
  try {
    env_.get_updates(offset_, kLongPollSeconds, cancelled_, [self = shared_from_this()](Json updates) {
      if (!self->stopped_) self->polled(std::move(updates));
    });
  } catch (const std::exception& e) {
    // Reached when the request cannot be started; an error of the transfer itself is read in
    // polled().
    failed(e);
    pause(next_failure_pause(), &Poller::poll);
  }
}

void Poller::polled(Json updates) {
  bool good = false;
  try {
    const auto error = env_.updates_error();
    telegram_polling_state::set_error(error);
    good = !error.has_value();
  } catch (const std::exception& e) {
    failed(e);
    good = false;
  }
  // Shared because later slices outlive this call; an answer that is no array becomes an empty
  // batch and still leads to the next pause.
  auto batch = std::make_shared<const Json>(updates.is_array() ? std::move(updates) : Json::array());
  handle_from(std::move(batch), 0, good);
}

// One slice of the answer's updates, then the loop serves whatever waits before the next slice:
// an answer of thousands of updates never holds the loop for more than a slice.
void Poller::handle_from(std::shared_ptr<const Json> batch, std::size_t next, bool good) {
  const auto slice_end = std::chrono::steady_clock::now() + kSliceTime;
  // With 100 quick updates the slices are 32, 32, 32 and 4; if the time is up after 3, the slice
  // still goes on to 8.
  for (std::size_t handled = 0; next < batch->size();) {
    try {
      handle((*batch)[next++]);
    } catch (const std::exception& e) {
      failed(e);
      good = false;
      next = batch->size();  // the rest is offered again by the next poll
      break;
    }
    ++handled;
    if (handled >= kSliceUpdates || (handled >= kSliceAtLeast && std::chrono::steady_clock::now() >= slice_end)) break;
  }
  // Handling may have led to stop(), and a timer set after that would not be cancelled.
  if (stopped_) return;
  if (next < batch->size()) {
    cancel_pause_ = env_.after(std::chrono::milliseconds{0}, [self = shared_from_this(), batch, next, good] {
      // Cleared first, because handle_from() may store the cancel function of a new timer, which
      // must not be wiped.
      self->cancel_pause_ = nullptr;
      if (!self->stopped_) self->handle_from(batch, next, good);
    });
    return;
  }
  if (good) {
    failure_pause_ = std::chrono::milliseconds{0};
    pause(kFirstPause, &Poller::poll);
  } else {
    pause(next_failure_pause(), &Poller::poll);
  }
}

void Poller::handle(const Json& update) {
  // Saved before the update is handled: an update whose handling fails is not offered again.
  offset_ = next_offset(update);
  // A failed save does not hold the update back, as offset_ has already moved and goes out with
  // the next poll.
  try {
    save_offset(*offset_);
  } catch (const std::exception&) {
  }
  try {
    const auto command = parse_start_command(update);
    if (!command) return;
    std::optional<customer_telegram_service::StartTokenResult> result;
    {
      db::Session session = env_.open_session();
      result = customer_telegram_service::process_telegram_start_token(session, command->token, command->chat_id,
                                                                       command->username, env_.reply);
    }
    if (result && result->user_id) {
      Json message = Json::object();
      message["type"] = "customer_telegram_status";
      message["session_token"] = json::or_null(result->session_token);
      message["customer"] = result->payload;
      env_.push(*result->user_id, result->session_token.value_or(""), message);
    }
  } catch (const std::exception& e) {
    // Caught here, the error does not reach handle_from(): the batch goes on and the poll still
    // counts as good.
    env_.print("telegram customer update processing failed: " + masked(e.what()));
  }
}

void Poller::failed(const std::exception& error) {
  telegram_polling_state::set_error(std::string(error.what()));
  env_.print("telegram customer polling failed: " + masked(error.what()));
}

// Successive failures give 1, 2, 4, 8, 16 and 30 s, the doubled 32 being cut to the limit.
std::chrono::milliseconds Poller::next_failure_pause() {
  failure_pause_ = failure_pause_.count() == 0 ? kFirstPause : std::min(failure_pause_ * 2, kLongestPause);
  return failure_pause_;
}

// At most one pause is pending at a time, so a single cancel function is enough. It is cleared
// before the next step runs, since that step may set a new one.
void Poller::pause(std::chrono::milliseconds delay, void (Poller::*next)()) {
  cancel_pause_ = env_.after(delay, [self = shared_from_this(), next] {
    self->cancel_pause_ = nullptr;
    if (!self->stopped_) ((*self).*next)();
  });
}

// ---- the process's task -------------------------------------------------------------------

struct Transfers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

namespace {

constexpr std::chrono::milliseconds kStopWait{1500};

// The process's database, Bot API client, loop timer, WebSocket registry and log.
Environment process_environment(const http::Loop& loop, db::SessionOpener open_session,
                                const telegram_alerts::Runtime& telegram, std::shared_ptr<Transfers> transfers) {
  Environment env;
  env.open_session = std::move(open_session);
  // The runtime is captured by reference, so it must outlive the transfers started here.
  env.get_updates = [&telegram, transfers = std::move(transfers)](std::optional<std::int64_t> offset, int timeout,
                                                                   telegram_alerts::CancelFlag cancelled,
                                                                   std::function<void(Json)> done) {
    auto result = std::make_shared<Json>(Json::array());
    {
      std::lock_guard lock(transfers->mutex);
      // Counted before it is queued, so stop() also waits for a transfer no thread has picked up
      // yet.
      ++transfers->running;
    }
    // The work holds the count: the pool's threads may outlive the task.
    telegram_alerts::run_on_telegram_pool(
        telegram,
        [&telegram, result, offset, timeout, cancelled = std::move(cancelled), transfers] {
          *result = telegram_alerts::get_updates_sync(telegram, offset, timeout, cancelled);
          std::lock_guard lock(transfers->mutex);
          --transfers->running;
          transfers->idle.notify_all();
        },
        [result, done = std::move(done)] { done(std::move(*result)); });
  };
  env.updates_error = [] { return telegram_alerts::get_updates_error(); };
  env.reply = [&telegram](const std::string& chat_id, const std::string& text) {
    telegram_alerts::send_message_to_chat(telegram, chat_id, text, std::nullopt, [](bool) {});
  };
  env.after = [after = loop.after](std::chrono::milliseconds delay, std::function<void()> fn) -> std::function<void()> {
    if (!after) return [] {};
    return after(delay, std::move(fn));
  };
  env.push = [](std::int64_t user_id, const std::string& session_token, const Json& message) {
    ws_manager::manager().send_to_session(user_id, session_token, message);
  };
  env.print = [](std::string_view line) { log::line(line); };
  return env;
}

}  // namespace

Task::Task() : transfers_(std::make_shared<Transfers>()) {}

void Task::start(const http::Loop& loop, db::SessionOpener open_session, const telegram_alerts::Runtime& telegram) {
  if (poller_) return;
  poller_ = std::make_shared<Poller>(process_environment(loop, std::move(open_session), telegram, transfers_));
  telegram_polling_state::set_task_running(true);
  poller_->start();
}

void Task::stop() {
  if (!poller_) return;
  // Stopped before the reference is dropped: pending callbacks hold their own and may keep the
  // Poller alive past this point.
  poller_->stop();
  poller_.reset();
  telegram_polling_state::set_task_running(false);
  std::unique_lock lock(transfers_->mutex);
  // Waiting releases the mutex, so a worker can lower the count; after the limit stop() returns
  // even if a transfer still runs.
  transfers_->idle.wait_for(lock, kStopWait, [this] { return transfers_->running == 0; });
}

}  // namespace zentill::routers::telegram_polling
