#include "schemas/auth_schemas.hpp"

namespace zentill::schemas {

using namespace records;

const Record<UserCreate>& UserCreate::record() {
  static const auto r = Record<UserCreate>("UserCreate")
                            .field("name", &UserCreate::name, text())
                            .field("username", &UserCreate::username, text())
                            .field("phone", &UserCreate::phone, nullable(text()), std::nullopt)
                            .field("password", &UserCreate::password, text())
                            .field("role", &UserCreate::role, text(), "cashier")
                            .field("cashier_number", &UserCreate::cashier_number, nullable(integer()), std::nullopt);
  return r;
}

const Record<UserUpdate>& UserUpdate::record() {
  static const auto r = Record<UserUpdate>("UserUpdate")
                            .field("name", &UserUpdate::name, text())
                            .field("phone", &UserUpdate::phone, nullable(text()))
                            .field("password", &UserUpdate::password, text())
                            .field("role", &UserUpdate::role, text())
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

const Record<TokenResponse>& TokenResponse::record() {
  static const auto r = Record<TokenResponse>("TokenResponse")
                            .field("access_token", &TokenResponse::access_token, text())
                            .field("token_type", &TokenResponse::token_type, text())
                            .field("user", &TokenResponse::user, nested(UserOut::record()));
  return r;
}

const Record<LoginForm>& LoginForm::record() {
  static const auto r = Record<LoginForm>("LoginForm")
                            .field("username", &LoginForm::username, text())
                            .field("password", &LoginForm::password, text());
  return r;
}

}  // namespace zentill::schemas
