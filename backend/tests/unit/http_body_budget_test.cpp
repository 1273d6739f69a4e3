#include "framework/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentill::http {
namespace {

// Small limits, in units of 100 bytes: 4 per address, 10 for strangers, 20 in all, 8 per caller.
BodyBudgetLimits small_limits() {
  BodyBudgetLimits l;
  l.free_bytes = 10;
  l.per_address = 400;
  l.unvouched = 1000;
  l.total = 2000;
  l.per_caller = 800;
  return l;
}

BodyBudget::Claim stranger(int address, std::uint64_t bytes = 100) {
  return {"@10.0.0." + std::to_string(address), false, bytes};
}
BodyBudget::Claim desk(int user, std::uint64_t bytes = 100) { return {std::to_string(user), true, bytes}; }

// Asks for a claim and records how it was decided: "now", "later" (once room came), "refused",
// or "waiting".
struct Asker {
  BodyBudget& budget;
  std::vector<std::string> outcome;
  std::vector<BodyBudget::Ticket> tickets;
  bool asking = false;
  std::size_t ask(BodyBudget::Claim claim) {
    const std::size_t i = outcome.size();
    outcome.emplace_back("waiting");
    asking = true;
    const auto ticket = budget.ask(std::move(claim), [this, i](bool yes) {
      outcome[i] = !yes ? "refused" : asking ? "now" : "later";
    });
    asking = false;
    if (!ticket) outcome[i] = "now";
    tickets.push_back(ticket.value_or(0));
    return i;
  }
};

TEST(BodyBudget, SharesAndPoolsBoundWhatIsHeld) {
  struct Case {
    const char* what;
    std::vector<BodyBudget::Claim> held;
    BodyBudget::Claim next;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"a body of the free size takes no room", {stranger(1), stranger(1), stranger(1), stranger(1)}, stranger(1, 10), true},
      {"an address's share", {stranger(1), stranger(1), stranger(1)}, stranger(1), true},
      {"past an address's share", {stranger(1), stranger(1), stranger(1), stranger(1)}, stranger(1), false},
      {"another address beside a full one", {stranger(1), stranger(1), stranger(1), stranger(1)}, stranger(2), true},
      {"past the strangers' part",
       {stranger(1, 400), stranger(2, 400), stranger(3, 200)}, stranger(4), false},
      {"a desk beside full strangers", {stranger(1, 400), stranger(2, 400), stranger(3, 200)}, desk(1), true},
      {"past a desk's share", {desk(1, 800)}, desk(1), false},
      {"past the total", {desk(1, 800), desk(2, 800), stranger(1, 400)}, desk(3), false},
      {"a claim larger than a share never fits", {}, stranger(1, 401), false},
  };
  for (const Case& c : cases) {
    BodyBudget budget(small_limits());
    for (const auto& h : c.held) budget.take(h);
    EXPECT_EQ(budget.fits(c.next), c.fits) << c.what;
  }
  BodyBudget budget(small_limits());
  EXPECT_FALSE(budget.ever_fits(stranger(1, 401)));
  EXPECT_TRUE(budget.ever_fits(stranger(1, 400)));
  EXPECT_TRUE(budget.ever_fits(desk(1, 800)));
  EXPECT_FALSE(budget.ever_fits(desk(1, 801)));
}

// Waiting claims get the room given back in arrival order, passing those whose own share is full
// and those of a full pool when they draw on another.
TEST(BodyBudget, RoomGivenBackGoesToTheWaitersInTurn) {
  BodyBudget budget(small_limits());
  Asker a{budget};
  for (int address = 1; address <= 2; ++address)
    for (int k = 0; k < 4; ++k) a.ask(stranger(address));
  a.ask(stranger(3));
  a.ask(stranger(3));  // the strangers' part is full: 1000
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(a.outcome[i], "now") << i;
  const std::size_t own_full = a.ask(stranger(1));  // waits for address 1's room
  const std::size_t pool_full = a.ask(stranger(4));  // waits for the pool
  const std::size_t a_desk = a.ask(desk(7, 800));    // another pool: at once
  EXPECT_EQ(a.outcome[own_full], "waiting");
  EXPECT_EQ(a.outcome[pool_full], "waiting");
  EXPECT_EQ(a.outcome[a_desk], "now");
  EXPECT_EQ(budget.held(), 1800u);
  EXPECT_EQ(budget.unvouched_held(), 1000u);

  budget.give(stranger(2));  // address 4 waited first for the pool; address 1's share is still full
  EXPECT_EQ(a.outcome[pool_full], "later");
  EXPECT_EQ(a.outcome[own_full], "waiting");
  budget.give(stranger(1));
  EXPECT_EQ(a.outcome[own_full], "later");
  EXPECT_EQ(budget.held_by("@10.0.0.1"), 400u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A large claim at the head of its pool is not passed by the small ones behind it, so it is not
// starved; a claim that gives up leaves the queue; a stop refuses every waiter.
TEST(BodyBudget, TheHeadOfAPoolIsNotStarvedAndAStopRefusesTheWaiters) {
  BodyBudget budget(small_limits());
  Asker a{budget};
  for (int address = 1; address <= 5; ++address) a.ask(stranger(address, 200));  // 1000: full
  const std::size_t large = a.ask(stranger(6, 400));
  const std::size_t small = a.ask(stranger(7, 100));
  budget.give(stranger(1, 200));  // room for the small one only: it waits behind the large one
  EXPECT_EQ(a.outcome[large], "waiting");
  EXPECT_EQ(a.outcome[small], "waiting");
  budget.give(stranger(2, 200));
  EXPECT_EQ(a.outcome[large], "later");
  EXPECT_EQ(a.outcome[small], "waiting");

  const std::size_t gives_up = a.ask(stranger(8, 100));
  budget.withdraw(a.tickets[gives_up]);
  EXPECT_EQ(budget.waiting(), 1u);
  budget.refuse_all();
  EXPECT_EQ(a.outcome[small], "refused");
  EXPECT_EQ(a.outcome[gives_up], "waiting") << "a withdrawn claim is told nothing";
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace zentill::http
