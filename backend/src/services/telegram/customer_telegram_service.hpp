#pragma once
// Customers known by phone number and the activation of their Telegram chat: normalisation,
// statuses and labels, expiry of pending requests, lookups, find-or-create, the cashier-session
// check, the activation request with its deep link, and the dispatch of the bot's "/start".
//
// Operations work in the caller's database session; only the bot's start-token dispatch
// (process_telegram_start_token) commits, each token check before its reply. Those that write
// (get_or_create_customer, create_activation_request) expect the caller to hold the write lock
// (db::Session::begin_write) so that the read and the write see one state, and to commit.
// Activation tokens are stored as their SHA-256 digest (activation_token_digest): the bot's
// "/start <token>" is looked up by digest, and the token itself exists only in the link.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::customer_telegram_service {

using Json = nlohmann::ordered_json;

inline constexpr int ACTIVATION_EXPIRY_MINUTES = 10;
inline constexpr std::size_t kActivationTokenBytes = 24;

inline const std::array<std::pair<std::string_view, std::string_view>, 5> STATUS_LABELS = {{
    {"inactive", "غير مفعل على تيليجرام"},
    {"pending", "بانتظار تأكيد العميل"},
    {"activated", "تم تفعيل تيليجرام"},
    {"failed", "فشل التفعيل"},
    {"expired", "انتهت صلاحية الطلب"},
}};

inline constexpr const char* kPhoneInvalid = "رقم الهاتف غير صالح";
inline constexpr const char* kSessionNotOwned = "جلسة الكاشير غير موجودة أو غير نشطة";
inline constexpr const char* kBotUsernameMissing = "اسم مستخدم البوت غير متوفر. تحقق من إعدادات تيليجرام";
inline constexpr const char* kActivationExpiredMessage = "انتهت صلاحية طلب التفعيل";

// Digits of any script kept in order and unchanged; 7..15 of them, else 400 kPhoneInvalid.
std::string normalize_phone_number(const std::optional<std::string>& phone);

// The label of a status; unknown or empty: the label of "inactive".
std::string activation_status_label(const std::optional<std::string>& status);

// A pending request past its expiry becomes "expired" with its token cleared. Changes the row
// value only: it is stored when the caller writes the row (models::update) and commits.
models::Customer& ensure_customer_status_fresh(models::Customer& customer);

// The status object (shaped by CustomerTelegramStatusOut); never the chat id or the token.
Json serialize_customer_status(const models::Customer* customer,
                               const std::optional<std::string>& activation_url = std::nullopt);

// The stored form of an activation token.
std::string activation_token_digest(const std::string& token);

// Lookups apply the expiry rule to the rows they answer (in memory).
std::optional<models::Customer> get_customer_by_phone(db::Session& db, const std::optional<std::string>& phone);
// limit 0 means 8; clamped to 1..12. An empty or blank query gives nothing.
std::vector<models::Customer> search_customers(db::Session& db, const std::string& query, std::int64_t limit = 8);
std::vector<models::Customer> list_customers(db::Session& db);

// The customer of that number, with the expiry applied and a given name stored (cut to 120);
// or a new "inactive" customer. Written in the session, not committed.
models::Customer get_or_create_customer(db::Session& db, const std::optional<std::string>& name,
                                        const std::optional<std::string>& phone);

// The user's active cashier session with that token; 404 kSessionNotOwned otherwise.
models::Session ensure_session_token_owned_by_user(db::Session& db, std::int64_t user_id, const std::string& token);

// The bot's deep link carrying `token`; 503 kBotUsernameMissing without a bot user name.
std::string build_activation_url(const std::string& token, const std::optional<std::string>& bot_username);
// The same, asking telegram_alerts for the name (may call the Bot API: not on the event loop).
std::string build_activation_url(const telegram_alerts::Runtime& telegram, const std::string& token);

// The whole request; `bot_username` is what telegram_alerts::get_bot_username gave (fetched
// before, off the loop). A 404, 400 or 503 leaves the caller's transaction to roll back.
Json create_activation_request(db::Session& db, std::int64_t user_id, const std::optional<std::string>& name,
                               const std::string& phone, const std::string& session_token,
                               const std::optional<std::string>& bot_username);

// ---- the bot's "/start <token>" ----------------------------------------------------------

// Replies of the start-token dispatch (plain text).
inline constexpr const char* kReplyManagerLinked =
    "تم ربط تلجرام المدير بنجاح. سيتم استخدام هذا الحساب فقط لاستعادة حساب المدير والتنبيهات الإدارية.";
inline constexpr const char* kReplyInvalidToken = "تعذر تفعيل الاستلام. الرمز غير صالح أو تم استخدامه سابقًا.";
inline constexpr const char* kReplyActivationExpired = "انتهت صلاحية طلب التفعيل. اطلب من الكاشير إنشاء طلب جديد.";
inline constexpr const char* kReplyCustomerActivated =
    "تم تفعيل استلام الفاتورة عبر تيليجرام بنجاح. يمكنك الآن استلام الفاتورة PDF من الكاشير.";
// The welcome of a chat that linked the store.
std::string store_linked_reply(const std::string& store_name);

// What the cashier's screens are told after a customer's activation or its expiry.
struct StartTokenResult {
  std::optional<std::int64_t> user_id;       // the cashier who asked for the activation
  std::optional<std::string> session_token;  // the cashier session that asked for it
  Json payload;                              // serialize_customer_status
};

// Sends a reply to a chat (the polling loop sends it on the Telegram pool and forgets it).
using ReplySender = std::function<void(const std::string& chat_id, const std::string& text)>;

// Routes one start token, first match wins: the manager's link, a customer's activation (by
// the token's digest), the store's one-time link, else the "invalid" reply. Commits its changes,
// then replies to `chat_id`. A result only for a customer's activation or expiry.
std::optional<StartTokenResult> process_telegram_start_token(db::Session& db, const std::string& token,
                                                             const std::string& chat_id,
                                                             const std::optional<std::string>& username,
                                                             const ReplySender& reply);

}  // namespace zentill::customer_telegram_service
