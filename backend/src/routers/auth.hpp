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

// Failed login times per client address, kept in process memory. At most kRateMaxFail
// failures younger than kRateWindow seconds are admitted, and the attempts still being checked
// count as failures until they are settled, so that one address never has more than that many
// hash checks made or waiting; then every attempt is refused until the oldest failure has aged out.
class LoginFailureLimit {
 public:
  static constexpr double kRateWindow = 300.0;
  static constexpr std::size_t kRateMaxFail = 10;

  // Wall-clock seconds with fraction; the default reads tz::utc_now().
  using Clock = std::function<double()>;
  explicit LoginFailureLimit(Clock clock = {});

  // An admitted attempt: one of its address's places until it is settled. Unsettled (a refusal
  // other than a wrong password, a failure of the server), the place is given back. The limit
  // outlives its attempts (the route holds both).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // A wrong password: the place becomes a failure at the current time.
    void failed();
    // A login: the address's failures are cleared.
    void succeeded();
    // Neither (an inactive account): the place is given back, nothing recorded or cleared.
    void given_back();

   private:
    friend class LoginFailureLimit;
    Attempt(LoginFailureLimit& limit, std::string address) : limit_(&limit), address_(std::move(address)) {}
    LoginFailureLimit* limit_;
    std::string address_;
  };

  // Prunes the address's old failures and admits the attempt; with the limit reached (its
  // failures and the attempts in flight) throws 429 "تم تجاوز عدد محاولات الدخول — انتظر
  // {remaining} ثانية" with Retry-After: the whole seconds (rounded down) until enough failures are
  // kRateWindow old for one more attempt, counting those in flight as failing now. The refused
  // attempt is not recorded.
  [[nodiscard]] Attempt _check_rate_limit(const std::string& address);

  // Failure times kept for the address, and its attempts in flight (tests, diagnostics).
  [[nodiscard]] std::size_t failures_of(const std::string& address) const;
  [[nodiscard]] std::size_t in_flight_of(const std::string& address) const;

 private:
  struct Record {
    std::deque<double> failures;
    std::size_t in_flight = 0;
  };
  enum class Outcome { failed, succeeded, given_back };
  void settle(const std::string& address, Outcome outcome);
  void sweep(double now);

  Clock clock_;
  // Attempts are admitted and settled on several threads.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> _login_failures;
};

// POST /auth/login and POST /auth/logout. `limit` holds the failure record; a fresh one when
// none is given.
void register_auth_routes(http::Router& router, const AuthSettings& settings,
                          std::shared_ptr<LoginFailureLimit> limit = nullptr);

}  // namespace zentill::routers
