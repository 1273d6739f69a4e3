/*
 * Links the manager's Telegram chat to the system by a setup token kept in the settings store.
 * ensure_manager_telegram_setup_link makes or renews the token while no chat is linked, and the
 * bot passes it back to process_manager_telegram_start_token, which stores the chat and blanks the
 * token. Both take the write lock before they read, so the token they judge is the one they
 * replace. The status call reads the same keys and builds the link and the short account text for
 * display.
 */
#include "services/telegram/manager_telegram_service.hpp"

#include "framework/crypto/crypto.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"
#include "telegram/alerts.hpp"

#include <chrono>

namespace zentill::manager_telegram_service {


namespace {

constexpr std::size_t kTokenBytes = 24;

// A missing row, a null and an empty text all read as empty, so writing "" to a setting equals
// having none.
std::string read(db::Session& session, std::string_view key) {
  return system_settings_service::get_system_setting_value(session, key, std::string()).value_or("");
}

void write(db::Session& session, std::string_view key, const std::string& value, std::string_view description) {
  system_settings_service::upsert_system_setting(session, key, value, std::string(description));
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A stored creation time past the lifetime; a token without (or with an unreadable) time does
// not expire.
bool expired(const std::string& created_at) {
  const auto created = time::parse_timestamp(unicode::trim(created_at));
  if (!created) return false;
  // Exactly at the limit the token still counts as valid.
  return tz::utc_now() - *created > std::chrono::minutes(MANAGER_SETUP_LINK_TTL_MINUTES);
}

std::string make_token() { return std::string(SETUP_TOKEN_PREFIX) + crypto::random_token(kTokenBytes); }

}  // namespace

std::optional<std::string> mask_chat_id(std::string_view chat_id, ShortChatId short_id) {
  const std::string_view chat = unicode::trim(chat_id);
  const std::size_t length = unicode::length(chat);
  if (length == 0) return std::nullopt;
  // The last four characters of so short an id are the whole id, so the caller chooses: "1234"
  // gives "***1234" or just "***".
  if (length <= 4) return short_id == ShortChatId::shown ? "***" + std::string(chat) : std::string("***");
  // The size of the cut prefix is the byte offset of the last four characters: for "123456789"
  // five are cut and "***6789" results.
  return "***" + std::string(chat.substr(unicode::cut(chat, length - 4).size()));
}

std::optional<std::string> mask_telegram(const std::optional<std::string>& username,
                                                  const std::optional<std::string>& chat_id) {
  const std::string name_text = username.value_or("");
  // A stored "@@ali" and "ali" both come out as "@ali"; a name of nothing but "@" falls back to
  // the chat id.
  std::string_view name = unicode::trim(name_text);
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (!name.empty()) return std::string("@").append(name);
  return mask_chat_id(chat_id.value_or(""), ShortChatId::shown);
}

Json get_manager_telegram_setup_status(db::Session& session, const std::optional<std::string>& bot_username) {
  const std::string chat_id = read(session, MANAGER_CHAT_ID_KEY);
  const std::string username = read(session, MANAGER_USERNAME_KEY);
  const std::string verified_at = read(session, MANAGER_VERIFIED_AT_KEY);
  const std::string token = read(session, SETUP_TOKEN_KEY);
  const bool configured = telegram_alerts::is_bot_token_configured();
  const bool known_bot = bot_username && !bot_username->empty();

  Json out = Json::object();
  out["bot_username"] = known_bot ? Json(*bot_username) : Json(nullptr);
  out["bot_token_configured"] = configured;
  out["telegram_setup_problem"] = configured ? Json(nullptr) : Json("missing_bot_token");
  // Needs both a bot name and a stored token; linking blanks the token, so the link then turns
  // null.
  out["link"] = known_bot && !token.empty() ? Json(telegram_alerts::deep_link(*bot_username, token)) : Json(nullptr);
  out["linked"] = !chat_id.empty();
  const auto masked = mask_telegram(username, chat_id);
  out["manager_telegram_masked"] = json::or_null(masked);
  const auto stored_username = non_empty(username);
  out["manager_telegram_username"] = json::or_null(stored_username);
  const auto stored_verified = non_empty(verified_at);
  out["verified_at"] = json::or_null(stored_verified);
  return out;
}

Json ensure_manager_telegram_setup_link(db::Session& session, const std::optional<std::string>& bot_username) {
  session.begin_write();
  if (read(session, MANAGER_CHAT_ID_KEY).empty()) {
    const std::string token = read(session, SETUP_TOKEN_KEY);
    // A token still in its lifetime is kept, so a link already handed out goes on working when
    // this is called again.
    if (token.empty() || expired(read(session, SETUP_TOKEN_CREATED_AT_KEY))) {
      write(session, SETUP_TOKEN_KEY, make_token(), SETUP_TOKEN_CREATED_DESCRIPTION);
      write(session, SETUP_TOKEN_CREATED_AT_KEY, time::format_iso(tz::utc_now()), SETUP_TOKEN_CREATED_AT_DESCRIPTION);
      session.commit();
    }
  }
  Json out = get_manager_telegram_setup_status(session, bot_username);
  session.commit();  // ends the write transaction when nothing was made
  return out;
}

bool process_manager_telegram_start_token(db::Session& session, const std::string& token, const std::string& chat_id,
                                          const std::optional<std::string>& username) {
  session.begin_write();
  const std::string stored = read(session, SETUP_TOKEN_KEY);
  // The empty test comes first: a blanked token would otherwise equal an empty one passed in.
  if (stored.empty() || !crypto::equal_secrets(token, stored)) return false;
  if (expired(read(session, SETUP_TOKEN_CREATED_AT_KEY))) {
    // An expired token is blanked and committed, so the next setup call makes a new one; the false
    // lets the caller try other kinds of token.
    write(session, SETUP_TOKEN_KEY, "", SETUP_TOKEN_EXPIRED_DESCRIPTION);
    write(session, SETUP_TOKEN_CREATED_AT_KEY, "", SETUP_TOKEN_CREATED_AT_EXPIRED_DESCRIPTION);
    session.commit();
    return false;
  }
  // The account, the enabled flag and the blanked token share one commit, so a failure part way
  // cannot leave a linked chat with a usable token.
  write(session, MANAGER_CHAT_ID_KEY, std::string(unicode::trim(chat_id)), MANAGER_CHAT_ID_DESCRIPTION);
  write(session, MANAGER_USERNAME_KEY, std::string(unicode::trim(username.value_or(""))), MANAGER_USERNAME_DESCRIPTION);
  write(session, MANAGER_VERIFIED_AT_KEY, time::format_iso(tz::utc_now()), MANAGER_VERIFIED_AT_DESCRIPTION);
  write(session, TELEGRAM_RECOVERY_ENABLED_KEY, "true", TELEGRAM_RECOVERY_ENABLED_DESCRIPTION);
  write(session, SETUP_TOKEN_KEY, "", SETUP_TOKEN_CONSUMED_DESCRIPTION);
  write(session, SETUP_TOKEN_CREATED_AT_KEY, "", SETUP_TOKEN_CREATED_AT_CONSUMED_DESCRIPTION);
  session.commit();
  return true;
}

}  // namespace zentill::manager_telegram_service
