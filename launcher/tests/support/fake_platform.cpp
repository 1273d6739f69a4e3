/*
 * Plays the operating system for a launcher core out of one process map and one clock that moves
 * only when a call moves it. Nothing runs in the background: a scripted exit takes effect when a
 * call such as sleep(), alive() or probe_port() runs advance(). Processes enter the map through
 * new_pid(), for add_process() and spawn() alike. A spawned child that dies stays there until
 * try_wait() or wait() reaps it, while other processes vanish at death. Handles hold a pid and a
 * start time instead of a pointer, so they may outlive their process.
 */
#include "support/fake_platform.hpp"

#include <signal.h>
#include <unistd.h>

namespace zentill::launcher::testing {

namespace {

class FakeHandle : public ProcessHandle {
 public:
  FakeHandle(std::uint32_t pid, std::uint64_t start) : pid_(pid), start_(start) {}
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  std::uint32_t pid_;
  std::uint64_t start_;
};

// The cast is not checked at run time, so the handle must be a FakeHandle, as open_process() and
// spawn() make them.
FakeHandle& as_fake(ProcessHandle& h) { return static_cast<FakeHandle&>(h); }

}  // namespace

// The clock begins at one hour rather than zero; elapsed() subtracts that start again.
FakePlatform::FakePlatform() : start_(std::chrono::hours(1)), clock_(start_) {}

Millis FakePlatform::elapsed() const { return std::chrono::duration_cast<Millis>(clock_ - start_); }

bool FakePlatform::is_alive(std::uint32_t pid) const {
  auto it = procs.find(pid);
  return it != procs.end() && it->second.alive;
}

// Pids run 4000, 4007, 4014 and start times 90000, 90001, 90002, so neither repeats within a test.
// A pgid of 0 means a group of its own, led by the new pid.
std::uint32_t FakePlatform::new_pid(FakeProcess p) {
  std::uint32_t pid = next_pid_;
  next_pid_ += 7;
  p.info.pid = pid;
  p.info.start_time = next_start_++;
  if (p.info.pgid == 0) p.info.pgid = pid;
  procs[pid] = std::move(p);
  return pid;
}

std::uint32_t FakePlatform::add_process(const std::filesystem::path& exe_path, std::map<std::string, std::string> e,
                                        std::optional<std::uint16_t> listening, std::uint32_t uid, bool ignores_term) {
  FakeProcess p;
  p.info.ppid = 1;
  p.info.uid = uid;
  // Another user's process shows an empty executable path; the caller's path is dropped.
  p.info.exe = uid == kOurUid ? exe_path : std::filesystem::path();
  p.env = std::move(e);
  if (listening) {
    p.listens_at = clock_;
    p.listen_port = *listening;
  }
  p.ignores_term = ignores_term;
  return new_pid(std::move(p));
}

void FakePlatform::end_process(std::uint32_t pid, int exit_code) {
  if (auto it = procs.find(pid); it != procs.end()) die(it->second, "exit code: " + std::to_string(exit_code));
}

// Safe to call twice: a process already dead keeps its first exit text.
void FakePlatform::die(FakeProcess& p, const std::string& text) {
  if (!p.alive) return;
  p.alive = false;
  p.exit_text = text;
  p.info.zombie = true;
  // p usually refers into procs, so it must not be touched after this erase; callers finish with
  // it before they call.
  if (!p.our_child) procs.erase(p.info.pid);  // someone else reaps it
}

void FakePlatform::advance() {
  // die() may erase from procs, which would break a loop over the map, so the due pids are
  // collected first.
  std::vector<std::uint32_t> due;
  for (auto& [pid, p] : procs)
    if (p.alive && p.exits_at && *p.exits_at <= clock_) due.push_back(pid);
  for (auto pid : due) {
    auto& p = procs[pid];
    die(p, "exit code: " + std::to_string(p.exit_code));
  }
}

std::optional<std::string> FakePlatform::getenv(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

SteadyTime FakePlatform::now() {
  // Scripted exits are not applied here; one that falls due by this step waits for the next call
  // that runs advance().
  clock_ += clock_step;
  return clock_;
}

void FakePlatform::sleep(Millis duration) {
  clock_ += duration;
  advance();
  // The hook runs last, so it sees the new time and the children that ended during the sleep.
  if (on_sleep) on_sleep();
}

Result<std::vector<std::uint8_t>> FakePlatform::random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // Bytes count up across calls and wrap from 255 to 0: two calls for 3 bytes give 0, 1, 2 and
  // then 3, 4, 5.
  for (auto& b : out) b = next_random_++;
  return out;
}

std::vector<ProcessInfo> FakePlatform::list_processes() {
  advance();
  std::vector<ProcessInfo> out;
  for (const auto& [pid, p] : procs) out.push_back(p.info);
  return out;
}

std::optional<std::string> FakePlatform::process_env(std::uint32_t pid, const std::string& name) {
  auto it = procs.find(pid);
  if (it == procs.end() || it->second.info.uid != kOurUid) return std::nullopt;
  auto v = it->second.env.find(name);
  if (v == it->second.env.end()) return std::nullopt;
  return v->second;
}

std::optional<std::uint64_t> FakePlatform::start_time(std::uint32_t pid) {
  auto it = procs.find(pid);
  if (it == procs.end()) return std::nullopt;
  return it->second.info.start_time;
}

// Both values must match, so a handle never reaches a different process that carries the same pid.
// A zombie is still found; callers check alive themselves.
FakeProcess* FakePlatform::find(std::uint32_t pid, std::uint64_t start) {
  auto it = procs.find(pid);
  if (it == procs.end() || it->second.info.start_time != start) return nullptr;
  return &it->second;
}

std::unique_ptr<ProcessHandle> FakePlatform::open_process(const ProcessRef& ref) {
  auto* p = find(ref.pid, ref.start_time);
  if (p == nullptr || p->info.uid != kOurUid) return nullptr;
  return std::make_unique<FakeHandle>(ref.pid, ref.start_time);
}

bool FakePlatform::send_signal(ProcessHandle& handle, int sig) {
  auto& h = as_fake(handle);
  auto* p = find(h.pid_, h.start_);
  // A zombie or a missing process gets no signal, and the attempt is not recorded.
  if (p == nullptr || !p->alive) return false;
  signals.emplace_back(h.pid_, sig);
  // Recorded and reported as delivered, yet without effect, even for SIGKILL.
  if (unkillable.count(h.pid_) != 0) return true;
  if (sig == SIGKILL || (sig == SIGTERM && !p->ignores_term)) die(*p, "signal: " + std::to_string(sig));
  return true;
}

bool FakePlatform::alive(ProcessHandle& handle) {
  auto& h = as_fake(handle);
  advance();
  auto* p = find(h.pid_, h.start_);
  return p != nullptr && p->alive;
}

Result<std::unique_ptr<ProcessHandle>> FakePlatform::spawn(const SpawnRequest& request) {
  // Recorded before the failure check, so spawns counts failed attempts too.
  spawns.push_back(request);
  if (spawn_failure) return Failure{*spawn_failure};
  FakeScript script = on_spawn ? on_spawn(request) : FakeScript{};
  std::string out;
  for (int i = 1; i <= script.lines; ++i) out += "backend line " + std::to_string(i) + "\n";
  if (!out.empty()) (void)::write(request.stdout_fd, out.data(), out.size());
  FakeProcess p;
  p.our_child = true;
  p.info.ppid = 1;
  p.info.uid = kOurUid;
  p.info.exe = request.program;
  for (const auto& [k, v] : request.env) p.env[k] = v;
  if (script.exit_after) p.exits_at = clock_ + *script.exit_after;
  p.exit_code = script.exit_code;
  if (script.listen_after) {
    p.listens_at = clock_ + *script.listen_after;
    // Reads the environment copied above, so it must come after that loop. std::stoi throws when
    // PORT is absent or not a number.
    p.listen_port = static_cast<std::uint16_t>(std::stoi(p.env["PORT"]));
  }
  p.ignores_term = script.ignores_term;
  std::uint32_t pid = new_pid(std::move(p));
  // The grandchild shares the child's process group but is not our_child, so it outlives the child
  // and needs no reaping.
  if (script.grandchild) {
    FakeProcess g;
    g.info.ppid = pid;
    g.info.pgid = pid;
    g.info.uid = kOurUid;
    g.info.exe = "/usr/bin/sleep";
    new_pid(std::move(g));
  }
  return std::unique_ptr<ProcessHandle>(std::make_unique<FakeHandle>(pid, procs[pid].info.start_time));
}

ChildWait FakePlatform::try_wait(ProcessHandle& handle) {
  if (try_wait_fails) return {ChildWait::State::failed, "Operation not permitted (os error 1)"};
  advance();
  auto& h = as_fake(handle);
  auto* p = find(h.pid_, h.start_);
  if (p == nullptr) return {ChildWait::State::failed, "No child processes (os error 10)"};
  if (p->alive) return {ChildWait::State::running, {}};
  // The exit text is taken before the erase destroys it. A second try_wait() on the same handle
  // then reports failed.
  ChildWait w{ChildWait::State::ended, p->exit_text};
  procs.erase(h.pid_);  // reaped
  return w;
}

void FakePlatform::wait(ProcessHandle& handle) {
  auto& h = as_fake(handle);
  auto* p = find(h.pid_, h.start_);
  if (p == nullptr) return;
  // Waiting costs no real time: with the clock at 5 s and the exit at 8 s, it jumps to 8 s. A
  // child without a scripted exit is removed at once.
  if (p->alive && p->exits_at) clock_ = std::max(clock_, *p->exits_at);
  procs.erase(h.pid_);
}

Done FakePlatform::probe_port(std::uint16_t port, Millis /*timeout*/) {
  advance();
  // Listeners of every user count here, whereas listener_pids() reports only those of kOurUid. A
  // port can thus answer while no pid is found for it.
  for (const auto& [pid, p] : procs)
    if (p.alive && p.listens_at && *p.listens_at <= clock_ && p.listen_port == port) return done();
  if (foreign_listeners.count(port) != 0) return done();
  return Failure{"Connection refused (os error 111)"};
}

std::vector<std::uint32_t> FakePlatform::listener_pids(std::uint16_t port) {
  advance();
  std::vector<std::uint32_t> out;
  for (const auto& [pid, p] : procs)
    if (p.alive && p.info.uid == kOurUid && p.listens_at && *p.listens_at <= clock_ && p.listen_port == port)
      out.push_back(pid);  // other users' sockets are not ours to see
  return out;
}

}  // namespace zentill::launcher::testing
