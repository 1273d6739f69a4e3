// Repeated log lines: the first of a kind at once, the rest counted and told when their window
// ends, at a flush, or when the kind is dropped for room; a line of another text always at once.
#include "framework/log/log.hpp"
#include "framework/log/repeats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zentill {
namespace {

using namespace std::chrono_literals;
using RepeatClock = log::Repeats::Clock;

// One step of a script: at `at` after the start, a line offered (`line`), or with none the windows
// ended by then closed ("*drain": every count told); `wrote` is what the step writes, the line
// itself included when it goes out.
struct RepeatStep {
  std::chrono::milliseconds at;
  std::string line;
  std::string wrote;
};

struct RepeatScript {
  const char* name;
  std::size_t kinds;
  std::vector<RepeatStep> steps;
};

std::string run_step(log::Repeats& repeats, const RepeatStep& step, RepeatClock::time_point start) {
  std::string out;
  const auto now = start + step.at;
  if (step.line.empty()) {
    repeats.close_ended(now, out);
  } else if (step.line == "*drain") {
    repeats.drain(now, out);
  } else if (repeats.admit(step.line, now, out) == log::Repeats::Verdict::write) {
    out += step.line + "\n";
  }
  return out;
}

TEST(LogRepeats, ScriptsOfLinesAndTheirCounts) {
  const std::vector<RepeatScript> scripts = {
      {"the first line goes out, the rest wait for the window's end",
       64,
       {{0ms, "E busy", "E busy\n"},
        {1ms, "E busy", ""},
        {2ms, "E busy", ""},
        {9999ms, "", ""},
        {10000ms, "", "E busy (repeated 2 more times in the last 10 s)\n"},
        // Nothing in the next window: the kind is forgotten and its next line goes out whole.
        {20000ms, "", ""},
        {20001ms, "E busy", "E busy\n"}}},
      {"one count a window while the flood goes on",
       64,
       {{0ms, "E busy", "E busy\n"},
        {5000ms, "E busy", ""},
        {10000ms, "E busy", "E busy (repeated 1 more time in the last 10 s)\n"},
        {15000ms, "E busy", ""},
        {20000ms, "", "E busy (repeated 2 more times in the last 10 s)\n"},
        {30000ms, "E busy", "E busy\n"}}},
      {"a count told late says the time it covers",
       64,
       {{0ms, "E busy", "E busy\n"}, {1ms, "E busy", ""}, {42500ms, "", "E busy (repeated 1 more time in the last 43 s)\n"}}},
      {"another text goes out at once and ends no one's count",
       64,
       {{0ms, "E busy", "E busy\n"},
        {1ms, "E crowded", "E crowded\n"},
        {2ms, "E busy", ""},
        {3ms, "E crowded", ""},
        {4ms, "E busy", ""},
        {5ms, "E disk full", "E disk full\n"},
        {6ms, "E busy", ""},
        {10000ms, "", "E busy (repeated 3 more times in the last 10 s)\n"},
        {10001ms, "", "E crowded (repeated 1 more time in the last 10 s)\n"}}},
      {"texts that differ only in a letter or a space are other kinds",
       64,
       {{0ms, "E busy", "E busy\n"}, {1ms, "E Busy", "E Busy\n"}, {2ms, "E busy ", "E busy \n"}, {3ms, "W busy", "W busy\n"}}},
      {"a drain tells every count in the order the lines went out and forgets them",
       64,
       {{0ms, "E a", "E a\n"},
        {1ms, "E b", "E b\n"},
        {2ms, "E c", "E c\n"},
        {3ms, "E b", ""},
        {4ms, "E a", ""},
        {5ms, "E a", ""},
        {2300ms, "*drain", "E a (repeated 2 more times in the last 3 s)\nE b (repeated 1 more time in the last 3 s)\n"},
        {2301ms, "E a", "E a\n"},
        {2302ms, "*drain", ""}}},
      {"a count told at once says a second, never none",
       64,
       {{0ms, "E a", "E a\n"}, {0ms, "E a", ""}, {0ms, "*drain", "E a (repeated 1 more time in the last 1 s)\n"}}},
      {"past the kinds followed, the one followed longest tells its count and is dropped",
       2,
       {{0ms, "E a", "E a\n"},
        {1ms, "E a", ""},
        {2ms, "E b", "E b\n"},
        {3ms, "E c", "E a (repeated 1 more time in the last 1 s)\nE c\n"},
        {4ms, "E a", "E a\n"},  // dropped: written again, and b, followed longest, goes silently
        {5ms, "E c", ""},
        {10003ms, "", "E c (repeated 1 more time in the last 10 s)\n"}}},
  };
  for (const RepeatScript& script : scripts) {
    log::Repeats repeats(10s, script.kinds);
    const auto start = RepeatClock::now();
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      EXPECT_EQ(run_step(repeats, script.steps[i], start), script.steps[i].wrote) << script.name << ", step " << i;
    }
  }
}

TEST(LogRepeats, TheTimerIsToldOfEachNewEnd) {
  log::Repeats repeats(10s);
  const auto start = RepeatClock::now();
  std::string out;
  EXPECT_EQ(repeats.admit("E a", start, out), log::Repeats::Verdict::write);
  EXPECT_EQ(repeats.next_end(), std::nullopt) << "nothing counted: nothing to tell";
  EXPECT_EQ(repeats.admit("E b", start + 4s, out), log::Repeats::Verdict::write);
  EXPECT_EQ(repeats.admit("E b", start + 5s, out), log::Repeats::Verdict::first_counted);
  EXPECT_EQ(repeats.admit("E b", start + 6s, out), log::Repeats::Verdict::counted);
  EXPECT_EQ(repeats.next_end(), start + 14s);
  EXPECT_EQ(repeats.admit("E a", start + 7s, out), log::Repeats::Verdict::first_counted);
  EXPECT_EQ(repeats.next_end(), start + 10s);
  repeats.close_ended(start + 10s, out);
  EXPECT_EQ(repeats.next_end(), start + 14s);
  // b's window ends with a count, the next one opens: the next line of b is its first.
  repeats.close_ended(start + 14s, out);
  EXPECT_EQ(repeats.next_end(), std::nullopt);
  EXPECT_EQ(repeats.admit("E b", start + 15s, out), log::Repeats::Verdict::first_counted);
  EXPECT_EQ(repeats.next_end(), start + 24s);
  EXPECT_EQ(out, "E a (repeated 1 more time in the last 10 s)\nE b (repeated 2 more times in the last 10 s)\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Standard output led into a pipe, read as it comes.
class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this, from = ends[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        came_.notify_all();
      }
      ::close(from);
    });
  }
  ~StdoutTap() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer gone: the reader ends
    ::close(saved_);
    reader_.join();
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // Waits until what came holds `part`.
  bool wait_for(const std::string& part, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, wait, [&] { return text_.find(part) != std::string::npos; });
  }
  // Waits until the whole lines that came satisfy `pred`.
  template <class Pred>
  bool wait_for_lines(Pred pred, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, wait, [&] { return pred(lines_of(text_)); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_of(text_);
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::string text_;
};

// Lines that end in a count of `text`: the counts told.
std::vector<long> counts_of(const std::vector<std::string>& lines, const std::string& text) {
  const std::regex told(" \\(repeated ([0-9]+) more times? in the last [0-9]+ s\\)");
  std::vector<long> counts;
  for (const std::string& l : lines) {
    std::smatch m;
    if (l.rfind(text + " (", 0) == 0 && std::regex_search(l, m, told) && m.position(0) == static_cast<long>(text.size())) {
      counts.push_back(std::stol(m[1]));
    }
  }
  return counts;
}

// Threads flooding the log with one line each among lines of their own, and lines held back for
// the loop's turn: each line of its own goes out once, the flood once whole and then as counts
// that add up to the rest, and the held lines keep their place before the lines after them.
TEST(LogRepeats, AFloodFromManyThreadsWritesItsLineOnceAndCountsTheRest) {
  log::flush();
  StdoutTap tap;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  const std::string flood = "POST /invoices/sync answered 503: no room for the body came in time";
  log::hold("127.0.0.9:5000 - \"GET / HTTP/1.1\" 200 OK");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log::error(flood);
        if (i == kEach / 2) log::warning("thread " + std::to_string(t) + " is half way");
      }
    });
  }
  for (auto& t : threads) t.join();
  log::info("the flood is over");
  log::flush();
  log::info("the flush is done");
  ASSERT_TRUE(tap.wait_for("the flush is done\n", 10s));
  const std::vector<std::string> lines = tap.lines();

  const auto is = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(is("ERROR:    " + flood), 1) << "the flood's line, once";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(is("WARNING:  thread " + std::to_string(t) + " is half way"), 1) << t;
  EXPECT_EQ(is("INFO:     the flood is over"), 1);
  const auto counts = counts_of(lines, "ERROR:    " + flood);
  ASSERT_FALSE(counts.empty());
  long counted = 0;
  for (long c : counts) counted += c;
  EXPECT_EQ(counted, kThreads * kEach - 1) << "every line but the first is counted";
  EXPECT_EQ(lines.size(), 1u + 1u + kThreads + 1u + counts.size() + 1u) << "nothing else";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO:     127.0.0.9:5000 - \"GET / HTTP/1.1\" 200 OK") << "held lines go out before the next";

  // Forgotten at the flush: the next is written whole.
  log::error(flood);
  EXPECT_TRUE(tap.wait_for("the flush is done\nERROR:    " + flood + "\n", 10s));
  log::flush();
}

// A window that ends with no line after it is told by the log's own timer.
TEST(LogRepeats, ACountIsToldWhenItsWindowEndsWithNoLineAfterIt) {
  log::set_repeat_window(300ms);
  StdoutTap tap;
  const std::string line = "ERROR:    the card reader is gone";
  for (int i = 0; i < 3; ++i) log::error("the card reader is gone");
  // Every one of the three, written whole or counted; on a slow machine a window may have ended
  // between two of them.
  EXPECT_TRUE(tap.wait_for_lines(
      [&](const std::vector<std::string>& lines) {
        long counted = 0;
        for (long c : counts_of(lines, line)) counted += c;
        return counted > 0 && counted + std::count(lines.begin(), lines.end(), line) == 3;
      },
      10s))
      << "no count came";
  log::set_repeat_window(10s);
}

}  // namespace
}  // namespace zentill
