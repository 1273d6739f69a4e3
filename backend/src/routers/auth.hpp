#pragma once
// Login and logout (prefix /auth), the pos_token cookie, and the per-client failure limit.
#include "framework/http/router.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zentill::routers {

// Read once at start.
struct AuthSettings {
  bool cookie_secure = false;                // COOKIE_SECURE == "true" (lower-cased, not trimmed)
  std::string cookie_samesite = "lax";       // COOKIE_SAMESITE: lax, none or strict; else lax
  std::optional<std::string> cookie_domain;  // COOKIE_DOMAIN trimmed; blank: none
  bool trust_proxy_headers = false;          // TRUST_PROXY_HEADERS == "true" (as COOKIE_SECURE)
};

AuthSettings read_auth_settings();

inline constexpr long long kCookieMaxAge = 7LL * 24 * 60 * 60;

// Failed login times per client address, kept in process memory and touched only on the event
// loop. At most _RATE_MAX_FAIL failures younger than _RATE_WINDOW seconds are admitted; then
// every attempt is refused until the oldest of them has aged out.
class LoginFailureLimit {
 public:
  static constexpr double _RATE_WINDOW = 300.0;
  static constexpr std::size_t _RATE_MAX_FAIL = 10;

  // Wall-clock seconds with fraction; the default reads tz::utc_now().
  using Clock = std::function<double()>;
  explicit LoginFailureLimit(Clock clock = {});

  // Prunes the address's old failures; with the limit reached throws 429 "تم تجاوز عدد محاولات
  // الدخول — انتظر {remaining} ثانية" with Retry-After: the whole seconds (rounded down) until
  // the oldest kept failure is _RATE_WINDOW old. The refused attempt is not recorded.
  void _check_rate_limit(const std::string& address);
  void _record_failure(const std::string& address);
  void _clear_failures(const std::string& address);

  // Failure times kept for the address (tests, diagnostics).
  [[nodiscard]] std::size_t failures_of(const std::string& address) const;

 private:
  void sweep(double now);

  Clock clock_;
  // Logins are checked on several workers at once.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<double>> _login_failures;
};

// POST /auth/login and POST /auth/logout. `limit` holds the failure record; a fresh one when
// none is given.
void register_auth_routes(http::Router& router, const AuthSettings& settings,
                          std::shared_ptr<LoginFailureLimit> limit = nullptr);

}  // namespace zentill::routers
