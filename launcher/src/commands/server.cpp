#include "commands/server.hpp"

#include "commands/backend_runner.hpp"
#include "commands/config.hpp"
#include "commands/launcher_log.hpp"
#include "commands/paths.hpp"
#include "commands/process_tools.hpp"
#include "commands/store_database.hpp"
#include "commands/store_owner.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadyFailure = "السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت ";

std::string port_taken_text(std::uint16_t port) { return "البورت " + std::to_string(port) + " مستخدم من برنامج آخر"; }

std::string with_tail(std::string message, const fs::path& log_file, std::size_t lines) {
  if (auto tail = tail_log_lines(log_file, lines)) message += "\n" + *tail;
  return message;
}

// Ends the child and all it started, then reaps it and lets go of its handle.
void end_child(const LauncherApp& app, std::unique_ptr<ProcessHandle> child) {
  if (!child) return;
  kill_child_tree(app, *child);
  app.platform.send_signal(*child, SIGKILL);
  app.platform.wait(*child);
}

ProcessRef ref_of(const LauncherApp& app, const ProcessHandle& handle) {
  return {handle.pid(), app.platform.start_time(handle.pid()).value_or(0)};
}

// The port of the backend's start-up line ("... active on port N; ...", printed once it has bound
// its port) written to its log after `offset`; nullopt until that line is whole.
std::optional<std::uint16_t> bound_port_in_log(const fs::path& log_file, std::uintmax_t offset) {
  std::ifstream in(log_file, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::string_view kLine = "mode active on port ";
  const auto at = text.find(kLine);
  if (at == std::string::npos) return std::nullopt;
  const auto digits = at + kLine.size();
  const auto end = text.find(';', digits);
  if (end == std::string::npos) return std::nullopt;
  unsigned int port = 0;
  const auto [last, ec] = std::from_chars(text.data() + digits, text.data() + end, port);
  if (ec != std::errc() || last != text.data() + end || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Ready only when the port accepts connections and its listening socket is the child's (or of
// its group): a program that already held the port is not our backend. A start on port 0 leaves
// the choice to the backend, whose start-up line in the log (after `log_start`) names the port.
// The page knows a port held by another program by the text that says so.
Done wait_for_backend_health(const LauncherApp& app, ProcessHandle& child, std::uint16_t& port,
                             const fs::path& logs_dir, const fs::path& log_file, std::uintmax_t log_start) {
  SteadyTime deadline = app.platform.now() + kReadyDeadline;
  std::string last_error = "backend health did not respond yet";
  while (app.platform.now() < deadline) {
    auto ended = app.platform.try_wait(child);
    if (ended.state == ChildWait::State::ended) {
      last_error = ended.text;  // a dead child cannot become ready: no point waiting on
      break;
    }
    if (port == 0) {
      if (auto bound = bound_port_in_log(log_file, log_start)) {
        port = *bound;
      } else {
        app.platform.sleep(kProbePause);
        continue;
      }
    }
    auto probe = probe_backend_port(app, port);
    if (probe) {
      if (port_listener_is(app, port, child.pid())) {
        append_launcher_log(app, logs_dir, "backend health ready port=" + std::to_string(port));
        return done();
      }
      last_error = port_taken_text(port);
    } else {
      last_error = probe.error();
    }
    app.platform.sleep(kProbePause);
  }
  std::string message = with_tail(kReadyFailure + std::to_string(port) + ": " + last_error, log_file, kReadyTailLines);
  append_launcher_log(app, logs_dir, flatten_log_message(message));
  return Failure{message};
}

struct Started {
  std::unique_ptr<ProcessHandle> child;
  std::uint16_t port = 0;  // the one it listens on
};

// Steps of a start after the state says "starting"; a failure is the text of status "error".
Result<Started> launch_backend(const LauncherApp& app, std::uint16_t port, bool for_store) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  auto config = load_launcher_config(app);
  if (!config) return Failure{config.error()};

  // One backend per data folder: ours that did not qualify as running (another port, or not
  // listening) is ended before a second server opens the same database.
  auto strays = find_stray_backends(app, paths->app_data_dir);
  if (!strays.empty()) {
    for (const auto& stray : strays) kill_process_tree(app, stray);
    wait_for_strays_gone(app);
  }
  // The store file's owner: a restore or a wipe that runs is waited for, and a backend that
  // serves the file from elsewhere (another data folder, one started by hand) is not joined.
  StoreClaim claim = claim_store_to_start(app, paths->database_path, kReplacedWait);
  switch (claim.state) {
    case StoreClaim::State::claimed: break;
    case StoreClaim::State::served: return Failure{kStoreServedElsewhere + paths->database_path};
    case StoreClaim::State::replacing: return Failure{kStoreStillReplaced};
    case StoreClaim::State::failed: return Failure{claim.error};
  }
  if (port != 0 && probe_backend_port(app, port)) return Failure{port_taken_text(port)};

  std::string database_url = database_url_for(paths->database_path);

  fs::path config_dir = paths->config_dir;
  if (auto tight = tighten_dir(config_dir); !tight) return Failure{tight.error()};
  fs::path secret_file = config_dir / "secret.key";
  std::string secret;
  auto stored = read_file_if_exists(secret_file);
  if (!stored) return Failure{stored.error()};
  if (*stored) {
    if (!is_valid_utf8(**stored)) return Failure{"stream did not contain valid UTF-8"};
    secret = trim_unicode_space(**stored);
  }
  if (secret.empty()) {
    auto bytes = app.platform.random_bytes(32);
    if (!bytes) return Failure{bytes.error()};
    secret = bytes_to_hex(*bytes);
    if (auto written = write_file_atomic(secret_file, secret, 0600); !written) return Failure{written.error()};
  }

  fs::path logs_dir = fs::path(paths->app_data_dir) / "logs";
  if (auto made = make_dirs(logs_dir); !made) return Failure{made.error()};
  fs::path log_file = logs_dir / "backend.log";
  auto out = open_append(log_file);
  if (!out) return Failure{out.error()};
  Fd out_fd(*out);
  struct stat log_stat {};
  const std::uintmax_t log_start = ::fstat(out_fd.get(), &log_stat) == 0 ? static_cast<std::uintmax_t>(log_stat.st_size) : 0;
  Fd err_fd(::fcntl(out_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (err_fd.get() < 0) return Failure{io_error_text(errno)};

  std::optional<BackendRunner> runner = resolve_sidecar(app);
  std::string source = kSourcePackaged;
  if (!runner) {
    auto dev = resolve_dev_backend(app);
    if (!dev) return Failure{dev.error()};
    runner = *dev;
    source = kSourceDevelopment;
  }
  // No backend of ours has the database open here: the store's port can follow the owner's choice.
  if (for_store && port != 0) {
    auto kept = keep_store_port(paths->database_path, port);
    const std::string text = std::to_string(port);
    append_launcher_log(app, logs_dir,
                        !kept                         ? "store port not set to " + text + ": " + kept.error()
                        : *kept == StorePort::set     ? "store port set to " + text
                        : *kept == StorePort::already ? "store port already " + text
                                                      : "store port not set to " + text + ": the store keeps no port");
  }
  append_launcher_log(app, logs_dir,
                      "starting backend source=" + source + " program=\"" + runner->program.string() + "\" cwd=\"" +
                          runner->working_dir.string() + "\" port=" + std::to_string(port) +
                          " exists=" + (path_exists(runner->program) ? "true" : "false"));

  SpawnRequest request;
  request.program = runner->program;
  request.arguments = runner->arguments;
  request.working_dir = runner->working_dir;
  request.env = {{"PORT", std::to_string(port)},
                 {"HOST", "0.0.0.0"},
                 {"DATABASE_URL", database_url},
                 {"ZENTILL_APP_DATA_DIR", paths->app_data_dir},
                 {"ZENTILL_UPLOADS_DIR", paths->uploads_dir},
                 {"ZENTILL_BACKUPS_DIR", paths->backups_dir},
                 {"ZENTILL_INSTALLATION_ID", config->installation_id},
                 {"SECRET_KEY", secret}};
  // An install for every user of the PC keeps the shop's bot in the system configuration folder;
  // the backend reads it before the `.env` beside itself, which such an install does not have.
  if (source == kSourcePackaged) {
    if (auto bot = installed_bot_settings(app)) {
      request.env.emplace_back("ZENTILL_ENV_FILE", bot->string());
      std::string line = "backend bot settings file=\"" + bot->string() + "\"";
      if (::access(bot->c_str(), R_OK) != 0) line += " readable=false error=" + io_error_text(errno);
      append_launcher_log(app, logs_dir, line);
    }
  }
  request.stdout_fd = out_fd.get();
  request.stderr_fd = err_fd.get();
  // The backend claims the file itself as it starts.
  claim.lock.reset();
  auto spawned = app.platform.spawn(request);
  if (!spawned) {
    append_launcher_log(app, logs_dir,
                        "backend spawn failed program=\"" + runner->program.string() + "\" error=" + spawned.error());
    return Failure{spawned.error()};
  }
  std::unique_ptr<ProcessHandle> child = std::move(*spawned);
  append_launcher_log(app, logs_dir, "backend spawned pid=" + std::to_string(child->pid()));

  app.platform.sleep(kSpawnPause);
  auto early = app.platform.try_wait(*child);
  if (early.state == ChildWait::State::failed) return Failure{early.text};  // the child is left running
  if (early.state == ChildWait::State::ended) {
    std::string message = with_tail("backend exited immediately with status " + early.text, log_file, kExitTailLines);
    append_launcher_log(app, logs_dir, flatten_log_message(message));
    return Failure{message};
  }
  if (auto ready = wait_for_backend_health(app, *child, port, logs_dir, log_file, log_start); !ready) {
    end_child(app, std::move(child));
    return Failure{ready.error()};
  }
  return Started{std::move(child), port};
}

}  // namespace

std::string database_url_for(const std::string& database_path) { return "sqlite:///" + database_path; }

const char* status_word(BackendStatus status) {
  switch (status) {
    case BackendStatus::stopped: return "stopped";
    case BackendStatus::starting: return "starting";
    case BackendStatus::running: return "running";
    case BackendStatus::error: break;
  }
  return "error";
}

std::ostream& operator<<(std::ostream& out, BackendStatus status) { return out << status_word(status); }

nlohmann::ordered_json to_json(const ServerStatus& s) {
  nlohmann::ordered_json j;
  j["status"] = status_word(s.status);
  j["port"] = s.port;
  j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
  j["url"] = s.url;
  j["mobile_url"] = s.mobile_url;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

StateLock::StateLock(ServerState& state)
    : state_(state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()), usable_(!state.poisoned) {}

StateLock::StateLock(ServerState& state, std::try_to_lock_t)
    : state_(state), lock_(state.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()),
      usable_(lock_.owns_lock() && !state.poisoned) {}

StateLock::~StateLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
}

void refresh_server_state(const LauncherApp& app, ServerState& state) {
  // A new launcher starts, adopts and reports on the port its backend last started on.
  if (!state.port_recalled) {
    state.port_recalled = true;
    if (auto port = remembered_server_port(app)) state.port = *port;
  }
  if (state.child) {
    auto w = app.platform.try_wait(*state.child);
    if (w.state != ChildWait::State::ended) {
      if (!state.tracked_pid || state.tracked_pid->pid != state.child->pid()) state.tracked_pid = ref_of(app, *state.child);
      state.status = BackendStatus::running;
      state.last_error.reset();
      return;
    }
    state.child.reset();
    state.tracked_pid.reset();
  }
  state.tracked_pid.reset();
  state.status = BackendStatus::stopped;
  state.last_error.reset();
  auto paths = app_paths_of(app);
  if (!paths) return;
  auto strays = find_stray_backends(app, paths->app_data_dir);
  if (strays.empty() || !probe_backend_port(app, state.port)) return;
  // Adopted only when the port's listening socket is the stray's own.
  for (const auto& stray : strays) {
    if (port_listener_is(app, state.port, stray.pid)) {
      state.tracked_pid = stray;
      state.status = BackendStatus::running;
      return;
    }
  }
}

ServerStatus server_status_snapshot(const ServerState& state) {
  ServerStatus s;
  s.status = state.status;
  s.port = state.port;
  if (state.tracked_pid) s.pid = state.tracked_pid->pid;
  else if (state.child) s.pid = state.child->pid();
  s.url = "https://127.0.0.1:" + std::to_string(state.port) + "/frontend-react/";
  s.mobile_url = "https://127.0.0.1:" + std::to_string(state.port) + "/mobile-react/";
  s.error = state.last_error;
  return s;
}

void stop_backend_processes(const LauncherApp& app, ServerState& state) {
  end_child(app, std::move(state.child));
  state.child.reset();
  if (auto tracked = std::exchange(state.tracked_pid, std::nullopt)) kill_process_tree(app, *tracked);
  auto paths = app_paths_of(app);
  if (!paths) return;
  for (const auto& stray : find_stray_backends(app, paths->app_data_dir)) kill_process_tree(app, stray);
}

void wait_for_strays_gone(const LauncherApp& app) {
  auto paths = app_paths_of(app);
  if (!paths) return;
  for (int pass = 0; pass < kStrayPasses; ++pass) {
    if (find_stray_backends(app, paths->app_data_dir).empty()) return;
    app.platform.sleep(kStrayPause);
  }
}

std::optional<bool> backend_runs_now(const LauncherApp& app, ServerState& state) {
  StateLock lock(state, std::try_to_lock);
  if (!lock.usable()) return std::nullopt;
  refresh_server_state(app, state);
  return state.status == BackendStatus::running;
}

Result<ServerStatus> server_status(const LauncherApp& app, ServerState& state) {
  StateLock lock(state);
  if (!lock.usable()) return Failure{kStatusUnreadable};
  refresh_server_state(app, state);
  return server_status_snapshot(state);
}

Result<ServerStatus> start_server(const LauncherApp& app, ServerState& state, std::optional<std::uint16_t> port,
                                  bool for_store) {
  auto config = load_launcher_config(app);
  if (!config) return Failure{config.error()};
  if (config->mode == "client") return Failure{kClientModeRefusal};
  StateLock lock(state);
  if (!lock.usable()) return Failure{kStateUnusable};
  refresh_server_state(app, state);
  if (state.status == BackendStatus::running) return server_status_snapshot(state);
  state.status = BackendStatus::starting;
  state.last_error.reset();
  std::uint16_t port_used = port.value_or(state.port);
  auto started = launch_backend(app, port_used, for_store);
  if (!started) {
    state.status = BackendStatus::error;
    state.last_error = started.error();
    return server_status_snapshot(state);
  }
  port_used = started->port;
  state.port = port_used;
  state.child = std::move(started->child);
  state.tracked_pid = ref_of(app, *state.child);
  state.status = BackendStatus::running;
  // The backend runs all the same when the port cannot be kept; the log says why it may move.
  if (auto kept = remember_server_port(app, port_used); !kept) {
    if (auto paths = app_paths_of(app))
      append_launcher_log(app, fs::path(paths->app_data_dir) / "logs", "server port not kept: " + kept.error());
  }
  return server_status_snapshot(state);
}

Result<ServerStatus> stop_server(const LauncherApp& app, ServerState& state) {
  StateLock lock(state);
  if (!lock.usable()) return Failure{kStateUnusable};
  stop_backend_processes(app, state);
  wait_for_strays_gone(app);
  refresh_server_state(app, state);
  return server_status_snapshot(state);
}

Result<ServerStatus> restart_server(const LauncherApp& app, ServerState& state, std::optional<std::uint16_t> port) {
  {
    StateLock lock(state);
    if (!lock.usable()) return Failure{kStateUnusable};
    stop_backend_processes(app, state);
    wait_for_strays_gone(app);
    refresh_server_state(app, state);
  }
  return start_server(app, state, port);
}

}  // namespace zentill::launcher
