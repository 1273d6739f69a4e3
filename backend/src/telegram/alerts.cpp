/*
 * Sends Telegram messages and PDF documents and fetches the bot's updates. The blocking *_sync
 * functions take the token from the environment, find the store's chat in the database where
 * needed, and turn failures into false or an empty result. Their callback twins run the same work
 * on the Runtime's pool through deliver; the alert_* functions go through queue_alert, which
 * builds the text on the worker. Without a pool, both run on the calling thread. The Runtime must
 * outlive queued work, which holds it by reference. The last getUpdates error is shared by the
 * whole process.
 */
#include "telegram/alerts.hpp"
#include "telegram/alerts_detail.hpp"

#include "framework/decimal/decimal.hpp"
#include "framework/env/env.hpp"
#include "framework/http_client/http_client.hpp"
#include "framework/log/log.hpp"
#include "framework/text/text.hpp"
#include "store/settings.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace zentill::telegram_alerts {

namespace {

using http_client::ClientError;
using http_client::ClientRequest;
using http_client::ClientResponse;

// An empty opener is what Runtime::opener gives before run_on and after the pool has stopped.
// Throwing here lets the callers' handlers treat that like any other database failure.
db::Session open_with(const db::SessionOpener& open) {
  if (!open) throw std::runtime_error("no database for the Telegram alerts");
  return open();
}

// A variable that is unset and one that holds only blanks both come out as empty text, so callers
// need a single test for "not configured".
std::string env_text(const char* name) { return std::string(env::trim_ascii(env::get(name).value_or(""))); }

std::string bot_token() { return env_text("TELEGRAM_BOT_TOKEN"); }

// Reduces a bot name to the form a link needs: " @@shop " becomes "shop", and a text of nothing
// but "@" becomes empty.
std::string strip_at(std::string text) {
  text = std::string(env::trim_ascii(text));
  const auto first = text.find_first_not_of('@');
  return first == std::string::npos ? std::string() : text.substr(first);
}

const char* py_bool(bool v) { return v ? "True" : "False"; }
std::string py_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Takes a short kind instead of an exception's text: the request URL contains the bot token, and
// such a text might quote it into the log.
void log_failure(std::string_view operation, std::string_view kind) {
  log::warning("Telegram " + std::string(operation) + " failed: " + std::string(kind));
}

// The mutex and the slot are local statics, so they exist from their first use whatever the order
// of start-up. The slot must be touched only while this mutex is held.
std::mutex& updates_error_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& updates_error_slot() {
  static std::optional<std::string> value;
  return value;
}
void set_updates_error(std::optional<std::string> value) {
  std::lock_guard lock(updates_error_mutex());
  updates_error_slot() = std::move(value);
}

// Accepts localhost, [::1] in its brackets, and 127.x.x.x addresses. The comparison is by text,
// with no name lookup.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  // The digits-and-dots test keeps out a host name that merely begins like the address, such as
  // "127.shop".
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Throws ClientError when there is no usable base address.
std::string method_url(const std::string& token, std::string_view method) {
  // api_base has already removed trailing slashes, so the one added below is the only one between
  // base and path.
  auto base = api_base();
  if (!base) throw ClientError("invalid_api_base");
  return *base + "/bot" + token + "/" + std::string(method);
}

// The caller keeps `cancelled` alive until the call returns, as only its pointer is handed on. The
// Runtime's own stop flag goes along too, so a request can be ended by either. The answer comes
// back whatever its status; judging it is left to the callers.
ClientResponse post_json(const Runtime& runtime, const std::string& token, std::string_view method, const Json& body,
                         std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled = nullptr) {
  ClientRequest request;
  request.method = "POST";
  request.url = method_url(token, method);
  request.headers = {{"Content-Type", "application/json"}};
  // Compact UTF-8 output. The replace handler puts U+FFFD in place of invalid UTF-8 bytes, where
  // the default would throw and lose the whole message because of one bad product name.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = timeout;
  request.cancelled = cancelled;
  request.stopping = runtime.stopping();
  return http_client::perform(request);
}

// Sends a multipart form instead of JSON, since the file's bytes travel in the request. The
// document part carries a file name and a type; the plain fields leave both empty.
ClientResponse post_document(const Runtime& runtime, const std::string& token, const std::string& chat_id,
                             const std::string& file_name, const std::string& bytes,
                             const std::optional<std::string>& caption) {
  ClientRequest request;
  request.method = "POST";
  request.url = method_url(token, "sendDocument");
  request.form.push_back({"chat_id", chat_id, std::nullopt, std::nullopt});
  // An empty caption is left out just like a missing one.
  if (caption && !caption->empty()) request.form.push_back({"caption", *caption, std::nullopt, std::nullopt});
  request.form.push_back({"document", bytes, file_name, std::string("application/pdf")});
  request.timeout = std::chrono::seconds(20);
  request.stopping = runtime.stopping();
  return http_client::perform(request);
}

// Without a parse mode the key is absent, and Telegram then shows the text as it stands. With
// "HTML" the text has to be valid markup already, with names and other inserted values escaped.
Json send_message_body(const std::string& chat_id, const std::string& text,
                       const std::optional<std::string>& parse_mode) {
  Json body = {{"chat_id", chat_id}, {"text", text}};
  if (parse_mode) body["parse_mode"] = *parse_mode;
  return body;
}

struct StoreChat {
  std::optional<std::string> chat_id;
  std::optional<std::string> store_id;
};

// Finds the chat in two steps: first the store id, from the caller or from the only store profile,
// then the setting whose key is the fixed prefix, a colon and that id. No store id gives both
// fields empty; an id without a chat gives the id alone, so the log can show which store lacks
// one. Database failures are logged and end as "no chat", never as an exception to the sender.
StoreChat _resolve_store_manager_chat_id(const db::SessionOpener& open, const std::optional<std::string>& given) {
  try {
    db::Session session = open_with(open);
    std::string store_id(env::trim_ascii(given.value_or("")));
    if (store_id.empty()) {
      int rows = 0;
      for (const db::Row& row : session.query("SELECT store_id FROM store_profiles ORDER BY id ASC")) {
        // The count goes up before the test, so one row passes and a second throws. With two
        // stores there is no telling whose chat is meant, and sending to the first could reach the
        // wrong manager. The handler below reports this as a database error.
        if (++rows > 1) throw std::runtime_error("more than one store profile");
        store_id = std::string(env::trim_ascii(row.get<std::optional<std::string>>(0).value_or("")));
      }
    }
    if (store_id.empty()) return {};
    const auto value = settings::system_setting_value(
        session, std::string(TELEGRAM_STORE_CHAT_ID_KEY) + ":" + store_id);
    std::string chat(env::trim_ascii(value.value_or("")));
    return {chat.empty() ? std::nullopt : std::optional<std::string>(chat), store_id};
  } catch (const std::exception&) {
    log_failure("resolve store manager chat", "database_error");
    return {std::nullopt, given};
  }
}

// The store alert and the store document: the same steps with their own call and texts.
template <class Call>
bool send_to_store(const db::SessionOpener& open, const std::optional<std::string>& store_id, std::string_view what,
                   std::string_view operation, Call&& call) {
  const std::string token = bot_token();
  const StoreChat chat = _resolve_store_manager_chat_id(open, store_id);
  if (token.empty() || !chat.chat_id) {
    // The token appears in the log just as True or False, while the chat id is masked in the
    // result line below.
    log::info("Telegram store " + std::string(what) + " skipped: token_configured=" + py_bool(!token.empty()) +
              " store_id=" + py_text(chat.store_id) + " chat_configured=" + py_bool(chat.chat_id.has_value()));
    return false;
  }
  try {
    // The call may also throw ClientError from method_url when the configured base address is
    // unusable, so it has to stay inside this block.
    const ClientResponse response = call(token, *chat.chat_id);
    const bool ok = response.status == 200;
    log::info("Telegram store " + std::string(what) + " result: store_id=" + py_text(chat.store_id) +
              " chat=" + detail::_mask_chat_id(*chat.chat_id) + " ok=" + py_bool(ok) +
              " status=" + std::to_string(response.status));
    return ok;
  } catch (const ClientError& e) {
    // This handler stands before the general one so that the specific kind reaches the log instead
    // of "internal_error".
    log_failure(operation, e.kind);
  } catch (const std::exception&) {
    log_failure(operation, "internal_error");
  }
  return false;
}

// The JSON form of a double: 2.5 gives "2.5" and 5 gives "5.0". Quantities keep their decimals
// this way, where two_places would cut them to two.
std::string plain_number(double value) { return Json(value).dump(); }

std::string two_places(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// Subtracting the start of the day from the local wall time leaves the time since midnight: at
// 09:05:40 that is 9 h 5 min 40 s, written as "09:05". The seconds are dropped, not rounded. The
// text needs six bytes with its terminator, so the buffer has room.
std::string local_clock() {
  const auto wall = tz::local_now().wall;
  const auto since_midnight = wall - std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(since_midnight)};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", int(hms.hours().count()), int(hms.minutes().count()));
  return buf;
}

// Alerts go out as HTML with a ten-second limit, so `text` must already be escaped where it holds
// names. The opener is passed in, not taken from the runtime, so that a queued alert keeps the one
// it was queued under.
bool send_alert_with(const Runtime& runtime, const db::SessionOpener& open, const std::string& text,
                     const std::optional<std::string>& store_id) {
  return send_to_store(open, store_id, "alert", "alert", [&](const std::string& token, const std::string& chat) {
    return post_json(runtime, token, "sendMessage", send_message_body(chat, text, std::string("HTML")),
                     std::chrono::seconds(10));
  });
}

std::optional<std::string> system_setting_with(const db::SessionOpener& open, const std::string& key,
                                               std::optional<std::string> default_value) {
  try {
    db::Session session = open_with(open);
    // The default is copied here, not moved, because it is still needed below if the read throws.
    return settings::system_setting_value(session, key, default_value);
  } catch (const std::exception&) {
  }
  return default_value;
}

// Reads the store's currency, trimmed and in capitals: " usd " becomes "USD". A blank setting
// falls back to the default, and so does a failed read, so an alert still goes out when the
// currency cannot be read.
std::string currency_label_with(const db::SessionOpener& open, const std::string& default_value = "ILS") {
  std::string value(env::trim_ascii(system_setting_with(open, "store_currency", default_value).value_or("")));
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::toupper(c); });
  return value.empty() ? default_value : value;
}

// The text is built on the worker: alerts with an amount read the currency from the database,
// through the opener of the runtime the alert was queued under. Once the runtime's pool has
// stopped, the alert is let go.
void queue_alert(const Runtime& runtime, std::function<std::string(const db::SessionOpener&)> build,
                 std::optional<std::string> store_id) {
  // The opener is fetched now, on the calling thread, while the session is opened later on the
  // worker. The runtime is captured by reference and has to live until the job has run.
  auto send = [&runtime, build = std::move(build), store_id = std::move(store_id), open = runtime.opener()] {
    send_alert_with(runtime, open, build(open), store_id);
  };
  if (!runtime.started()) {
    try {
      send();
    } catch (const std::exception& e) {
      // Alerts accompany other work such as a sale, so a failure on this inline path ends in the
      // log and does not reach the caller.
      log::error(std::string("Telegram alert failed: ") + e.what());
    }
    return;
  }
  // A refusal by the pool means the alert is lost: it is neither retried nor run here, which would
  // hold up the calling thread for a network call.
  if (!runtime.pool().run_background(std::move(send))) {
    log::warning("Telegram alert dropped: too many alerts waiting");
  }
}

}  // namespace

// ---- the runtime ------------------------------------------------------------------------------

void Runtime::run_on(async::PoolRunner pool) {
  std::lock_guard lock(mutex_);
  // Taken before the move, which would leave `pool` without its contents.
  stopping_ = pool.stopped_flag();
  pool_ = std::move(pool);
}

// Hands out a copy, so the lock is released before the caller submits work to the pool.
async::PoolRunner Runtime::pool() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

// Tells whether a pool was set, not whether it still runs: this stays true after the pool has
// stopped, and stopped() tells the two apart.
bool Runtime::started() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(pool_);
}

bool Runtime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopping_ && stopping_->load();
}

// The raw pointer does not keep the flag alive. A request using it relies on the flag that
// stopping_ holds, so the pool should not be replaced while requests are under way.
const std::atomic<bool>* Runtime::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_.get();
}

db::SessionOpener Runtime::opener() const {
  std::lock_guard lock(mutex_);
  // The flag is tested here directly because calling stopped() would lock mutex_ a second time
  // while it is held.
  if (!pool_ || (stopping_ && stopping_->load())) return {};
  return open_session_;
}

// ---- configuration ------------------------------------------------------------------------

bool is_bot_token_configured() { return !bot_token().empty(); }

std::optional<std::string> api_base() {
  std::string base = env_text("ZENTILL_TELEGRAM_API_BASE");
  if (base.empty()) base = std::string(kDefaultApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest;
  bool plain = false;
  if (base.rfind("https://", 0) == 0) {
    rest = std::string_view(base).substr(8);
  } else if (base.rfind("http://", 0) == 0) {
    rest = std::string_view(base).substr(7);
    plain = true;
  } else {
    return std::nullopt;
  }
  // An "@" would put the real host after it, so the part read below would be the wrong one; "?" or
  // "#" would swallow the method path that is appended later.
  if (rest.empty() || rest.find_first_of("@?# ") != std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host contains colons itself, so it is cut after "]" and not at the first
    // colon. If the bracket is never closed, npos + 1 wraps to 0 and the host comes out empty,
    // which is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  // Plain HTTP would carry the bot token in clear: only to this machine (a local stand-in).
  if (plain && !is_loopback_host(host)) return std::nullopt;
  return base;
}

// Keeps two characters at each end: "123456789" becomes "12***89". Up to four characters are
// hidden completely, since showing both ends would give away the whole id.
std::string detail::_mask_chat_id(std::string_view chat_id) {
  const std::string text(env::trim_ascii(chat_id));
  if (text.empty()) return "";
  if (text.size() <= 4) return "****";
  return text.substr(0, 2) + "***" + text.substr(text.size() - 2);
}

// Both parts go in unchanged: the name must come without "@", as get_bot_username_sync returns it,
// and the parameter must already be fit for a URL.
std::string deep_link(std::string_view bot_username, std::string_view start_parameter) {
  return "https://t.me/" + std::string(bot_username) + "?start=" + std::string(start_parameter);
}

// ---- blocking calls -----------------------------------------------------------------------

std::optional<std::string> get_bot_username_sync(const Runtime& runtime) {
  if (auto configured = strip_at(env_text("TELEGRAM_BOT_USERNAME")); !configured.empty()) return configured;
  const auto fallback_env = env::get("ZENTILL_DEFAULT_TELEGRAM_BOT_USERNAME");
  // The variable replaces the built-in default when it is set. Setting it to "@" strips down to
  // nothing and so leads on to getMe.
  const std::string fallback = strip_at(fallback_env ? *fallback_env : std::string(DEFAULT_TELEGRAM_BOT_USERNAME));
  if (!fallback.empty()) return fallback;
  const std::string token = bot_token();
  if (token.empty()) return std::nullopt;
  try {
    ClientRequest request;
    request.url = method_url(token, "getMe");
    request.timeout = std::chrono::seconds(10);
    request.stopping = runtime.stopping();
    const ClientResponse response = http_client::perform(request);
    if (response.status != 200) return std::nullopt;
    const Json body = Json::parse(response.body);
    std::string name;
    // The answer is checked level by level, because an unexpected shape is to give "no name" and
    // not an exception.
    if (body.is_object()) {
      const auto result = body.find("result");
      if (result != body.end() && result->is_object()) {
        const auto username = result->find("username");
        if (username != result->end() && username->is_string()) name = username->get<std::string>();
      }
    }
    name = strip_at(name);
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const ClientError& e) {
    log_failure("getMe", e.kind);
  } catch (const Json::exception&) {
    log_failure("getMe", "invalid_json");
  } catch (const std::exception&) {
    log_failure("getMe", "internal_error");
  }
  return std::nullopt;
}

bool send_alert_sync(const Runtime& runtime, const std::string& text, const std::optional<std::string>& store_id) {
  return send_alert_with(runtime, runtime.opener(), text, store_id);
}

bool send_document_sync(const Runtime& runtime, const std::string& file_name, const std::string& bytes,
                        const std::optional<std::string>& caption, const std::optional<std::string>& store_id) {
  return send_to_store(runtime.opener(), store_id, "document", "document send",
                       [&](const std::string& token, const std::string& chat) {
    return post_document(runtime, token, chat, file_name, bytes, caption);
  });
}

// For a chat the caller already knows, so no database is read. Unlike a store alert, the text is
// plain unless a parse mode is given. A missing token or chat, and an answer other than 200, give
// false without a log line.
bool send_message_to_chat_sync(const Runtime& runtime, const std::string& chat_id, const std::string& text,
                               const std::optional<std::string>& parse_mode) {
  const std::string token = bot_token();
  const std::string chat(env::trim_ascii(chat_id));
  if (token.empty() || chat.empty()) return false;
  try {
    return post_json(runtime, token, "sendMessage", send_message_body(chat, text, parse_mode),
                     std::chrono::seconds(10))
               .status == 200;
  } catch (const ClientError& e) {
    log_failure("chat message", e.kind);
  } catch (const std::exception&) {
    log_failure("chat message", "internal_error");
  }
  return false;
}

bool send_document_to_chat_sync(const Runtime& runtime, const std::string& chat_id, const std::string& file_name,
                                const std::string& bytes, const std::optional<std::string>& caption) {
  const std::string token = bot_token();
  const std::string chat(env::trim_ascii(chat_id));
  if (token.empty() || chat.empty()) return false;
  try {
    return post_document(runtime, token, chat, file_name, bytes, caption).status == 200;
  } catch (const ClientError& e) {
    log_failure("document send to chat", e.kind);
  } catch (const std::exception&) {
    log_failure("document send to chat", "internal_error");
  }
  return false;
}

// Asks for waiting updates and returns the result array. An empty array may mean "nothing new" or
// "failed"; get_updates_error tells which, because each way out of this function sets or clears
// it. Telegram treats updates with ids below `offset` as confirmed and does not send them again,
// so the caller passes the last handled id plus one.
Json get_updates_sync(const Runtime& runtime, std::optional<std::int64_t> offset, int timeout_seconds,
                      const CancelFlag& cancelled) {
  const std::string token = bot_token();
  if (token.empty()) {
    set_updates_error("missing_bot_token");
    return Json::array();
  }
  try {
    Json body = {{"timeout", timeout_seconds}};
    if (offset) body["offset"] = *offset;
    // Telegram may hold the request open for the whole long-poll time, so the client waits five
    // seconds longer: a poll of 25 s gets a limit of 30 s. With equal limits a quiet poll could
    // end as a client timeout.
    const ClientResponse response = post_json(runtime, token, "getUpdates", body,
                                              std::chrono::seconds(timeout_seconds + 5),
                                              cancelled ? cancelled.get() : nullptr);
    if (response.status != 200) {
      std::string error = "telegram_http_" + std::to_string(response.status);
      // Parsed without exceptions, since an error answer from a proxy may not be JSON. A text that
      // cannot be parsed is not an object, and the error stays in the form "telegram_http_502".
      const Json failed = Json::parse(response.body, nullptr, false);
      if (failed.is_object()) {
        const auto description = failed.find("description");
        if (description != failed.end() && description->is_string() && !description->get<std::string>().empty()) {
          error = description->get<std::string>();
        }
      }
      set_updates_error(std::move(error));
      return Json::array();
    }
    const Json answer = Json::parse(response.body);
    // Cleared only after the body has parsed; a parse failure jumps to the handler and records
    // "invalid_json" instead.
    set_updates_error(std::nullopt);
    if (answer.is_object()) {
      const auto result = answer.find("result");
      if (result != answer.end() && result->is_array()) return *result;
    }
    return Json::array();
  } catch (const ClientError& e) {
    set_updates_error(e.kind);
    log_failure("getUpdates", e.kind);
  } catch (const Json::exception&) {
    set_updates_error("invalid_json");
    log_failure("getUpdates", "invalid_json");
  } catch (const std::exception&) {
    set_updates_error("internal_error");
    log_failure("getUpdates", "internal_error");
  }
  return Json::array();
}

// Returns a copy made under the lock, so a poll on another thread cannot change it while the
// caller reads it.
std::optional<std::string> get_updates_error() {
  std::lock_guard lock(updates_error_mutex());
  return updates_error_slot();
}

std::optional<std::string> get_system_setting(const Runtime& runtime, const std::string& key,
                                              std::optional<std::string> default_value) {
  return system_setting_with(runtime.opener(), key, std::move(default_value));
}

std::string get_currency_label(const Runtime& runtime, const std::string& default_value) {
  return currency_label_with(runtime.opener(), default_value);
}

// ---- worker-pool forms ----------------------------------------------------------------------

void run_on_telegram_pool(const Runtime& runtime, std::function<void()> work, std::function<void()> done) {
  if (runtime.started()) {
    runtime.pool().run(std::move(work), std::move(done));
    return;
  }
  work();
  if (done) done();
}

namespace {
// Carries the result from `work` to `done`. The two are separate functions that the pool may run
// at different times, so they share the value through a shared_ptr; `done` has to run after `work`
// has finished. Result needs a default constructor for the moment before that. An empty `done` is
// allowed and the result is then dropped.
template <class Result, class Work>
void deliver(const Runtime& runtime, Work work, std::function<void(Result)> done) {
  auto result = std::make_shared<Result>();
  run_on_telegram_pool(runtime, [work = std::move(work), result]() mutable { *result = work(); },
                       [done = std::move(done), result] {
                         if (done) done(std::move(*result));
                       });
}
}  // namespace

void get_bot_username(const Runtime& runtime, std::function<void(std::optional<std::string>)> done) {
  deliver<std::optional<std::string>>(runtime, [&runtime] { return get_bot_username_sync(runtime); }, std::move(done));
}

// The arguments are moved into the job, as the caller's own strings may be gone by the time a
// worker runs it. Only the runtime stays a reference. The functions below follow the same pattern.
void send_alert(const Runtime& runtime, std::string text, std::optional<std::string> store_id,
                std::function<void(bool)> done) {
  deliver<bool>(runtime, [&runtime, text = std::move(text), store_id = std::move(store_id)] {
    return send_alert_sync(runtime, text, store_id);
  }, std::move(done));
}

void send_document(const Runtime& runtime, std::string file_name, std::string bytes, std::optional<std::string> caption,
                   std::optional<std::string> store_id, std::function<void(bool)> done) {
  deliver<bool>(
      runtime,
      [&runtime, file_name = std::move(file_name), bytes = std::move(bytes), caption = std::move(caption),
       store_id = std::move(store_id)] { return send_document_sync(runtime, file_name, bytes, caption, store_id); },
      std::move(done));
}

void send_message_to_chat(const Runtime& runtime, std::string chat_id, std::string text,
                          std::optional<std::string> parse_mode, std::function<void(bool)> done) {
  deliver<bool>(runtime, [&runtime, chat_id = std::move(chat_id), text = std::move(text),
                 parse_mode = std::move(parse_mode)] {
    return send_message_to_chat_sync(runtime, chat_id, text, parse_mode);
  }, std::move(done));
}

void send_document_to_chat(const Runtime& runtime, std::string chat_id, std::string file_name, std::string bytes,
                           std::optional<std::string> caption, std::function<void(bool)> done) {
  deliver<bool>(runtime, [&runtime, chat_id = std::move(chat_id), file_name = std::move(file_name),
                 bytes = std::move(bytes), caption = std::move(caption)] {
    return send_document_to_chat_sync(runtime, chat_id, file_name, bytes, caption);
  }, std::move(done));
}

// The flag is held in the job as a shared object, so it stays alive for the whole request although
// get_updates_sync passes on a raw pointer.
void get_updates(const Runtime& runtime, std::optional<std::int64_t> offset, int timeout_seconds, CancelFlag cancelled,
                 std::function<void(Json)> done) {
  deliver<Json>(runtime, [&runtime, offset, timeout_seconds, cancelled = std::move(cancelled)] {
    return get_updates_sync(runtime, offset, timeout_seconds, cancelled);
  }, std::move(done));
}

// ---- manager alerts -------------------------------------------------------------------------

std::string low_stock_text(const std::string& product_name, const std::string& barcode, double stock,
                           double min_stock) {
  return "⚠️ <b>تنبيه مخزون منخفض</b>\n\n"
         "🏷️ المنتج: <b>" + text::escape_markup(product_name) + "</b>\n"
         "📊 باركود: <code>" + text::escape_markup(barcode) + "</code>\n"
         "📦 المخزون الحالي: <b>" + plain_number(stock) + "</b>\n"
         "🔔 الحد الأدنى: " + plain_number(min_stock) + "\n"
         "🕐 الوقت: " + local_clock();
}

// The stock is a fixed 0 in the text, so this is for products that have run out; the caller
// decides that.
std::string out_of_stock_text(const std::string& product_name, const std::string& barcode) {
  return "🚨 نفد المخزون!\n\n"
         "🏷️ المنتج: <b>" + text::escape_markup(product_name) + "</b>\n"
         "📊 باركود: <code>" + text::escape_markup(barcode) + "</code>\n"
         "❌ المخزون: <b>0</b>\n"
         "🕐 الوقت: " + local_clock();
}

std::string large_invoice_text(std::int64_t invoice_id, double total, const std::string& cashier_name,
                               const std::string& currency_label) {
  return "💰 <b>فاتورة بمبلغ كبير</b>\n\n"
         "🧾 رقم الفاتورة: <b>#" + std::to_string(invoice_id) + "</b>\n"
         "💵 الإجمالي: <b>" + two_places(total) + " " + text::escape_markup(currency_label) + "</b>\n"
         "👤 الكاشير: " + text::escape_markup(cashier_name) + "\n"
         "🕐 الوقت: " + local_clock();
}

// A missing or empty customer name becomes a dash. It is escaped at once, unlike the cashier and
// the items, which are escaped where they are inserted. The items summary is escaped as a whole,
// so it must come as plain text without tags.
std::string invoice_details_text(std::int64_t invoice_id, double total, const std::string& cashier_name,
                                 const std::string& items_summary, const std::optional<std::string>& customer_name,
                                 const std::string& currency_label) {
  const std::string customer = customer_name && !customer_name->empty() ? text::escape_markup(*customer_name) : "—";
  return "📄 <b>فاتورة جديدة</b>\n\n"
         "🧾 رقم: <b>#" + std::to_string(invoice_id) + "</b>\n"
         "👤 العميل: " + customer + "\n"
         "💵 الإجمالي: <b>" + two_places(total) + " " + text::escape_markup(currency_label) + "</b>\n"
         "👷 الكاشير: " + text::escape_markup(cashier_name) + "\n\n"
         "🛒 <b>الأصناف:</b>\n" +
         text::escape_markup(items_summary) + "\n"
         "🕐 الوقت: " + local_clock();
}

std::string daily_summary_text(double total_sales, std::int64_t invoice_count, const std::string& date_str,
                               const std::string& currency_label) {
  return "📊 <b>ملخص المبيعات اليومي</b>\n\n"
         "📅 التاريخ: <b>" + text::escape_markup(date_str) + "</b>\n"
         "🧾 عدد الفواتير: <b>" + std::to_string(invoice_count) + "</b>\n"
         "💰 إجمالي المبيعات: <b>" + two_places(total_sales) + " " + text::escape_markup(currency_label) + "</b>";
}

std::optional<bool> reaches_large_invoice_threshold(double total) {
  const auto raw = env::get("ALERT_LARGE_INVOICE_AMOUNT");
  const std::string text = raw ? std::string(env::trim_ascii(*raw)) : std::string("500");
  const auto threshold = decimal::Decimal::try_parse(text);
  if (!threshold) {
    log::warning("ALERT_LARGE_INVOICE_AMOUNT is not a number; no large-invoice alert is sent");
    return std::nullopt;
  }
  return decimal::Decimal::from_double_text(total) >= *threshold;
}

// The lambda copies the values it uses, so it does not depend on this call's parameters later.
// store_id is not among them, which is why it can be moved in the same argument list.
void alert_low_stock(const Runtime& runtime, std::string product_name, std::string barcode, double stock,
                     double min_stock, std::optional<std::string> store_id) {
  queue_alert(
      runtime, [=](const db::SessionOpener&) { return low_stock_text(product_name, barcode, stock, min_stock); },
      std::move(store_id));
}

void alert_out_of_stock(const Runtime& runtime, std::string product_name, std::string barcode,
                        std::optional<std::string> store_id) {
  queue_alert(
      runtime, [=](const db::SessionOpener&) { return out_of_stock_text(product_name, barcode); }, std::move(store_id));
}

void alert_large_invoice(const Runtime& runtime, std::int64_t invoice_id, double total, std::string cashier_name,
                         std::optional<std::string> store_id) {
  // Comparing with true turns away both false and the empty answer. The test runs on the calling
  // thread, so small invoices take no place in the queue.
  if (reaches_large_invoice_threshold(total) != true) return;
  queue_alert(runtime, [=](const db::SessionOpener& open) {
    return large_invoice_text(invoice_id, total, cashier_name, currency_label_with(open));
  },
              std::move(store_id));
}

void alert_invoice_details(const Runtime& runtime, std::int64_t invoice_id, double total, std::string cashier_name,
                           std::string items_summary, std::optional<std::string> customer_name,
                           std::optional<std::string> store_id) {
  queue_alert(
      runtime,
      [=](const db::SessionOpener& open) {
        // The currency is read here, on the worker, so the calling thread does not wait for a
        // database session.
        return invoice_details_text(invoice_id, total, cashier_name, items_summary, customer_name,
                                    currency_label_with(open));
      },
      std::move(store_id));
}

void alert_daily_summary(const Runtime& runtime, double total_sales, std::int64_t invoice_count, std::string date_str,
                         std::optional<std::string> store_id) {
  queue_alert(runtime, [=](const db::SessionOpener& open) {
    return daily_summary_text(total_sales, invoice_count, date_str, currency_label_with(open));
  },
              std::move(store_id));
}

std::size_t pending_alerts(const Runtime& runtime) { return runtime.pool().background_pending(); }

}  // namespace zentill::telegram_alerts
