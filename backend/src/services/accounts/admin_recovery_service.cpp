/*
 * Keeps the recovery of an administrator account as a small state machine in settings rows: one
 * JSON document for the sent code, one for the recovery session, plus a lock time and an audit
 * log. Control runs from the code request to code verification, which opens the session, then to
 * the secret answer, which marks it verified, and then to the reset, which consumes it. Each stage
 * has a begin or reserve step and a finish step that take the database session, with a step
 * between them that works on plain structs and does the hashing or sending. The finish steps that
 * change a code or session read it again first, because it may have been replaced during the slow
 * step. An in-memory flag also lets one code request at a time be in flight.
 */
#include "services/accounts/admin_recovery_service.hpp"

#include "services/accounts/auth_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/env/env.hpp"
#include "framework/json/optional.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "store/models.hpp"
#include "services/store/launcher_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "services/store/system_branding.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"
#include "telegram/alerts.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace zentill::admin_recovery_service {

namespace manager = manager_telegram_service;
using std::chrono::minutes;
using std::chrono::seconds;
using time::Timestamp;

namespace {

constexpr std::string_view kOtpPurpose = "admin_recovery";
constexpr std::size_t kRecoveryTokenBytes = 32;

// ---- settings access: text reads with an empty default, writes with their description -----------

std::string read_text(db::Session& session, std::string_view key) {
  // A missing row and an empty one look the same to callers. Rows can therefore be cleared by
  // writing an empty text instead of deleting them.
  return system_settings_service::get_system_setting_value(session, key, std::string()).value_or("");
}

void write_text(db::Session& session, std::string_view key, std::string value, std::string_view description) {
  system_settings_service::upsert_system_setting(session, key, std::move(value), std::string(description));
}

// Case and surrounding blanks are ignored, so " True " counts as set, while a missing row, "1" or
// "yes" counts as unset.
bool flag_set(db::Session& session, std::string_view key) {
  return unicode::lower(unicode::trim(read_text(session, key))) == "true";
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// Times written into the recovery rows go out through here and come back through read_time, so the
// text produced must stay readable by time::parse_timestamp.
std::string iso(Timestamp t) { return time::format_iso(t); }

std::optional<Timestamp> read_time(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return time::parse_timestamp(text);
}

// A missing key, a value that is not a string and an empty string all give none. The expiry checks
// treat none as expired, so a damaged document closes the stage instead of leaving it open without
// limit.
std::optional<Timestamp> doc_time(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return read_time(it->get<std::string>());
}

std::string doc_text(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer counter reads as 0, so the first increment of a damaged document stores
// 1.
std::int64_t doc_count(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

using json::or_null;

// The stored document when it is a JSON object.
std::optional<Json> read_doc(db::Session& session, std::string_view key) {
  // The last argument turns parse exceptions off, so bad text yields a discarded value. Empty text
  // is not valid JSON either and takes the same path; this is how writing "" to the session row
  // ends the session.
  Json doc = Json::parse(read_text(session, key), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

void write_doc(db::Session& session, std::string_view key, const Json& doc, std::string_view description) {
  write_text(session, key, doc.dump(), description);
}

// The active administrator with the lowest id.
std::optional<models::User> recovery_admin(db::Session& session) {
  // Built once, on the first call. The column list comes from the model so that read_row finds the
  // columns it expects.
  static const std::string sql = "SELECT " + models::select_list<models::User>() +
                                 " FROM users WHERE role = 'admin' AND is_active = 1 ORDER BY id ASC LIMIT 1";
  // The query yields at most one row, so the loop returns on its first pass or not at all. With
  // ids 3 (inactive), 5 and 9 (both active administrators) the result is 5. Callers ask again at
  // each stage, so the account is the one that qualifies at that moment.
  for (const db::Row& row : session.query(sql)) return models::read_row<models::User>(row);
  return std::nullopt;
}

bool locked(db::Session& session, Timestamp now) {
  // A lock text that is not a time locks nothing.
  const auto until = read_time(trimmed(read_text(session, LOCK_UNTIL_KEY)));
  // The end time itself is no longer locked: with a lock until 12:15:00, a call at 12:14:59 is
  // refused and one at 12:15:00 passes.
  return until && *until > now;
}

// Shortens the calls below: events recorded before an administrator has been looked up leave the
// id out, and it is stored as null.
void audit(db::Session& session, std::string_view action, std::string_view result,
           const std::optional<std::string>& store_id, const std::string& installation_id,
           std::optional<std::int64_t> admin_user_id = std::nullopt) {
  audit_recovery_event(session, action, result, store_id, installation_id, admin_user_id);
}


// ---- the code request in flight -------------------------------------------------------------------

std::mutex& sending_mutex() {
  // A function-local static is constructed on first use, in a thread-safe way, so it does not
  // depend on the initialisation order of other globals. The flag below must be touched only with
  // this mutex held.
  static std::mutex m;
  return m;
}
bool& send_in_flight() {
  static bool in_flight = false;
  return in_flight;
}

}  // namespace

// Ownership of the in-flight flag: claim_sending sets the flag and this destructor clears it, so
// it is released on refusals and exceptions too. Copying is deleted because a second object's
// destructor would clear the flag while the first still counts as sending. It stands outside the
// unnamed namespace because the header forward-declares it for OtpRequest, whose copies share it
// through a shared_ptr; the last one to go releases the flag.
struct OtpSending {
  OtpSending() = default;
  OtpSending(const OtpSending&) = delete;
  OtpSending& operator=(const OtpSending&) = delete;
  ~OtpSending() {
    std::lock_guard lock(sending_mutex());
    send_in_flight() = false;
  }
};

namespace {

// None while another code request is being sent.
std::shared_ptr<OtpSending> claim_sending() {
  // Test and set happen under one lock; otherwise two requests could both see the flag clear and
  // both send a code.
  std::lock_guard lock(sending_mutex());
  if (send_in_flight()) return nullptr;
  send_in_flight() = true;
  return std::make_shared<OtpSending>();
}

// The parsed session with its token hash drawn out, so that callers can carry the hash to the slow
// check and later use it to recognise the same session.
struct SessionDoc {
  Json doc;
  std::string token_hash;
};

// The recovery session's checks that need no hash: 401 without one, 401 once expired.
SessionDoc open_session_doc(db::Session& session, Timestamp now) {
  // The caller's token is not compared here; that needs the slow hash check. A session is still
  // valid at the exact moment of expires_at and refused after it.
  auto doc = read_doc(session, SESSION_STATE_KEY);
  if (!doc) throw rules::Refusal(401, kSessionInvalid);
  const std::string token_hash = doc_text(*doc, "token_hash");
  if (token_hash.empty()) throw rules::Refusal(401, kSessionInvalid);
  const auto expires = doc_time(*doc, "expires_at");
  if (!expires || *expires < now) throw rules::Refusal(401, kSessionExpired);
  return {std::move(*doc), token_hash};
}

// The session document still the one a slow check was made against (same token hash), or none.
std::optional<Json> same_session(db::Session& session, const std::string& token_hash) {
  // The hash serves as the session's identity. Expiry is not looked at here, so a caller that
  // depends on it must test it itself, as finish_reset does.
  auto doc = read_doc(session, SESSION_STATE_KEY);
  if (!doc || !crypto::equal_secrets(doc_text(*doc, "token_hash"), token_hash)) return std::nullopt;
  return doc;
}

}  // namespace

// ---- small pieces -----------------------------------------------------------------------------------

std::string installation_id_from_env() { return env::get("ZENTILL_INSTALLATION_ID").value_or(""); }

// Used both when the answer is stored and when it is tried, so "  New   York " matches "new york".
// Changing the result for any input would make hashes stored earlier stop matching.
std::string normalize_secret_answer(std::string_view answer) {
  return unicode::fold_case(unicode::squeeze_blanks(answer));
}

std::string draw_otp() {
  // The largest multiple of 10^6 below 2^32: draws at or above it are drawn again, so that
  // every code is equally likely.
  constexpr std::uint32_t kLimit = 4'294'000'000u;
  // The range below kLimit holds 4,294 whole cycles of 1,000,000, so each remainder has the same
  // number of draws behind it. A draw of 7,000,042 leaves 42, which is padded with four zeros to
  // "000042". Byte order does not matter because the bytes are random.
  for (;;) {
    const std::string bytes = crypto::random_bytes(4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (value >= kLimit) continue;
    std::string code = std::to_string(value % 1'000'000u);
    return std::string(6 - code.size(), '0') + code;
  }
}

std::string otp_message(std::string_view otp) {
  return "رمز استعادة حساب المدير في نظام " + std::string(system_branding::SYSTEM_BRAND_NAME) + " هو: " +
         std::string(otp) + "\n\nينتهي الرمز خلال " + std::to_string(OTP_TTL_MINUTES) +
         " دقائق.\nإذا لم تطلب ذلك، تجاهل هذه الرسالة.";
}

PreparedAnswer prepare_secret_answer(std::string_view answer) {
  PreparedAnswer out;
  out.normalized = normalize_secret_answer(answer);
  // An empty answer would still produce a non-empty hash, so it is skipped;
  // save_initial_recovery_config then sees an empty hash and refuses.
  if (!out.normalized.empty()) out.hash = auth_service::get_password_hash(out.normalized);
  return out;
}

void save_initial_recovery_config(db::Session& session, std::string_view secret_question,
                                  const PreparedAnswer& answer) {
  // All three checks come before the first write, so a refusal leaves the earlier configuration as
  // it was. The manager's chat must already be linked, since the code has nowhere else to go.
  const std::string question = trimmed(secret_question);
  if (question.empty()) throw rules::Refusal(400, kQuestionRequired);
  if (answer.normalized.empty() || answer.hash.empty()) throw rules::Refusal(400, kAnswerRequired);
  if (trimmed(read_text(session, manager::MANAGER_CHAT_ID_KEY)).empty())
    throw rules::Refusal(400, kManagerNotLinked);

  write_text(session, SECRET_QUESTION_KEY, question, "Admin recovery secret question");
  write_text(session, SECRET_ANSWER_HASH_KEY, answer.hash, "Hashed admin recovery secret answer");
  write_text(session, CONFIGURED_KEY, "true", "Admin recovery configured");
  write_text(session, UPDATED_AT_KEY, iso(tz::utc_now()), "Admin recovery updated at");
  write_text(session, manager::TELEGRAM_RECOVERY_ENABLED_KEY, "true", "Telegram recovery enabled");
  write_text(session, manager::SETUP_TOKEN_KEY, "", manager::SETUP_TOKEN_CONSUMED_DESCRIPTION);
}

void audit_recovery_event(db::Session& session, std::string_view action, std::string_view result,
                          const std::optional<std::string>& store_id, const std::optional<std::string>& installation_id,
                          std::optional<std::int64_t> admin_user_id) {
  // A missing or damaged log starts again as an empty array, so that a bad row cannot block the
  // operation being audited.
  Json log = Json::parse(read_text(session, AUDIT_LOG_KEY), nullptr, false);
  if (log.is_discarded() || !log.is_array()) log = Json::array();
  Json entry = Json::object();
  entry["action"] = action;
  entry["timestamp"] = iso(tz::utc_now());
  entry["store_id"] = or_null(store_id);
  entry["installation_id"] = or_null(installation_id);
  entry["result"] = result;
  entry["admin_user_id"] = json::or_null(admin_user_id);
  log.push_back(std::move(entry));
  // The newest entries are at the end, so the surplus is cut from the front: with 100 stored
  // entries the push makes 101 and the oldest one is erased.
  if (log.size() > AUDIT_LOG_LIMIT) log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - AUDIT_LOG_LIMIT));
  write_doc(session, AUDIT_LOG_KEY, log, "Admin recovery audit log");
}

// ---- status -------------------------------------------------------------------------------------

Json get_recovery_status(db::Session& session, const std::string& installation_id) {
  const auto store_id = launcher_service::get_store_id(session);
  const bool has_admin = recovery_admin(session).has_value();
  const std::string chat_id = trimmed(read_text(session, manager::MANAGER_CHAT_ID_KEY));
  const std::string username = read_text(session, manager::MANAGER_USERNAME_KEY);
  const bool has_question = !trimmed(read_text(session, SECRET_QUESTION_KEY)).empty();
  const bool configured = flag_set(session, CONFIGURED_KEY);
  const bool telegram_enabled = flag_set(session, manager::TELEGRAM_RECOVERY_ENABLED_KEY);

  Json out = Json::object();
  // All six conditions are needed, and begin_otp_request relies on this one value. The separate
  // fields below let a caller see which part is absent.
  out["available"] = store_id && has_admin && !chat_id.empty() && has_question && configured && telegram_enabled;
  out["host_only"] = true;
  out["has_admin"] = has_admin;
  out["manager_telegram_linked"] = !chat_id.empty();
  out["manager_telegram_masked"] = or_null(manager::mask_telegram(username, chat_id));
  out["secret_question_configured"] = has_question && configured;
  out["recovery_configured"] = configured && telegram_enabled;
  out["store_id"] = or_null(store_id);
  out["installation_id"] = installation_id;
  return out;
}

// ---- code request ---------------------------------------------------------------------------------

OtpRequest begin_otp_request(db::Session& session, const std::string& installation_id) {
  // One time is used for the lock, the cool-down and the stored requested_at, so they agree with
  // each other.
  const Timestamp now = tz::utc_now();
  const Json status = get_recovery_status(session, installation_id);
  if (!status["available"].get<bool>()) throw rules::Refusal(400, kNotConfigured);
  if (locked(session, now)) throw rules::Refusal(429, kLocked);
  if (auto doc = read_doc(session, OTP_STATE_KEY)) {
    const auto requested = doc_time(*doc, "requested_at");
    // With a code requested at 12:00:00, a call at 12:00:59 is refused and one at 12:01:00 passes.
    // The stored time covers codes already sent; the claim below covers a send that has not been
    // stored yet.
    if (requested && now - *requested < seconds(RESEND_COOLDOWN_SECONDS)) throw rules::Refusal(429, kCooldown);
  }
  OtpRequest request;
  request.sending = claim_sending();
  if (!request.sending) throw rules::Refusal(429, kCooldown);
  request.chat_id = trimmed(read_text(session, manager::MANAGER_CHAT_ID_KEY));
  if (status["manager_telegram_masked"].is_string()) request.masked_chat = status["manager_telegram_masked"].get<std::string>();
  request.store_id = launcher_service::get_store_id(session);
  request.installation_id = installation_id;
  request.requested_at = now;
  return request;
}

// The plain code exists only in this step and in the message; what goes on to finish_otp_request
// is its hash and whether the send succeeded.
OtpDelivery deliver_otp(const telegram_alerts::Runtime& telegram, const OtpRequest& request) {
  const std::string otp = draw_otp();
  OtpDelivery delivery;
  delivery.otp_hash = auth_service::get_password_hash(otp);
  delivery.sent = telegram_alerts::send_message_to_chat_sync(telegram, request.chat_id, otp_message(otp));
  return delivery;
}

Json finish_otp_request(db::Session& session, const OtpRequest& request, const OtpDelivery& delivery) {
  // Nothing but the audit entry is written here, so a failed send starts no cool-down and an
  // earlier code can still be used until it expires.
  if (!delivery.sent) {
    audit(session, "recovery_otp_requested", "telegram_send_failed", request.store_id, request.installation_id);
    throw rules::KeptRefusal(503, kSendFailed);
  }
  // A fresh document replaces the old one whole, so a try still being checked against the previous
  // code finds another hash in finish_otp_try and is refused. Expiry counts from the request, not
  // from delivery: a request at 12:00:00 expires at 12:10:00 however long the send took.
  Json doc = Json::object();
  doc["purpose"] = kOtpPurpose;
  doc["otp_hash"] = delivery.otp_hash;
  doc["expires_at"] = iso(request.requested_at + minutes(OTP_TTL_MINUTES));
  doc["requested_at"] = iso(request.requested_at);
  doc["attempts"] = 0;
  doc["used"] = false;
  doc["store_id"] = or_null(request.store_id);
  doc["installation_id"] = request.installation_id;
  doc["manager_telegram_chat_id"] = request.chat_id;
  write_doc(session, OTP_STATE_KEY, doc, "Admin recovery OTP state");
  // Emptying the row ends a session opened with an earlier code, so its token cannot be used after
  // a new code is issued.
  write_text(session, SESSION_STATE_KEY, "", "Admin recovery session state");
  audit(session, "recovery_otp_requested", "success", request.store_id, request.installation_id);

  Json out = Json::object();
  out["ok"] = true;
  out["expires_in_seconds"] = OTP_TTL_MINUTES * 60;
  out["resend_cooldown_seconds"] = RESEND_COOLDOWN_SECONDS;
  out["manager_telegram_masked"] = or_null(request.masked_chat);
  return out;
}

// ---- code verification ------------------------------------------------------------------------------

OtpTry reserve_otp_try(db::Session& session, std::string_view otp, const std::string& installation_id) {
  const Timestamp now = tz::utc_now();
  auto doc = read_doc(session, OTP_STATE_KEY);
  if (!doc) throw rules::Refusal(400, kOtpExpired);
  // A used code stays stored with this mark instead of being erased, which keeps its requested_at
  // available for the cool-down.
  if (const auto used = doc->find("used"); used != doc->end() && used->is_boolean() && used->get<bool>())
    throw rules::Refusal(400, kOtpExpired);
  if (doc_text(*doc, "purpose") != kOtpPurpose) throw rules::Refusal(400, kOtpInvalid);
  const auto expires = doc_time(*doc, "expires_at");
  if (!expires || *expires < now) throw rules::Refusal(400, kOtpExpired);

  OtpTry attempt;
  attempt.store_id = launcher_service::get_store_id(session);
  attempt.installation_id = installation_id;
  const std::int64_t attempts = doc_count(*doc, "attempts");
  // Stored counts 0 to 4 let a try through and raise the count to 1 to 5; the sixth try reads 5
  // and is refused. This refusal is a kept one so that its audit entry is committed.
  if (attempts >= OTP_MAX_ATTEMPTS) {
    audit(session, "recovery_otp_verify_failed", "too_many_attempts", attempt.store_id, installation_id);
    throw rules::KeptRefusal(429, kOtpTooManyAttempts);
  }
  // Counted before the check: overlapping tries each take one of the allowed checks.
  (*doc)["attempts"] = attempts + 1;
  write_doc(session, OTP_STATE_KEY, *doc, "Admin recovery OTP state");

  attempt.otp_hash = doc_text(*doc, "otp_hash");
  attempt.digits = unicode::keep_digits(otp);
  return attempt;
}

OtpCheck check_otp(const OtpTry& attempt) {
  OtpCheck check;
  // Empty digits fail without a hash check, yet the try has already been counted by
  // reserve_otp_try.
  check.matched = !attempt.digits.empty() && auth_service::verify_password(attempt.digits, attempt.otp_hash);
  if (check.matched) {
    // The plain token goes back to the caller once, in the answer of finish_otp_try; the session
    // row receives its hash.
    check.recovery_token = crypto::random_token(kRecoveryTokenBytes);
    check.token_hash = auth_service::get_password_hash(check.recovery_token);
  }
  return check;
}

// For a wrong code the count raised by reserve_otp_try simply stays. For a match it is lowered
// again, from the value stored now and not the one reserved, so that overlapping tries keep their
// own counts.
Json finish_otp_try(db::Session& session, const OtpTry& attempt, const OtpCheck& check) {
  if (!check.matched) {
    audit(session, "recovery_otp_verify_failed", "wrong_otp", attempt.store_id, attempt.installation_id);
    throw rules::KeptRefusal(400, kOtpWrong);
  }
  // A code replaced by a newer one, or used by an overlapping try, no longer opens anything.
  auto doc = read_doc(session, OTP_STATE_KEY);
  const bool used = doc && doc->contains("used") && (*doc)["used"].is_boolean() && (*doc)["used"].get<bool>();
  // bcrypt salts each hash, so even two equal codes have different hashes and this comparison
  // tells one issued code from the next. Of two overlapping tries with the right code, the first
  // marks it used and the second ends here.
  if (!doc || used || !crypto::equal_secrets(doc_text(*doc, "otp_hash"), attempt.otp_hash))
    throw rules::Refusal(400, kOtpExpired);

  // Taken after the hash check, so the session's ten minutes start when it is opened. Both
  // documents are written in the same transaction: a code marked used without a session would be
  // lost, and a session without the mark could be opened twice.
  const Timestamp now = tz::utc_now();
  (*doc)["attempts"] = std::max<std::int64_t>(doc_count(*doc, "attempts") - 1, 0);
  (*doc)["used"] = true;
  Json recovery = Json::object();
  recovery["token_hash"] = check.token_hash;
  recovery["otp_verified_at"] = iso(now);
  recovery["expires_at"] = iso(now + minutes(SECRET_SESSION_TTL_MINUTES));
  recovery["secret_attempts"] = 0;
  recovery["secret_verified"] = false;
  recovery["store_id"] = or_null(attempt.store_id);
  recovery["installation_id"] = attempt.installation_id;
  write_doc(session, OTP_STATE_KEY, *doc, "Admin recovery OTP state");
  write_doc(session, SESSION_STATE_KEY, recovery, "Admin recovery session state");
  audit(session, "recovery_otp_verify_success", "success", attempt.store_id, attempt.installation_id);
  Json out = Json::object();
  out["ok"] = true;
  out["recovery_token"] = check.recovery_token;
  out["secret_question"] = read_text(session, SECRET_QUESTION_KEY);
  return out;
}

// ---- answer verification ----------------------------------------------------------------------------

SecretTry reserve_secret_try(db::Session& session, std::string_view recovery_token, std::string_view answer,
                             const std::string& installation_id) {
  const Timestamp now = tz::utc_now();
  // The lock lives in its own row, outside the session document, so requesting or verifying
  // another code does not lift it.
  if (locked(session, now)) throw rules::Refusal(429, kLocked);
  SessionDoc open = open_session_doc(session, now);
  const std::int64_t attempts = doc_count(open.doc, "secret_attempts");
  // Covers the time when the fifth try is still being checked and the lock row is not written yet.
  // The lock lasts 15 minutes and a session 10, so a session that caused a lock has expired by the
  // time the lock ends.
  if (attempts >= SECRET_MAX_ATTEMPTS) throw rules::Refusal(429, kLocked);
  open.doc["secret_attempts"] = attempts + 1;
  write_doc(session, SESSION_STATE_KEY, open.doc, "Admin recovery session state");

  SecretTry attempt;
  attempt.token = std::string(recovery_token);
  attempt.token_hash = open.token_hash;
  attempt.normalized_answer = normalize_secret_answer(answer);
  attempt.answer_hash = read_text(session, SECRET_ANSWER_HASH_KEY);
  // The try's own number is carried along because the stored count may change before it finishes.
  // A stored count of 4 gives ordinal 5, and a wrong answer then sets the lock.
  attempt.ordinal = static_cast<int>(attempts + 1);
  attempt.store_id = launcher_service::get_store_id(session);
  attempt.installation_id = installation_id;
  return attempt;
}

SecretCheck check_secret(const SecretTry& attempt) {
  SecretCheck check;
  check.token_ok = auth_service::verify_password(attempt.token, attempt.token_hash);
  // The answer is checked only after the token holds, so finish_secret_try can tell a bad token,
  // which is handed back, from a wrong answer, which counts. Without a stored hash no answer
  // matches.
  check.answer_ok = check.token_ok && !attempt.answer_hash.empty() &&
                    auth_service::verify_password(attempt.normalized_answer, attempt.answer_hash);
  return check;
}

namespace {

// Hands a reserved try back to the session it was counted in.
void give_back_secret_try(db::Session& session, Json& doc) {
  // Held at 0 or above, so a document with a missing or damaged counter cannot go negative and
  // grant extra tries.
  doc["secret_attempts"] = std::max<std::int64_t>(doc_count(doc, "secret_attempts") - 1, 0);
  write_doc(session, SESSION_STATE_KEY, doc, "Admin recovery session state");
}

}  // namespace

Json finish_secret_try(db::Session& session, const SecretTry& attempt, const SecretCheck& check) {
  // Read before the branches because a bad token needs it too: its try is given back only if the
  // session it was counted in is still there.
  auto doc = same_session(session, attempt.token_hash);
  if (!check.token_ok) {
    // Not a try at the answer: it counts for nothing.
    if (doc) give_back_secret_try(session, *doc);
    throw rules::KeptRefusal(401, kSessionInvalid);
  }
  const Timestamp now = tz::utc_now();
  if (!check.answer_ok) {
    // With LOCK_MINUTES at 15, a fifth wrong answer at 12:00 stores 12:15. The lock and audit
    // entry survive because the refusal below is a kept one.
    if (attempt.ordinal >= SECRET_MAX_ATTEMPTS)
      write_text(session, LOCK_UNTIL_KEY, iso(now + minutes(LOCK_MINUTES)), "Admin recovery lock until");
    audit(session, "recovery_secret_answer_failed", "wrong_answer", attempt.store_id, attempt.installation_id);
    throw rules::KeptRefusal(400, kAnswerWrong);
  }
  // The session was ended (a new code, a reset) while the answer was checked.
  if (!doc) throw rules::Refusal(401, kSessionInvalid);
  // Done before the administrator is looked up, so that the kept 404 below also commits the
  // returned try. The same document is then extended with the verified mark and written again.
  give_back_secret_try(session, *doc);
  const auto admin = recovery_admin(session);
  if (!admin) throw rules::KeptRefusal(404, kAdminMissing);

  (*doc)["secret_verified"] = true;
  (*doc)["secret_verified_at"] = iso(now);
  write_doc(session, SESSION_STATE_KEY, *doc, "Admin recovery session state");
  audit(session, "recovery_secret_answer_success", "success", attempt.store_id, attempt.installation_id, admin->id);

  Json out = Json::object();
  out["ok"] = true;
  out["admin_username"] = admin->username;
  out["admin_user_id"] = admin->id;
  return out;
}

// ---- reset ------------------------------------------------------------------------------------------

ResetPlan begin_reset(db::Session& session, std::string_view recovery_token, std::string_view new_password,
                      const std::optional<std::string>& new_username, const std::string& installation_id) {
  // Nothing is reserved or counted here. The plan copies its inputs so that check_reset can run
  // without the database session, and the verified mark is left to finish_reset, which reads the
  // current document.
  const SessionDoc open = open_session_doc(session, tz::utc_now());
  ResetPlan plan;
  plan.token = std::string(recovery_token);
  plan.token_hash = open.token_hash;
  plan.new_password = std::string(new_password);
  plan.new_username = new_username;
  plan.installation_id = installation_id;
  return plan;
}

ResetCheck check_reset(const ResetPlan& plan) {
  ResetCheck check;
  check.token_ok = auth_service::verify_password(plan.token, plan.token_hash);
  // A bad token or a short password costs no second hash. The minimum of 8 must match the one in
  // finish_reset: a higher value here would leave an accepted length without a hash, and it would
  // be refused as too short.
  if (check.token_ok && unicode::length(plan.new_password) >= 8)
    check.password_hash = auth_service::get_password_hash(plan.new_password);
  return check;
}

// All refusals come before the first write, so the account, its tokens and the session change
// together or not at all. The order of the checks also decides the answer: a dead session gives
// 401 before anything is said about the password or user name.
Json finish_reset(db::Session& session, const ResetPlan& plan, const ResetCheck& check) {
  const Timestamp now = tz::utc_now();
  // Emptied by an earlier reset or a new code: one recovery token resets once.
  auto doc = same_session(session, plan.token_hash);
  if (!doc || !check.token_ok) throw rules::Refusal(401, kSessionInvalid);
  const auto expires = doc_time(*doc, "expires_at");
  if (!expires || *expires < now) throw rules::Refusal(401, kSessionExpired);
  const auto verified = doc->find("secret_verified");
  if (verified == doc->end() || !verified->is_boolean() || !verified->get<bool>())
    throw rules::Refusal(403, kVerifyFirst);
  if (unicode::length(plan.new_password) < 8 || check.password_hash.empty())
    throw rules::Refusal(400, kNewPasswordTooShort);
  auto admin = recovery_admin(session);
  if (!admin) throw rules::Refusal(404, kAdminMissing);

  bool renamed = false;
  const std::string wanted = trimmed(plan.new_username.value_or(""));
  // A missing, blank or unchanged name keeps the current one and leaves out the rename audit
  // entry. The query excludes the administrator's own id so that the account cannot collide with
  // itself.
  if (!wanted.empty() && wanted != admin->username) {
    const auto holder = session.scalar<std::optional<std::int64_t>>(
        "SELECT id FROM users WHERE username = ? AND id <> ? LIMIT 1", wanted, admin->id);
    if (holder) throw rules::Refusal(400, kNewUsernameTaken);
    admin->username = wanted;
    renamed = true;
  }
  admin->hashed_password = check.password_hash;
  models::update(session, *admin);
  // The old password's tokens would otherwise live on for up to seven days.
  auth_service::end_user_tokens(session, admin->id);
  // Rows already closed are left alone, so they keep their own closing time and reason.
  session.exec(
      "UPDATE sessions SET is_active = 0, closed_at = ?, disconnect_reason = 'admin_recovery_reset' "
      "WHERE user_id = ? AND is_active = 1",
      time::format_storage(now), admin->id);
  // An empty row is no session to read_doc, so a repeated or overlapping reset with the same token
  // fails at same_session.
  write_text(session, SESSION_STATE_KEY, "", "Consumed admin recovery session");

  const auto store_id = launcher_service::get_store_id(session);
  audit(session, "admin_password_reset_via_recovery", "success", store_id, plan.installation_id, admin->id);
  if (renamed)
    audit(session, "admin_username_changed_via_recovery", "success", store_id, plan.installation_id, admin->id);

  Json out = Json::object();
  out["ok"] = true;
  out["admin_username"] = admin->username;
  return out;
}

}  // namespace zentill::admin_recovery_service
