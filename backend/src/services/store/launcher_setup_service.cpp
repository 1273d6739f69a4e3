/*
 * Turns an empty database into a working store. The three main steps are meant to run in order:
 * check_setup refuses bad requests cheaply, hash_setup_secrets does the slow hashing without
 * touching the database, and setup_store repeats the guards and writes everything. What the writes
 * must agree on is the new store id, which scopes the Telegram settings, and the completion flag,
 * which launcher_service reads to decide that setup is done.
 */
#include "services/store/launcher_setup_service.hpp"

#include "services/accounts/auth_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/launcher_service.hpp"
#include "services/store/launcher_telegram_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "services/store/store_types.hpp"
#include "services/store/system_branding.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"

#include <stdexcept>

namespace zentill::launcher_setup_service {

namespace recovery = admin_recovery_service;
namespace manager = manager_telegram_service;
namespace store_telegram = launcher_telegram_service;

namespace {

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// Trimmed; an empty or missing value is none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

void write(db::Session& session, std::string_view key, std::string value, std::string description) {
  system_settings_service::upsert_system_setting(session, key, std::move(value), std::move(description));
}

// Looks at all users, whatever their role or active state. The name must already be trimmed, as
// that is how setup_store stores it.
bool username_taken(db::Session& session, const std::string& username) {
  return session.scalar<std::optional<std::int64_t>>("SELECT id FROM users WHERE username = ? LIMIT 1", username)
      .has_value();
}

std::string brand() { return std::string(system_branding::SYSTEM_BRAND_NAME); }

}  // namespace

// Six bytes make twelve hex digits, so an id is 20 characters long with its prefix.
std::string build_store_id() { return "zentill-" + crypto::to_hex(crypto::random_bytes(6)); }

// Two separate guards. The first reports a finished setup; the second refuses leftovers that the
// setup state does not see. For example, a database with one deactivated user and nothing else
// counts as "fresh", yet its row total is 1 and setup is refused.
void assert_launcher_setup_allowed(db::Session& session) {
  if (launcher_service::get_setup_state(session).initialized) throw rules::Refusal(409, kSetupAlreadyCompleted);
  // One statement adds up the four counts, so a single row in one of the tables is enough to
  // refuse.
  const auto rows = session.scalar<std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM store_profiles) + (SELECT COUNT(*) FROM users) + "
      "(SELECT COUNT(*) FROM products) + (SELECT COUNT(*) FROM invoices)");
  if (rows > 0) throw rules::Refusal(409, kSetupExistingData);
}

// Passing this check reserves nothing. Another setup may finish while the hashes are being made,
// which is why setup_store checks again.
void check_setup(db::Session& session, const StoreSetup& setup) {
  assert_launcher_setup_allowed(session);
  if (username_taken(session, trimmed(setup.admin_username))) throw rules::Refusal(400, kAdminUsernameTaken);
  // Called for its refusal of an unknown type; the normalised text is not needed here.
  store_types::normalize_store_type(setup.store_type);
  if (trimmed(setup.secret_question).empty()) throw rules::Refusal(400, recovery::kQuestionRequired);
  // Tested after normalising, since that is the form which gets hashed: an answer that normalises
  // to nothing must not become a valid one.
  if (recovery::normalize_secret_answer(setup.secret_answer).empty())
    throw rules::Refusal(400, recovery::kAnswerRequired);
  // The manager's chat has to be linked before setup, as setup_store copies it to the new store. A
  // blank value counts as not linked.
  const auto chat = system_settings_service::get_system_setting_value(session, manager::MANAGER_CHAT_ID_KEY);
  if (trimmed(chat.value_or("")).empty()) throw rules::Refusal(400, recovery::kManagerNotLinked);
}

// Takes no session, so the hashing can run while no transaction is open and no lock is held.
SetupSecrets hash_setup_secrets(const StoreSetup& setup) {
  SetupSecrets secrets;
  // Exactly as typed: blanks around a password are part of it.
  secrets.admin_password_hash = auth_service::get_password_hash(setup.admin_password);
  secrets.answer = recovery::prepare_secret_answer(setup.secret_answer);
  return secrets;
}

// Takes the hashes ready made, because it runs inside a write transaction that others may be
// waiting for. The setup request must be the one the secrets were made from, as nothing here
// compares them.
SetupResult setup_store(db::Session& session, const StoreSetup& setup, const SetupSecrets& secrets) {
  assert_launcher_setup_allowed(session);

  const std::string admin_username = trimmed(setup.admin_username);
  if (username_taken(session, admin_username)) throw rules::Refusal(400, kAdminUsernameTaken);
  const std::string store_type = store_types::normalize_store_type(setup.store_type);
  // One moment for the whole setup: it is the profile's initialisation time and, if needed, the
  // time of the chat link.
  const time::Timestamp now = tz::utc_now();

  models::StoreProfile profile;
  profile.store_id = build_store_id();
  profile.store_name = trimmed(setup.store_name);
  profile.country = trimmed(setup.country);
  profile.currency = unicode::upper(trimmed(setup.currency));
  profile.store_type = store_type;
  profile.phone = trimmed_or_none(setup.phone);
  profile.address = trimmed_or_none(setup.address);
  profile.logo_path = trimmed_or_none(setup.logo_path);
  profile.initialized_at = now;
  models::insert(session, profile);

  store_types::seed_categories_for_store_type(session, store_type);

  models::User admin;
  admin.name = trimmed(setup.admin_name);
  admin.username = admin_username;
  admin.hashed_password = secrets.admin_password_hash;
  // has_admin_user counts active users with role admin, so both values are needed for the setup to
  // be seen as complete.
  admin.role = "admin";
  admin.is_active = true;
  models::insert(session, admin);
  // Must follow the insert, which gives the new account its id.
  auth_service::publish_account_at_commit(session, admin.id);

  // No row is written when no port was chosen; get_server_port then answers its default, the same
  // one returned at the end.
  if (setup.server_port)
    write(session, launcher_service::LAUNCHER_SERVER_PORT_KEY, std::to_string(*setup.server_port),
          "منفذ السيرفر المحلي المعتمد من " + brand());
  // The same three mirrors, keys and descriptions that update_store_profile rewrites on later
  // edits.
  write(session, launcher_service::STORE_NAME_KEY, profile.store_name, std::string(launcher_service::STORE_NAME_DESCRIPTION));
  write(session, launcher_service::STORE_CURRENCY_KEY, profile.currency, std::string(launcher_service::STORE_CURRENCY_DESCRIPTION));
  write(session, launcher_service::STORE_LOGO_PATH_KEY, profile.logo_path.value_or(""), std::string(launcher_service::STORE_LOGO_PATH_DESCRIPTION));

  // Binds the keys below to the store id made above, so they match what launcher_telegram_service
  // looks up.
  const auto scoped = [&profile](std::string_view base_key) {
    return launcher_service::scoped_store_setting_key(profile.store_id, base_key);
  };
  // Writing "false" is not the same as writing nothing: a scoped row wins over an older unscoped
  // one, so sending starts switched off whatever was stored before.
  write(session, scoped(store_telegram::TELEGRAM_ENABLED_KEY), "false", "تفعيل تكامل تيليجرام المركزي من اللانشر");
  write(session, scoped(store_telegram::TELEGRAM_AUTO_SEND_KEY), "false", "الإرسال التلقائي للفواتير عبر تيليجرام");
  write(session, scoped(store_telegram::TELEGRAM_MODE_KEY), "pdf", "نمط الإرسال عبر تيليجرام: pdf أو text");

  // A missing setting and a blank one both come back as an empty text.
  const auto read_trimmed = [&session](std::string_view key) {
    return trimmed(system_settings_service::get_system_setting_value(session, key).value_or(""));
  };
  const std::string chat_id = read_trimmed(manager::MANAGER_CHAT_ID_KEY);
  const std::string chat_username = read_trimmed(manager::MANAGER_USERNAME_KEY);
  const std::string verified_at = read_trimmed(manager::MANAGER_VERIFIED_AT_KEY);
  if (!chat_id.empty()) {
    // From now on the store's alerts and documents go to the manager's chat.
    write(session, scoped(store_telegram::TELEGRAM_STORE_CHAT_ID_KEY), chat_id,
          "Store-scoped manager Telegram chat id for administrative alerts");
    write(session, scoped(store_telegram::TELEGRAM_STORE_USERNAME_KEY), chat_username,
          "Store-scoped manager Telegram username for administrative alerts");
    // Keeps the time at which the manager's chat was verified; the time of setup stands in when
    // none is stored.
    write(session, scoped(store_telegram::TELEGRAM_STORE_LINKED_AT_KEY), verified_at.empty() ? time::format_iso(now) : verified_at,
          "Store-scoped manager Telegram link time");
  }

  // The question goes in as typed in the request, the answer just in its prepared form.
  recovery::save_initial_recovery_config(session, setup.secret_question, secrets.answer);
  // With the store and the admin in place, this makes get_setup_state answer "complete". Without
  // the row the same database would be reported as "legacy_complete".
  write(session, launcher_service::LAUNCHER_SETUP_COMPLETED_KEY, "true", "First-time setup completion flag for " + brand());

  // Read back by id so that the result holds the row as stored.
  auto stored = models::find<models::StoreProfile>(session, profile.id);
  if (!stored) throw std::runtime_error("store profile vanished after setup");
  SetupResult result{std::move(*stored), setup.server_port ? static_cast<int>(*setup.server_port) : launcher_service::DEFAULT_SERVER_PORT};
  return result;
}

}  // namespace zentill::launcher_setup_service
