#include "startup.hpp"

#include <pthread.h>

#include <cstddef>
#include <thread>

namespace {

// Every thread, the event loop's too, gets this stack whatever `ulimit -s` says: JSON up to the
// nesting limit is copied and written recursively, and a small inherited stack overflowed on it.
constexpr std::size_t kThreadStack = 8 * 1024 * 1024;

}  // namespace

int main() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kThreadStack) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  int code = 1;
  std::thread program([&code] { code = zentill::startup::main(); });
  program.join();
  return code;
}
