// The core on the POSIX platform with real processes: the fake backend copied in under a backend
// name, started, listed, watched and ended with what it started; ports and listeners.
#include "commands/config.hpp"
#include "commands/paths.hpp"
#include "commands/process_tools.hpp"
#include "commands/server.hpp"
#include "platform/posix_platform.hpp"
#include "process/process_support.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher as installed in a temporary folder: its backend sits beside it. What its waits did
// is kept in order: each probe of a port, and each look that found the child ended.
class InstalledPlatform : public PosixPlatform {
 public:
  // SetUp points this at a name inside bin where no file is made: only the folder counts, since
  // the backend is looked for beside it.
  fs::path exe;
  std::vector<std::string> steps;
  [[nodiscard]] std::optional<fs::path> executable_path() const override { return exe; }
  Done probe_port(std::uint16_t port, Millis timeout) override {
    steps.emplace_back("probe");
    return PosixPlatform::probe_port(port, timeout);
  }
  // Recorded after the real look, so the entry stands behind every probe made before the end was
  // found. Looks that find the child still running leave no trace, and a repeated look at an ended
  // child may add another entry, so readers search for the first one.
  ChildWait try_wait(ProcessHandle& child) override {
    ChildWait seen = PosixPlatform::try_wait(child);
    if (seen.state == ChildWait::State::ended) steps.emplace_back("ended");
    return seen;
  }
};

// Another program's listener, on a port of the kernel's choosing.
class Listener {
 public:
  // A throw here skips the destructor, so a failed descriptor is never passed to close.
  Listener() : fd_(listen_loopback(0)) {
    if (fd_ < 0) throw std::runtime_error("listen");
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return bound_port(fd_); }

 private:
  int fd_;
};

// Members are built in the order written and destroyed in reverse: app takes platform, so platform
// must come first, and the temporary folder goes last, after everything that uses it.
class PosixTest : public ::testing::Test {
 protected:
  TempDir tmp{"zentill-launcher-posix"};
  InstalledPlatform platform;
  LauncherApp app{platform, std::nullopt, ZENTILL_TEST_TRIPLE};
  ServerState state;
  fs::path bin;
  fs::path xdg;

  void SetUp() override {
    bin = tmp.path() / "bin";
    // The blank and the Arabic letters make each path that reaches the backend or /proc pass
    // through unquoted and non-ASCII handling.
    xdg = tmp.path() / "data home" / "متجر";
    fs::create_directories(bin);
    fs::copy_file(ZENTILL_FAKE_BACKEND_BIN, bin / "zentill-backend");
    platform.exe = bin / "zentill-launcher";
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    // The environment belongs to the whole test process and is inherited by the backends, so a
    // setting left by an earlier test would change how the next fake backend behaves.
    // ZENTILL_FAKE_STDERR is not in this list: the test that sets it clears it itself.
    for (const char* v : {"ZENTILL_FAKE_LINES", "ZENTILL_FAKE_EXIT_AFTER_MS", "ZENTILL_FAKE_LISTEN_AFTER_MS",
                          "ZENTILL_FAKE_IGNORE_TERM", "ZENTILL_FAKE_GRANDCHILD_FILE", "ZENTILL_FAKE_ENV_FILE"})
      ::unsetenv(v);
  }
  // Also runs after a failed ASSERT, so a backend started by start_server does not outlive its
  // test's folder. A second stop after the test's own is harmless to the result.
  void TearDown() override { stop_server(app, state); }

  // The same text goes to the backend as ZENTILL_APP_DATA_DIR and to find_stray_backends, which
  // tells this folder's backends from others by it.
  [[nodiscard]] std::string app_dir() const { return (xdg / kAppIdentifier).string(); }
};

TEST_F(PosixTest, StartsTheBackendWithItsEnvironmentAndEndsItsTree) {
  ::setenv("ZENTILL_FAKE_LISTEN_AFTER_MS", "700", 1);
  ::setenv("ZENTILL_FAKE_IGNORE_TERM", "1", 1);
  ::setenv("ZENTILL_FAKE_ENV_FILE", (tmp.path() / "env.txt").c_str(), 1);
  ::setenv("ZENTILL_FAKE_GRANDCHILD_FILE", (tmp.path() / "grandchild.pid").c_str(), 1);
  ::setenv("ZENTILL_LAUNCHER_TEST_INHERITED", "yes", 1);
  int stray_fd = ::open("/dev/zero", O_RDONLY);  // not close-on-exec: must not reach the backend
  // Port 0: the backend binds one and names it in its log.
  auto status = start_server(app, state, 0);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->status, BackendStatus::running) << status->error.value_or("");
  ASSERT_TRUE(status->pid);
  std::uint32_t pid = *status->pid;
  // Copied now because the port is probed again after the stop, when the status no longer
  // describes this run.
  const std::uint16_t port = status->port;
  ASSERT_NE(port, 0);

  auto env = read_text(tmp.path() / "env.txt");
  auto paths = *app_paths(app);
  std::string secret = read_text(fs::path(paths.config_dir) / "secret.key");
  // The newline on both sides demands a whole line: PORT=0 is not satisfied by PORT=01 or by a
  // longer name ending in PORT.
  for (const std::string& line :
       {std::string("PORT=0"), std::string("HOST=0.0.0.0"), "DATABASE_URL=sqlite:///" + paths.database_path,
        "ZENTILL_APP_DATA_DIR=" + app_dir(), "ZENTILL_UPLOADS_DIR=" + paths.uploads_dir,
        "ZENTILL_BACKUPS_DIR=" + paths.backups_dir, "SECRET_KEY=" + secret,
        "ZENTILL_INSTALLATION_ID=" + launcher_config(app)->installation_id,
        std::string("ZENTILL_LAUNCHER_TEST_INHERITED=yes")})
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line;
  // The path must be absolute, so that the URL above has four slashes: three from the prefix and
  // one from the path.
  EXPECT_EQ(paths.database_path.rfind("/", 0), 0u);
  // The kernel ends each argument with a zero byte, so a single one at the end means the program
  // was given its own path and no further arguments.
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline"), (bin / "zentill-backend").string() + '\0');
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), bin);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), fs::path(app_dir()) / "logs" / "backend.log");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), fs::path(app_dir()) / "logs" / "backend.log");
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "a session of its own";
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may be closed between the listing and the reading of its link. With an error
    // code that gives an empty path, which passes, where the other overload would throw.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), "/dev/zero") << fd.path();
  }
  ::close(stray_fd);
  EXPECT_NE(read_text(fs::path(app_dir()) / "logs" / "backend.log").find("fake backend listening"), std::string::npos);

  // The grandchild is a fork of the same file with the same environment: listed too.
  std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(read_text(tmp.path() / "grandchild.pid")));
  std::vector<std::uint32_t> listed;
  for (const auto& s : find_stray_backends(app, app_dir())) listed.push_back(s.pid);
  // The list is expected in ascending order of id. Ids can wrap round, so the parent's need not be
  // the lower one.
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{std::min(pid, grandchild), std::max(pid, grandchild)}));
  EXPECT_TRUE(port_listener_is(app, port, pid));
  EXPECT_FALSE(process_gone(grandchild));

  auto stopped = stop_server(app, state);
  EXPECT_EQ(stopped->status, BackendStatus::stopped);
  EXPECT_EQ(stopped->pid, std::nullopt);
  EXPECT_TRUE(process_gone(pid));
  // The grandchild is not a child of this test and cannot be waited for, so it is polled for up to
  // 100 × 20 ms, 2 seconds. A zombie already counts as gone.
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(grandchild)) << "SIGTERM is ignored: SIGKILL after the grace time";
  EXPECT_FALSE(probe_backend_port(app, port));
}

TEST_F(PosixTest, ImmediateExitQuotesTheLog) {
  ::setenv("ZENTILL_FAKE_LINES", "30", 1);
  ::setenv("ZENTILL_FAKE_EXIT_AFTER_MS", "0", 1);
  ::setenv("ZENTILL_FAKE_STDERR", "fatal: no database", 1);
  const ClosedPort port;  // held by the test: nobody listens there
  auto status = start_server(app, state, port.port());
  ::unsetenv("ZENTILL_FAKE_STDERR");
  EXPECT_EQ(status->status, BackendStatus::error);
  std::string want = "backend exited immediately with status exit code: 3";
  for (int i = 12; i <= 30; ++i) want += "\nfake backend line " + std::to_string(i);
  EXPECT_EQ(status->error, want + "\nfatal: no database") << "standard error goes to backend.log too";
}

TEST_F(PosixTest, ChildEndingDuringTheWaitIsNoticedAtOnce) {
  ::setenv("ZENTILL_FAKE_EXIT_AFTER_MS", "1200", 1);
  const ClosedPort port;  // held by the test: its probes are refused until the child ends
  auto status = start_server(app, state, port.port());
  // The first look that finds it ended ends the wait: no probe of the port after it.
  const auto ended = std::find(platform.steps.begin(), platform.steps.end(), "ended");
  ASSERT_NE(ended, platform.steps.end());
  // Counts from the first "ended" to the end of the record: probe, probe, ended gives 0, while
  // probe, ended, probe gives 1. The ASSERT before it matters, since an empty range would also
  // count 0.
  EXPECT_EQ(std::count(ended, platform.steps.end(), "probe"), 0) << "the wait went on after the child had ended";
  EXPECT_EQ(status->status, BackendStatus::error);
  EXPECT_EQ(status->error, "السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت " + std::to_string(port.port()) +
                               ": exit code: 3");
}

TEST_F(PosixTest, AnotherProgramOnThePortIsNotOurs) {
  Listener foreign;
  const std::uint16_t port = foreign.port();
  // A probe succeeds for whoever listens, so it cannot tell our backend from a stranger. That
  // takes the owner's process id, which here is the test's own because the listener lives in this
  // process.
  auto probe = probe_backend_port(app, port);
  EXPECT_TRUE(probe) << probe.error();
  EXPECT_EQ(platform.listener_pids(port), std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
  EXPECT_FALSE(port_listener_is(app, port, 1));
  auto status = start_server(app, state, port);
  EXPECT_EQ(status->status, BackendStatus::error);
  EXPECT_EQ(status->error, "البورت " + std::to_string(port) + " مستخدم من برنامج آخر");
  EXPECT_FALSE(fs::exists(fs::path(app_dir()) / "logs" / "backend.log")) << "nothing was started";

  const ClosedPort closed;
  // 111 is Linux's number for a refused connection. The port is bound but not listening, so the
  // refusal is certain.
  EXPECT_EQ(probe_backend_port(app, closed.port()).error(), "Connection refused (os error 111)");
  EXPECT_FALSE(probe_backend_port(app, 0));
}

TEST_F(PosixTest, OnlyOurBackendsAreListedAndEnded) {
  // A backend of another data folder, and a plain process whose id we name with a stale start time.
  SpawnRequest other;
  other.program = bin / "zentill-backend";
  other.env = {{"ZENTILL_APP_DATA_DIR", (tmp.path() / "other").string()}};
  other.stdout_fd = 2;
  other.stderr_fd = 2;
  auto other_child = platform.spawn(other);
  ASSERT_TRUE(other_child) << other_child.error();
  // Both children run the same file with the same descriptors; only the data folder in their
  // environment differs, so that alone can decide which one is listed.
  SpawnRequest mine = other;
  mine.env = {{"ZENTILL_APP_DATA_DIR", app_dir()}};
  auto older = platform.spawn(mine);
  ASSERT_TRUE(older);
  // Listed by what they run: both have become the backend's file.
  for (const auto* child : {&**other_child, &**older}) {
    std::error_code ec;
    const fs::path exe = "/proc/" + std::to_string(child->pid()) + "/exe";
    // Until a child has executed the new file, its exe link still names the test's program. The
    // wait is at most 500 × 10 ms, 5 seconds, and the ASSERT after it reports a child that never
    // got there.
    for (int i = 0; i < 500 && fs::read_symlink(exe, ec) != bin / "zentill-backend"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fs::read_symlink(exe, ec), bin / "zentill-backend");
  }

  auto strays = find_stray_backends(app, app_dir());
  ASSERT_EQ(strays.size(), 1u);
  EXPECT_EQ(strays[0].pid, (*older)->pid());

  std::uint32_t other_pid = (*other_child)->pid();
  auto start = platform.start_time(other_pid);
  ASSERT_TRUE(start);
  // The id is right and the start time is one too high, as when an id has been reused by a later
  // process. Both must match before anything is signalled.
  kill_process_tree(app, ProcessRef{other_pid, *start + 1});
  EXPECT_TRUE(platform.alive(**other_child)) << "a stale identity is never signalled";

  // start_server was never called here, so state holds no child of its own: the older backend can
  // only be found through its data folder.
  auto stopped = stop_server(app, state);
  EXPECT_EQ(stopped->status, BackendStatus::stopped);
  // Waiting first makes sure the next look finds the end. Signal 15 is SIGTERM: with
  // ZENTILL_FAKE_IGNORE_TERM cleared by SetUp, the polite request is enough and SIGKILL is not
  // reached.
  platform.wait(**older);
  EXPECT_EQ(platform.try_wait(**older).text, "signal: 15");
  EXPECT_TRUE(platform.alive(**other_child)) << "another folder's backend is spared";
  // The stop spared this child, so the test must end it itself or it would run on after the folder
  // is removed.
  platform.send_signal(**other_child, SIGKILL);
  platform.wait(**other_child);
  EXPECT_EQ(platform.try_wait(**other_child).text, "signal: 9");
}

}  // namespace
}  // namespace zentill::launcher::testing
