#pragma once
// Guards of the REST API. Each reads the caller's users row at every request, so a change of
// role or of the active flag holds from the very next request; the token's role claim is never
// consulted. Each answers the row for the route to use, or throws the 401/403 answer.
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/router.hpp"
#include "framework/records/errors.hpp"
#include "framework/records/record.hpp"
#include "framework/rules/refusal.hpp"
#include "store/models.hpp"

#include <any>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

namespace zentill::routers::deps {

inline constexpr std::string_view kCookieName = "pos_token";

// The token: the rest of an Authorization header that begins with "Bearer " (exact case, one
// blank; even when empty), else a non-empty pos_token cookie.
// 401 "يرجى تسجيل الدخول أولًا" without one; 401 "التوكن غير صالح" for a bad token or one whose
// sub is not a user id; 401 "المستخدم غير موجود" without the row; 401 "التوكن غير صالح" for a token
// issued before the user's tokens were ended (auth_service::end_user_tokens); 403 "الحساب موقوف" when inactive.
models::User get_current_user(http::Request& request);
// Roles admin and supervisor; else 403 "غير مصرح بهذه العملية".
models::User require_manager(http::Request& request);
// Role admin; else 403 "هذه العملية متاحة للمدير فقط".
models::User require_admin(http::Request& request);

bool is_manager_role(const std::optional<std::string>& role);

// What get_current_user refuses, with its answers and in its order, without the database: a
// request without a token; a token that is malformed, badly signed or expired or whose sub is
// not a user id; and, from the accounts the last commits published (auth_service::accounts), a
// token of no user, one issued before the user's cut-off, one of an inactive user. Cheap enough
// for the event loop (one HMAC, one lookup); the head check of every route behind a guard.
// Answers the caller's user id, as text.
std::string check_token(const http::Request& request);

using Guard = models::User (*)(http::Request&);

// A route whose handler calls a guard (get_current_user or one built on it) before it looks at
// anything else: its head check refuses what the guard would refuse without the database, before
// a large body is read.
inline http::Handler signed_in(http::Handler handler) {
  handler.head_check = check_token;
  return handler;
}

// A route handler behind a guard: handler(request, user) runs only for an admitted caller. On a
// route placed on the writer the guard also runs first on a worker, so a refused caller never
// takes the writer's turn.
//   router.get("/users/me", deps::guarded(deps::get_current_user, [](http::Request&, const models::User& me) {...}));
template <class F>
http::Handler guarded(Guard guard, F handler) {
  return signed_in(http::Handler(
      [guard, handler = std::move(handler)](http::Request& request) -> http::Response {
        const models::User user = guard(request);
        return handler(request, user);
      },
      [guard](http::Request& request) { guard(request); }));
}

// A report: the guard, the statements and the answer run whole on a report worker, in the
// request's one read transaction, so the guard's row and every figure come from one snapshot and
// the answer takes one hop.
template <class F>
http::Handler report(Guard guard, F handler) {
  return http::placed(http::Placement::long_reading, guarded(guard, std::move(handler)));
}
// The request's parts are read here, and only here: a query parameter or a path parameter, each
// fault added to `issues` at ["query", name] or ["path", name] and answered 422 together.

// A query parameter's text as sent (none when it was not given), for a reader with checks of its own.
std::optional<std::string> query_text(const http::Request& request, std::string_view name);
// A query parameter through `kind`; one not given is a fault (missing).
template <class V>
std::optional<V> query(const http::Request& request, records::Issues& issues, std::string_view name,
                       const records::Kind<V>& kind) {
  const auto text = query_text(request, name);
  return records::read_param(issues, "query", name, text ? &*text : nullptr, kind);
}
// The same, answering `fallback` for one not given.
template <class V>
std::optional<V> query(const http::Request& request, records::Issues& issues, std::string_view name,
                       const records::Kind<V>& kind, std::type_identity_t<V> fallback) {
  const auto text = query_text(request, name);
  return records::read_param(issues, "query", name, text ? &*text : nullptr, kind, std::move(fallback));
}
// The same, answering none, without a fault, for one not given.
template <class V>
std::optional<V> query_if_given(const http::Request& request, records::Issues& issues, std::string_view name,
                                const records::Kind<V>& kind) {
  const auto text = query_text(request, name);
  if (!text) return std::nullopt;
  return records::read_param(issues, "query", name, &*text, kind);
}

// A path parameter's text as the router matched it.
const std::string& path_text(const http::Request& request, std::string_view name);
// An integer path parameter; a fault is added to `issues` (loc ["path", name]) and answers none.
std::optional<std::int64_t> path_id(http::Request& request, records::Issues& issues, std::string_view name);
// The same, answering the 422 at once.
std::int64_t path_id(http::Request& request, std::string_view name);

// BEGIN IMMEDIATE on the request's session (waits up to the busy timeout).
void take_write_lock(http::Request& request);
// Commits the request's session when one is open (a step may have closed it to wait elsewhere).
void commit_if_open(http::Request& request);
// The answer of a route that answers from the rows it stored: the write is committed first, then
// `read(session, id)` reads them back, a JSON tree or the JSON text a service wrote.
template <class Read>
http::Response committed(http::Request& request, Read&& read, std::int64_t id) {
  request.db().commit();
  auto answer = std::forward<Read>(read)(request.db(), id);
  if constexpr (std::is_same_v<decltype(answer), std::string>) {
    return http::text_response(std::move(answer), 200, "application/json");
  } else {
    return http::json_response(std::move(answer));
  }
}
// A fresh write transaction with the caller checked again inside it, so that the rule checks and
// the write see the same state.
models::User write_as(http::Request& request, Guard guard);

// The write rule: a route's write transaction belongs to the route, never to the services it
// calls. It is begun before anything is read, so every check still holds at the commit and a
// second writer waits, and committed once `step` returns (its result is the answer) or refuses
// with a rules::KeptRefusal; any other refusal or failure rolls it back when the request's session
// closes.
template <class Step>
auto in_write(http::Request& request, Step&& step) {
  take_write_lock(request);
  auto result = [&] {
    try {
      return step();
    } catch (const rules::KeptRefusal&) {
      commit_if_open(request);
      throw;
    }
  }();
  commit_if_open(request);
  return result;
}

// A route that reads, checks and then writes, in its write transaction (in_write): the guard
// reads the caller inside it. The guard runs first on a worker too, so a refused caller never
// reaches the writer.
template <class F>
http::Handler writing(Guard guard, F handler) {
  return signed_in(http::Handler(
      [guard, handler = std::move(handler)](http::Request& request) -> http::Response {
        return in_write(request, [&] {
          const models::User user = guard(request);
          return handler(request, user);
        });
      },
      [guard](http::Request& request) { guard(request); }));
}

template <class Read>
using InputOf = std::shared_ptr<const std::decay_t<std::invoke_result_t<Read&, http::Request&>>>;

// Keeps what `read` gives (its faults answer 422) for the route's run: the check's step, on a worker.
template <class Read>
void check_input(http::Request& request, Read& read) {
  request.checked_input = InputOf<Read>(std::make_shared<typename InputOf<Read>::element_type>(read(request)));
}

// The input the check kept; read here when nothing checked it first (a route placed elsewhere).
template <class Read>
InputOf<Read> checked_or_read(http::Request& request, Read& read) {
  if (!request.checked_input.has_value()) check_input(request, read);
  return std::any_cast<InputOf<Read>>(request.checked_input);
}

// The same for a route with input: `read(request)` gives the typed input (path, query, body; its
// faults answer 422) on a worker, after the guard and before the writer is involved; the writer
// then runs handler(request, user, input).
template <class Read, class F>
http::Handler writing(Guard guard, Read read, F handler) {
  return signed_in(http::Handler(
      [guard, read, handler = std::move(handler)](http::Request& request) -> http::Response {
        return in_write(request, [&] {
          const models::User user = guard(request);
          const auto input = checked_or_read(request, read);
          return handler(request, user, *input);
        });
      },
      [guard, read](http::Request& request) {
        guard(request);
        check_input(request, read);
      }));
}

// A write that shares the writer's transaction with the grouped writes queued beside it (the
// sale): the guard and `read` run on a worker of the checks; handler(request, user, input) then
// runs on the writer, with the caller read again inside the shared transaction (write_as), and
// answers once the shared commit is known (its savepoint is its own; see the README's Writes).
template <class Read, class F>
http::Handler grouped_writing(Guard guard, Read read, F handler) {
  return http::placed(http::Placement::grouped_writing,
                      signed_in(http::Handler(
                          [guard, read, handler = std::move(handler)](http::Request& request) -> http::Response {
                            const models::User user = write_as(request, guard);
                            const auto input = checked_or_read(request, read);
                            return handler(request, user, *input);
                          },
                          [guard, read](http::Request& request) {
                            guard(request);
                            check_input(request, read);
                          })));
}
// A path id with the body of a route that writes one row.
template <class Body>
struct Keyed {
  std::int64_t id = 0;
  Body body;
};

// Reads the integer path parameter `name` and the body through `record()`, their faults answered
// together (the path's first), as a `writing` route's input.
template <class RecordOf>
auto id_and_body(std::string_view name, RecordOf record) {
  return [name, record](http::Request& request) {
    records::Issues issues;
    const auto id = path_id(request, issues, name);
    auto body = records::read_body(record(), request.json(), issues);
    issues.raise_if_any();
    return Keyed<typename decltype(body)::value_type>{*id, std::move(*body)};
  };
}

// Reads the body through `record()`, as a route's input.
template <class RecordOf>
auto body_of(RecordOf record) {
  return [record](http::Request& request) { return records::parse_body(record(), request.json()); };
}

// A route without a guard whose input is read first, on a worker: handler(request, input) runs
// (on the writer, for a route placed there) only for input that passed its record.
template <class Read, class F>
http::Handler with_input(Read read, F handler) {
  return http::Handler(
      [read, handler = std::move(handler)](http::Request& request) -> http::Response {
        return handler(request, *checked_or_read(request, read));
      },
      [read](http::Request& request) { check_input(request, read); });
}

}  // namespace zentill::routers::deps
