/*
 * Answers questions about processes and ports from Linux's /proc and system calls, and starts,
 * signals and reaps processes. A handle from `open_process` or `spawn` pairs a pid with a pidfd,
 * so a signal cannot land on a later process that got the same id. `try_wait` and `wait` store a
 * child's ending in its handle, after which `send_signal` and `alive` answer false without a
 * system call. `list_processes`, `start_time` and `open_process` share one parser of
 * /proc/PID/stat, so their start times can be compared. A process may end between two reads of
 * /proc; the walks then skip it.
 */
#include "platform/posix_platform.hpp"

#include "platform/files.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

// Owns the pidfd and closes it on destruction, which is why copying is deleted: two copies would
// close the same descriptor twice. Destroying the handle neither signals nor reaps the process.
class PosixProcess : public ProcessHandle {
 public:
  PosixProcess(std::uint32_t pid, int pidfd, bool is_child) : pid_(pid), pidfd_(pidfd), is_child_(is_child) {}
  ~PosixProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }

  std::uint32_t pid_;
  // -1 when `spawn` got a child but no pidfd for it; the methods then fall back on the pid.
  int pidfd_;
  bool is_child_;
  std::optional<ChildWait> ended_;  // a reaped child answers this from then on
};

// Debian 12's <sys/pidfd.h> declares these without C linkage; the system calls are used directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The cast is unchecked, so a handle passed to these methods must be one that `open_process` or
// `spawn` of this class made.
PosixProcess& as_posix(ProcessHandle& handle) { return static_cast<PosixProcess&>(handle); }

// Fields of /proc/PID/stat after the command name, which may itself hold blanks and ')'.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last ')' ends the command name: in "7 (a) b) S 1 7" the fields start at "S", where the
  // first ')' would have given "b)" as the state.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Callers index up to [19] without checking, so a shorter line counts as unreadable.
  if (fields.size() < 20) return std::nullopt;
  return fields;  // [0] state, [1] ppid, [2] pgrp, [19] starttime
}

std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return std::stoull((*fields)[19]);
}

// Accepts a name made of digits alone, which sorts the process folders of /proc from entries such
// as "self" or "net". The range is checked after each digit, so `v` stays far below the 64-bit
// limit however long the name is.
std::optional<std::uint32_t> parse_pid(const char* name) {
  if (*name == '\0') return std::nullopt;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::uint32_t> proc_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (auto* entry = ::readdir(dir))
    if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  // Sorted as numbers, which gives `list_processes` and `listener_pids` their pid order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The local address field of /proc/net/tcp{,6}: whether a loopback client reaches it.
bool reachable_from_loopback(const std::string& hex_addr) {
  if (hex_addr.size() == 8) {  // IPv4, the 32-bit value in host order
    return hex_addr == "00000000" || hex_addr.substr(6, 2) == "7F";
  }
  if (hex_addr.size() == 32) {
    if (hex_addr == std::string(32, '0')) return true;                  // ::
    if (hex_addr == "00000000000000000000000001000000") return true;    // ::1
    return hex_addr.substr(0, 24) == "0000000000000000FFFF0000" && hex_addr.substr(30, 2) == "7F";
  }
  return false;
}

}  // namespace

// Expects the status of a child that has ended, which is what `waitpid` reports without WUNTRACED
// or WCONTINUED. A child killed by signal 9 gives "signal: 9", one that returned 3 gives "exit
// code: 3".
std::string exit_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit code: " + std::to_string(WEXITSTATUS(status));
}

std::optional<std::string> PosixPlatform::getenv(const std::string& name) const {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> PosixPlatform::executable_path() const {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::uint32_t PosixPlatform::uid() const { return ::getuid(); }

SteadyTime PosixPlatform::now() { return std::chrono::steady_clock::now(); }

std::optional<std::int64_t> PosixPlatform::unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

void PosixPlatform::sleep(Millis duration) { std::this_thread::sleep_for(duration); }

Result<std::vector<std::uint8_t>> PosixPlatform::random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until the buffer is full. A count of 0 returns an empty vector without a call.
  while (got < count) {
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{io_error_text(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::vector<ProcessInfo> PosixPlatform::list_processes() {
  std::vector<ProcessInfo> out;
  for (auto pid : proc_pids()) {
    auto fields = stat_fields(pid);
    if (!fields) continue;  // ended meanwhile
    ProcessInfo info;
    info.pid = pid;
    info.zombie = (*fields)[0] == "Z";
    info.ppid = static_cast<std::uint32_t>(std::stoul((*fields)[1]));
    info.pgid = static_cast<std::uint32_t>(std::stoul((*fields)[2]));
    info.start_time = std::stoull((*fields)[19]);
    struct stat st{};
    std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) continue;
    // The owner of the /proc/PID folder stands for the user of the process.
    info.uid = st.st_uid;
    std::error_code ec;
    auto exe = fs::read_symlink(dir + "/exe", ec);
    // An unreadable link, as for kernel threads or many processes of other users, leaves `exe`
    // empty but keeps the process in the list.
    if (!ec) info.exe = exe;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> PosixPlatform::process_env(std::uint32_t pid, const std::string& name) {
  auto bytes = read_file_if_exists("/proc/" + std::to_string(pid) + "/environ");
  if (!bytes || !*bytes) return std::nullopt;
  const std::string& all = **bytes;
  // With the "=" included, looking for "A" does not match "AB=2". In "A=1\0AB=2\0" the name "AB"
  // fails at 0, matches at 4, and the value is the one byte at 7.
  std::string prefix = name + "=";
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find('\0', pos);
    // The last entry may lack its closing NUL; it then runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    if (all.compare(pos, prefix.size(), prefix) == 0) return all.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> PosixPlatform::start_time(std::uint32_t pid) { return start_time_of(pid); }

std::unique_ptr<ProcessHandle> PosixPlatform::open_process(const ProcessRef& ref) {
  int fd = pidfd_open(static_cast<pid_t>(ref.pid));
  if (fd < 0) return nullptr;
  // Checked after the pidfd exists: from here on the descriptor can only mean this process.
  auto start = start_time_of(ref.pid);
  // A start time that differs means the id had already passed to another process; none means the
  // process is gone. Either way the descriptor is closed and the caller gets null.
  if (!start || *start != ref.start_time) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixProcess>(ref.pid, fd, false);
}

bool PosixPlatform::send_signal(ProcessHandle& handle, int sig) {
  auto& p = as_posix(handle);
  // Once reaped, the child's id is free for reuse, so nothing may be sent to it.
  if (p.ended_) return false;
  if (p.pidfd_ >= 0) return pidfd_send_signal(p.pidfd_, sig) == 0;
  // Only our own unreaped child gets here (its id cannot be reused before we reap it).
  return p.is_child_ && ::kill(static_cast<pid_t>(p.pid_), sig) == 0;
}

bool PosixPlatform::alive(ProcessHandle& handle) {
  auto& p = as_posix(handle);
  if (p.ended_) return false;
  if (p.pidfd_ < 0) return ::kill(static_cast<pid_t>(p.pid_), 0) == 0;
  pollfd pfd{p.pidfd_, POLLIN, 0};
  // A poll result of 0 means not readable yet, hence running. An ended child that is still
  // unreaped already counts as not alive, and so does a failed poll.
  return ::poll(&pfd, 1, 0) == 0;  // readable once the process has ended
}

Result<std::unique_ptr<ProcessHandle>> PosixPlatform::spawn(const SpawnRequest& request) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    // An inherited variable that the request also sets is left out, so the child does not see the
    // name twice. An entry without "=" is compared as a whole.
    bool replaced = std::any_of(request.env.begin(), request.env.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : request.env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once `env_strings` is complete: a later `push_back` could move the
  // strings and leave them dangling. `argv` below follows the same rule.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = request.program.string();
  std::vector<std::string> arg_strings{program};
  for (const auto& a : request.arguments) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child runs these actions in the order added. Both `dup2` steps must precede the closing
  // from 3 upwards, which would otherwise close the descriptors they copy.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, 2);
  // The backend outlives us: it must not keep descriptors we were handed without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd = request.working_dir.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so the child would inherit ours. Both are
  // reset, and both take effect only through their flags below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number itself; `errno` is not what to read here.
  if (rc != 0) return Failure{io_error_text(rc)};
  // The pid still names our child here, since it has not been reaped. A failure is no error: the
  // handle keeps -1.
  int fd = pidfd_open(pid);
  return std::unique_ptr<ProcessHandle>(std::make_unique<PosixProcess>(static_cast<std::uint32_t>(pid), fd, true));
}

ChildWait PosixPlatform::try_wait(ProcessHandle& handle) {
  auto& p = as_posix(handle);
  // The status can be collected only once; another `waitpid` on this id would fail, or answer for
  // a newer child that got the same id.
  if (p.ended_) return *p.ended_;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(p.pid_), &status, WNOHANG);
  if (r == 0) return {ChildWait::State::running, {}};
  // A failure is not stored, so the next call asks the system again.
  if (r < 0) return {ChildWait::State::failed, io_error_text(errno)};
  p.ended_ = ChildWait{ChildWait::State::ended, exit_status_text(status)};
  return *p.ended_;
}

void PosixPlatform::wait(ProcessHandle& handle) {
  auto& p = as_posix(handle);
  if (p.ended_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(p.pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  // Stored so that a later `try_wait` still gets the ending that was reaped here.
  if (r > 0) p.ended_ = ChildWait{ChildWait::State::ended, exit_status_text(status)};
}

Done PosixPlatform::probe_port(std::uint16_t port, Millis timeout) {
  // Non-blocking, so `connect` returns at once with EINPROGRESS and the waiting is done by `poll`,
  // which takes a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{io_error_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        ::close(fd);
        return Failure{"connection timed out"};
      }
      // Writable only means the attempt is over, also when it was refused. SO_ERROR tells the
      // outcome and replaces the EINPROGRESS in `err`: 0 when connected, ECONNREFUSED when nothing
      // listens.
      socklen_t len = sizeof err;
      if (n < 0) err = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::close(fd);
  if (err != 0) return Failure{io_error_text(err)};
  return done();
}

// Works in two passes: the kernel's tables give the inodes of matching listening sockets, then
// each process's descriptors are searched for links to them. A socket shared by several processes
// yields each of them whose descriptors can be read.
std::vector<std::uint32_t> PosixPlatform::listener_pids(std::uint16_t port) {
  std::set<std::string> inodes;
  char port_hex[8];
  // The tables print ports as four upper-case hex digits: 8080 is "1F90", 80 is "0050".
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.find(':');
      // State "0A" is a listening socket; connections on the same port have other states and are
      // passed over.
      if (state != "0A" || colon == std::string::npos) continue;
      if (local.substr(colon + 1) != port_hex || !reachable_from_loopback(local.substr(0, colon))) continue;
      // Built in the form that a descriptor's link in /proc/PID/fd has, so the second pass can
      // compare whole strings.
      if (inode != "0") inodes.insert("socket:[" + inode + "]");
    }
  }
  std::vector<std::uint32_t> owners;
  if (inodes.empty()) return owners;
  for (auto pid : proc_pids()) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) continue;  // not ours to read
    bool holds = false;
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[64];
      // `readlinkat` writes no closing NUL, so one byte is kept back for it. A longer target is
      // cut to 63 characters, still too long to equal a socket's name.
      ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (inodes.count(target) != 0) {
        holds = true;
        // One match is enough, so a process holding several of the sockets is listed once.
        break;
      }
    }
    ::closedir(dir);
    if (holds) owners.push_back(pid);
  }
  return owners;
}

}  // namespace zentill::launcher
