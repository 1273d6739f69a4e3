// A stand-in for zentill-backend in the launcher's process tests, steered by variables:
//   ZENTILL_FAKE_LINES=N             prints N lines ("fake backend line I") to standard output
//   ZENTILL_FAKE_STDERR=text         prints the text as a line to standard error
//   ZENTILL_FAKE_ENV_FILE=path       writes its environment there, one "NAME=value" per line
//   ZENTILL_FAKE_GRANDCHILD_FILE=p   starts a child of its own that sleeps; writes its pid to p
//   ZENTILL_FAKE_IGNORE_TERM=1       ignores SIGTERM
//   ZENTILL_FAKE_LISTEN_AFTER_MS=ms  listens on 127.0.0.1:PORT after ms (PORT=0: a free port, named
//                                    as the backend's start-up line names it)
//   ZENTILL_FAKE_EXIT_AFTER_MS=ms    exits after ms with ZENTILL_FAKE_EXIT_CODE (default 3)
// Without an exit time it runs until it is signalled.
#include "support/loopback.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

void write_text(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main() {
  if (env_number("ZENTILL_FAKE_IGNORE_TERM", 0) == 1) ::signal(SIGTERM, SIG_IGN);
  for (long i = 1; i <= env_number("ZENTILL_FAKE_LINES", 0); ++i) std::printf("fake backend line %ld\n", i);
  std::fflush(stdout);
  if (const char* err = std::getenv("ZENTILL_FAKE_STDERR")) std::fprintf(stderr, "%s\n", err);
  if (const char* file = std::getenv("ZENTILL_FAKE_ENV_FILE")) {
    std::string all;
    for (char** e = environ; *e != nullptr; ++e) all += std::string(*e) + "\n";
    write_text(file, all);
  }
  if (const char* file = std::getenv("ZENTILL_FAKE_GRANDCHILD_FILE")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    write_text(file, std::to_string(pid));
  }

  auto start = std::chrono::steady_clock::now();
  long listen_after = env_number("ZENTILL_FAKE_LISTEN_AFTER_MS", -1);
  long exit_after = env_number("ZENTILL_FAKE_EXIT_AFTER_MS", -1);
  int listener = -1;
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (exit_after >= 0 && elapsed >= exit_after) return static_cast<int>(env_number("ZENTILL_FAKE_EXIT_CODE", 3));
    if (listen_after >= 0 && listener < 0 && elapsed >= listen_after) {
      listener = zentill::launcher::testing::listen_loopback(static_cast<std::uint16_t>(env_number("PORT", 8000)));
      if (listener < 0) {
        std::fprintf(stderr, "fake backend cannot listen\n");
        return 4;
      }
      ::fcntl(listener, F_SETFL, O_NONBLOCK);
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
      std::printf("fake backend listening\nfake HTTPS mode active on port %u; fake\n", unsigned{ntohs(bound.sin_port)});
      std::fflush(stdout);
    }
    if (listener >= 0)
      for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
