#pragma once
// The manager's personal Telegram chat: the one-time link the launcher hands out, its use by
// the bot's "/start", and the masked form in which the chat is shown. Administrator recovery
// reads the same settings.
#include "framework/db/sqlite.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zentill::manager_telegram_service {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view SETUP_TOKEN_KEY = "admin_recovery_setup_telegram_token";
inline constexpr std::string_view SETUP_TOKEN_CREATED_AT_KEY = "admin_recovery_setup_telegram_token_created_at";
inline constexpr std::string_view MANAGER_CHAT_ID_KEY = "manager_telegram_chat_id";
inline constexpr std::string_view MANAGER_USERNAME_KEY = "manager_telegram_username";
inline constexpr std::string_view MANAGER_VERIFIED_AT_KEY = "manager_telegram_verified_at";
inline constexpr std::string_view TELEGRAM_RECOVERY_ENABLED_KEY = "telegram_recovery_enabled";

inline constexpr std::string_view SETUP_TOKEN_PREFIX = "mgr-";
inline constexpr int MANAGER_SETUP_LINK_TTL_MINUTES = 30;

// Descriptions written with the values.
inline constexpr std::string_view SETUP_TOKEN_CREATED_DESCRIPTION = "Temporary manager Telegram setup token";
inline constexpr std::string_view SETUP_TOKEN_EXPIRED_DESCRIPTION = "Expired manager Telegram setup token";
inline constexpr std::string_view SETUP_TOKEN_CONSUMED_DESCRIPTION = "Consumed manager Telegram setup token";
inline constexpr std::string_view SETUP_TOKEN_CREATED_AT_DESCRIPTION = "Manager Telegram setup token creation time";
inline constexpr std::string_view SETUP_TOKEN_CREATED_AT_EXPIRED_DESCRIPTION =
    "Expired manager Telegram setup token creation time";
inline constexpr std::string_view SETUP_TOKEN_CREATED_AT_CONSUMED_DESCRIPTION =
    "Consumed manager Telegram setup token creation time";
inline constexpr std::string_view MANAGER_CHAT_ID_DESCRIPTION = "Manager Telegram chat id for admin recovery";
inline constexpr std::string_view MANAGER_USERNAME_DESCRIPTION = "Manager Telegram username for admin recovery";
inline constexpr std::string_view MANAGER_VERIFIED_AT_DESCRIPTION = "Manager Telegram verification time";
inline constexpr std::string_view TELEGRAM_RECOVERY_ENABLED_DESCRIPTION = "Telegram OTP enabled for admin recovery";

// The link status (ManagerTelegramSetupStatusOut); `bot_username` is what
// telegram_alerts::get_bot_username gave, fetched before and off the loop. Writes nothing.
Json get_manager_telegram_setup_status(db::Session& session, const std::optional<std::string>& bot_username);

// The link status after making a link token when none is pending or the pending one is past
// its lifetime (it could only fail). Reads and writes under the write lock, so two calls at once
// hand out one token; commits what it made. No token once a manager chat is stored.
Json ensure_manager_telegram_setup_link(db::Session& session, const std::optional<std::string>& bot_username);

// Whether `token` is the pending link token (compared in constant time) within its lifetime;
// then the chat is stored as the manager's, the token consumed, and true answered. A token past
// its lifetime is cleared as expired (false). Commits its changes.
bool process_manager_telegram_start_token(db::Session& session, const std::string& token, const std::string& chat_id,
                                          const std::optional<std::string>& username);

// How a chat id of four characters or fewer is masked: "***" and the whole id (the manager's chat,
// shown to the administrator who linked it), or "***" alone (the customers' chats).
enum class ShortChatId { shown, hidden };
// "***" and the last four characters of a chat id, a short one as `short_id` says; none for an
// empty or blank text.
std::optional<std::string> mask_chat_id(std::string_view chat_id, ShortChatId short_id);

// "@name" (leading "@" dropped) when a user name is known, else the chat id masked with its short
// form shown, else none.
std::optional<std::string> mask_telegram(const std::optional<std::string>& username,
                                          const std::optional<std::string>& chat_id);

}  // namespace zentill::manager_telegram_service
