#pragma once
// The bytes of the request bodies under the large-body mark held at once (from the head, while
// the body is read, until the request is answered), by whom: callers a route's head check vouched
// for (a signed-in user) and everyone else, counted by address. Strangers can open many
// connections from many addresses; what their bodies make the server hold is what this admits.
// Large bodies are bounded apart, by their turns (see ServerConfig::large_bodies_at_once).
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace zentill::http {

struct BodyBudgetLimits {
  // Bodies of this size or less take no room: a connection's reads hold as much anyway.
  std::uint64_t free_bytes = 4 * 1024;
  std::uint64_t total = 64 * 1024 * 1024;      // every body held
  std::uint64_t unvouched = 16 * 1024 * 1024;  // of which the callers nobody vouched for
  std::uint64_t per_address = 1024 * 1024;     // of which one address nobody vouched for
  std::uint64_t per_caller = 16 * 1024 * 1024;  // one vouched caller
};

class BodyBudget {
 public:
  // Whose room is counted together: the user a head check admitted, else the address.
  struct Claim {
    std::string key;
    bool vouched = false;
    std::uint64_t bytes = 0;
  };

  explicit BodyBudget(BodyBudgetLimits limits = {}) : limits_(limits) {}

  [[nodiscard]] const BodyBudgetLimits& limits() const { return limits_; }
  // Whether the claim needs room at all.
  [[nodiscard]] bool counted(const Claim& claim) const { return claim.bytes > limits_.free_bytes; }
  // Whether the claim's own share (its address's, its caller's) has room for it.
  [[nodiscard]] bool share_has_room(const Claim& claim) const;
  // Whether the pools it draws from (all bodies; the unvouched ones) have room for it.
  [[nodiscard]] bool pool_has_room(const Claim& claim) const;
  [[nodiscard]] bool fits(const Claim& claim) const { return share_has_room(claim) && pool_has_room(claim); }
  // A claim too large for its share or pool even when nothing else is held: it never fits.
  [[nodiscard]] bool ever_fits(const Claim& claim) const;
  void take(const Claim& claim);
  // Gives the claim's room back, and hands it on to the claims waiting for it.
  void give(const Claim& claim);

  // Takes the claim's room now (nullopt), or queues the claim and answers its ticket: `decided`
  // is then called once, with true when its room is taken, with false when refused_all ends the
  // wait. Waiting claims get room in arrival order, except that one whose own share is full lets
  // the others pass (one address's many bodies never hold up another's).
  using Ticket = std::uint64_t;
  std::optional<Ticket> ask(Claim claim, std::function<void(bool)> decided);
  // A waiting claim that gave up (its wait ran out): it is no longer waiting.
  void withdraw(Ticket ticket);
  // Every waiting claim is refused (the server stops).
  void refuse_all();
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

  [[nodiscard]] std::uint64_t held() const { return held_; }
  [[nodiscard]] std::uint64_t unvouched_held() const { return unvouched_held_; }
  [[nodiscard]] std::uint64_t held_by(const std::string& key) const;

 private:
  BodyBudgetLimits limits_;
  std::uint64_t held_ = 0;
  std::uint64_t unvouched_held_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_key_;
  struct Waiting {
    Ticket ticket;
    Claim claim;
    std::function<void(bool)> decided;
  };
  std::deque<Waiting> waiting_;
  std::size_t vouched_waiting_ = 0;
  Ticket next_ticket_ = 1;
  void hand_out();
};

}  // namespace zentill::http
