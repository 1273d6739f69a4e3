#include "framework/http/body_budget.hpp"

#include <algorithm>
#include <vector>

namespace zentill::http {

bool BodyBudget::share_has_room(const Claim& claim) const {
  if (!counted(claim)) return true;
  const std::uint64_t share = claim.vouched ? limits_.per_caller : limits_.per_address;
  const std::uint64_t mine = held_by(claim.key);
  return mine <= share && claim.bytes <= share - mine;
}

bool BodyBudget::pool_has_room(const Claim& claim) const {
  if (!counted(claim)) return true;
  if (held_ > limits_.total || claim.bytes > limits_.total - held_) return false;
  if (claim.vouched) return true;
  return unvouched_held_ <= limits_.unvouched && claim.bytes <= limits_.unvouched - unvouched_held_;
}

bool BodyBudget::ever_fits(const Claim& claim) const {
  if (!counted(claim)) return true;
  const std::uint64_t share = claim.vouched ? limits_.per_caller : limits_.per_address;
  const std::uint64_t pool = claim.vouched ? limits_.total : std::min(limits_.total, limits_.unvouched);
  return claim.bytes <= share && claim.bytes <= pool;
}

void BodyBudget::take(const Claim& claim) {
  if (!counted(claim)) return;
  held_ += claim.bytes;
  if (!claim.vouched) unvouched_held_ += claim.bytes;
  by_key_[claim.key] += claim.bytes;
}

void BodyBudget::give(const Claim& claim) {
  if (!counted(claim)) return;
  held_ -= std::min(held_, claim.bytes);
  if (!claim.vouched) unvouched_held_ -= std::min(unvouched_held_, claim.bytes);
  if (auto it = by_key_.find(claim.key); it != by_key_.end()) {
    it->second -= std::min(it->second, claim.bytes);
    if (it->second == 0) by_key_.erase(it);
  }
  hand_out();
}

std::optional<BodyBudget::Ticket> BodyBudget::ask(Claim claim, std::function<void(bool)> decided) {
  if (!counted(claim) || (waiting_.empty() && fits(claim))) {
    take(claim);
    return std::nullopt;
  }
  // Behind the claims already waiting: it may still be given room at once (hand_out then calls
  // `decided` before this returns).
  const Ticket ticket = next_ticket_++;
  if (claim.vouched) ++vouched_waiting_;
  waiting_.push_back({ticket, std::move(claim), std::move(decided)});
  hand_out();
  return ticket;
}

void BodyBudget::withdraw(Ticket ticket) {
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
  if (it == waiting_.end()) return;
  if (it->claim.vouched) --vouched_waiting_;
  waiting_.erase(it);
}

void BodyBudget::refuse_all() {
  std::deque<Waiting> refused;
  refused.swap(waiting_);
  vouched_waiting_ = 0;
  for (auto& w : refused) w.decided(false);
}

// In arrival order: a claim whose own share is full is passed over; one that its pool has no
// room for stops the claims of that pool behind it (the unvouched ones for a full unvouched pool,
// every claim for a full total), so a large claim is not starved by the small ones after it.
void BodyBudget::hand_out() {
  bool all_blocked = false;
  bool unvouched_blocked = false;
  std::vector<Waiting> granted;
  std::size_t vouched_left = vouched_waiting_;  // vouched claims not yet looked at
  for (auto it = waiting_.begin(); it != waiting_.end() && !all_blocked;) {
    if (unvouched_blocked && vouched_left == 0) break;
    const Claim& c = it->claim;
    if (c.vouched) --vouched_left;
    if ((!c.vouched && unvouched_blocked) || !share_has_room(c)) {
      ++it;
      continue;
    }
    if (!pool_has_room(c)) {
      if (c.vouched || held_ > limits_.total || c.bytes > limits_.total - held_) {
        all_blocked = true;
      } else {
        unvouched_blocked = true;
      }
      ++it;
      continue;
    }
    take(c);
    if (c.vouched) --vouched_waiting_;
    granted.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  // Called once the queue is consistent: a callback may ask or give again.
  for (auto& w : granted) w.decided(true);
}

std::uint64_t BodyBudget::held_by(const std::string& key) const {
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second;
}

}  // namespace zentill::http
