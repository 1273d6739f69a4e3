#include "routers/auth.hpp"
#include "routers/auth_detail.hpp"

#include "services/accounts/user_service.hpp"
#include "services/accounts/auth_service.hpp"
#include "framework/env/env.hpp"
#include "framework/http/cookies.hpp"
#include "framework/http/response.hpp"
#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "store/models.hpp"
#include "routers/deps.hpp"
#include "schemas/auth_schemas.hpp"
#include "framework/time/zone.hpp"

#include <chrono>
#include <cmath>
#include <utility>

namespace zentill::routers {

namespace {

constexpr std::size_t kSweepAbove = 4096;

double wall_seconds() {
  const auto since_epoch = tz::utc_now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

http::CookieOptions cookie_options(const AuthSettings& settings) {
  http::CookieOptions o;
  o.path = "/";
  o.domain = settings.cookie_domain;
  o.secure = settings.cookie_secure;
  o.http_only = true;
  o.same_site = settings.cookie_samesite;
  return o;
}

// An unknown user name costs a bcrypt check like a wrong password, so that the answer time
// does not tell which names exist.
const std::string& stand_in_hash() {
  static const std::string hash = auth_service::get_password_hash("stand-in for an unknown user name");
  return hash;
}

constexpr const char* kWrongCredentials = "بيانات الدخول غير صحيحة";
constexpr const char* kAccountStopped = "الحساب موقف";

// The token of a login whose password matched `checked` (the row as read before the hash check)
// while the user's cut-off was `valid_from`. Run under the write lock, so no change of password,
// cut-off or active flag commits between this check and the token's date: a password replaced
// while the hash was checked answers as a wrong one, and a token made here is dated past nothing
// that ended earlier tokens (a later change dates its cut-off past this token).
http::Response issue_login(http::Request& req, LoginFailureLimit::Attempt& attempt, const models::User& checked,
                           std::int64_t valid_from, const http::CookieOptions& cookie) {
  const auto user = models::find<models::User>(req.db(), checked.id);
  if (!user || user->username != checked.username || user->hashed_password != checked.hashed_password ||
      auth_service::user_tokens_valid_from(req.db(), user->id) != valid_from) {
    attempt.failed();
    throw http::HttpError(401, kWrongCredentials);
  }
  if (!user->is_active.value_or(false)) {
    attempt.given_back();
    throw http::HttpError(403, kAccountStopped);
  }
  attempt.succeeded();

  auth_service::Json claims = auth_service::Json::object();
  claims["sub"] = std::to_string(user->id);
  claims["role"] = json::or_null(user->role);
  schemas::TokenResponse answer;
  answer.access_token = auth_service::create_access_token(claims, valid_from);
  answer.token_type = "bearer";
  answer.user = schemas::user_out(*user);

  http::Response response = http::json_response(records::write(answer));
  http::CookieOptions set = cookie;
  set.max_age = kCookieMaxAge;
  response.add_header("Set-Cookie", http::set_cookie_value(std::string(deps::kCookieName), answer.access_token, set));
  return response;
}

}  // namespace

AuthSettings read_auth_settings() {
  AuthSettings s;
  s.cookie_secure = unicode::lower(env::get("COOKIE_SECURE").value_or("false")) == "true";
  const std::string same_site = unicode::lower(unicode::trim(env::get("COOKIE_SAMESITE").value_or("lax")));
  s.cookie_samesite = (same_site == "none" || same_site == "strict") ? same_site : "lax";
  if (auto domain = env::get("COOKIE_DOMAIN")) {
    const auto trimmed = unicode::trim(*domain);
    if (!trimmed.empty()) s.cookie_domain = std::string(trimmed);
  }
  s.trust_proxy_headers = unicode::lower(env::get("TRUST_PROXY_HEADERS").value_or("false")) == "true";
  return s;
}

std::string detail::_client_ip_from_request(const http::Request& request, bool trust_proxy_headers) {
  if (trust_proxy_headers) {
    if (auto forwarded = request.header("x-forwarded-for")) {
      const auto first = unicode::trim(forwarded->substr(0, forwarded->find(',')));
      if (!first.empty()) return std::string(first);
    }
  }
  if (!request.peer_address.empty()) return request.peer_address;
  return "unknown";
}

// ---- failure limit ----------------------------------------------------------------------------

LoginFailureLimit::LoginFailureLimit(Clock clock) : clock_(clock ? std::move(clock) : Clock(&wall_seconds)) {}

LoginFailureLimit::Attempt::Attempt(Attempt&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)), address_(std::move(other.address_)) {}

LoginFailureLimit::Attempt::~Attempt() { given_back(); }

void LoginFailureLimit::Attempt::failed() {
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Outcome::failed);
}

void LoginFailureLimit::Attempt::succeeded() {
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Outcome::succeeded);
}

void LoginFailureLimit::Attempt::given_back() {
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Outcome::given_back);
}

LoginFailureLimit::Attempt LoginFailureLimit::_check_rate_limit(const std::string& address) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  sweep(now);
  Record& record = _login_failures[address];
  auto& times = record.failures;
  while (!times.empty() && now - times.front() >= kRateWindow) times.pop_front();
  const std::size_t held = times.size() + record.in_flight;
  if (held < kRateMaxFail) {
    ++record.in_flight;
    return Attempt(*this, address);
  }
  // One more attempt once this many of the failures have aged out; those in flight count as
  // failing now.
  const std::size_t to_age = held - kRateMaxFail + 1;
  const double left = to_age <= times.size() ? kRateWindow - (now - times[to_age - 1]) : kRateWindow;
  const long long remaining = left > 0 ? static_cast<long long>(std::floor(left)) : 0;
  throw http::HttpError(429, "تم تجاوز عدد محاولات الدخول — انتظر " + std::to_string(remaining) + " ثانية",
                        {{"Retry-After", std::to_string(remaining)}});
}

void LoginFailureLimit::settle(const std::string& address, Outcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = _login_failures.find(address);
  if (it == _login_failures.end()) return;
  Record& record = it->second;
  if (record.in_flight > 0) --record.in_flight;
  if (outcome == Outcome::failed) record.failures.push_back(clock_());
  if (outcome == Outcome::succeeded) record.failures.clear();
  if (record.failures.empty() && record.in_flight == 0) _login_failures.erase(it);
}

std::size_t LoginFailureLimit::failures_of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = _login_failures.find(address);
  return it == _login_failures.end() ? 0 : it->second.failures.size();
}

std::size_t LoginFailureLimit::in_flight_of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = _login_failures.find(address);
  return it == _login_failures.end() ? 0 : it->second.in_flight;
}

// Addresses whose every failure has aged out would be emptied at their next attempt anyway;
// dropping them early keeps many one-off addresses from growing the record without end.
void LoginFailureLimit::sweep(double now) {
  if (_login_failures.size() <= kSweepAbove) return;
  for (auto it = _login_failures.begin(); it != _login_failures.end();) {
    const Record& record = it->second;
    if (record.in_flight == 0 && (record.failures.empty() || now - record.failures.back() >= kRateWindow)) {
      it = _login_failures.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- routes -----------------------------------------------------------------------------------

void register_auth_routes(http::Router& router, const AuthSettings& settings,
                          std::shared_ptr<LoginFailureLimit> limit) {
  if (!limit) limit = std::make_shared<LoginFailureLimit>();
  const http::CookieOptions cookie = cookie_options(settings);

  // A login writes nothing itself: it reads the user on a worker, hashes on the hashing workers
  // and makes its token on the writer, from the state its hash was checked against.
  router.post("/auth/login", http::placed(http::Placement::checking, http::short_body([settings, limit, cookie](http::Request& req) -> http::Response {
    const auto form = records::parse_form(schemas::LoginForm::record(), req.body);
    const std::string address = detail::_client_ip_from_request(req, settings.trust_proxy_headers);
    // Taken before anything is read or hashed: the address's attempts in flight count as failures.
    auto attempt = std::make_shared<LoginFailureLimit::Attempt>(limit->_check_rate_limit(address));

    std::optional<models::User> user = user_service::find_by_username(req.db(), form.username);
    // Read with the hash: the token is made only if both are still the stored ones after the check.
    const std::int64_t valid_from = user ? auth_service::user_tokens_valid_from(req.db(), user->id) : 0;
    // Nothing of the database is held while bcrypt runs on the worker pool.
    req.close_db();
    std::optional<std::string> stored;
    if (user) stored = user->hashed_password;

    return http::after_off_loop<bool>(req, 
        [password = form.password, stored] { return auth_service::verify_password(password, stored ? *stored : stand_in_hash()); },
        [&req, attempt, user, cookie, valid_from](bool matches) -> http::Response {
          if (!user || !matches) {
            attempt->failed();
            throw http::HttpError(401, kWrongCredentials);
          }
          if (!user->is_active.value_or(false)) {
            attempt->given_back();
            throw http::HttpError(403, kAccountStopped);
          }
          return http::on_writer([&req, attempt, checked = *user, cookie, valid_from] {
            return deps::in_write(req, [&] { return issue_login(req, *attempt, checked, valid_from, cookie); });
          });
        }, http::Pool::hashing);
  })));

  router.post("/auth/logout", http::placed(http::Placement::loop, [cookie](http::Request&) {
    http::Response response = http::json_response({{"ok", true}});
    response.add_header("Set-Cookie", http::delete_cookie_value(std::string(deps::kCookieName), cookie));
    return response;
  }));
}

}  // namespace zentill::routers
