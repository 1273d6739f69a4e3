/*
 * Collapses repeated lines by a linear search over a small vector holding one entry per distinct
 * text. admit() first closes ended windows, then counts the line or adds an entry, so a stale
 * window never absorbs a new line. Time comes only from the caller, who must also write what is
 * appended to `out`.
 */
#include "framework/log/repeats.hpp"

#include <algorithm>
#include <charconv>

namespace zentill::log {

// At least one kind, since admit() dereferences the oldest entry once the bound is reached.
Repeats::Repeats(Clock::duration window, std::size_t kinds) : window_(window), most_kinds_(std::max<std::size_t>(kinds, 1)) {
  kinds_.reserve(most_kinds_);
}

void Repeats::tell(const Kind& kind, Clock::time_point now, std::string& out) {
  // Whole seconds, rounded up: a count is never said to cover 0 s.
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(now - kind.since).count());
  char number[24];
  out.append(kind.line).append(" (repeated ");
  const auto count = std::to_chars(number, number + sizeof number, kind.count);
  out.append(number, count.ptr).append(kind.count == 1 ? " more time" : " more times").append(" in the last ");
  const auto span = std::to_chars(number, number + sizeof number, seconds);
  out.append(number, span.ptr).append(" s)\n");
}

void Repeats::close_ended(Clock::time_point now, std::string& out) {
  for (std::size_t i = 0; i < kinds_.size();) {
    Kind& k = kinds_[i];
    // A window ends at exactly since + window_, the time next_end() gives.
    if (now - k.since < window_) {
      ++i;
    } else if (k.count > 0) {
      tell(k, now, out);
      // Restarts from now: a 10 s window closed at 14 s tells 14 s and next ends at 24 s.
      k.since = now;  // still coming, maybe: the next window counts on
      k.count = 0;
      ++i;
    } else {
      // The last entry fills the gap, so i stays put to check it; order is lost.
      kinds_[i] = std::move(kinds_.back());
      kinds_.pop_back();
    }
  }
}

Repeats::Verdict Repeats::admit(std::string_view line, Clock::time_point now, std::string& out) {
  close_ended(now, out);
  const auto same = std::find_if(kinds_.begin(), kinds_.end(), [line](const Kind& k) { return k.line == line; });
  // A count back at 0 after a told window gives first_counted again, as next_end() skips zero
  // counts.
  if (same != kinds_.end()) return ++same->count == 1 ? Verdict::first_counted : Verdict::counted;
  if (kinds_.size() >= most_kinds_) {
    const auto oldest = std::min_element(kinds_.begin(), kinds_.end(), [](const Kind& a, const Kind& b) { return a.since < b.since; });
    if (oldest->count > 0) tell(*oldest, now, out);
    *oldest = std::move(kinds_.back());
    kinds_.pop_back();
  }
  kinds_.push_back({std::string(line), now, 0});
  return Verdict::write;
}

// Sorting is needed because removals shuffle the entries.
void Repeats::drain(Clock::time_point now, std::string& out) {
  // In the order the windows opened, as their lines were written.
  std::sort(kinds_.begin(), kinds_.end(), [](const Kind& a, const Kind& b) { return a.since < b.since; });
  for (const Kind& k : kinds_) {
    if (k.count > 0) tell(k, now, out);
  }
  kinds_.clear();
}

std::optional<Repeats::Clock::time_point> Repeats::next_end() const {
  std::optional<Clock::time_point> end;
  for (const Kind& k : kinds_) {
    if (k.count > 0 && (!end || k.since + window_ < *end)) end = k.since + window_;
  }
  return end;
}

}  // namespace zentill::log
