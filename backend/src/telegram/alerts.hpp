#pragma once
// The backend's one client of the Telegram Bot API: texts and PDF documents to chats, the bot's
// user name for deep links, bot updates for the polling loop, and the manager alerts of a sale.
//
// Nothing here throws to its caller: results are a boolean, a value or an empty list.
// Configuration comes from the environment at every call. The calls block on the network, so
// each operation has two forms:
//   - `*_sync`: blocking; for code that already runs off the event loop (and for tests);
//   - the plain name: runs the call on the Telegram worker pool and calls `done` back on the
//     event loop with the result. A route handler that waits for a delivery answers through
//     `routers::after_telegram` (a deferred answer), so the loop never blocks.
//
// The alert_* operations are fire-and-forget: they wait in a bounded queue (an alert beyond it
// is dropped with a warning), so a slow Bot API cannot grow memory.
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>


namespace zentill::telegram_alerts {

using Json = nlohmann::ordered_json;

// Empty: no bot of anyone else is built in; without a configured name the bot's getMe answers.
inline constexpr std::string_view DEFAULT_TELEGRAM_BOT_USERNAME = "";
inline constexpr std::string_view TELEGRAM_STORE_CHAT_ID_KEY = "telegram_store_chat_id";
inline constexpr std::string_view kDefaultApiBase = "https://api.telegram.org";
// Background alerts that may wait at once.
inline constexpr std::size_t kAlertQueueLimit = 64;

// ---- configuration ------------------------------------------------------------------------

bool is_bot_token_configured();
// ZENTILL_TELEGRAM_API_BASE without trailing "/", default the public Bot API. http:// is taken
// only for loopback hosts; any other value gives none (no call is made).
std::optional<std::string> api_base();
// The bot's Telegram deep link that starts it with `start_parameter`.
std::string deep_link(std::string_view bot_username, std::string_view start_parameter);

// What the Bot API calls and the alerts run on, made by the start-up with the database the
// store's chat and currency are read from, and handed to the routes and services that reach the
// Bot API. run_on(pool) starts it on a pool of the server's owner of pools (four threads: the
// polling loop's long wait holds one, deliveries share the rest; its background limit is
// kAlertQueueLimit). Not started (a unit test's default one), the calls run in place and read no
// database. Once that owner has stopped, every call and alert is let go (never run, in place or
// elsewhere), and a Bot API call still in flight, on any thread, is abandoned, so none holds the
// exit. It must outlive the pools (the start-up's is destroyed after their owner has joined them).
class Runtime {
 public:
  Runtime() = default;
  explicit Runtime(db::SessionOpener open_session) : open_session_(std::move(open_session)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Once, before the first call goes through it.
  void run_on(async::PoolRunner pool);
  [[nodiscard]] async::PoolRunner pool() const;
  [[nodiscard]] bool started() const;
  // True once the pool's owner has stopped.
  [[nodiscard]] bool stopped() const;
  // Set once the pool's owner has stopped (null while not started): the Bot API calls made
  // through the runtime are abandoned on it.
  [[nodiscard]] const std::atomic<bool>* stopping() const;
  // The database while started and not stopped; none otherwise. A queued alert keeps its own copy.
  [[nodiscard]] db::SessionOpener opener() const;

 private:
  mutable std::mutex mutex_;
  async::PoolRunner pool_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
  db::SessionOpener open_session_;
};

// ---- blocking calls -----------------------------------------------------------------------

std::optional<std::string> get_bot_username_sync(const Runtime& runtime);
bool send_alert_sync(const Runtime& runtime, const std::string& text,
                     const std::optional<std::string>& store_id = std::nullopt);
bool send_document_sync(const Runtime& runtime, const std::string& file_name, const std::string& bytes,
                        const std::optional<std::string>& caption = std::nullopt,
                        const std::optional<std::string>& store_id = std::nullopt);
bool send_message_to_chat_sync(const Runtime& runtime, const std::string& chat_id, const std::string& text,
                               const std::optional<std::string>& parse_mode = std::nullopt);
bool send_document_to_chat_sync(const Runtime& runtime, const std::string& chat_id, const std::string& file_name,
                                const std::string& bytes, const std::optional<std::string>& caption = std::nullopt);

// Set to true to abandon a get_updates call in flight (the polling loop's stop).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// A JSON array (possibly empty).
Json get_updates_sync(const Runtime& runtime, std::optional<std::int64_t> offset = std::nullopt,
                      int timeout_seconds = 15, const CancelFlag& cancelled = nullptr);
// The last getUpdates error, or none.
std::optional<std::string> get_updates_error();

// Settings read in a database session of their own (the runtime's); the default on any failure
// or while the runtime is not started.
std::optional<std::string> get_system_setting(const Runtime& runtime, const std::string& key,
                                              std::optional<std::string> default_value);
std::string get_currency_label(const Runtime& runtime, const std::string& default_value = "ILS");

// ---- the same on the Telegram worker pool, `done` called on the event loop ------------------

void get_bot_username(const Runtime& runtime, std::function<void(std::optional<std::string>)> done);
void send_alert(const Runtime& runtime, std::string text, std::optional<std::string> store_id,
                std::function<void(bool)> done);
void send_document(const Runtime& runtime, std::string file_name, std::string bytes, std::optional<std::string> caption,
                   std::optional<std::string> store_id, std::function<void(bool)> done);
void send_message_to_chat(const Runtime& runtime, std::string chat_id, std::string text,
                          std::optional<std::string> parse_mode, std::function<void(bool)> done);
void send_document_to_chat(const Runtime& runtime, std::string chat_id, std::string file_name, std::string bytes,
                           std::optional<std::string> caption, std::function<void(bool)> done);
void get_updates(const Runtime& runtime, std::optional<std::int64_t> offset, int timeout_seconds, CancelFlag cancelled,
                 std::function<void(Json)> done);

// Runs `work` on the Telegram worker pool, then `done` on the event loop (both let go once the
// pool's owner has stopped; both in place while the runtime is not started).
void run_on_telegram_pool(const Runtime& runtime, std::function<void()> work, std::function<void()> done);

// ---- manager alerts (background; names and other outside text are escaped here) ------------

std::string low_stock_text(const std::string& product_name, const std::string& barcode, double stock,
                           double min_stock);
std::string out_of_stock_text(const std::string& product_name, const std::string& barcode);
std::string large_invoice_text(std::int64_t invoice_id, double total, const std::string& cashier_name,
                               const std::string& currency_label);
std::string invoice_details_text(std::int64_t invoice_id, double total, const std::string& cashier_name,
                                 const std::string& items_summary, const std::optional<std::string>& customer_name,
                                 const std::string& currency_label);
std::string daily_summary_text(double total_sales, std::int64_t invoice_count, const std::string& date_str,
                               const std::string& currency_label);
// Whether `total` reaches ALERT_LARGE_INVOICE_AMOUNT (500 when unset); none (with a warning)
// when the threshold is not a number.
std::optional<bool> reaches_large_invoice_threshold(double total);

void alert_low_stock(const Runtime& runtime, std::string product_name, std::string barcode, double stock,
                     double min_stock, std::optional<std::string> store_id = std::nullopt);
void alert_out_of_stock(const Runtime& runtime, std::string product_name, std::string barcode,
                        std::optional<std::string> store_id = std::nullopt);
void alert_large_invoice(const Runtime& runtime, std::int64_t invoice_id, double total, std::string cashier_name,
                         std::optional<std::string> store_id = std::nullopt);
void alert_invoice_details(const Runtime& runtime, std::int64_t invoice_id, double total, std::string cashier_name,
                           std::string items_summary, std::optional<std::string> customer_name = std::nullopt,
                           std::optional<std::string> store_id = std::nullopt);
void alert_daily_summary(const Runtime& runtime, double total_sales, std::int64_t invoice_count, std::string date_str,
                         std::optional<std::string> store_id = std::nullopt);

// Background alerts waiting or running (tests wait for them to settle).
std::size_t pending_alerts(const Runtime& runtime);

}  // namespace zentill::telegram_alerts
