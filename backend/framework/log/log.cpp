#include "framework/log/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zentill::log {

namespace {
constexpr std::string_view kInfo = "INFO:     ";
constexpr std::size_t kHeldLimit = 64 * 1024;

struct Out {
  std::mutex mutex;
  std::string held;  // whole lines not yet written
};

Out& out() {
  static Out o;
  return o;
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

void write(std::string_view prefix, std::string_view message) {
  // The whole line is put together first, so the flush is one write(2). The buffer is the
  // thread's own and kept.
  static thread_local std::string text;
  text.clear();
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  Out& o = out();
  std::lock_guard lock(o.mutex);
  emit(o, text);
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

}  // namespace zentill::log
