#pragma once

// Records of login and user management.

#include "framework/records/record.hpp"
#include "store/models.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zentill::schemas {

// The roles an account may hold; a role is trimmed and lower-cased before it is compared.
inline constexpr const char* kRoleRefused = "الدور يجب أن يكون admin أو supervisor أو cashier";
// bcrypt cannot read past a NUL byte, so such a password would silently be cut there.
inline constexpr const char* kPasswordRefused = "كلمة المرور تحتوي على محرف غير مسموح";
// The hashing library takes at most this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 511;
inline constexpr const char* kPasswordTooLong = "كلمة المرور طويلة جدًا، اختر كلمة مرور أقصر";

// A password that is about to be hashed: no NUL byte and no more bytes than the hash can take.
// Every record that sets a password uses it.
records::Kind<std::string> new_password_kind();

// Body of POST /users.
struct UserCreate {
  std::string name;
  std::string username;
  std::optional<std::string> phone;
  std::string password;
  std::string role = "cashier";
  std::optional<std::int64_t> cashier_number;

  static const records::Record<UserCreate>& record();
};

// Body of PUT /users/{user_id}: only the keys that were sent are applied.
// `name`, `password`, `role` and `is_active` refuse null: the row cannot hold
// a null there, and a null role or flag could not be answered afterwards.
// `role`, when sent, must be one of the roles, as in UserCreate.
struct UserUpdate {
  records::Patch<std::string> name;
  records::Patch<std::optional<std::string>> phone;
  records::Patch<std::string> password;
  records::Patch<std::string> role;
  records::Patch<std::optional<std::int64_t>> cashier_number;
  records::Patch<bool> is_active;

  static const records::Record<UserUpdate>& record();
};

// Answer of a user; never carries the password hash.
struct UserOut {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::optional<std::string> phone;
  std::string role;
  std::optional<std::int64_t> cashier_number;
  bool is_active = true;

  static const records::Record<UserOut>& record();
};

// The answer of a users row. A row without role or active flag cannot be answered: that throws
// records::ResponseError (a server fault).
UserOut user_out(const models::User& user);

// Shape of the login answer.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  UserOut user;

  static const records::Record<TokenResponse>& record();
};

// The form-encoded login body (the OAuth 2.0 password-grant form); its other
// fields (grant_type, scope, client_id, client_secret) are accepted and unused.
struct LoginForm {
  std::string username;
  std::string password;

  static const records::Record<LoginForm>& record();
};

}  // namespace zentill::schemas
