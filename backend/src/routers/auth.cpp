/*
 * Answers logins and logouts and decides when each login's password check may run. A login reads
 * the user, lets go of the database, and asks the limit for a turn; the check then runs on a
 * hashing worker and the token is made on the writer. The limit keeps one mutex-guarded state: a
 * record per address and two waiting lines. Changes are made under the lock, finish works out what
 * follows from them as a list of outcomes, and run carries that list out after the lock is
 * released, because the callbacks may come back into the limit.
 */
#include "routers/auth.hpp"
#include "routers/auth_detail.hpp"

#include "services/accounts/user_service.hpp"
#include "services/accounts/auth_service.hpp"
#include "framework/env/env.hpp"
#include "framework/http/cookies.hpp"
#include "framework/http/app.hpp"
#include "framework/http/response.hpp"
#include "framework/json/optional.hpp"
#include "framework/log/log.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "store/models.hpp"
#include "routers/deps.hpp"
#include "schemas/auth_schemas.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

namespace zentill::routers {

namespace {

// Up to this many address records sweep returns at once; above it, each take_turn walks the whole
// map.
constexpr std::size_t kSweepAbove = 4096;

double wall_seconds() {
  const auto since_epoch = tz::utc_now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// Seconds from an arbitrary start, so only differences mean anything. Waits use it because a
// correction of the wall clock must not lengthen or cut them.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr const char* kBusy = "الخادم مشغول بمحاولات دخول كثيرة، أعد المحاولة بعد ";

// Login and logout share these options: a browser deletes a cookie only when name, domain and path
// match the ones it was set with.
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
  // Made once, on first use; the language guards the initialization of a local static, so hashing
  // workers that arrive together share one hash.
  static const std::string hash = auth_service::get_password_hash("stand-in for an unknown user name");
  return hash;
}

// One text for an unknown name, a wrong password and a password replaced during the check, so the
// answer does not tell them apart.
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
  // A row deleted or renamed since the first read ends here too, and costs the address a failure
  // like any wrong password.
  if (!user || user->username != checked.username || user->hashed_password != checked.hashed_password ||
      auth_service::user_tokens_valid_from(req.db(), user->id) != valid_from) {
    attempt.failed();
    throw http::HttpError(401, kWrongCredentials);
  }
  // Asked only after the password has matched, so the 403 is shown only to someone who knows the
  // password. A null flag counts as stopped.
  if (!user->is_active.value_or(false)) {
    attempt.given_back();
    throw http::HttpError(403, kAccountStopped);
  }
  // Settled before the token is built: if something below throws, the attempt's destructor finds
  // nothing left to give back.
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
  // " Strict " becomes "strict"; an unknown word such as "maybe" falls back to "lax".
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
      // "a, b" gives "a". Without a comma find returns npos and substr takes the whole value; a
      // blank first entry falls through to the peer address.
      const auto first = unicode::trim(forwarded->substr(0, forwarded->find(',')));
      if (!first.empty()) return std::string(first);
    }
  }
  if (!request.peer_address.empty()) return request.peer_address;
  return "unknown";
}

// ---- failure limit ----------------------------------------------------------------------------

struct LoginFailureLimit::Outcome {
  // Exactly one of started and refusal is set, and run chooses the callback by looking at started.
  Turn turn;
  std::optional<Attempt> started;
  std::optional<http::HttpError> refusal;
};

// An empty Clock selects the default. checks_at_once is raised to at least 1, since with 0 no
// check would ever start and busy() would divide by zero.
LoginFailureLimit::LoginFailureLimit(Clock clock, Clock steady, std::size_t checks_at_once)
    : clock_(clock ? std::move(clock) : Clock(&wall_seconds)),
      steady_(steady ? std::move(steady) : Clock(&steady_seconds)),
      checks_at_once_(std::max<std::size_t>(checks_at_once, 1)) {}

// The source loses its limit_, so its destructor does nothing. This matters under the lock: an
// outcome list that grows moves its attempts, and a source still attached would settle the place
// and lock mutex_ a second time.
LoginFailureLimit::Attempt::Attempt(Attempt&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)),
      hashing_(other.hashing_),
      address_(std::move(other.address_)),
      started_(other.started_) {}

LoginFailureLimit::Attempt::~Attempt() { given_back(); }

// The exchange makes this count once, however often it is called: the route calls it straight
// after the hash and the settling methods call it again.
void LoginFailureLimit::Attempt::hashed() {
  if (!limit_ || !std::exchange(hashing_, false)) return;
  limit_->check_done(limit_->steady_() - started_);
}

// hashed() has to come first because it needs limit_. Taking limit_ away then makes any later
// settling, the destructor's included, a no-op.
void LoginFailureLimit::Attempt::failed() {
  hashed();
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Settled::failed);
}

void LoginFailureLimit::Attempt::succeeded() {
  hashed();
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Settled::succeeded);
}

void LoginFailureLimit::Attempt::given_back() {
  hashed();
  if (auto* limit = std::exchange(limit_, nullptr)) limit->settle(address_, Settled::given_back);
}

// Drops aged failures from the front before counting, so a call can free places even when it
// returns nothing. With 10 failures left, the oldest 120.5 seconds old, 179.5 remain and the
// answer says 179.
std::optional<http::HttpError> LoginFailureLimit::limit_reached(Record& record, double now) const {
  auto& times = record.failures;
  while (!times.empty() && now - times.front() >= kRateWindow) times.pop_front();
  if (times.size() < kRateMaxFail) return std::nullopt;
  // One more attempt once the oldest of the last kRateMaxFail failures has aged out.
  const double left = kRateWindow - (now - times[times.size() - kRateMaxFail]);
  const long long remaining = left > 0 ? static_cast<long long>(std::floor(left)) : 0;
  return http::HttpError(429, "تم تجاوز عدد محاولات الدخول — انتظر " + std::to_string(remaining) + " ثانية",
                         {{"Retry-After", std::to_string(remaining)}});
}

// Estimates the wait from the line's length and the recent time per check. With 64 waiting, 2 at
// once and 0.25 seconds each, that is 33 rounds or 8.25 seconds, answered as 9. The result is kept
// between 1 and kLongestWait.
http::HttpError LoginFailureLimit::busy() const {
  const double rounds = static_cast<double>(waiting_checks_.size() / checks_at_once_ + 1);
  const auto seconds = static_cast<long long>(std::clamp(std::ceil(check_seconds_ * rounds), 1.0, kLongestWait));
  return http::HttpError(503, std::string(kBusy) + std::to_string(seconds) + " ثانية",
                         {{"Retry-After", std::to_string(seconds)}});
}

// Two failures, one attempt in flight and one recent 503 give 4. An admitted check counts its own
// place, so a lone login from a fresh address ranks 1, not 0.
std::size_t LoginFailureLimit::rank_of(const std::string& address) const {
  auto it = _login_failures.find(address);
  if (it == _login_failures.end()) return 0;
  const Record& record = it->second;
  const auto recent = std::count_if(record.refused.begin(), record.refused.end(),
                                    [this](double at) { return steady_now_ - at < kLongestWait; });
  return record.failures.size() + record.in_flight + static_cast<std::size_t>(recent);
}

// false sorts before true, so (1, known) goes before (1, unknown), but (1, unknown) still goes
// before (2, known): having logged in before only breaks ties.
std::pair<std::size_t, bool> LoginFailureLimit::standing(const std::string& address) const {
  return {rank_of(address), !known_.contains(address)};
}

bool LoginFailureLimit::goes_before(const Waiting& a, const Waiting& b) const {
  return std::pair(standing(a.address), a.order) < std::pair(standing(b.address), b.order);
}

// Each login takes a higher number, so when the map is full the smallest number marks the address
// whose last login is oldest, and that one is dropped.
void LoginFailureLimit::remember_login(const std::string& address) {
  if (auto it = known_.find(address); it != known_.end()) {
    it->second = next_login_++;
    return;
  }
  if (known_.size() >= kKnownAddresses) {
    known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  known_.emplace(address, next_login_++);
}

// The caller must already have taken the entry out of its address's in_flight or waiting count.
// Only the turn is moved out of the entry; the address is still needed below, and the caller
// removes the entry from its line.
void LoginFailureLimit::refuse_busy(Waiting& entry, Outcomes& out) {
  out.push_back({std::move(entry.turn), std::nullopt, busy()});
  auto& refused = _login_failures[entry.address].refused;
  refused.push_back(steady_now_);
  if (refused.size() > kRateMaxFail) refused.pop_front();
  revisit_.push_back(entry.address);
}

// Looks up with find, so asking about an unseen address creates no record.
void LoginFailureLimit::_check_rate_limit(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = _login_failures.find(address);
  if (it == _login_failures.end()) return;
  if (auto refusal = limit_reached(it->second, clock_())) throw std::move(*refusal);
}

void LoginFailureLimit::take_turn(const std::string& address, Turn turn) {
  // Declared outside the locked block, so an outcome that still holds an attempt is destroyed
  // after the lock is released; its destructor would lock again.
  Outcomes out;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    steady_now_ = steady_();
    if (closed_) {
      out.push_back({std::move(turn), std::nullopt, http::HttpError(503, http::kStoppingDetail)});
    } else {
      // Has to run before the record is fetched: a newly created record is empty, and the sweep
      // would erase it under the reference.
      sweep(now);
      Record& record = _login_failures[address];
      Waiting entry{address, std::move(turn), next_order_++, steady_now_};
      // The limit may have been reached since _check_rate_limit passed, while this login was
      // reading its user.
      if (auto refusal = limit_reached(record, now)) {
        out.push_back({std::move(entry.turn), std::nullopt, std::move(*refusal)});
      } else if (record.failures.size() + record.in_flight < kRateMaxFail) {
        // The place is counted before admit, which takes it back if the line turns this entry
        // away.
        ++record.in_flight;
        admit(std::move(entry), out);
      } else if (record.waiting >= kWaitingForPlaceEach || waiting_for_place_.size() >= kWaitingForPlace) {
        refuse_busy(entry, out);
      } else {
        ++record.waiting;
        waiting_for_place_.push_back(std::move(entry));
      }
      // limit_reached may have just dropped aged failures, so finish looks again at whether the
      // address's waiting attempts now fit.
      revisit_.push_back(address);
      finish(out);
    }
  }
  run(out);
}

// The entry holds its place already.
void LoginFailureLimit::admit(Waiting entry, Outcomes& out) {
  if (waiting_checks_.size() < kWaitingChecks) {
    waiting_checks_.push_back(std::move(entry));
    return;
  }
  // The line is full, so one check must go. With goes_before as the ordering, the maximum is the
  // check that would run last.
  const auto worst = std::max_element(waiting_checks_.begin(), waiting_checks_.end(),
                                      [this](const Waiting& a, const Waiting& b) { return goes_before(a, b); });
  Waiting refused = std::move(entry);
  // If the worst has rank 7 and the newcomer rank 1, the newcomer takes its slot. On equal
  // standing the one already waiting stays, because the comparison is strict.
  if (standing(worst->address) > standing(refused.address)) std::swap(*worst, refused);
  --_login_failures[refused.address].in_flight;
  refuse_busy(refused, out);
}

void LoginFailureLimit::admit_waiting(const std::string& address, Outcomes& out) {
  // Admits one attempt per pass and checks the limits afresh each time, until the address has no
  // places or no waiting attempts left.
  for (;;) {
    auto it = _login_failures.find(address);
    if (it == _login_failures.end() || it->second.waiting == 0) return;
    Record& record = it->second;
    // At the limit, none of the address's waiting attempts can be admitted, so they all leave
    // together, each with its own copy of the 429.
    if (auto refusal = limit_reached(record, clock_())) {
      for (auto w = waiting_for_place_.begin(); w != waiting_for_place_.end();) {
        if (w->address != address) {
          ++w;
          continue;
        }
        out.push_back({std::move(w->turn), std::nullopt, *refusal});
        w = waiting_for_place_.erase(w);
      }
      record.waiting = 0;
      return;
    }
    if (record.failures.size() + record.in_flight >= kRateMaxFail) return;
    // Finds the oldest, as the line is in order of arrival. The search cannot miss: record.waiting
    // counts this address's entries in it and was just seen above zero.
    const auto w = std::find_if(waiting_for_place_.begin(), waiting_for_place_.end(),
                                [&](const Waiting& e) { return e.address == address; });
    Waiting entry = std::move(*w);
    waiting_for_place_.erase(w);
    --record.waiting;
    ++record.in_flight;
    admit(std::move(entry), out);  // never removes a record: `record` stays valid
  }
}

void LoginFailureLimit::expire(Outcomes& out) {
  // Arrival order lets this stop at the first entry that is still young enough.
  while (!waiting_for_place_.empty() && steady_now_ - waiting_for_place_.front().since >= kLongestWait) {
    Waiting& w = waiting_for_place_.front();
    --_login_failures[w.address].waiting;
    refuse_busy(w, out);
    waiting_for_place_.pop_front();
  }
  // This line has no order, so every entry is looked at. since dates from take_turn, so 20 seconds
  // spent waiting for a place and 10 more here already make 30.
  for (std::size_t i = 0; i < waiting_checks_.size();) {
    Waiting& w = waiting_checks_[i];
    if (steady_now_ - w.since < kLongestWait) {
      ++i;
      continue;
    }
    --_login_failures[w.address].in_flight;
    refuse_busy(w, out);
    // Fills the gap with the last entry and leaves i alone, so the moved entry is examined next.
    waiting_checks_[i] = std::move(waiting_checks_.back());
    waiting_checks_.pop_back();
  }
}

void LoginFailureLimit::start_checks(Outcomes& out) {
  while (!closed_ && checking_ < checks_at_once_ && !waiting_checks_.empty()) {
    // The choice is made afresh for each free worker, because ranks change as attempts settle or
    // are refused.
    const auto best = std::min_element(waiting_checks_.begin(), waiting_checks_.end(),
                                       [this](const Waiting& a, const Waiting& b) { return goes_before(a, b); });
    Waiting entry = std::move(*best);
    *best = std::move(waiting_checks_.back());
    waiting_checks_.pop_back();
    ++checking_;
    // The attempt's clock starts here, so the measured time also includes any delay in the hashing
    // pool.
    out.push_back({std::move(entry.turn), Attempt(*this, entry.address, steady_now_), std::nullopt});
  }
}

// After any change: waits run out, places freed go to the addresses' waiting attempts, free
// workers take their checks, and addresses left with nothing are forgotten.
void LoginFailureLimit::finish(Outcomes& out) {
  // Expiry comes first, so that an overdue attempt is not given a freed place or a worker.
  expire(out);
  std::vector<std::string> touched;
  // admit can refuse a check of another address and add that address to revisit_, so the list is
  // drained until empty, not walked once.
  while (!revisit_.empty()) {
    std::string address = std::move(revisit_.back());
    revisit_.pop_back();
    admit_waiting(address, out);
    touched.push_back(std::move(address));
  }
  start_checks(out);
  // Left to the end, when the counts are final. An address may appear twice in touched; the second
  // call finds no record and returns.
  for (const auto& address : touched) forget_if_empty(address);
}

void LoginFailureLimit::forget_if_empty(const std::string& address) {
  auto it = _login_failures.find(address);
  if (it == _login_failures.end()) return;
  Record& record = it->second;
  while (!record.refused.empty() && steady_now_ - record.refused.front() >= kLongestWait) record.refused.pop_front();
  if (record.failures.empty() && record.in_flight == 0 && record.waiting == 0 && record.refused.empty()) {
    _login_failures.erase(it);
  }
}

// A failure turns a place in flight into a failure, so the total stays the same and no waiting
// attempt gets in. If it is the tenth failure, finish refuses the waiting ones with 429. The other
// two results free the place.
void LoginFailureLimit::settle(const std::string& address, Settled settled) {
  Outcomes out;
  {
    std::lock_guard lock(mutex_);
    steady_now_ = steady_();
    auto it = _login_failures.find(address);
    // The record is still there for an unsettled attempt: neither forget_if_empty nor sweep
    // removes one with in_flight above zero.
    if (it != _login_failures.end()) {
      Record& record = it->second;
      if (record.in_flight > 0) --record.in_flight;
      if (settled == Settled::failed) record.failures.push_back(clock_());
      if (settled == Settled::succeeded) {
        record.failures.clear();
        remember_login(address);
      }
      revisit_.push_back(address);
    }
    finish(out);
  }
  run(out);
}

void LoginFailureLimit::check_done(double seconds) {
  Outcomes out;
  {
    std::lock_guard lock(mutex_);
    steady_now_ = steady_();
    if (checking_ > 0) --checking_;
    // A moving average: from 0.25, a check of 0.5 seconds gives 0.8 * 0.25 + 0.2 * 0.5 = 0.3. Only
    // busy() uses it.
    if (seconds > 0) check_seconds_ = 0.8 * check_seconds_ + 0.2 * seconds;
    finish(out);
  }
  run(out);
}

// Attempts already started are left to finish and settle as usual. Both lines are emptied before
// finish, which then only has records to tidy, as closed_ keeps start_checks from handing out
// more.
void LoginFailureLimit::close() {
  Outcomes out;
  {
    std::lock_guard lock(mutex_);
    steady_now_ = steady_();
    closed_ = true;
    for (auto& w : waiting_for_place_) {
      out.push_back({std::move(w.turn), std::nullopt, http::HttpError(503, http::kStoppingDetail)});
      --_login_failures[w.address].waiting;
      revisit_.push_back(std::move(w.address));
    }
    waiting_for_place_.clear();
    for (auto& w : waiting_checks_) {
      out.push_back({std::move(w.turn), std::nullopt, http::HttpError(503, http::kStoppingDetail)});
      --_login_failures[w.address].in_flight;
      revisit_.push_back(std::move(w.address));
    }
    waiting_checks_.clear();
    finish(out);
  }
  run(out);
}

// Must be called without the lock: a callback may settle an attempt on this same thread, and
// mutex_ is not recursive. An exception is logged, so one failing turn does not keep the others
// from being answered.
void LoginFailureLimit::run(Outcomes& out) {
  for (Outcome& o : out) {
    try {
      if (o.started) {
        o.turn.start(std::move(*o.started));
      } else {
        o.turn.refuse(std::move(*o.refusal));
      }
    } catch (const std::exception& e) {
      log::error(std::string("a login's turn failed: ") + e.what());
    }
  }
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

std::size_t LoginFailureLimit::waiting_for_place_of(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = _login_failures.find(address);
  return it == _login_failures.end() ? 0 : it->second.waiting;
}

std::size_t LoginFailureLimit::checks_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_checks_.size();
}

// Addresses whose every failure has aged out would be emptied at their next attempt anyway;
// dropping them early keeps many one-off addresses from growing the record without end.
void LoginFailureLimit::sweep(double now) {
  if (_login_failures.size() <= kSweepAbove) return;
  for (auto it = _login_failures.begin(); it != _login_failures.end();) {
    // back() is the newest time in each deque, so if it has aged out, all the earlier ones have
    // too.
    const Record& record = it->second;
    if (record.in_flight == 0 && record.waiting == 0 &&
        (record.refused.empty() || steady_now_ - record.refused.back() >= kLongestWait) &&
        (record.failures.empty() || now - record.failures.back() >= kRateWindow)) {
      it = _login_failures.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- routes -----------------------------------------------------------------------------------

void register_auth_routes(http::Router& router, const AuthSettings& settings,
                          std::shared_ptr<LoginFailureLimit> limit) {
  // Only the route can reach a limit made here; a caller that wants to close() it at stop has to
  // pass its own.
  if (!limit) limit = std::make_shared<LoginFailureLimit>();
  const http::CookieOptions cookie = cookie_options(settings);

  // A login writes nothing itself: it reads the user on a worker, hashes on the hashing workers
  // when its turn comes, and makes its token on the writer, from the state its hash was checked
  // against.
  router.post("/auth/login", http::placed(http::Placement::checking, http::short_body([settings, limit, cookie](http::Request& req) -> http::Response {
    const auto form = records::parse_form(schemas::LoginForm::record(), req.body);
    const std::string address = detail::_client_ip_from_request(req, settings.trust_proxy_headers);
    // Before anything is read: the right password is refused too while the limit holds.
    limit->_check_rate_limit(address);

    std::optional<models::User> user = user_service::find_by_username(req.db(), form.username);
    // Read with the hash: the token is made only if both are still the stored ones after the check.
    const std::int64_t valid_from = user ? auth_service::user_tokens_valid_from(req.db(), user->id) : 0;
    // Nothing of the database is held while the check waits for its turn and runs.
    req.close_db();
    std::optional<std::string> stored;
    if (user) stored = user->hashed_password;

    // What the turn gives: the attempt whose check runs, or the refusal that ends it unhashed.
    struct Check {
      // Lives in a shared Check because an Attempt can only be moved, while std::function needs
      // callables that can be copied. If the login is dropped midway, the last holder's release
      // destroys the attempt and gives its place back.
      std::optional<LoginFailureLimit::Attempt> attempt;
      std::optional<http::HttpError> refused;
    };
    auto check = std::make_shared<Check>();
    // The lambdas hold the request by reference, so it must stay alive until the continuation has
    // run.
    const http::OffLoopRunner when_its_turn = [&req, limit, address, check](std::function<void()> work,
                                                                           std::function<void()> done) {
      LoginFailureLimit::Turn turn;
      turn.start = [&req, check, work, done](LoginFailureLimit::Attempt attempt) {
        check->attempt.emplace(std::move(attempt));
        http::run_on(req, http::Pool::hashing, work, done);
      };
      turn.refuse = [&req, check, work, done](http::HttpError refusal) {
        check->refused.emplace(std::move(refusal));
        // Called on whichever thread delivered the refusal. It yields false, which the
        // continuation ignores because it looks at refused first.
        work();  // hashes nothing now
        const http::App* app = req.app();
        if (app && app->loop.post) {
          // The refusal may arrive on another login's thread, so the rest is posted to the loop
          // when there is one; otherwise it runs right here.
          app->loop.post(done);
        } else {
          done();
        }
      };
      limit->take_turn(address, std::move(turn));
    };
    return http::after_off_loop<bool>(
        [password = form.password, stored, check] {
          if (check->refused) return false;
          const bool matches = auth_service::verify_password(password, stored ? *stored : stand_in_hash());
          // Frees the checking slot at once, without waiting for the writer. The address's place
          // stays taken until the attempt is settled.
          check->attempt->hashed();
          return matches;
        },
        [&req, check, user, cookie, valid_from](bool matches) -> http::Response {
          if (check->refused) throw *check->refused;
          LoginFailureLimit::Attempt& attempt = *check->attempt;
          if (!user || !matches) {
            attempt.failed();
            throw http::HttpError(401, kWrongCredentials);
          }
          if (!user->is_active.value_or(false)) {
            attempt.given_back();
            throw http::HttpError(403, kAccountStopped);
          }
          // The attempt stays unsettled on its way to the writer; if the write fails before
          // issue_login settles it, the place goes back with no failure recorded.
          return http::on_writer([&req, check, checked = *user, cookie, valid_from] {
            return deps::in_write(req, [&] { return issue_login(req, *check->attempt, checked, valid_from, cookie); });
          });
        },
        when_its_turn);
  })));

  // Reads nothing from the request, so it answers the same with or without a session cookie. It
  // clears the browser's cookie and does not touch the user's token cut-off.
  router.post("/auth/logout", http::placed(http::Placement::loop, [cookie](http::Request&) {
    http::Response response = http::json_response({{"ok", true}});
    response.add_header("Set-Cookie", http::delete_cookie_value(std::string(deps::kCookieName), cookie));
    return response;
  }));
}

}  // namespace zentill::routers
