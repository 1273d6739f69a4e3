/*
 * Describes how the launcher's JSON bodies and answers are read: store setup and profile,
 * storefront, Telegram settings and the steps of admin recovery. Each record() builds its field
 * list once, in a function-local static, and returns a reference to it, so all callers share one
 * description. Input records trim, limit and cross-check what a client sends, while the answer
 * records mostly fix which keys must be present and which may be null. A stored store profile goes
 * through JSON on its way out: store_profile_fields writes the object and store_profile_out reads
 * it back through StoreProfileOut's record. In a field list, a third argument after the kind is
 * the value used when the key is left out.
 */
#include "schemas/launcher_schemas.hpp"

#include "schemas/auth_schemas.hpp"
#include "schemas/field_kinds.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/timestamp.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// Trimming comes before the blank check, so a text of three spaces is refused just as an empty one
// is, and the record holds the trimmed text. The `failure` message replaces only the blank
// refusal; control characters keep their own message.
Kind<std::string> required_text(const char* failure = kFieldRequired) {
  return text().trim().not_blank(failure).no_controls(kTextHasControls);
}

// The counterpart of required_text for updates: null stands for no value, but a text that is sent
// must still hold something after trimming. This keeps an update from blanking a column that setup
// insisted on.
Kind<std::optional<std::string>> optional_required_text() {
  return nullable(text()).trim().not_blank(kFieldRequired).no_controls(kTextHasControls);
}

}  // namespace

// The setup body holds both the store's profile and its first admin account. The store texts,
// admin names and recovery question share the required_text rule, while phone, address and logo
// path may be missing, null or empty. The port may be left out too, but if given must lie in 1 to
// 65535, so 0 and 65536 are both refused.
const Record<StoreProfileSetup>& StoreProfileSetup::record() {
  using S = StoreProfileSetup;
  static const auto r =
      Record<S>("StoreProfileSetup")
          .field("store_name", &S::store_name, required_text())
          .field("country", &S::country, required_text())
          .field("currency", &S::currency, required_text())
          .field("store_type", &S::store_type, required_text())
          .field("phone", &S::phone, optional_free_text(), std::nullopt)
          .field("address", &S::address, optional_free_text(), std::nullopt)
          .field("logo_path", &S::logo_path, optional_free_text(), std::nullopt)
          .field("server_port", &S::server_port, nullable(integer()).between(1, 65535, kServerPortInvalid),
                 std::nullopt)
          .field("admin_name", &S::admin_name, required_text())
          .field("admin_username", &S::admin_username, required_text().plain_line(kUsernameRefused))
          // Not trimmed: the password is hashed exactly as typed. bcrypt stops at a NUL byte, so
          // such a password is refused rather than silently cut.
          .field("admin_password", &S::admin_password,
                 text()
                     .min_length(8, kAdminPasswordTooShort)
                     .check([](const std::string& p) { return p.find('\0') == std::string::npos; },
                            kPasswordRefused))
          .field("secret_question", &S::secret_question, required_text())
          .field("secret_answer", &S::secret_answer, required_text(kRecoveryAnswerRequired))
          .field("secret_answer_confirm", &S::secret_answer_confirm, required_text(kRecoveryAnswerRequired))
          .rule([](S& value) -> std::optional<std::string> {
            // Both answers have been trimmed by their fields by now, so " Cairo " and "Cairo"
            // match. The comparison is otherwise exact: "cairo" against "Cairo" is a mismatch.
            if (value.secret_answer != value.secret_answer_confirm) return std::string(kRecoveryAnswerMismatch);
            return std::nullopt;
          });
  return r;
}

// Fields left out and fields sent as null both end up as nullopt, so code using this record cannot
// tell the two apart. The four texts that setup requires refuse a blank here as well, whereas
// phone, address and logo path accept an empty text, which stays distinct from nullopt.
const Record<StoreProfileUpdate>& StoreProfileUpdate::record() {
  using U = StoreProfileUpdate;
  static const auto r = Record<U>("StoreProfileUpdate")
                            .field("store_name", &U::store_name, optional_required_text(), std::nullopt)
                            .field("country", &U::country, optional_required_text(), std::nullopt)
                            .field("currency", &U::currency, optional_required_text(), std::nullopt)
                            .field("store_type", &U::store_type, optional_required_text(), std::nullopt)
                            .field("phone", &U::phone, optional_free_text(), std::nullopt)
                            .field("address", &U::address, optional_free_text(), std::nullopt)
                            .field("logo_path", &U::logo_path, optional_free_text(), std::nullopt);
  return r;
}

// The three timestamps have neither a nullable kind nor a default, so a profile with a null in one
// of them does not fit this record. Only logo path, phone and address may be null.
const Record<StoreProfileOut>& StoreProfileOut::record() {
  using O = StoreProfileOut;
  static const auto r = Record<O>("StoreProfileOut")
                            .field("id", &O::id, integer())
                            .field("store_id", &O::store_id, text())
                            .field("store_name", &O::store_name, text())
                            .field("country", &O::country, text())
                            .field("currency", &O::currency, text())
                            .field("store_type", &O::store_type, text())
                            .field("logo_path", &O::logo_path, nullable(text()), std::nullopt)
                            .field("phone", &O::phone, nullable(text()), std::nullopt)
                            .field("address", &O::address, nullable(text()), std::nullopt)
                            .field("initialized_at", &O::initialized_at, naive_timestamp())
                            .field("created_at", &O::created_at, naive_timestamp())
                            .field("updated_at", &O::updated_at, naive_timestamp());
  return r;
}

// The keys written here have to match the field names in StoreProfileOut::record(), because
// store_profile_out reads this object back through it; a key renamed on one side only would make a
// required field go missing. Absent optional values are written as JSON null, and timestamps as
// ISO text.
Json store_profile_fields(const models::StoreProfile& profile) {
  using json::iso_or_null;
  using json::or_null;
  Json out = Json::object();
  out["id"] = profile.id;
  out["store_id"] = profile.store_id;
  out["store_name"] = profile.store_name;
  out["country"] = profile.country;
  out["currency"] = profile.currency;
  out["store_type"] = profile.store_type;
  out["logo_path"] = or_null(profile.logo_path);
  out["phone"] = or_null(profile.phone);
  out["address"] = or_null(profile.address);
  out["initialized_at"] = iso_or_null(profile.initialized_at);
  out["created_at"] = iso_or_null(profile.created_at);
  out["updated_at"] = iso_or_null(profile.updated_at);
  return out;
}

// Reading the row back through the record applies the answer's rules to stored data, so a row that
// no longer fits is reported here and not sent half filled.
StoreProfileOut store_profile_out(const models::StoreProfile& row) {
  const Json object = store_profile_fields(row);
  Issues issues;
  // The starting location for the read, so that issues are placed under "response" and can be told
  // from those of a request body.
  Loc loc = Json::array({"response"});
  StoreProfileOut out;
  // The read fills `out` in place and gathers its findings in `issues`. `out` may be used only
  // when the read returns true; otherwise the gathered detail travels with the exception.
  if (!StoreProfileOut::record().read(object, loc, issues, out)) throw ResponseError("StoreProfileOut", issues.detail());
  return out;
}

// Only the initialized flag and the store name are required, so a name must be supplied even for a
// store that is not set up yet. The other fields fall back to null, which lets such an answer
// carry little more than its setup state and reason.
const Record<StorefrontOut>& StorefrontOut::record() {
  using O = StorefrontOut;
  static const auto r = Record<O>("StorefrontOut")
                            .field("initialized", &O::initialized, boolean())
                            .field("setup_state", &O::setup_state, nullable(text()), std::nullopt)
                            .field("setup_reason", &O::setup_reason, nullable(text()), std::nullopt)
                            .field("store_name", &O::store_name, text())
                            .field("country", &O::country, nullable(text()), std::nullopt)
                            .field("currency", &O::currency, nullable(text()), std::nullopt)
                            .field("store_type", &O::store_type, nullable(text()), std::nullopt)
                            .field("logo_path", &O::logo_path, nullable(text()), std::nullopt)
                            .field("logo_url", &O::logo_url, nullable(text()), std::nullopt)
                            .field("phone", &O::phone, nullable(text()), std::nullopt)
                            .field("address", &O::address, nullable(text()), std::nullopt)
                            .field("branding_revision", &O::branding_revision, nullable(text()), std::nullopt);
  return r;
}

// Both flags must be sent each time; only the mode has a default. Trimming and lowercasing run
// before the choice is checked, so " PDF " is accepted as "pdf". A body without a mode reads
// exactly like one that sends "pdf", so this record cannot express "leave the mode as it is".
const Record<TelegramLauncherSettingsUpdate>& TelegramLauncherSettingsUpdate::record() {
  using U = TelegramLauncherSettingsUpdate;
  static const auto r =
      Record<U>("TelegramLauncherSettingsUpdate")
          .field("telegram_enabled", &U::telegram_enabled, boolean())
          .field("telegram_auto_send", &U::telegram_auto_send, boolean())
          .field("telegram_mode", &U::telegram_mode, text().trim().lower().one_of({"pdf", "text"}, kTelegramModeRefused),
                 "pdf");
  return r;
}

// The mode is plain text here, not held to the two choices of the update record, so a different
// stored value does not fail the answer. The time of linking is text as well: whoever fills this
// record formats it first.
const Record<TelegramLauncherSettingsOut>& TelegramLauncherSettingsOut::record() {
  using O = TelegramLauncherSettingsOut;
  static const auto r =
      Record<O>("TelegramLauncherSettingsOut")
          .field("telegram_enabled", &O::telegram_enabled, boolean())
          .field("telegram_auto_send", &O::telegram_auto_send, boolean())
          .field("telegram_mode", &O::telegram_mode, text())
          .field("bot_username", &O::bot_username, nullable(text()), std::nullopt)
          .field("bot_status", &O::bot_status, text())
          .field("link", &O::link, nullable(text()), std::nullopt)
          .field("store_linked", &O::store_linked, boolean(), false)
          .field("store_linked_at", &O::store_linked_at, nullable(text()), std::nullopt)
          .field("store_linked_username", &O::store_linked_username, nullable(text()), std::nullopt);
  return r;
}

// The customer id has no default and is not nullable, so a test request always names its customer.
const Record<TelegramLauncherTestPayload>& TelegramLauncherTestPayload::record() {
  using P = TelegramLauncherTestPayload;
  static const auto r = Record<P>("TelegramLauncherTestPayload").field("customer_id", &P::customer_id, integer());
  return r;
}

// The name and chat id are nullable but have no default, unlike the nullable fields of the other
// records here: their keys must be present in each row, with null for a customer who has none.
const Record<LauncherCustomerRow>& LauncherCustomerRow::record() {
  using O = LauncherCustomerRow;
  static const auto r =
      Record<O>("LauncherCustomerRow")
          .field("id", &O::id, integer())
          .field("customer_name", &O::customer_name, nullable(text()))
          .field("phone_number", &O::phone_number, text())
          .field("telegram_chat_id", &O::telegram_chat_id, nullable(text()))
          .field("telegram_activation_status", &O::telegram_activation_status, text());
  return r;
}

// The nested store is held to the full StoreProfileOut rules, so tightening that record also
// tightens this answer; null stands for no profile. The runtime value must be a JSON object, but
// its keys are not checked here, and the port is not held to the range that setup applies.
const Record<LauncherStatusOut>& LauncherStatusOut::record() {
  using O = LauncherStatusOut;
  static const auto r = Record<O>("LauncherStatusOut")
                            .field("initialized", &O::initialized, boolean())
                            .field("setup_state", &O::setup_state, nullable(text()), std::nullopt)
                            .field("setup_reason", &O::setup_reason, nullable(text()), std::nullopt)
                            .field("has_admin", &O::has_admin, boolean())
                            .field("server_port", &O::server_port, integer())
                            .field("runtime", &O::runtime, json_object())
                            .field("store", &O::store, nullable(nested(StoreProfileOut::record())), std::nullopt);
  return r;
}

// Every field has a default, so an empty object is a valid answer and reads as nothing configured:
// both flags false and all texts null.
const Record<ManagerTelegramSetupStatusOut>& ManagerTelegramSetupStatusOut::record() {
  using O = ManagerTelegramSetupStatusOut;
  static const auto r =
      Record<O>("ManagerTelegramSetupStatusOut")
          .field("bot_username", &O::bot_username, nullable(text()), std::nullopt)
          .field("bot_token_configured", &O::bot_token_configured, boolean(), false)
          .field("telegram_setup_problem", &O::telegram_setup_problem, nullable(text()), std::nullopt)
          .field("link", &O::link, nullable(text()), std::nullopt)
          .field("linked", &O::linked, boolean(), false)
          .field("manager_telegram_masked", &O::manager_telegram_masked, nullable(text()), std::nullopt)
          .field("manager_telegram_username", &O::manager_telegram_username, nullable(text()), std::nullopt)
          .field("verified_at", &O::verified_at, nullable(text()), std::nullopt);
  return r;
}

// The host_only flag defaults to true, so leaving it out reports the restricted case; the other
// flags must be stated. The answer says whether a secret question is configured but does not carry
// its text, which appears only in AdminRecoveryOtpVerifyOut.
const Record<AdminRecoveryStatusOut>& AdminRecoveryStatusOut::record() {
  using O = AdminRecoveryStatusOut;
  static const auto r =
      Record<O>("AdminRecoveryStatusOut")
          .field("available", &O::available, boolean())
          .field("host_only", &O::host_only, boolean(), true)
          .field("has_admin", &O::has_admin, boolean())
          .field("manager_telegram_linked", &O::manager_telegram_linked, boolean())
          .field("manager_telegram_masked", &O::manager_telegram_masked, nullable(text()), std::nullopt)
          .field("secret_question_configured", &O::secret_question_configured, boolean())
          .field("recovery_configured", &O::recovery_configured, boolean())
          .field("store_id", &O::store_id, nullable(text()), std::nullopt)
          .field("installation_id", &O::installation_id, nullable(text()), std::nullopt);
  return r;
}

// Both durations are whole seconds and required, so a client can run its expiry and resend
// countdowns without limits of its own.
const Record<AdminRecoveryOtpRequestOut>& AdminRecoveryOtpRequestOut::record() {
  using O = AdminRecoveryOtpRequestOut;
  static const auto r =
      Record<O>("AdminRecoveryOtpRequestOut")
          .field("ok", &O::ok, boolean())
          .field("expires_in_seconds", &O::expires_in_seconds, integer())
          .field("resend_cooldown_seconds", &O::resend_cooldown_seconds, integer())
          .field("manager_telegram_masked", &O::manager_telegram_masked, nullable(text()), std::nullopt);
  return r;
}

// The code is read as text, so leading zeros survive: "004217" would shrink to 4217 as a number.
// It is not trimmed or checked for length here.
const Record<AdminRecoveryOtpVerifyIn>& AdminRecoveryOtpVerifyIn::record() {
  using I = AdminRecoveryOtpVerifyIn;
  static const auto r = Record<I>("AdminRecoveryOtpVerifyIn").field("otp", &I::otp, text());
  return r;
}

// The recovery_token handed out here is a required field of both AdminRecoverySecretVerifyIn and
// AdminRecoveryResetIn, so a client has to keep it through the remaining steps. The question comes
// along because it is what the next step's answer replies to.
const Record<AdminRecoveryOtpVerifyOut>& AdminRecoveryOtpVerifyOut::record() {
  using O = AdminRecoveryOtpVerifyOut;
  static const auto r = Record<O>("AdminRecoveryOtpVerifyOut")
                            .field("ok", &O::ok, boolean())
                            .field("recovery_token", &O::recovery_token, text())
                            .field("secret_question", &O::secret_question, text());
  return r;
}

// The answer is passed on as typed, without the trimming that setup applies to secret_answer, so
// surrounding spaces are still there for the code that compares it.
const Record<AdminRecoverySecretVerifyIn>& AdminRecoverySecretVerifyIn::record() {
  using I = AdminRecoverySecretVerifyIn;
  static const auto r = Record<I>("AdminRecoverySecretVerifyIn")
                            .field("recovery_token", &I::recovery_token, text())
                            .field("answer", &I::answer, text());
  return r;
}

// The user name and id are both required. They are for the client to show or keep: the reset body
// that follows has no field for the id and identifies its recovery by the token.
const Record<AdminRecoverySecretVerifyOut>& AdminRecoverySecretVerifyOut::record() {
  using O = AdminRecoverySecretVerifyOut;
  static const auto r = Record<O>("AdminRecoverySecretVerifyOut")
                            .field("ok", &O::ok, boolean())
                            .field("admin_username", &O::admin_username, text())
                            .field("admin_user_id", &O::admin_user_id, integer());
  return r;
}

// The confirmation has no limits of its own, since the closing rule makes it equal to a password
// that already passed them. The user name is optional: left out or null it gives nullopt, and a
// given one must pass the username rule.
const Record<AdminRecoveryResetIn>& AdminRecoveryResetIn::record() {
  using I = AdminRecoveryResetIn;
  static const auto r =
      Record<I>("AdminRecoveryResetIn")
          .field("recovery_token", &I::recovery_token, text())
          // Hashed as typed: not trimmed, and refused where the hash would cut or choke on it.
          .field("new_password", &I::new_password, new_password_kind().min_length(8, kNewPasswordTooShort))
          .field("confirm_password", &I::confirm_password, text())
          .field("new_username", &I::new_username, nullable(username_text()), std::nullopt)
          .rule([](I& value) -> std::optional<std::string> {
            // Neither text was trimmed, so the comparison is exact: a trailing space in just one
            // of them is a mismatch.
            if (value.new_password != value.confirm_password) return std::string(kNewPasswordMismatch);
            return std::nullopt;
          });
  return r;
}

// The user name is required in the answer because the reset body may carry a new one, and the
// client needs to know which name to sign in with.
const Record<AdminRecoveryResetOut>& AdminRecoveryResetOut::record() {
  using O = AdminRecoveryResetOut;
  static const auto r = Record<O>("AdminRecoveryResetOut")
                            .field("ok", &O::ok, boolean())
                            .field("admin_username", &O::admin_username, text());
  return r;
}

}  // namespace zentill::schemas
