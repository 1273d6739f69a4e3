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
  std::lock_guard lock(out_mutex());
  std::fwrite(prefix.data(), 1, prefix.size(), stdout);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

void info(std::string_view message) { write("INFO:     ", message); }
void warning(std::string_view message) { write("WARNING:  ", message); }
void error(std::string_view message) { write("ERROR:    ", message); }
void line(std::string_view text) { write("", text); }

}  // namespace zentill::log
