#pragma once
// The process's one source of the current time, replaceable as a whole for tests.
#include "framework/time/timestamp.hpp"

#include <chrono>
#include <functional>

namespace zentill::time {

// The source of the current time; an empty function restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// Replaces the clock for the life of the object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock clock);
  explicit ScopedClock(Timestamp fixed_utc);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock previous_;
};

// Now as naive UTC to the microsecond: the default of every created/updated column.
Timestamp utc_now();

}  // namespace zentill::time
