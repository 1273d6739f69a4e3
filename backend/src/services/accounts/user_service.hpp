#pragma once
// The users table as the login and the user management read it.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zentill::user_service {

// The user with exactly this name ("=" on text compares bytes: case included).
std::optional<models::User> find_by_username(db::Session& db, const std::string& username);
bool username_taken(db::Session& db, const std::string& username);
// Every user, in table order.
std::vector<models::User> list_users(db::Session& db);

}  // namespace zentill::user_service
