/*
 * Decides who is calling and whether they may, and reads request parameters for the routes. Both
 * check_token and get_current_user start from signed_subject, which turns the header or cookie
 * into verified claims and a user id. The first then consults the published accounts, the second
 * the database, in the same order of refusals. The role guards build on get_current_user. The last
 * functions manage the request's transaction.
 */
#include "routers/deps.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/records/record.hpp"

#include "services/accounts/auth_service.hpp"

#include <charconv>

namespace zentill::routers::deps {

namespace {

std::optional<std::string_view> request_token(const http::Request& request) {
  static constexpr std::string_view kScheme = "Bearer ";
  if (auto header = request.header("authorization"); header && header->substr(0, kScheme.size()) == kScheme) {
    return header->substr(kScheme.size());
  }
  return std::nullopt;
}

// The user id of the sub claim: decimal digits as text, as login writes it.
std::optional<std::int64_t> subject_id(const auth_service::Json& claims) {
  const auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return std::nullopt;
  const auto& text = sub->get_ref<const std::string&>();
  // The digit test refuses signs and blanks, which leaves from_chars only overflow to report:
  // "9223372036854775808" is one too large for the type and gives none.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The token's claims and user id, or the guard's 401 for what the head alone shows.
std::pair<auth_service::Json, std::int64_t> signed_subject(const http::Request& request) {
  // A bearer header with nothing after the scheme still wins over the cookie; the token then stays
  // empty and the answer is the 401 below.
  std::string token;
  if (auto bearer = request_token(request)) {
    token = std::string(*bearer);
  } else if (auto cookie = request.cookie(kCookieName); cookie && !cookie->empty()) {
    token = std::move(*cookie);
  }
  if (token.empty()) throw http::HttpError(401, "يرجى تسجيل الدخول أولًا");

  auth_service::Json claims = auth_service::verify_token(token);
  const auto id = subject_id(claims);
  if (!id) throw http::HttpError(401, auth_service::kInvalidTokenDetail);
  return {std::move(claims), *id};
}

constexpr const char* kNoSuchUser = "المستخدم غير موجود";
constexpr const char* kAccountSuspended = "الحساب موقوف";

}  // namespace

// The guard's own checks, in its order, against the loop's view of the accounts instead of the
// rows: what the last commits published, so no read and no lock held across database work.
std::string check_token(const http::Request& request) {
  const auto [claims, id] = signed_subject(request);
  // With no published accounts the check ends at the token itself, and the route's guard has to
  // find the rest.
  if (const auto accounts = auth_service::accounts()) {
    const auto account = accounts->find(id);
    if (account == accounts->end()) throw http::HttpError(401, kNoSuchUser);
    if (auth_service::issued_before(claims, account->second.tokens_valid_from)) {
      throw http::HttpError(401, auth_service::kInvalidTokenDetail);
    }
    if (!account->second.active) throw http::HttpError(403, kAccountSuspended);
  }
  // Written from the parsed number, so a sub of "007" is answered as "7".
  return std::to_string(id);
}

bool is_manager_role(const std::optional<std::string>& role) {
  // A user without a role is no manager.
  return role && (*role == "admin" || *role == "supervisor");
}

models::User get_current_user(http::Request& request) {
  const auto [claims, id] = signed_subject(request);
  auto user = models::find<models::User>(request.db(), id);
  if (!user) throw http::HttpError(401, kNoSuchUser);
  // Tokens issued before the user's password was reset or changed.
  if (auth_service::token_ended(request.db(), user->id, claims)) throw http::HttpError(401, auth_service::kInvalidTokenDetail);
  // A missing active flag counts as inactive.
  if (!user->is_active.value_or(false)) throw http::HttpError(403, kAccountSuspended);
  return std::move(*user);
}

models::User require_manager(http::Request& request) {
  models::User user = get_current_user(request);
  if (!is_manager_role(user.role)) throw http::HttpError(403, "غير مصرح بهذه العملية");
  return user;
}

models::User require_admin(http::Request& request) {
  models::User user = get_current_user(request);
  // An absent role compares unequal to "admin", so it is refused as well.
  if (user.role != "admin") throw http::HttpError(403, "هذه العملية متاحة للمدير فقط");
  return user;
}

std::optional<std::string> query_text(const http::Request& request, std::string_view name) {
  return request.query_value(name);
}

const std::string& path_text(const http::Request& request, std::string_view name) { return request.path_param(name); }

std::optional<std::int64_t> path_id(http::Request& request, records::Issues& issues, std::string_view name) {
  return records::read_param(issues, "path", name, &path_text(request, name), records::integer());
}

std::int64_t path_id(http::Request& request, std::string_view name) {
  records::Issues issues;
  const auto id = path_id(request, issues, name);
  issues.raise_if_any();
  // raise_if_any has thrown if the parameter was faulty, so a value is present here.
  return *id;
}

void take_write_lock(http::Request& request) { request.db().begin_write(); }

void commit_if_open(http::Request& request) {
  if (request.has_db_session()) request.db().commit();
}

models::User write_as(http::Request& request, Guard guard) {
  // The order matters: closing drops what an earlier step had open, the lock starts a new
  // transaction, and only then does the guard read the user. With the guard first, the row could
  // change before the write. The transaction is left open for the caller.
  request.close_db();
  take_write_lock(request);
  return guard(request);
}

}  // namespace zentill::routers::deps
