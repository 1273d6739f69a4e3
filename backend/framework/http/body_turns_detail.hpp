#pragma once
// What a request's body waits for, unread, before it is read (body_turns.cpp): a large body
// (App::large_body_bytes or more, or chunked) one of the few turns
// (ServerConfig::large_bodies_at_once), any other past BodyBudgetLimits::free_bytes room in the
// budget of the bodies held at once (BodyBudget). Both waits have their bound and end when the
// server stops. Part of the server's insides (server_detail.hpp).
#include "framework/http/app.hpp"
#include "framework/http/body_budget.hpp"
#include "framework/http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zentill::http::detail {

class BodyTurns;

// A body's turn, or its room in the budget, from its head until its request is answered: given
// back when this ends.
class HeldBody {
 public:
  HeldBody() = default;
  HeldBody(HeldBody&& other) noexcept;
  HeldBody& operator=(HeldBody&& other) noexcept;
  ~HeldBody() { release(); }

 private:
  friend class BodyTurns;
  enum class Kind { turn, room };
  HeldBody(BodyTurns& turns, Kind kind, BodyBudget::Claim claim)
      : turns_(&turns), kind_(kind), claim_(std::move(claim)) {}
  void release();
  BodyTurns* turns_ = nullptr;
  Kind kind_ = Kind::turn;
  BodyBudget::Claim claim_;  // a turn's: whose it is; a room's: its bytes too
};

// What the head of a body past the smallest sizes tells.
struct BodyHead {
  std::optional<std::uint64_t> length;  // none: chunked
  bool large = false;       // App::large_body_bytes or more, or chunked: it waits for a turn
  bool past_short = false;  // past App::small_body_bytes, or chunked: a head check's refusal ends it
  // A refusal from the head may be sent whole and the body dropped as it comes (not large, no
  // 100-continue awaited, kept alive): the client need not connect again.
  bool may_drop = false;
};

// What the head of such a body decides before a byte of it is read.
struct BodyAdmission {
  std::optional<Response> refusal;  // answered from the head: the route's or the waits'
  std::optional<std::uint64_t> drop_after;  // with the refusal: the body to drop, the connection goes on
  HeldBody held;                    // admitted: its turn or room, if it takes one
  std::size_t body_limit = 0;       // admitted: the route's own, 0 for the server's
};

class BodyTurns {
 public:
  // The loop is bound, not used, here: the server builds this before its loop.
  BodyTurns(boost::asio::io_context& ioc, const ServerConfig& config) : ioc_(ioc), config_(config) {}
  BodyTurns(const BodyTurns&) = delete;
  BodyTurns& operator=(const BodyTurns&) = delete;

  // A body this size or smaller takes no room: it is read at once.
  [[nodiscard]] std::uint64_t free_bytes() const { return budget_.limits().free_bytes; }
  // The route's verdict on the head (App::before_body: its own body limit, its head check; its
  // refusal is taken from it), then a turn or room for the body, waited for unread. The caller's key is the user the head check
  // vouched for, else the peer's address (the desks of one PC, the launcher beside a desk, share
  // theirs).
  boost::asio::awaitable<BodyAdmission> admit(const BodyHead& head, App::BeforeBody& verdict,
                                              const std::string& peer_address);
  // The server begins to stop: every waiter is woken (it is answered as stopping) and nobody is
  // handed a turn or room any more.
  void stop();
  // The server is gone: the waiters go before the loop their timers belong to.
  void end();

 private:
  friend class HeldBody;
  // A connection waiting for its turn: who it is (see admit) and whether its head check vouched
  // for it.
  struct TurnWaiter {
    TurnWaiter(boost::asio::io_context& ioc, bool v, std::string k)
        : wake(ioc, boost::asio::steady_timer::time_point::max()), vouched(v), key(std::move(k)) {}
    boost::asio::steady_timer wake;
    bool vouched;
    std::string key;
    bool granted = false;
  };

  [[nodiscard]] bool holds_turn(const TurnWaiter& w) const { return turns_held_.count(w.key) != 0; }
  [[nodiscard]] bool may_take_turn(const TurnWaiter& w) const;
  void hand_out_turns();
  // True once the request holds a turn; false when it waited past `body_turn_wait` or the server
  // began to stop.
  boost::asio::awaitable<bool> take_turn(bool vouched, std::string key);
  void give_turn(bool vouched, const std::string& key);
  // True once the body has its room (or needs none); false when it waited past `body_room_wait`,
  // can never fit, or the server began to stop.
  boost::asio::awaitable<bool> take_room(const BodyBudget::Claim& claim);

  boost::asio::io_context& ioc_;
  const ServerConfig& config_;
  bool stopped_ = false;
  // Requests with a large body held in memory (being read, handled or answered), those of them
  // nobody vouched for, the turns each caller holds (none: no entry), and the connections
  // waiting for a turn, in arrival order.
  std::size_t large_bodies_ = 0;
  std::size_t unvouched_bodies_ = 0;
  std::unordered_map<std::string, std::size_t> turns_held_;
  std::deque<std::shared_ptr<TurnWaiter>> turn_waiters_;
  // The bodies under the large-body mark held at once, and the connections waiting for room.
  BodyBudget budget_{config_.body_budget};
};

}  // namespace zentill::http::detail
