// Preloaded into a backend by a test: each accept that fails for want of descriptors appends the
// monotonic time it failed at (8 bytes, nanoseconds) to the file ZENTILL_ACCEPT_LOG names, so the
// test can tell a server that waits before it tries again from one that tries again at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

int log_fd = -1;

// Opened at load, while the process still has descriptors to spare.
__attribute__((constructor)) void open_log() {
  if (const char* path = std::getenv("ZENTILL_ACCEPT_LOG"))
    log_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void note(int result) {
  if (result >= 0 || log_fd < 0 || (errno != EMFILE && errno != ENFILE)) return;
  const int saved = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  (void)!::write(log_fd, &ns, sizeof ns);
  errno = saved;
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int result = real(fd, address, length);
  note(result);
  return result;
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int result = real(fd, address, length, flags);
  note(result);
  return result;
}
