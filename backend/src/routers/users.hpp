#pragma once
// User management (prefix /users): every user reads his own account; administrators list,
// create, change and deactivate accounts.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET /users/me, GET /users, POST /users, PUT /users/{user_id}, DELETE /users/{user_id}.
void register_users_routes(http::Router& router);

}  // namespace zentill::routers
