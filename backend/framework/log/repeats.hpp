#pragma once
// Repeated log lines collapsed. The first line of a kind (its whole text) goes out at once and
// opens a window; the same text again within the window is counted, not written, and when the
// window ends one line says how many came:
//   ERROR:    POST /x answered 503: busy (repeated 1200 more times in the last 10 s)
// While the text keeps coming each window ends with its own count; a window that counted none
// forgets the kind, so its next line goes out whole again. Each kind has a window of its own: a
// line of another text is written at once and ends no one's count, so two floods taking turns are
// collapsed as well as one. The kinds followed are bounded: past the bound the one followed
// longest gives its count and is forgotten. Not thread-safe; the log calls it under its lock.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::log {

class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kWindow = std::chrono::seconds(10);
  static constexpr std::size_t kKinds = 64;

  enum class Verdict {
    write,         // a new kind, or one whose window counted none: write it
    counted,       // counted in an open window
    first_counted  // counted, the first of its window: a new end for the timer
  };

  explicit Repeats(Clock::duration window = kWindow, std::size_t kinds = kKinds);

  // `line` is a whole line without its newline. The counts of the windows ended by `now` (and
  // of a kind dropped for room) are appended to `out`, each line ending in a newline; the line
  // itself is not.
  Verdict admit(std::string_view line, Clock::time_point now, std::string& out);
  // Appends the counts of the windows ended by `now`.
  void close_ended(Clock::time_point now, std::string& out);
  // Appends every count held and forgets every kind.
  void drain(Clock::time_point now, std::string& out);
  // The end of the earliest window with a count, if any.
  [[nodiscard]] std::optional<Clock::time_point> next_end() const;
  [[nodiscard]] Clock::duration window() const { return window_; }

 private:
  struct Kind {
    std::string line;
    Clock::time_point since;  // the window's start
    std::size_t count = 0;    // lines counted in it
  };
  static void tell(const Kind& kind, Clock::time_point now, std::string& out);

  Clock::duration window_;
  std::size_t most_kinds_;
  std::vector<Kind> kinds_;
};

}  // namespace zentill::log
