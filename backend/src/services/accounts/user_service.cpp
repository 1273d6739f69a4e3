/*
 * Runs the SELECTs on the users table, passing a name as a bound parameter so that it is never
 * part of the SQL text.
 */
#include "services/accounts/user_service.hpp"

namespace zentill::user_service {

std::optional<models::User> find_by_username(db::Session& db, const std::string& username) {
  // The column list comes from the same model that read_row fills, so the two stay in step; the
  // text is built once.
  static const std::string sql = "SELECT " + models::select_list<models::User>() + " FROM users WHERE username = ?";
  db::Statement statement = db.prepare(sql);
  statement.bind(1, username);
  if (!statement.step()) return std::nullopt;
  return models::read_row<models::User>(statement);
}

bool username_taken(db::Session& db, const std::string& username) {
  // No row gives an empty optional, hence false.
  return db.scalar<std::optional<std::int64_t>>("SELECT id FROM users WHERE username = ? LIMIT 1", username)
      .has_value();
}

std::vector<models::User> list_users(db::Session& db) {
  static const std::string sql = "SELECT " + models::select_list<models::User>() + " FROM users";
  std::vector<models::User> out;
  for (const db::Row& row : db.query(sql)) out.push_back(models::read_row<models::User>(row));
  return out;
}

}  // namespace zentill::user_service
