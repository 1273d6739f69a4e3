#pragma once
// The store's Telegram settings as the launcher reads and edits them, and the store's linked
// chat. Every key here is store-scoped ("{base}:{store id}", see
// launcher_service::scoped_store_setting_key).
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "telegram/alerts.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher_telegram_service {

using Json = nlohmann::ordered_json;

// Switches the launcher edits; the three read the bare key of older installations as fallback.
inline constexpr std::string_view TELEGRAM_ENABLED_KEY = "telegram_enabled";
inline constexpr std::string_view TELEGRAM_AUTO_SEND_KEY = "telegram_auto_send";
inline constexpr std::string_view TELEGRAM_MODE_KEY = "telegram_mode";

// The store's linked chat (no fallback).
using telegram_alerts::TELEGRAM_STORE_CHAT_ID_KEY;  // the alerts read it too
inline constexpr std::string_view TELEGRAM_STORE_USERNAME_KEY = "telegram_store_username";
inline constexpr std::string_view TELEGRAM_STORE_LINKED_AT_KEY = "telegram_store_linked_at";

// The one-time start parameter of the store link and its creation time (no fallback).
inline constexpr std::string_view TELEGRAM_STORE_LINK_TOKEN_KEY = "telegram_store_link_token";
inline constexpr std::string_view TELEGRAM_STORE_LINK_TOKEN_CREATED_AT_KEY = "telegram_store_link_token_created_at";
inline constexpr std::string_view STORE_LINK_TOKEN_PREFIX = "store-";
inline constexpr int STORE_LINK_TTL_MINUTES = 30;

// Descriptions written with the values.
inline constexpr std::string_view TELEGRAM_ENABLED_DESCRIPTION = "تفعيل تيليجرام من اللانشر";
inline constexpr std::string_view TELEGRAM_AUTO_SEND_DESCRIPTION = "الإرسال التلقائي للفواتير عبر تيليجرام";
inline constexpr std::string_view TELEGRAM_MODE_DESCRIPTION = "نمط إرسال الفاتورة عبر تيليجرام";
inline constexpr std::string_view TELEGRAM_ENABLED_BY_LINK_DESCRIPTION = "تفعيل تكامل تيليجرام بعد ربط المتجر مع البوت";
inline constexpr std::string_view TELEGRAM_STORE_CHAT_ID_DESCRIPTION = "معرف محادثة تيليجرام المرتبطة بالمتجر";
inline constexpr std::string_view TELEGRAM_STORE_USERNAME_DESCRIPTION = "اسم مستخدم تيليجرام الذي ربط المتجر";
inline constexpr std::string_view TELEGRAM_STORE_LINKED_AT_DESCRIPTION = "وقت ربط المتجر مع بوت تيليجرام";
inline constexpr std::string_view TELEGRAM_STORE_LINK_TOKEN_DESCRIPTION = "رمز ربط المتجر مع بوت تيليجرام لمرة واحدة";
inline constexpr std::string_view TELEGRAM_STORE_LINK_TOKEN_CREATED_AT_DESCRIPTION =
    "وقت إنشاء رمز ربط المتجر مع بوت تيليجرام";

// The launcher's test message to an activated customer.
std::string test_message_text();

// The settings as TelegramLauncherSettingsOut reads them. `bot_username` is what
// telegram_alerts::get_bot_username gave (fetched before, off the loop). When the store link is
// due (a profile and a bot user name) and no fresh one-time token is stored, one is made under
// the write lock and committed: the only write here.
Json get_telegram_settings(db::Session& session, const std::optional<std::string>& bot_username);

// Writes the three switches of the store (404 before setup), commits and answers the settings
// read anew. The linked chat is not touched.
Json update_telegram_settings(db::Session& session, bool telegram_enabled, bool telegram_auto_send,
                              const std::string& telegram_mode, const std::optional<std::string>& bot_username);

// Makes `chat_id` the store's linked chat and switches the store's Telegram on; commits.
void activate_store_telegram_link(db::Session& session, const models::StoreProfile& store, const std::string& chat_id,
                                  const std::optional<std::string>& telegram_username);

// A "/start" parameter tried as the store link token.
struct StoreLinkResult {
  enum Kind { kNoMatch, kExpired, kLinked } kind = kNoMatch;
  std::optional<models::StoreProfile> store;  // when linked
};

// Equal to the stored token (constant time): the token is cleared either way; within its
// lifetime the chat becomes the store's linked chat (kLinked), else kExpired. Commits.
StoreLinkResult process_store_link_token(db::Session& session, const std::string& token, const std::string& chat_id,
                                         const std::optional<std::string>& telegram_username);

}  // namespace zentill::launcher_telegram_service
