#include "framework/http/body_turns_detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace zentill::http::detail {

namespace net = boost::asio;

namespace {

constexpr auto nothrow_awaitable = net::as_tuple(net::use_awaitable);

// A request that waited too long for its turn to send its large body: not begun, so the client
// may send it again.
constexpr char kBusyDetail[] = "الخادم مشغول باستلام ملفات كبيرة، أعد المحاولة بعد قليل";
// A body that waited too long for room (see BodyBudget): the server holds as many as it may.
constexpr char kCrowdedDetail[] = "الخادم مشغول باستلام طلبات كثيرة، أعد المحاولة بعد قليل";
// What a refusal for crowding tells the client to wait, in seconds.
constexpr char kCrowdedRetryAfter[] = "5";
// What the log line of each of those answers says.
constexpr char kBusyCause[] = "no turn to read a large body came in time";
constexpr char kCrowdedCause[] = "no room for the body came in time";

}  // namespace

HeldBody::HeldBody(HeldBody&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), kind_(other.kind_), claim_(std::move(other.claim_)) {}

HeldBody& HeldBody::operator=(HeldBody&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::exchange(other.turns_, nullptr);
    kind_ = other.kind_;
    claim_ = std::move(other.claim_);
  }
  return *this;
}

void HeldBody::release() {
  BodyTurns* turns = std::exchange(turns_, nullptr);
  if (!turns) return;
  if (kind_ == Kind::turn) {
    turns->give_turn(claim_.vouched, claim_.key);
  } else {
    turns->budget_.give(claim_);
  }
}

// Past the smallest sizes the route decides from the head: its own body limit (routes that read
// their body before any credential take only short ones), and past the short limit its head
// check, whose refusal ends the connection with the body unread. A large body waits for one of
// the few turns (one caller's bodies never hold every turn while another waits, see
// may_take_turn), any other for room in the budget of the bodies held at once; both wait unread.
net::awaitable<BodyAdmission> BodyTurns::admit(const BodyHead& head, App::BeforeBody& verdict,
                                               const std::string& peer_address) {
  BodyAdmission out;
  // Whose turns and room are counted together (see admit's declaration).
  const std::string key = verdict.vouched && !verdict.caller.empty() ? verdict.caller : "@" + peer_address;
  if (verdict.body_limit && head.length && *head.length > verdict.body_limit) {
    out.refusal = text_response(std::string(reason_phrase(413)), 413);
  } else if (head.past_short && verdict.refusal) {
    out.refusal = std::move(*verdict.refusal);
    if (head.may_drop) out.drop_after = *head.length;
  } else if (head.large) {
    out.body_limit = verdict.body_limit;
    if (co_await take_turn(verdict.vouched, key)) {
      out.held = HeldBody(*this, HeldBody::Kind::turn, BodyBudget::Claim{key, verdict.vouched, 0});
    } else {
      out.refusal = error_response(503, kBusyDetail);
      out.refusal->cause = kBusyCause;
    }
  } else {
    out.body_limit = verdict.body_limit;
    BodyBudget::Claim claim{key, verdict.vouched, *head.length};
    if (co_await take_room(claim)) {
      out.held = HeldBody(*this, HeldBody::Kind::room, std::move(claim));
    } else {
      out.refusal = error_response(503, kCrowdedDetail, {{"Retry-After", kCrowdedRetryAfter}});
      out.refusal->cause = kCrowdedCause;
    }
  }
  co_return out;
}

void BodyTurns::stop() {
  stopped_ = true;
  // Waiting for a turn is waiting for a request not yet read: they are answered as stopping.
  for (auto& waiter : turn_waiters_) waiter->wake.cancel();
  budget_.refuse_all();
}

void BodyTurns::end() {
  stopped_ = true;
  turn_waiters_.clear();
  budget_.refuse_all();
}

// The last free turn is kept for a caller that holds none, so one caller's bodies (however many
// connections it opens) never stand between another desk and its turn; callers nobody vouched
// for hold only their share.
bool BodyTurns::may_take_turn(const TurnWaiter& w) const {
  if (large_bodies_ >= config_.large_bodies_at_once) return false;
  if (!w.vouched && unvouched_bodies_ >= config_.unvouched_large_bodies_at_once) return false;
  return !holds_turn(w) || config_.large_bodies_at_once - large_bodies_ >= 2;
}

// Free turns go to the waiters in arrival order, those vouched for and those holding no turn
// first.
void BodyTurns::hand_out_turns() {
  while (large_bodies_ < config_.large_bodies_at_once && !turn_waiters_.empty()) {
    auto best = turn_waiters_.end();
    int best_rank = 4;
    for (auto it = turn_waiters_.begin(); it != turn_waiters_.end(); ++it) {
      const TurnWaiter& w = **it;
      if (!may_take_turn(w)) continue;
      const int rank = (holds_turn(w) ? 2 : 0) + (w.vouched ? 0 : 1);
      if (rank < best_rank) {
        best_rank = rank;
        best = it;
        if (rank == 0) break;
      }
    }
    if (best == turn_waiters_.end()) return;
    auto waiter = std::move(*best);
    turn_waiters_.erase(best);
    waiter->granted = true;
    ++large_bodies_;
    if (!waiter->vouched) ++unvouched_bodies_;
    ++turns_held_[waiter->key];
    waiter->wake.cancel();
  }
}

net::awaitable<bool> BodyTurns::take_turn(bool vouched, std::string key) {
  if (stopped_) co_return false;
  auto waiter = std::make_shared<TurnWaiter>(ioc_, vouched, std::move(key));
  turn_waiters_.push_back(waiter);
  hand_out_turns();
  if (!waiter->granted) {
    waiter->wake.expires_after(config_.body_turn_wait);
    auto [ec] = co_await waiter->wake.async_wait(nothrow_awaitable);
    (void)ec;
  }
  if (!waiter->granted) {
    auto it = std::find(turn_waiters_.begin(), turn_waiters_.end(), waiter);
    if (it != turn_waiters_.end()) turn_waiters_.erase(it);
  }
  co_return waiter->granted;
}

void BodyTurns::give_turn(bool vouched, const std::string& key) {
  if (large_bodies_ > 0) --large_bodies_;
  if (!vouched && unvouched_bodies_ > 0) --unvouched_bodies_;
  if (auto it = turns_held_.find(key); it != turns_held_.end() && --it->second == 0)
    turns_held_.erase(it);
  if (stopped_) return;  // nobody is given a turn any more
  hand_out_turns();
}

net::awaitable<bool> BodyTurns::take_room(const BodyBudget::Claim& claim) {
  if (!budget_.counted(claim)) co_return true;
  if (stopped_ || !budget_.ever_fits(claim)) co_return false;
  auto wake = std::make_shared<net::steady_timer>(ioc_, net::steady_timer::time_point::max());
  auto granted = std::make_shared<bool>(false);
  const auto ticket = budget_.ask(claim, [wake, granted](bool yes) {
    *granted = yes;
    wake->cancel();
  });
  if (!ticket || *granted) co_return true;
  wake->expires_after(config_.body_room_wait);
  auto [ec] = co_await wake->async_wait(nothrow_awaitable);
  (void)ec;
  if (!*granted) budget_.withdraw(*ticket);
  co_return *granted;
}

}  // namespace zentill::http::detail
