#pragma once
// The one task that long-polls the bot's updates: it keeps the next update offset in the
// settings table (saved before each update is handled, so none is handled twice), hands every
// "/start <token>" to the start-token dispatch and tells the cashier's screens over the
// WebSocket when a customer's activation succeeded or expired.
//
// It runs on the event loop as a chain of callbacks whose only waits are the Bot API calls (on
// the Telegram worker pool) and a timer; each database step is short, in a session of its own,
// and a long answer is handled in slices with the loop free between them.
// It never ends by itself: a failed poll pauses 1, 2, 4 ... s (at most 30 s, 1 s again after a
// good poll) and tries again.
#include "framework/db/sqlite.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "telegram/alerts.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::http {
struct Loop;
}

namespace zentill::routers::telegram_polling {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view OFFSET_KEY = "telegram_customer_updates_offset";
inline constexpr std::string_view OFFSET_DESCRIPTION = "Telegram customer activation polling offset";
inline constexpr int kLongPollSeconds = 15;
inline constexpr int kBacklogPollSeconds = 1;
inline constexpr std::chrono::milliseconds kFirstPause{1000};
inline constexpr std::chrono::milliseconds kLongestPause{30000};
// The updates of one answer are handled in slices of at most kSliceUpdates, ended early once
// kSliceTime has passed and kSliceAtLeast are done, with the loop free in between.
inline constexpr std::size_t kSliceUpdates = 32;
inline constexpr std::size_t kSliceAtLeast = 8;
inline constexpr std::chrono::milliseconds kSliceTime{4};

// A "/start" message worth dispatching.
struct StartCommand {
  std::string token;
  std::string chat_id;
  std::optional<std::string> username;  // trimmed; none when empty
};

// The update's message ("message", else "edited_message") when its text begins with "/start"
// and carries a token and a chat id; the token is what follows the first run of blanks.
std::optional<StartCommand> parse_start_command(const Json& update);

// The offset after an update: its "update_id" plus 1 (a missing or unreadable id counts as 0).
std::int64_t next_offset(const Json& update);

// What the loop uses of the world; Task gives it the process's.
struct Environment {
  std::function<db::Session()> open_session;
  // getUpdates with an offset and a long-poll time-out; `done` gets the list on the loop.
  std::function<void(std::optional<std::int64_t>, int, telegram_alerts::CancelFlag, std::function<void(Json)>)>
      get_updates;
  // The error of the last getUpdates call, or none.
  std::function<std::optional<std::string>()> updates_error;
  // Runs the function on the loop after the delay; the answer cancels it.
  std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)> after;
  // customer_telegram_status to every socket of one cashier session.
  std::function<void(std::int64_t, const std::string&, const Json&)> push;
  // Replies of the dispatch (null: none is sent).
  customer_telegram_service::ReplySender reply;
  // A line on standard output.
  std::function<void(std::string_view)> print;
};

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  explicit Poller(Environment env);

  // Begins the loop; call on the event loop.
  void start();
  // Cancels the pause and abandons a poll in flight; nothing of the loop runs afterwards.
  void stop();

  [[nodiscard]] std::optional<std::int64_t> offset() const { return offset_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  void begin();
  void skip_backlog();
  void poll();
  void polled(Json updates);
  void handle_from(std::shared_ptr<const Json> batch, std::size_t next, bool good);
  void handle(const Json& update);
  void failed(const std::exception& error);
  void pause(std::chrono::milliseconds delay, void (Poller::*next)());
  std::chrono::milliseconds next_failure_pause();
  std::optional<std::int64_t> load_offset();
  void save_offset(std::int64_t offset);
  std::string masked(std::string_view text) const;

  Environment env_;
  std::optional<std::int64_t> offset_;
  std::chrono::milliseconds failure_pause_{0};  // the last pause after a failure; 0 after a good poll
  telegram_alerts::CancelFlag cancelled_;
  std::function<void()> cancel_pause_;
  bool stopped_ = false;
};

// The getUpdates transfers still running on the Telegram pool (telegram_polling.cpp).
struct Transfers;

// The process's one polling task, owned by the app's lifespan: start() at start-up when polling
// is on and a bot token is set, with the server's loop (for the pauses), the app's database and
// the Telegram runtime its transfers and replies run on (which outlives the task);
// stop() at shutdown, which also waits (briefly) for an abandoned poll's transfer to end. Both on
// the loop's thread; the transfers it counts are kept alive by the pool's work that counts them.
class Task {
 public:
  Task();
  void start(const http::Loop& loop, db::SessionOpener open_session, const telegram_alerts::Runtime& telegram);
  void stop();

 private:
  std::shared_ptr<Poller> poller_;
  std::shared_ptr<Transfers> transfers_;
};

}  // namespace zentill::routers::telegram_polling
