#pragma once
// The platform of the launcher on Linux: /proc for processes and listening sockets, pidfds so a
// signal never reaches a process that merely reuses an id, posix_spawn for the backend child.
#include "platform/platform.hpp"

namespace zentill::launcher {

class PosixPlatform : public Platform {
 public:
  [[nodiscard]] std::optional<std::string> getenv(const std::string& name) const override;
  [[nodiscard]] std::optional<std::filesystem::path> executable_path() const override;
  [[nodiscard]] std::uint32_t uid() const override;

  SteadyTime now() override;
  std::optional<std::int64_t> unix_seconds() override;
  void sleep(Millis duration) override;
  Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) override;

  std::vector<ProcessInfo> list_processes() override;
  std::optional<std::string> process_env(std::uint32_t pid, const std::string& name) override;
  std::optional<std::uint64_t> start_time(std::uint32_t pid) override;
  std::unique_ptr<ProcessHandle> open_process(const ProcessRef& ref) override;
  bool send_signal(ProcessHandle& process, int signal) override;
  bool alive(ProcessHandle& process) override;

  Result<std::unique_ptr<ProcessHandle>> spawn(const SpawnRequest& request) override;
  ChildWait try_wait(ProcessHandle& child) override;
  void wait(ProcessHandle& child) override;

  Done probe_port(std::uint16_t port, Millis timeout) override;
  std::vector<std::uint32_t> listener_pids(std::uint16_t port) override;
};

// "exit code: N" for a normal end, "signal: N" for a signal, from a waitpid status.
std::string exit_status_text(int wait_status);

}  // namespace zentill::launcher
