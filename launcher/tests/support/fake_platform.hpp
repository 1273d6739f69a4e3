#pragma once
// A scripted platform for the core's unit tests: a process table with scripted children (lines
// they print, when they end, when they listen, a grandchild, SIGTERM ignored), listeners of
// other programs, and a clock that jumps on every sleep so the supervisor's waits cost nothing.
// Files stay real (a temporary folder).
#include "platform/platform.hpp"

#include <functional>
#include <map>
#include <set>

namespace zentill::launcher::testing {

struct FakeScript {
  int lines = 0;  // "backend line I" written to the child's standard output at spawn
  std::optional<Millis> exit_after;
  int exit_code = 3;
  std::optional<Millis> listen_after;  // listens on its PORT from then on
  bool grandchild = false;
  bool ignores_term = false;
};

struct FakeProcess {
  ProcessInfo info;
  std::map<std::string, std::string> env;
  bool alive = true;
  bool our_child = false;  // stays a zombie until reaped
  std::string exit_text;
  std::optional<SteadyTime> exits_at;
  int exit_code = 0;
  std::optional<SteadyTime> listens_at;
  std::uint16_t listen_port = 0;
  bool ignores_term = false;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();

  // Scripting.
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> exe;
  std::optional<std::int64_t> wall_seconds = 1700000000;
  std::function<FakeScript(const SpawnRequest&)> on_spawn;
  std::optional<std::string> spawn_failure;
  bool try_wait_fails = false;
  std::set<std::uint16_t> foreign_listeners;  // held by a program whose sockets we cannot see
  std::set<std::uint32_t> unkillable;          // take every signal and go on running
  std::function<void()> on_sleep;              // after each sleep's jump, as other programs go on
  Millis clock_step{0};                        // how far each read of the clock moves it (a slow machine)

  // A process that was already running (a stray backend, another user's program ...).
  std::uint32_t add_process(const std::filesystem::path& exe, std::map<std::string, std::string> env,
                            std::optional<std::uint16_t> listening = std::nullopt, std::uint32_t uid = kOurUid,
                            bool ignores_term = false);
  // Ends a process by itself (as when it crashes) without telling anyone.
  void end_process(std::uint32_t pid, int exit_code);

  // Observations.
  std::vector<SpawnRequest> spawns;
  std::vector<std::pair<std::uint32_t, int>> signals;  // pid, signal, in order sent
  std::map<std::uint32_t, FakeProcess> procs;
  [[nodiscard]] bool is_alive(std::uint32_t pid) const;
  [[nodiscard]] SteadyTime clock() const { return clock_; }
  [[nodiscard]] Millis elapsed() const;

  static constexpr std::uint32_t kOurUid = 1000;

  [[nodiscard]] std::optional<std::string> getenv(const std::string& name) const override;
  [[nodiscard]] std::optional<std::filesystem::path> executable_path() const override { return exe; }
  [[nodiscard]] std::uint32_t uid() const override { return kOurUid; }
  SteadyTime now() override;
  std::optional<std::int64_t> unix_seconds() override { return wall_seconds; }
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

 private:
  void advance();
  void die(FakeProcess& p, const std::string& text);
  FakeProcess* find(std::uint32_t pid, std::uint64_t start);
  std::uint32_t new_pid(FakeProcess p);

  SteadyTime start_;
  SteadyTime clock_;
  std::uint32_t next_pid_ = 4000;
  std::uint64_t next_start_ = 90000;
  std::uint8_t next_random_ = 0;
};

}  // namespace zentill::launcher::testing
