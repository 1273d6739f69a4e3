#pragma once
// What the launcher's core needs of the operating system: environment, clocks, random bytes,
// processes and the loopback port. The POSIX implementation is PosixPlatform; unit tests drive
// the core through a scripted fake with a clock that jumps.
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::launcher {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// One process as the system lists it.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t uid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot: with the pid, names the process once
  bool zombie = false;
  std::filesystem::path exe;  // the executable file (not the settable name); empty when unreadable
};

// A process named so that a later reuse of its id is told apart.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

// A handle that stays bound to one process even when its id is reused after it ends.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The answer of asking, without waiting, whether a child has ended.
struct ChildWait {
  enum class State { running, ended, failed } state = State::running;
  std::string text;  // ended: "exit code: N" or "signal: N"; failed: the system's text
};

class Platform {
 public:
  virtual ~Platform() = default;

  [[nodiscard]] virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> executable_path() const = 0;
  [[nodiscard]] virtual std::uint32_t uid() const = 0;

  virtual SteadyTime now() = 0;
  // Whole seconds since 1970; nullopt when the clock reads earlier.
  virtual std::optional<std::int64_t> unix_seconds() = 0;
  virtual void sleep(Millis duration) = 0;
  virtual Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) = 0;

  // Every process, in pid order.
  virtual std::vector<ProcessInfo> list_processes() = 0;
  // One variable of a process's environment; nullopt when unset or unreadable.
  virtual std::optional<std::string> process_env(std::uint32_t pid, const std::string& name) = 0;
  // A handle on the process when it is still the one `ref` names; null otherwise.
  virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) = 0;
  virtual std::unique_ptr<ProcessHandle> open_process(const ProcessRef& ref) = 0;
  virtual bool send_signal(ProcessHandle& process, int signal) = 0;
  virtual bool alive(ProcessHandle& process) = 0;

  // Starts a child in a session of its own (its process group id is its pid).
  virtual Result<std::unique_ptr<ProcessHandle>> spawn(const SpawnRequest& request) = 0;
  virtual ChildWait try_wait(ProcessHandle& child) = 0;
  // Waits for the child to end and reaps it; failures are ignored.
  virtual void wait(ProcessHandle& child) = 0;

  // A TCP connection to 127.0.0.1:port within `timeout`, closed at once; the failure's text.
  virtual Done probe_port(std::uint16_t port, Millis timeout) = 0;
  // The processes that hold a socket listening on `port` that loopback connections reach.
  virtual std::vector<std::uint32_t> listener_pids(std::uint16_t port) = 0;
};

}  // namespace zentill::launcher
