/*
 * Manages the store's Telegram settings and the linking of a chat to the store. Reading the
 * settings also hands out a deep link with a short-lived token; when that token comes back with a
 * chat id, process_store_link_token uses it up and activate_store_telegram_link stores the chat.
 * All state lives in settings rows scoped by store id. Several functions here begin or commit
 * transactions on the session they are given, so call them without unrelated pending writes.
 */
#include "services/store/launcher_telegram_service.hpp"

#include "framework/crypto/crypto.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/launcher_service.hpp"
#include "services/store/system_branding.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"
#include "telegram/alerts.hpp"

#include <chrono>

namespace zentill::launcher_telegram_service {

using launcher_service::get_scoped_store_setting_value;
using launcher_service::scoped_store_setting_key;

namespace {

// Handed to random_token for each new link token; the fixed prefix comes on top.
constexpr std::size_t kLinkTokenBytes = 24;

// Accepts just the word "true" in upper or lower case, which is the form the writers in this code
// use. Unlike the setup flag, "1" or "yes" means off here.
bool is_true(const std::string& value) { return unicode::lower(value) == "true"; }

Json trimmed_or_null(const std::string& value) {
  const std::string_view text = unicode::trim(value);
  return text.empty() ? Json(nullptr) : Json(std::string(text));
}

// For the switches and the mode: the store's own row, then the unscoped row, then the default.
std::string read_unscoped_fallback(db::Session& session, const std::optional<std::string>& store_id,
                                   std::string_view key, const std::string& default_value) {
  return get_scoped_store_setting_value(session, store_id, key, default_value, true);
}

// For the chat and the link token, where an unscoped row must not be taken for this store's. A
// missing row reads as an empty text. With no store id, though, the key itself is the bare one.
std::string read_scoped(db::Session& session, const std::optional<std::string>& store_id, std::string_view key) {
  return get_scoped_store_setting_value(session, store_id, key, "", false);
}

void write_scoped(db::Session& session, const std::string& store_id, std::string_view key, std::string value,
                  std::string_view description) {
  system_settings_service::upsert_system_setting(session, scoped_store_setting_key(store_id, key), std::move(value),
                                  std::string(description));
}

// " TEXT " gives "text"; all else, an empty or unknown value included, gives "pdf", so callers see
// one of two modes.
std::string normalised_mode(const std::string& stored) {
  const std::string mode = unicode::lower(unicode::trim(stored));
  return mode == "text" ? mode : "pdf";
}

// A link token made at most the lifetime ago; an unreadable or missing time is not fresh.
bool fresh(const std::string& created_at) {
  const auto created = time::parse_timestamp(unicode::trim(created_at));
  // A token exactly STORE_LINK_TTL_MINUTES old is still accepted.
  return created && tz::utc_now() - *created <= std::chrono::minutes(STORE_LINK_TTL_MINUTES);
}

// The two rows belong together: a token without a readable time is not usable, and a used one is
// stored as two empty texts.
struct StoredLinkToken {
  std::string token;
  std::string created_at;
  [[nodiscard]] bool usable() const { return !token.empty() && fresh(created_at); }
};

StoredLinkToken read_link_token(db::Session& session, const std::string& store_id) {
  return {read_scoped(session, store_id, TELEGRAM_STORE_LINK_TOKEN_KEY),
          read_scoped(session, store_id, TELEGRAM_STORE_LINK_TOKEN_CREATED_AT_KEY)};
}

// The rows are written as a pair, so that a new token never keeps the age of the old one. Two
// empty texts clear it.
void write_link_token(db::Session& session, const std::string& store_id, std::string token, std::string created_at) {
  write_scoped(session, store_id, TELEGRAM_STORE_LINK_TOKEN_KEY, std::move(token), TELEGRAM_STORE_LINK_TOKEN_DESCRIPTION);
  write_scoped(session, store_id, TELEGRAM_STORE_LINK_TOKEN_CREATED_AT_KEY, std::move(created_at),
               TELEGRAM_STORE_LINK_TOKEN_CREATED_AT_DESCRIPTION);
}

// The pending link token of the store, made anew (under the write lock) when none is fresh.
std::string current_link_token(db::Session& session, const std::string& store_id) {
  // The usual case needs no write lock: a fresh token is returned as it is, so repeated reads of
  // the settings show the same link.
  StoredLinkToken stored = read_link_token(session, store_id);
  if (stored.usable()) return stored.token;
  session.commit();  // ends the reading transaction: the write lock needs one of its own
  session.begin_write();
  stored = read_link_token(session, store_id);  // another request may have made one meanwhile
  // Checked again under the lock. Without this, two requests that both found no fresh token would
  // each write one, and the link shown by the first would stop working.
  if (!stored.usable()) {
    stored.token = std::string(STORE_LINK_TOKEN_PREFIX) + crypto::random_token(kLinkTokenBytes);
    write_link_token(session, store_id, stored.token, time::format_iso(tz::utc_now()));
  }
  // Also needed when the other request's token was found, as it releases the write lock.
  session.commit();
  return stored.token;
}

}  // namespace

std::string test_message_text() {
  return "هذه رسالة اختبار من " + std::string(system_branding::SYSTEM_BRAND_NAME) +
         " للتأكد من جاهزية استلام الفواتير.";
}

// Looks like a plain read but may write: with a store and a known bot it can create a link token,
// which commits the session's current transaction. Without a bot name no token is made and the
// link stays null.
Json get_telegram_settings(db::Session& session, const std::optional<std::string>& bot_username) {
  const auto store = launcher_service::get_store_profile(session);
  const std::optional<std::string> store_id = store ? std::optional<std::string>(store->store_id) : std::nullopt;
  const bool known_bot = bot_username && !bot_username->empty();

  Json out = Json::object();
  // These three may come from older unscoped rows; the chat fields below come without that
  // fallback.
  out["telegram_enabled"] = is_true(read_unscoped_fallback(session, store_id, TELEGRAM_ENABLED_KEY, "false"));
  out["telegram_auto_send"] = is_true(read_unscoped_fallback(session, store_id, TELEGRAM_AUTO_SEND_KEY, "false"));
  out["telegram_mode"] = normalised_mode(read_unscoped_fallback(session, store_id, TELEGRAM_MODE_KEY, "pdf"));
  const std::string chat_id = read_scoped(session, store_id, TELEGRAM_STORE_CHAT_ID_KEY);
  const std::string username = read_scoped(session, store_id, TELEGRAM_STORE_USERNAME_KEY);
  const std::string linked_at = read_scoped(session, store_id, TELEGRAM_STORE_LINKED_AT_KEY);
  out["bot_username"] = known_bot ? Json(*bot_username) : Json(nullptr);
  out["bot_status"] = known_bot ? "active" : "unconfigured";
  out["link"] = nullptr;
  if (store && known_bot) {
    // The start parameter is a one-time token: the store id never changes and is shown widely.
    out["link"] = telegram_alerts::deep_link(*bot_username, current_link_token(session, store->store_id));
  }
  // The chat id alone decides whether the store is linked; the name and the time are for display
  // and may be null.
  out["store_linked"] = !unicode::trim(chat_id).empty();
  out["store_linked_at"] = trimmed_or_null(linked_at);
  out["store_linked_username"] = trimmed_or_null(username);
  return out;
}

// The mode is stored as given and cleaned up on reading by normalised_mode, so the answer may
// differ from what was sent: "TEXT" comes back as "text".
Json update_telegram_settings(db::Session& session, bool telegram_enabled, bool telegram_auto_send,
                              const std::string& telegram_mode, const std::optional<std::string>& bot_username) {
  // The lock is taken before the profile is read, so that the store id used for the keys and the
  // writes belong to one transaction.
  session.begin_write();
  const auto store = launcher_service::get_store_profile(session);
  if (!store) throw rules::Refusal(404, launcher_service::kStoreProfileMissing);
  write_scoped(session, store->store_id, TELEGRAM_ENABLED_KEY, telegram_enabled ? "true" : "false",
               TELEGRAM_ENABLED_DESCRIPTION);
  write_scoped(session, store->store_id, TELEGRAM_AUTO_SEND_KEY, telegram_auto_send ? "true" : "false",
               TELEGRAM_AUTO_SEND_DESCRIPTION);
  write_scoped(session, store->store_id, TELEGRAM_MODE_KEY, telegram_mode, TELEGRAM_MODE_DESCRIPTION);
  // Must come before the settings are read back, because that may begin a write transaction of its
  // own to make a link token.
  session.commit();
  return get_telegram_settings(session, bot_username);
}

// Links the chat and switches Telegram on, leaving the mode and automatic sending as they were. It
// starts no transaction but commits the current one, so writes the caller made before it, such as
// the cleared token, are stored together with the link.
void activate_store_telegram_link(db::Session& session, const models::StoreProfile& store, const std::string& chat_id,
                                  const std::optional<std::string>& telegram_username) {
  write_scoped(session, store.store_id, TELEGRAM_ENABLED_KEY, "true", TELEGRAM_ENABLED_BY_LINK_DESCRIPTION);
  write_scoped(session, store.store_id, TELEGRAM_STORE_CHAT_ID_KEY, std::string(unicode::trim(chat_id)),
               TELEGRAM_STORE_CHAT_ID_DESCRIPTION);
  write_scoped(session, store.store_id, TELEGRAM_STORE_USERNAME_KEY,
               std::string(unicode::trim(telegram_username.value_or(""))), TELEGRAM_STORE_USERNAME_DESCRIPTION);
  write_scoped(session, store.store_id, TELEGRAM_STORE_LINKED_AT_KEY, time::format_iso(tz::utc_now()),
               TELEGRAM_STORE_LINKED_AT_DESCRIPTION);
  session.commit();
}

StoreLinkResult process_store_link_token(db::Session& session, const std::string& token, const std::string& chat_id,
                                         const std::optional<std::string>& telegram_username) {
  // Taking the lock before the token is read makes it work once: of two messages with the same
  // token, the second finds it already cleared.
  session.begin_write();
  auto store = launcher_service::get_store_profile(session);
  if (!store) return {};
  const StoredLinkToken stored = read_link_token(session, store->store_id);
  // The test for empty matters after a link was used: the stored token is then an empty text,
  // which an empty incoming token would otherwise equal.
  if (stored.token.empty() || !crypto::equal_secrets(token, stored.token)) return {};
  // Cleared before its age is looked at, so a matching token is used up whether it is fresh or too
  // old.
  write_link_token(session, store->store_id, "", "");
  if (!fresh(stored.created_at)) {
    // Keeps the clearing of an expired token; the next read of the settings then makes a new one.
    session.commit();
    return {StoreLinkResult::kExpired, std::nullopt};
  }
  activate_store_telegram_link(session, *store, chat_id, telegram_username);
  return {StoreLinkResult::kLinked, std::move(store)};
}

}  // namespace zentill::launcher_telegram_service
