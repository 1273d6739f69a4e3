#include "framework/log/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zentill::log {

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write(std::string_view prefix, std::string_view message) {
  // The whole line is put together first, so the flush is one write(2) of one line. The buffer
  // is the thread's own and kept: the access log writes a line per request.
  static thread_local std::string text;
  text.clear();
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  std::lock_guard lock(out_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (text.capacity() > 4096) std::string().swap(text);
}
}  // namespace

void info(std::string_view message) { write("INFO:     ", message); }
void warning(std::string_view message) { write("WARNING:  ", message); }
void error(std::string_view message) { write("ERROR:    ", message); }
void line(std::string_view text) { write("", text); }

}  // namespace zentill::log
