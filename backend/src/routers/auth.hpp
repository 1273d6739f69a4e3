#pragma once
// Login and logout (prefix /auth), the pos_token cookie, and the per-client failure limit.
#include "framework/http/http_error.hpp"
#include "framework/http/router.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Failed login times per client address, kept in process memory, and the turns of the logins'
// password checks. At most kRateMaxFail failures younger than kRateWindow seconds are kept;
// with that many every attempt is refused 429 until the oldest has aged out.
//
// The places of an address: its failures and its attempts in flight together hold at most
// kRateMaxFail, so one address never has more hash checks made or waiting than the limit could
// still admit. An attempt that finds them taken by attempts in flight waits for one (they are
// our own bound, not failures): it is admitted when one is settled, or refused 429 once the
// address has reached the limit.
//
// The turns: at most `checks_at_once` checks are handed to the hashing workers at a time, so any
// other hashing work (a password change, a recovery check) waits behind no more than that many
// logins. The admitted checks wait in one bounded line, and a free worker takes the one whose
// address asks the least (its failures, its attempts in flight and those of its attempts refused
// 503 in the last kLongestWait seconds), oldest first: an address with no failures and nothing
// else in flight goes before the checks of addresses that pile up failures or send many at once.
// Among checks that rank alike, one from an address that has logged in before (the last
// kKnownAddresses of them, in memory) goes first, so a crowd of strangers sending one wrong
// attempt each does not push a desk's login back. Past the line's bound the check that ranks
// worst (the newcomer when none ranks below it) is answered 503, as is an attempt that waited
// kLongestWait.
class LoginFailureLimit {
 public:
  static constexpr double kRateWindow = 300.0;
  static constexpr std::size_t kRateMaxFail = 10;
  // One per hashing worker (src/startup.cpp).
  static constexpr std::size_t kChecksAtOnce = 2;
  // Admitted checks waiting for a hashing worker, all addresses together.
  static constexpr std::size_t kWaitingChecks = 64;
  // Attempts waiting for a place of their address: of one address, and of all together.
  static constexpr std::size_t kWaitingForPlaceEach = 32;
  static constexpr std::size_t kWaitingForPlace = 512;
  // Seconds an attempt may wait for its place and its turn before it is answered 503.
  static constexpr double kLongestWait = 30.0;
  // Addresses a login came from that are remembered, the most recent ones.
  static constexpr std::size_t kKnownAddresses = 1024;

  // Seconds with fraction: the wall clock of the failure times (the default reads tz::utc_now())
  // and a steady clock of the waits (the default reads std::chrono::steady_clock).
  using Clock = std::function<double()>;
  explicit LoginFailureLimit(Clock clock = {}, Clock steady = {}, std::size_t checks_at_once = kChecksAtOnce);

  // An admitted attempt whose turn has come: one of its address's places until it is settled,
  // and one of the checks at once until its hash is done. Unsettled (a refusal other than a wrong
  // password, a failure of the server), the place is given back. The limit outlives its
  // attempts (the route holds both).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Its hash is done: another check may start.
    void hashed();
    // A wrong password: the place becomes a failure at the current time.
    void failed();
    // A login: the address's failures are cleared.
    void succeeded();
    // Neither (an inactive account): the place is given back, nothing recorded or cleared.
    void given_back();

   private:
    friend class LoginFailureLimit;
    Attempt(LoginFailureLimit& limit, std::string address, double started)
        : limit_(&limit), address_(std::move(address)), started_(started) {}
    LoginFailureLimit* limit_;
    bool hashing_ = true;
    std::string address_;
    double started_;
  };

  // How an attempt that asked for its turn goes on: exactly one of the two is called, once, on
  // the thread that settled it (the asking one, a hashing worker or the one that settled another
  // attempt), never under the limit's lock.
  struct Turn {
    // Its check may run now: hash, call attempt.hashed(), then settle the attempt.
    std::function<void(Attempt attempt)> start;
    // 429 (the limit reached while it waited) or 503 (the line full, a wait too long, the stop).
    std::function<void(http::HttpError refusal)> refuse;
  };

  // The failure limit alone, before anything is read: with the limit reached, throws 429
  // "تم تجاوز عدد محاولات الدخول — انتظر {remaining} ثانية" with Retry-After: the whole seconds
  // (rounded down) until the oldest of the last kRateMaxFail failures is kRateWindow old.
  // Nothing is recorded.
  void _check_rate_limit(const std::string& address);
  // Admits the attempt to a place (or has it wait for one) and to the line of checks; `turn`
  // says how it goes on. With the limit reached it is refused 429 as above.
  void take_turn(const std::string& address, Turn turn);
  // The server stops: the attempts waiting are refused 503, and so is every later one; nothing
  // more is handed to the hashing workers.
  void close();

  // Failure times kept for the address, its attempts in flight (admitted, not yet settled) and
  // those waiting for a place; checks waiting for a turn (tests, diagnostics).
  [[nodiscard]] std::size_t failures_of(const std::string& address) const;
  [[nodiscard]] std::size_t in_flight_of(const std::string& address) const;
  [[nodiscard]] std::size_t waiting_for_place_of(const std::string& address) const;
  [[nodiscard]] std::size_t checks_waiting() const;

 private:
  struct Record {
    std::deque<double> failures;
    std::size_t in_flight = 0;
    std::size_t waiting = 0;  // for a place
    std::deque<double> refused;  // steady times of its last 503s, at most kRateMaxFail
  };
  struct Waiting {
    std::string address;
    Turn turn;
    std::uint64_t order;
    double since;  // steady seconds
  };
  // What was decided under the lock, done once it is released.
  struct Outcome;
  using Outcomes = std::vector<Outcome>;
  enum class Settled { failed, succeeded, given_back };
  void settle(const std::string& address, Settled settled);
  void check_done(double seconds);

  [[nodiscard]] std::optional<http::HttpError> limit_reached(Record& record, double now) const;
  [[nodiscard]] http::HttpError busy() const;
  [[nodiscard]] std::size_t rank_of(const std::string& address) const;
  // What a check is ranked by before its order: its address's rank, then whether no login came
  // from the address.
  [[nodiscard]] std::pair<std::size_t, bool> standing(const std::string& address) const;
  // Whether `a` is checked before `b`: by standing, then the oldest first.
  [[nodiscard]] bool goes_before(const Waiting& a, const Waiting& b) const;
  void remember_login(const std::string& address);
  // Refuses the waiting attempt 503 and counts the refusal in its address's rank.
  void refuse_busy(Waiting& entry, Outcomes& out);
  void admit(Waiting entry, Outcomes& out);
  void admit_waiting(const std::string& address, Outcomes& out);
  void expire(Outcomes& out);
  void start_checks(Outcomes& out);
  void finish(Outcomes& out);
  void forget_if_empty(const std::string& address);
  void sweep(double now);
  static void run(Outcomes& out);

  Clock clock_;
  Clock steady_;
  std::size_t checks_at_once_;
  // Attempts are admitted and settled on several threads.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> _login_failures;
  std::deque<Waiting> waiting_for_place_;  // oldest first
  std::vector<Waiting> waiting_checks_;    // admitted, in no order
  std::vector<std::string> revisit_;       // addresses whose places changed
  std::unordered_map<std::string, std::uint64_t> known_;  // address -> the order of its last login
  std::uint64_t next_login_ = 0;
  std::size_t checking_ = 0;
  double steady_now_ = 0;  // read once a change begins
  std::uint64_t next_order_ = 0;
  double check_seconds_ = 0.25;  // a check's time, as the recent ones took
  bool closed_ = false;
};

// POST /auth/login and POST /auth/logout. `limit` holds the failure record; a fresh one when
// none is given.
void register_auth_routes(http::Router& router, const AuthSettings& settings,
                          std::shared_ptr<LoginFailureLimit> limit = nullptr);

}  // namespace zentill::routers
