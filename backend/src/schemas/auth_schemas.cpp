/*
 * Defines how login and account bodies are checked and how account answers are shaped. Creation
 * and update share role_kind and new_password_kind, so both apply the same rules to a role or a
 * password. Answers go the other way: user_out turns a stored row into JSON and reads it through
 * the UserOut record, which refuses a row it cannot represent.
 */
#include "schemas/auth_schemas.hpp"

#include "framework/json/optional.hpp"

#include "schemas/field_kinds.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// Trimming and lower-casing come before the comparison, so " Admin " is accepted and kept as
// "admin"; other code can then compare roles exactly.
Kind<std::string> role_kind() {
  return text().trim().lower().one_of({"admin", "supervisor", "cashier"}, kRoleRefused);
}

}  // namespace

Kind<std::string> new_password_kind() {
  // size() counts bytes, not letters. An Arabic letter takes two bytes in UTF-8, so 255 of them
  // (510 bytes) pass and 256 (512 bytes) are refused.
  return text()
      .check([](const std::string& p) { return p.find('\0') == std::string::npos; }, kPasswordRefused)
      .check([](const std::string& p) { return p.size() <= kMaxPasswordBytes; }, kPasswordTooLong);
}

const Record<UserCreate>& UserCreate::record() {
  // Fields without a third argument are required: name, username and password. A body without a
  // role creates a cashier.
  static const auto r = Record<UserCreate>("UserCreate")
                            .field("name", &UserCreate::name, free_text())
                            .field("username", &UserCreate::username, username_text())
                            .field("phone", &UserCreate::phone, optional_free_text(), std::nullopt)
                            .field("password", &UserCreate::password, new_password_kind())
                            .field("role", &UserCreate::role, role_kind(), "cashier")
                            .field("cashier_number", &UserCreate::cashier_number, nullable(integer()), std::nullopt);
  return r;
}

const Record<UserUpdate>& UserUpdate::record() {
  // No field has a default, because a key left out must remain unsent in its Patch for the update
  // to skip it. For phone and cashier_number, null is a real value that clears the column.
  static const auto r = Record<UserUpdate>("UserUpdate")
                            .field("name", &UserUpdate::name, free_text())
                            .field("phone", &UserUpdate::phone, optional_free_text())
                            .field("password", &UserUpdate::password, new_password_kind())
                            .field("role", &UserUpdate::role, role_kind())
                            .field("cashier_number", &UserUpdate::cashier_number, nullable(integer()))
                            .field("is_active", &UserUpdate::is_active, boolean());
  return r;
}

const Record<UserOut>& UserOut::record() {
  static const auto r = Record<UserOut>("UserOut")
                            .field("id", &UserOut::id, integer())
                            .field("name", &UserOut::name, text())
                            .field("username", &UserOut::username, text())
                            .field("phone", &UserOut::phone, nullable(text()), std::nullopt)
                            .field("role", &UserOut::role, text())
                            .field("cashier_number", &UserOut::cashier_number, nullable(integer()), std::nullopt)
                            .field("is_active", &UserOut::is_active, boolean());
  return r;
}

UserOut user_out(const models::User& user) {
  // The detour through JSON lets nullable columns be checked by the record: a null role meets
  // text(), which does not take null, and ends as an issue instead of a made-up value.
  Json row = Json::object();
  row["id"] = user.id;
  row["name"] = user.name;
  row["username"] = user.username;
  row["phone"] = json::or_null(user.phone);
  row["role"] = json::or_null(user.role);
  row["cashier_number"] = json::or_null(user.cashier_number);
  row["is_active"] = json::or_null(user.is_active);
  Issues issues;
  // Puts "response" at the head of each issue's location, so the error detail points at the answer
  // and not at a request body.
  Loc loc = Json::array({"response"});
  UserOut out;
  if (!UserOut::record().read(row, loc, issues, out)) throw ResponseError("UserOut", issues.detail());
  return out;
}

const Record<TokenResponse>& TokenResponse::record() {
  static const auto r = Record<TokenResponse>("TokenResponse")
                            .field("access_token", &TokenResponse::access_token, text())
                            .field("token_type", &TokenResponse::token_type, text())
                            .field("user", &TokenResponse::user, nested(UserOut::record()));
  return r;
}

const Record<LoginForm>& LoginForm::record() {
  // The username is read as plain text, without the username_text() rules that account creation
  // applies.
  static const auto r = Record<LoginForm>("LoginForm")
                            .field("username", &LoginForm::username, text())
                            .field("password", &LoginForm::password, text());
  return r;
}

}  // namespace zentill::schemas
