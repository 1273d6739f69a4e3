#pragma once
// The store's Telegram settings as the launcher reads and edits them, and the store's linked
// chat. Every key here is store-scoped ("{base}:{store id}", see
// launcher_service::_scoped_store_setting_key).
#include <string_view>

namespace zentill::launcher_telegram_service {

// Switches the launcher edits; the three read the bare key of older installations as fallback.
inline constexpr std::string_view TELEGRAM_ENABLED_KEY = "telegram_enabled";
inline constexpr std::string_view TELEGRAM_AUTO_SEND_KEY = "telegram_auto_send";
inline constexpr std::string_view TELEGRAM_MODE_KEY = "telegram_mode";

// The store's linked chat (no fallback).
inline constexpr std::string_view TELEGRAM_STORE_CHAT_ID_KEY = "telegram_store_chat_id";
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

}  // namespace zentill::launcher_telegram_service
