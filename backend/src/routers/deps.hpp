#pragma once
// Guards of the REST API. Each reads the caller's users row at every request, so a change of
// role or of the active flag holds from the very next request; the token's role claim is never
// consulted. Each answers the row for the route to use, or throws the 401/403 answer.
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/router.hpp"
#include "framework/records/errors.hpp"
#include "store/models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zentill::routers::deps {

inline constexpr std::string_view _COOKIE_NAME = "pos_token";

// The token: the rest of an Authorization header that begins with "Bearer " (exact case, one
// blank; even when empty), else a non-empty pos_token cookie.
// 401 "يرجى تسجيل الدخول أولًا" without one; 401 "التوكن غير صالح" for a bad token or one whose
// sub is not a user id; 401 "المستخدم غير موجود" without the row; 401 "التوكن غير صالح" for a token
// issued before the user's tokens were ended (auth::end_user_tokens); 403 "الحساب موقوف" when inactive.
models::User get_current_user(http::Request& request);
// Roles admin and supervisor; else 403 "غير مصرح بهذه العملية".
models::User require_manager(http::Request& request);
// Role admin; else 403 "هذه العملية متاحة للمدير فقط".
models::User require_admin(http::Request& request);
// The same check and text as require_admin (user management).
models::User require_admin_only(http::Request& request);

bool is_manager_role(const std::optional<std::string>& role);

using Guard = models::User (*)(http::Request&);

// A route handler behind a guard: handler(request, user) runs only for an admitted caller.
//   router.get("/users/me", deps::guarded(deps::get_current_user, [](http::Request&, const models::User& me) {...}));
template <class F>
http::Handler guarded(Guard guard, F handler) {
  return [guard, handler = std::move(handler)](http::Request& request) -> http::Response {
    const models::User user = guard(request);
    return handler(request, user);
  };
}

// An integer path parameter; a fault is added to `issues` (loc ["path", name]) and answers none.
std::optional<std::int64_t> path_id(http::Request& request, records::Issues& issues, std::string_view name);
// The same, answering the 422 at once.
std::int64_t path_id(http::Request& request, std::string_view name);

// BEGIN IMMEDIATE on the request's session (waits up to the busy timeout).
void take_write_lock(http::Request& request);
// A fresh write transaction with the caller checked again inside it, so that the rule checks and
// the write see the same state.
models::User write_as(http::Request& request, Guard guard);

// A route that reads, checks and then writes: the write lock is taken before the guard reads the
// caller, so every check the route makes still holds at its commit and a second writer waits.
template <class F>
http::Handler writing(Guard guard, F handler) {
  return [guard, handler = std::move(handler)](http::Request& request) -> http::Response {
    take_write_lock(request);
    const models::User user = guard(request);
    return handler(request, user);
  };
}

}  // namespace zentill::routers::deps
