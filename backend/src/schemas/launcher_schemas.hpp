#pragma once

// Records of the launcher API: first-time setup, the store profile, the public storefront, the
// launcher status, the store's Telegram settings, the manager's Telegram link and the
// administrator recovery.

#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"
#include "schemas/store_inputs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zentill::schemas {

inline constexpr const char* kFieldRequired = "هذا الحقل مطلوب";
inline constexpr const char* kServerPortInvalid = "منفذ السيرفر غير صالح";
inline constexpr const char* kAdminPasswordTooShort = "كلمة المرور يجب أن تكون 8 أحرف على الأقل";
inline constexpr const char* kRecoveryAnswerRequired = "إجابة الاستعادة مطلوبة";
inline constexpr const char* kRecoveryAnswerMismatch = "تأكيد إجابة الاستعادة غير مطابق";
inline constexpr const char* kTelegramModeRefused = "نمط تيليجرام يجب أن يكون pdf أو text";
inline constexpr const char* kNewPasswordTooShort = "كلمة المرور الجديدة يجب أن تكون 8 أحرف على الأقل";
inline constexpr const char* kNewPasswordMismatch = "تأكيد كلمة المرور غير مطابق";

// Body of POST /launcher/setup. Texts arrive trimmed, except the password.
struct StoreProfileSetup : StoreSetup {
  std::string secret_answer_confirm;  // only the record checks it

  static const records::Record<StoreProfileSetup>& record();
};

// Body of PUT /launcher/store-profile: a missing or null field leaves the stored value as it is.
// The fields are the service's changes, so the parsed body is handed over as it is.
struct StoreProfileUpdate : StoreProfileChanges {
  static const records::Record<StoreProfileUpdate>& record();
};

struct StoreProfileOut {
  std::int64_t id = 0;
  std::string store_id;
  std::string store_name;
  std::string country;
  std::string currency;
  std::string store_type;
  std::optional<std::string> logo_path;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  time::Timestamp initialized_at{};
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  static const records::Record<StoreProfileOut>& record();
};

// The answer of a store_profiles row; a row without its times cannot be answered (ResponseError).
// The profile's columns by name, times as ISO text (what StoreProfileOut reads).
records::Json store_profile_fields(const models::StoreProfile& profile);
StoreProfileOut store_profile_out(const models::StoreProfile& row);

struct StorefrontOut {
  bool initialized = false;
  std::optional<std::string> setup_state;
  std::optional<std::string> setup_reason;
  std::string store_name;
  std::optional<std::string> country;
  std::optional<std::string> currency;
  std::optional<std::string> store_type;
  std::optional<std::string> logo_path;
  std::optional<std::string> logo_url;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> branding_revision;

  static const records::Record<StorefrontOut>& record();
};

struct TelegramLauncherSettingsUpdate {
  bool telegram_enabled = false;
  bool telegram_auto_send = false;
  std::string telegram_mode = "pdf";

  static const records::Record<TelegramLauncherSettingsUpdate>& record();
};

struct TelegramLauncherSettingsOut {
  bool telegram_enabled = false;
  bool telegram_auto_send = false;
  std::string telegram_mode;
  std::optional<std::string> bot_username;
  std::string bot_status;
  std::optional<std::string> link;
  bool store_linked = false;
  std::optional<std::string> store_linked_at;
  std::optional<std::string> store_linked_username;

  static const records::Record<TelegramLauncherSettingsOut>& record();
};

// Body of POST /launcher/telegram/test.
struct TelegramLauncherTestPayload {
  std::int64_t customer_id = 0;

  static const records::Record<TelegramLauncherTestPayload>& record();
};

// One customer of GET /launcher/customers; the chat id only masked.
struct LauncherCustomerRow {
  std::int64_t id = 0;
  std::optional<std::string> customer_name;
  std::string phone_number;
  std::optional<std::string> telegram_chat_id;
  std::string telegram_activation_status;

  static const records::Record<LauncherCustomerRow>& record();
};

struct LauncherStatusOut {
  bool initialized = false;
  std::optional<std::string> setup_state;
  std::optional<std::string> setup_reason;
  bool has_admin = false;
  std::int64_t server_port = 0;
  records::Json runtime = records::Json::object();
  std::optional<StoreProfileOut> store;

  static const records::Record<LauncherStatusOut>& record();
};

// Answer of POST and GET /launcher/setup/manager-telegram-link.
struct ManagerTelegramSetupStatusOut {
  std::optional<std::string> bot_username;
  bool bot_token_configured = false;
  std::optional<std::string> telegram_setup_problem;
  std::optional<std::string> link;
  bool linked = false;
  std::optional<std::string> manager_telegram_masked;
  std::optional<std::string> manager_telegram_username;
  std::optional<std::string> verified_at;  // the stored ISO text, passed on unchanged

  static const records::Record<ManagerTelegramSetupStatusOut>& record();
};

struct AdminRecoveryStatusOut {
  bool available = false;
  bool host_only = true;
  bool has_admin = false;
  bool manager_telegram_linked = false;
  std::optional<std::string> manager_telegram_masked;
  bool secret_question_configured = false;
  bool recovery_configured = false;
  std::optional<std::string> store_id;
  std::optional<std::string> installation_id;

  static const records::Record<AdminRecoveryStatusOut>& record();
};

struct AdminRecoveryOtpRequestOut {
  bool ok = false;
  std::int64_t expires_in_seconds = 0;
  std::int64_t resend_cooldown_seconds = 0;
  std::optional<std::string> manager_telegram_masked;

  static const records::Record<AdminRecoveryOtpRequestOut>& record();
};

// The operation keeps only the digits of `otp`.
struct AdminRecoveryOtpVerifyIn {
  std::string otp;

  static const records::Record<AdminRecoveryOtpVerifyIn>& record();
};

struct AdminRecoveryOtpVerifyOut {
  bool ok = false;
  std::string recovery_token;
  std::string secret_question;

  static const records::Record<AdminRecoveryOtpVerifyOut>& record();
};

// The operation normalises `answer`.
struct AdminRecoverySecretVerifyIn {
  std::string recovery_token;
  std::string answer;

  static const records::Record<AdminRecoverySecretVerifyIn>& record();
};

struct AdminRecoverySecretVerifyOut {
  bool ok = false;
  std::string admin_username;
  std::int64_t admin_user_id = 0;

  static const records::Record<AdminRecoverySecretVerifyOut>& record();
};

// The new password is not trimmed; `new_username` is trimmed by the operation, which ignores an
// empty one.
struct AdminRecoveryResetIn {
  std::string recovery_token;
  std::string new_password;
  std::string confirm_password;
  std::optional<std::string> new_username;

  static const records::Record<AdminRecoveryResetIn>& record();
};

struct AdminRecoveryResetOut {
  bool ok = false;
  std::string admin_username;

  static const records::Record<AdminRecoveryResetOut>& record();
};

}  // namespace zentill::schemas
