#include "framework/log/log.hpp"

#include "framework/log/repeats.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zentill::log {

namespace {
constexpr std::string_view kInfo = "INFO:     ";
constexpr std::size_t kHeldLimit = 64 * 1024;
using Clock = Repeats::Clock;

struct Out {
  std::mutex mutex;
  std::string held;  // whole lines not yet written
  std::string due;   // what one call writes besides the held lines
  Repeats repeats;
  // Tells the count of a window that ends with no line after it. Started with the first line
  // counted, stopped at exit; from then on every line is written.
  std::thread timer;
  std::condition_variable wake;
  bool stopping = false;
};

Out& out() {
  static Out* const o = new Out();  // never destroyed: other threads may log while the process exits
  return *o;
}

// Called with the mutex held.
void emit(Out& o, std::string_view tail) {
  if (o.held.empty()) {
    std::fwrite(tail.data(), 1, tail.size(), stdout);
  } else {
    o.held.append(tail);
    std::fwrite(o.held.data(), 1, o.held.size(), stdout);
    o.held.clear();
    if (o.held.capacity() > 2 * kHeldLimit) std::string().swap(o.held);
  }
  std::fflush(stdout);
}

// Called with the mutex held.
void tell_due(Out& o) {
  if (!o.due.empty()) emit(o, o.due);
  if (o.due.capacity() > 4096) std::string().swap(o.due);
  o.due.clear();
}

void keep_time(Out& o) {
  std::unique_lock lock(o.mutex);
  while (!o.stopping) {
    if (const auto end = o.repeats.next_end()) {
      o.wake.wait_until(lock, *end);
    } else {
      o.wake.wait(lock);
    }
    o.repeats.close_ended(Clock::now(), o.due);
    tell_due(o);
  }
}

void stop_timer() {
  Out& o = out();
  std::thread timer;
  {
    std::lock_guard lock(o.mutex);
    o.repeats.drain(Clock::now(), o.due);
    tell_due(o);
    if (!o.held.empty()) emit(o, {});
    o.stopping = true;
    timer = std::move(o.timer);
  }
  o.wake.notify_all();
  if (timer.joinable()) timer.join();
}

// Called with the mutex held: a window with a count has a new end.
void arm_timer(Out& o) {
  if (o.timer.joinable()) {
    o.wake.notify_one();
    return;
  }
  try {
    o.timer = std::thread(keep_time, std::ref(o));
    std::atexit(stop_timer);
  } catch (const std::system_error&) {
    // No thread: the count is told by the next line after its window, or by flush().
  }
}

void write(std::string_view prefix, std::string_view message) {
  // The whole line is put together first, so the flush is one write(2). The buffer is the
  // thread's own and kept.
  static thread_local std::string text;
  text.clear();
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  Out& o = out();
  std::lock_guard lock(o.mutex);
  if (o.stopping) {
    emit(o, text);
  } else {
    const std::string_view line(text.data(), text.size() - 1);
    switch (o.repeats.admit(line, Clock::now(), o.due)) {
      case Repeats::Verdict::write:
        if (o.due.empty()) {
          emit(o, text);
        } else {
          o.due.append(text);
          tell_due(o);
        }
        break;
      case Repeats::Verdict::first_counted:
        tell_due(o);
        arm_timer(o);
        break;
      case Repeats::Verdict::counted:
        tell_due(o);
        break;
    }
  }
  if (text.capacity() > 4096) std::string().swap(text);
}
}  // namespace

void info(std::string_view message) { write(kInfo, message); }
void warning(std::string_view message) { write("WARNING:  ", message); }
void error(std::string_view message) { write("ERROR:    ", message); }
void line(std::string_view text) { write("", text); }

void hold(std::string_view message) {
  Out& o = out();
  std::lock_guard lock(o.mutex);
  o.held.append(kInfo).append(message).push_back('\n');
  if (o.held.size() >= kHeldLimit) emit(o, {});
}

void flush_held() {
  Out& o = out();
  std::lock_guard lock(o.mutex);
  if (!o.held.empty()) emit(o, {});
}

void flush() {
  Out& o = out();
  std::lock_guard lock(o.mutex);
  o.repeats.drain(Clock::now(), o.due);
  if (!o.held.empty() && o.due.empty()) emit(o, {});
  tell_due(o);
}

void set_repeat_window(std::chrono::milliseconds window) {
  Out& o = out();
  std::lock_guard lock(o.mutex);
  o.repeats.drain(Clock::now(), o.due);
  tell_due(o);
  o.repeats = Repeats(window);
  if (o.timer.joinable()) o.wake.notify_one();
}

}  // namespace zentill::log
