#pragma once
// What the bench programs measure with: elapsed milliseconds and percentiles of a sample.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace zentill::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which a share `p` (0..1) of the sample lies; 1 gives the largest.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace zentill::bench
