/*
 * Keeps one process-wide clock function behind a mutex. A read copies it under the lock and calls
 * the copy after unlocking, so a clock may itself use set_clock without deadlock.
 */
#include "framework/time/clock.hpp"

#include <mutex>
#include <utility>

namespace zentill::time {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
Clock& clock_source() {
  static Clock clock;
  return clock;
}

std::chrono::system_clock::time_point read_clock() {
  Clock clock;
  {
    std::lock_guard lock(clock_mutex());
    if (clock_source()) clock = clock_source();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex());
  clock_source() = std::move(clock);
}

ScopedClock::ScopedClock(Clock clock) {
  std::lock_guard lock(clock_mutex());
  // Nested scopes must end in reverse order, because each destructor puts back what its own
  // constructor displaced.
  previous_ = std::exchange(clock_source(), std::move(clock));
}

ScopedClock::ScopedClock(Timestamp fixed_utc)
    : ScopedClock(Clock{[fixed_utc] { return std::chrono::system_clock::time_point{fixed_utc}; }}) {}

ScopedClock::~ScopedClock() { set_clock(std::move(previous_)); }

Timestamp utc_now() { return std::chrono::floor<std::chrono::microseconds>(read_clock()); }

}  // namespace zentill::time
