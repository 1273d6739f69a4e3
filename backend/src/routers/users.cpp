#include "routers/users.hpp"

#include "services/accounts/user_service.hpp"
#include "services/accounts/auth_service.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "store/models.hpp"
#include "routers/deps.hpp"
#include "schemas/auth_schemas.hpp"

#include <sqlite3.h>

namespace zentill::routers {

namespace {

constexpr const char* kUsernameTaken = "اسم المستخدم موجود مسبقاً";
constexpr const char* kUserNotFound = "المستخدم غير موجود";

http::Response user_answer(const models::User& user) {
  return http::json_response(records::write(schemas::user_out(user)));
}

using user_service::username_taken;

models::User existing_user(db::Session& db, std::int64_t id) {
  auto user = models::find<models::User>(db, id);
  if (!user) throw http::HttpError(404, kUserNotFound);
  return std::move(*user);
}

// The account as stored, read back once its write is committed.
auto stored_user_answer(db::Session& db, std::int64_t id) { return records::write(schemas::user_out(existing_user(db, id))); }

// Stores the new account; a name taken since the check (another creation at the same moment)
// loses on the unique key and gets the same answer as the check. Runs in a write transaction
// of its own, with the caller's rights checked again inside it.
http::Response store_new_user(http::Request& req, const schemas::UserCreate& in, const std::string& hashed) {
  deps::write_as(req, deps::require_admin);
  db::Session& db = req.db();
  if (username_taken(db, in.username)) throw http::HttpError(400, kUsernameTaken);
  models::User user;
  user.name = in.name;
  user.username = in.username;
  user.phone = in.phone;
  user.hashed_password = hashed;
  user.role = in.role;
  user.cashier_number = in.cashier_number;
  try {
    models::insert(db, user);
    auth_service::publish_account_at_commit(db, user.id);
  } catch (const db::Error& e) {
    if (e.code() == SQLITE_CONSTRAINT_UNIQUE) throw http::HttpError(400, kUsernameTaken);
    throw;
  }
  return deps::committed(req, stored_user_answer, user.id);
}

http::Response store_change(http::Request& req, std::int64_t id, const schemas::UserUpdate& in,
                            const std::optional<std::string>& hashed) {
  deps::write_as(req, deps::require_admin);
  db::Session& db = req.db();
  models::User user = existing_user(db, id);
  if (in.name.sent) user.name = in.name.value;
  if (in.phone.sent) user.phone = in.phone.value;
  if (hashed) user.hashed_password = *hashed;
  if (in.role.sent) user.role = in.role.value;
  if (in.cashier_number.sent) user.cashier_number = in.cashier_number.value;
  if (in.is_active.sent) user.is_active = in.is_active.value;
  models::update(db, user);
  // A new password ends the tokens issued under the old one; a deactivation the pairing codes.
  if (hashed) auth_service::end_user_tokens(db, id);
  if (in.is_active.sent && !in.is_active.value) auth_service::end_pairing_codes(db, id);
  auth_service::publish_account_at_commit(db, id);
  return deps::committed(req, stored_user_answer, id);
}

}  // namespace

void register_users_routes(http::Router& router) {
  router.get("/users/me", deps::guarded(deps::get_current_user, [](http::Request&, const models::User& me) {
               return user_answer(me);
             }));

  router.get("/users", deps::guarded(deps::require_admin, [](http::Request& req, const models::User&) {
               http::Json list = http::Json::array();
               for (const auto& user : user_service::list_users(req.db())) {
                 list.push_back(records::write(schemas::user_out(user)));
               }
               return http::json_response(list);
             }));

  // The name check and the hash run on workers; only the storing reaches the writer.
  router.post("/users", http::placed(http::Placement::checking, deps::guarded(deps::require_admin, [](http::Request& req, const models::User&) {
                const auto in = records::parse_body(schemas::UserCreate::record(), req.json());
                if (username_taken(req.db(), in.username)) throw http::HttpError(400, kUsernameTaken);
                // bcrypt runs on the worker pool with no transaction held; the write starts anew.
                req.close_db();
                return http::after_off_loop<std::string>(req, 
                    [password = in.password] { return auth_service::get_password_hash(password); },
                    [&req, in](std::string hashed) {
                      return http::on_writer([&req, in, hashed] { return store_new_user(req, in, hashed); });
                    }, http::Pool::hashing);
              })));

  // The guard answers before the path and the body are looked at, as for every guarded route.
  // The checks and the hash run on workers; only the storing reaches the writer.
  router.put("/users/{user_id}", http::placed(http::Placement::checking, deps::signed_in([](http::Request& req) -> http::Response {
    deps::require_admin(req);
    records::Issues issues;
    const auto id = deps::path_id(req, issues, "user_id");
    auto in = records::read_body(schemas::UserUpdate::record(), req.json(), issues);
    issues.raise_if_any();
    existing_user(req.db(), *id);
    if (!in->password.sent) {
      return http::on_writer([&req, id = *id, in = *in] { return store_change(req, id, in, std::nullopt); });
    }
    req.close_db();
    return http::after_off_loop<std::string>(req, 
        [password = in->password.value] { return auth_service::get_password_hash(password); },
        [&req, id = *id, in = *in](std::string hashed) {
          return http::on_writer([&req, id, in, hashed] { return store_change(req, id, in, hashed); });
        }, http::Pool::hashing);
  })));

  router.del("/users/{user_id}", deps::writing(deps::require_admin, [](http::Request& req, const models::User&) {
               records::Issues issues;
               const auto id = deps::path_id(req, issues, "user_id");
               issues.raise_if_any();
               db::Session& db = req.db();
               models::User user = existing_user(db, *id);
               user.is_active = false;
               models::update(db, user);
               auth_service::end_pairing_codes(db, user.id);
               auth_service::publish_account_at_commit(db, user.id);
               return http::json_response({{"ok", true}});
             }));
}

}  // namespace zentill::routers
