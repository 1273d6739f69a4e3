#include "commands/process_tools.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace zentill::launcher {

namespace {

constexpr Millis kPoll{25};

bool is_backend_executable(const std::filesystem::path& exe) {
  return exe.filename().string().rfind(kBackendNamePrefix, 0) == 0;
}

// Handles on `root`'s process group and descendants (not `root` itself), each checked to be the
// process the list named. Once `root` has ended its id may name another process, so only its
// group (whose id cannot be reused while members remain) is followed then.
std::vector<std::unique_ptr<ProcessHandle>> open_tree(const LauncherApp& app, std::uint32_t root, bool root_alive) {
  auto procs = app.platform.list_processes();
  std::map<std::uint32_t, const ProcessInfo*> by_pid;
  for (const auto& p : procs) by_pid[p.pid] = &p;
  std::set<std::uint32_t> members;
  for (const auto& p : procs) {
    if (p.pid == root || p.uid != app.platform.uid()) continue;
    if (p.pgid == root) {
      members.insert(p.pid);
      continue;
    }
    if (!root_alive) continue;
    // The ppid walk finds descendants that moved to groups of their own.
    std::set<std::uint32_t> visited;
    for (std::uint32_t up = p.ppid; up > 1 && visited.insert(up).second;) {
      if (up == root) {
        members.insert(p.pid);
        break;
      }
      auto it = by_pid.find(up);
      if (it == by_pid.end()) break;
      up = it->second->ppid;
    }
  }
  std::vector<std::unique_ptr<ProcessHandle>> handles;
  for (auto pid : members)
    if (auto h = app.platform.open_process({pid, by_pid[pid]->start_time})) handles.push_back(std::move(h));
  return handles;
}

void end_all(const LauncherApp& app, std::vector<ProcessHandle*>& targets) {
  for (auto* t : targets) app.platform.send_signal(*t, SIGTERM);
  auto any_alive = [&] {
    return std::any_of(targets.begin(), targets.end(), [&](ProcessHandle* t) { return app.platform.alive(*t); });
  };
  SteadyTime deadline = app.platform.now() + kTermGrace;
  while (any_alive() && app.platform.now() < deadline) app.platform.sleep(kPoll);
  bool killed = false;
  for (auto* t : targets)
    if (app.platform.alive(*t)) killed = app.platform.send_signal(*t, SIGKILL) || killed;
  // A SIGKILL takes effect at once, but give the system a moment so the next list no longer
  // shows the process.
  SteadyTime settle = app.platform.now() + Millis(1000);
  while (killed && any_alive() && app.platform.now() < settle) app.platform.sleep(kPoll);
}

void end_tree(const LauncherApp& app, ProcessHandle& root_handle) {
  auto tree = open_tree(app, root_handle.pid(), app.platform.alive(root_handle));
  std::vector<ProcessHandle*> targets{&root_handle};
  for (auto& h : tree) targets.push_back(h.get());
  end_all(app, targets);
}

}  // namespace

std::vector<ProcessRef> find_stray_backends(const LauncherApp& app, const std::string& app_data_dir) {
  std::vector<ProcessRef> out;
  for (const auto& p : app.platform.list_processes()) {
    if (p.uid != app.platform.uid() || p.zombie || !is_backend_executable(p.exe)) continue;
    auto dir = app.platform.process_env(p.pid, "ZENTILL_APP_DATA_DIR");
    if (!dir || *dir != app_data_dir) continue;
    out.push_back({p.pid, p.start_time});
  }
  return out;
}

void kill_process_tree(const LauncherApp& app, const ProcessRef& root) {
  auto handle = app.platform.open_process(root);
  if (!handle) return;  // ended, or the id now names another process
  end_tree(app, *handle);
}

void kill_child_tree(const LauncherApp& app, ProcessHandle& child) { end_tree(app, child); }

Done probe_backend_port(const LauncherApp& app, std::uint16_t port) { return app.platform.probe_port(port, kProbeTimeout); }

bool port_listener_is(const LauncherApp& app, std::uint16_t port, std::uint32_t owner) {
  auto owners = app.platform.listener_pids(port);
  if (owners.empty()) return false;
  if (std::find(owners.begin(), owners.end(), owner) != owners.end()) return true;
  for (const auto& p : app.platform.list_processes())
    if (p.pgid == owner && std::find(owners.begin(), owners.end(), p.pid) != owners.end()) return true;
  return false;
}

}  // namespace zentill::launcher
