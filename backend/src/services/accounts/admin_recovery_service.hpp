#pragma once
// Recovery of the administrator account on the host PC: a six-digit code sent to the manager's
// linked Telegram chat opens a short recovery session, the answer to the secret question chosen at
// setup unlocks it, and the reset then gives the administrator a new password (and user name).
// All state lives in settings rows; codes, recovery tokens and answers only as bcrypt hashes.
//
// bcrypt and the Telegram send are slow, so every operation comes in steps: a short write
// transaction that checks and reserves (on the event loop), the slow part (off the loop, no
// transaction open), and a second short write transaction that re-reads what it relies on before
// it writes. Each transaction step runs in the route's write transaction, taken before it is
// called; what must persist before a refusal (counted tries, audit entries) is kept by refusing
// with rules::KeptRefusal, which the route commits.
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::admin_recovery_service {

using Json = nlohmann::ordered_json;

inline constexpr int OTP_TTL_MINUTES = 10;
inline constexpr int RESEND_COOLDOWN_SECONDS = 60;
inline constexpr int OTP_MAX_ATTEMPTS = 5;
inline constexpr int SECRET_SESSION_TTL_MINUTES = 10;
inline constexpr int SECRET_MAX_ATTEMPTS = 5;
inline constexpr int LOCK_MINUTES = 15;
inline constexpr std::size_t AUDIT_LOG_LIMIT = 100;

inline constexpr std::string_view SECRET_QUESTION_KEY = "admin_recovery_secret_question";
inline constexpr std::string_view SECRET_ANSWER_HASH_KEY = "admin_recovery_secret_answer_hash";
inline constexpr std::string_view CONFIGURED_KEY = "admin_recovery_configured";
inline constexpr std::string_view UPDATED_AT_KEY = "admin_recovery_updated_at";
inline constexpr std::string_view OTP_STATE_KEY = "admin_recovery_otp_state";
inline constexpr std::string_view SESSION_STATE_KEY = "admin_recovery_session_state";
inline constexpr std::string_view LOCK_UNTIL_KEY = "admin_recovery_lock_until";
inline constexpr std::string_view AUDIT_LOG_KEY = "admin_recovery_audit_log";

inline constexpr const char* kQuestionRequired = "سؤال استعادة الحساب مطلوب";
inline constexpr const char* kAnswerRequired = "إجابة الاستعادة مطلوبة";
inline constexpr const char* kManagerNotLinked = "يجب ربط تلجرام المدير قبل إكمال الإعداد";
inline constexpr const char* kNotConfigured = "لم يتم إعداد طريقة استعادة حساب المدير بشكل صحيح.";
inline constexpr const char* kLocked = "تم قفل الاستعادة مؤقتًا بسبب محاولات كثيرة";
inline constexpr const char* kCooldown = "انتظر قليلًا قبل إعادة إرسال رمز التحقق";
inline constexpr const char* kSendFailed = "تعذر إرسال رمز التحقق إلى تلجرام المدير";
inline constexpr const char* kOtpExpired = "انتهت صلاحية رمز التحقق";
inline constexpr const char* kOtpInvalid = "رمز التحقق غير صالح";
inline constexpr const char* kOtpTooManyAttempts = "محاولات كثيرة. أعد إرسال رمز جديد.";
inline constexpr const char* kOtpWrong = "رمز التحقق غير صحيح";
inline constexpr const char* kSessionInvalid = "جلسة الاستعادة غير صالحة";
inline constexpr const char* kSessionExpired = "انتهت جلسة الاستعادة";
inline constexpr const char* kAnswerWrong = "الإجابة غير صحيحة";
inline constexpr const char* kAdminMissing = "حساب المدير غير موجود";
inline constexpr const char* kVerifyFirst = "يجب التحقق من تلجرام المدير وسؤال الاستعادة أولًا";
inline constexpr const char* kNewPasswordTooShort = "كلمة المرور الجديدة يجب أن تكون 8 أحرف على الأقل";
inline constexpr const char* kNewUsernameTaken = "اسم المستخدم الجديد مستخدم مسبقًا";

// ZENTILL_INSTALLATION_ID as it is now (empty when unset); recorded, never compared.
std::string installation_id_from_env();

// Trimmed, runs of blanks made one blank, full Unicode case folding.
std::string normalize_secret_answer(std::string_view answer);

// A six-digit code with leading zeros, uniform over 000000..999999 (no modulo bias).
std::string draw_otp();

// The message that carries a code to the manager's chat.
std::string otp_message(std::string_view otp);

// ---- configuration at setup ---------------------------------------------------------------------

// The answer's normalised form and its bcrypt hash, made off the loop before setup's transaction.
struct PreparedAnswer {
  std::string normalized;
  std::string hash;  // empty when the normalised answer is empty
};
PreparedAnswer prepare_secret_answer(std::string_view answer);

// 400 kQuestionRequired, kAnswerRequired or kManagerNotLinked; otherwise writes the question, the
// answer hash, both flags, the time, and clears a pending manager link token. Joins the caller's
// transaction; does not commit.
void save_initial_recovery_config(db::Session& session, std::string_view secret_question, const PreparedAnswer& answer);

// Appends one entry to the audit log, keeping the newest AUDIT_LOG_LIMIT. Does not commit.
void audit_recovery_event(db::Session& session, std::string_view action, std::string_view result,
                          const std::optional<std::string>& store_id, const std::optional<std::string>& installation_id,
                          std::optional<std::int64_t> admin_user_id);

// ---- status -------------------------------------------------------------------------------------

// The content of AdminRecoveryStatusOut.
Json get_recovery_status(db::Session& session, const std::string& installation_id);

// ---- code request ---------------------------------------------------------------------------------

// A code request that passed its checks. While one exists its send counts for the cool-down, so
// a second request meanwhile answers 429 kCooldown; it lets go when the request ends either way.
struct OtpSending;
struct OtpRequest {
  std::string chat_id;
  std::optional<std::string> masked_chat;
  std::optional<std::string> store_id;
  std::string installation_id;
  time::Timestamp requested_at{};
  std::shared_ptr<OtpSending> sending;
};

// 400 kNotConfigured, 429 kLocked, 429 kCooldown. Read only.
OtpRequest begin_otp_request(db::Session& session, const std::string& installation_id);

// Off the loop: draws a code, hashes it, sends it. Never throws for a failed send.
struct OtpDelivery {
  std::string otp_hash;
  bool sent = false;
};
OtpDelivery deliver_otp(const telegram_alerts::Runtime& telegram, const OtpRequest& request);

// Stores the new code and ends any open recovery session, audits, and answers the content of
// AdminRecoveryOtpRequestOut; a failed send is audited and kept, then 503 kSendFailed (the stored
// code stays as it was).
Json finish_otp_request(db::Session& session, const OtpRequest& request, const OtpDelivery& delivery);

// ---- code verification ------------------------------------------------------------------------------

struct OtpTry {
  std::string otp_hash;
  std::string digits;
  std::optional<std::string> store_id;
  std::string installation_id;
};

// Refusals of the stored code (400 kOtpExpired, 400 kOtpInvalid, 429 kOtpTooManyAttempts audited
// and kept); otherwise counts the try, committed before the hash check, so that no code gets
// more than OTP_MAX_ATTEMPTS hash checks however many tries overlap.
OtpTry reserve_otp_try(db::Session& session, std::string_view otp, const std::string& installation_id);

// Off the loop: the hash check, and for a match a new recovery token with its hash.
struct OtpCheck {
  bool matched = false;
  std::string recovery_token;
  std::string token_hash;
};
OtpCheck check_otp(const OtpTry& attempt);

// A wrong code: audited and kept, 400 kOtpWrong. A match, while the stored code is still the one
// checked and unused: the try given back, the code used, a recovery session opened, audited;
// answers the content of AdminRecoveryOtpVerifyOut. Else 400 kOtpExpired.
Json finish_otp_try(db::Session& session, const OtpTry& attempt, const OtpCheck& check);

// ---- answer verification ----------------------------------------------------------------------------

struct SecretTry {
  std::string token;
  std::string token_hash;
  std::string normalized_answer;
  std::string answer_hash;  // empty when none is stored
  int ordinal = 0;          // the count of wrong answers this try stands for, if it fails
  std::optional<std::string> store_id;
  std::string installation_id;
};

// 429 kLocked, the session's 401s (kSessionInvalid, kSessionExpired), 429 kLocked after
// SECRET_MAX_ATTEMPTS; otherwise counts the try, committed before the hash check.
SecretTry reserve_secret_try(db::Session& session, std::string_view recovery_token, std::string_view answer,
                             const std::string& installation_id);

// Off the loop: whether the token opens the session and the answer matches.
struct SecretCheck {
  bool token_ok = false;
  bool answer_ok = false;
};
SecretCheck check_secret(const SecretTry& attempt);

// A token that does not open the session: the try given back and kept, 401 kSessionInvalid. A
// wrong answer: audited (and the lock stored when it was the last try allowed) and kept, 400
// kAnswerWrong. A right one: the try given back, the session marked verified, audited; answers the
// content of AdminRecoverySecretVerifyOut; 404 kAdminMissing (the try given back, kept) without an
// administrator.
Json finish_secret_try(db::Session& session, const SecretTry& attempt, const SecretCheck& check);

// ---- reset ------------------------------------------------------------------------------------------

struct ResetPlan {
  std::string token;
  std::string token_hash;
  std::string new_password;
  std::optional<std::string> new_username;
  std::string installation_id;
};

// The session's 401s. Read only.
ResetPlan begin_reset(db::Session& session, std::string_view recovery_token, std::string_view new_password,
                      const std::optional<std::string>& new_username, const std::string& installation_id);

// Off the loop: the token check, and for a good token the new password's hash.
struct ResetCheck {
  bool token_ok = false;
  std::string password_hash;
};
ResetCheck check_reset(const ResetPlan& plan);

// Re-reads the session (the same token hash, verified, not emptied) and resets in one
// transaction: password (and user name), the administrator's access tokens ended, their open
// cashier sessions closed, the recovery session emptied, audited. Answers the
// content of AdminRecoveryResetOut. 401, 403 kVerifyFirst, 400 kNewPasswordTooShort, 404
// kAdminMissing, 400 kNewUsernameTaken.
Json finish_reset(db::Session& session, const ResetPlan& plan, const ResetCheck& check);

}  // namespace zentill::admin_recovery_service
