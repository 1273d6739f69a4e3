// The backend supervisor on the scripted platform: the refresh against children, strays and
// listeners; the start with its timings, texts and secret; stop and restart.
#include "commands/server.hpp"
#include "commands/config.hpp"
#include "commands/process_tools.hpp"
#include "support/fixture.hpp"
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>


namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

// Both ends are included and no newline follows the last line, so lines_from(11, 30) is twenty
// lines joined by nineteen newlines. That is the form in which the expected error texts quote the
// tail of the backend's output.
std::string lines_from(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += (i > first ? "\n" : "") + ("backend line " + std::to_string(i));
  return out;
}

// Upper-case digits fail as well, so a secret written as "AB..." would not pass even at the right
// length.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Puts a multi-line error into the form launcher.log keeps it in: "a\nb" becomes "a | b", so one
// event stays on one log line.
std::string flattened(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string(" | ") : std::string(1, c);
  return out;
}

// Expects text that ends in a newline and drops that last character first, otherwise rfind would
// find the final newline and return an empty line. With a single line rfind gives npos, and npos +
// 1 wraps to 0, so the whole line is returned.
std::string last_line(const std::string& text) {
  auto trimmed = text.substr(0, text.size() - 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// GoogleTest builds a new fixture object for each test, so state begins empty every time. Inside a
// test it is carried from one start or stop to the next, and several tests depend on that: a
// second start sees the child, port or error the first one left.
class ServerTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;
  const fs::path kBackendExe = "/opt/zentill/zentill-backend";

  // A start that fails for a reason of the backend or the port still returns a status, with
  // BackendStatus::error and a text. An empty result means the call itself was refused, which this
  // helper counts as a test failure. Tests that expect a refusal, or that choose a port for the
  // store, call the server functions directly.
  ServerStatus start(std::optional<std::uint16_t> port = std::nullopt) {
    auto r = start_server(app, state, port);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ServerStatus{};
  }
  // at() throws when fewer spawns were recorded, which fails the test instead of reading past the
  // end. The index counts the spawns since the fake was made, so after several starts the newest
  // is at size() - 1.
  std::map<std::string, std::string> spawned_env(std::size_t i = 0) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : fake.spawns.at(i).env) env[k] = v;
    return env;
  }
};

// Runs all 3 x 3 x 3 = 27 combinations. A living child decides 9 of them alone. Of the other 18,
// the 2 with our own stray listening on the port are running and the remaining 16 are stopped.
TEST_F(ServerTest, RefreshFollowsChildStraysAndListeners) {
  enum class Child { alive, ended, none };
  enum class Stray { ours, other_folder, none };
  enum class Listener { stray_own, foreign, none };
  const std::uint16_t kPort = 8100;
  for (auto child : {Child::alive, Child::ended, Child::none})
    for (auto stray : {Stray::ours, Stray::other_folder, Stray::none})
      for (auto listener : {Listener::stray_own, Listener::foreign, Listener::none}) {
        // A new platform for each combination keeps processes, listeners and signals of one from
        // deciding the next. The environment is copied so that the launcher still resolves the
        // same data folder.
        FakePlatform fresh;
        fresh.env = fake.env;
        LauncherApp a{fresh, app.dev_backend, app.build_triple};
        ServerState s;
        s.port = kPort;
        // The state starts out as failed with an old text, so the checks below show that the
        // refresh works the status out anew and drops the error in every combination.
        s.status = BackendStatus::error;
        s.last_error = "old";
        std::optional<std::uint32_t> child_pid;
        if (child != Child::none) {
          SpawnRequest req;
          req.program = kBackendExe;
          // The child's PORT differs from the state's port on purpose: the snapshot must report
          // 8100 from the state, not 9999 from the child.
          req.env = {{"ZENTILL_APP_DATA_DIR", root().string()}, {"PORT", "9999"}};
          s.child = std::move(*fresh.spawn(req));
          child_pid = s.child->pid();
          // The handle stays in the state after the process has ended, so the refresh has to ask
          // the child whether it still lives; a handle that is present proves nothing.
          if (child == Child::ended) fresh.end_process(*child_pid, 1);
        }
        std::optional<std::uint32_t> stray_pid;
        // With no stray to do the listening, stray_own leaves the port free and gives the same
        // situation as Listener::none.
        bool stray_listens = listener == Listener::stray_own && stray != Stray::none;
        if (stray != Stray::none) {
          auto env = stray == Stray::ours ? ours() : std::map<std::string, std::string>{{"ZENTILL_APP_DATA_DIR", "/else"}};
          stray_pid = fresh.add_process(kBackendExe, env, stray_listens ? std::optional(kPort) : std::nullopt);
        }
        if (listener == Listener::foreign) fresh.foreign_listeners.insert(kPort);

        refresh_server_state(a, s);
        auto snap = server_status_snapshot(s);
        std::string where = "child " + std::to_string(static_cast<int>(child)) + " stray " +
                            std::to_string(static_cast<int>(stray)) + " listener " + std::to_string(static_cast<int>(listener));
        EXPECT_EQ(snap.error, std::nullopt) << where;
        EXPECT_EQ(snap.port, kPort) << where;
        // A living child counts as running even when nothing listens yet or another program holds
        // the port, and it wins over a stray that does listen.
        if (child == Child::alive) {
          EXPECT_EQ(snap.status, BackendStatus::running) << where;
          EXPECT_EQ(snap.pid, child_pid) << where;
        } else if (stray == Stray::ours && listener == Listener::stray_own) {
          // A stray is adopted when it uses our data folder and also listens on the stored port.
          // Its pid is reported, but no child handle exists for it because this launcher did not
          // spawn it.
          EXPECT_EQ(snap.status, BackendStatus::running) << where;
          EXPECT_EQ(snap.pid, stray_pid) << where;
          EXPECT_FALSE(s.child) << where;
        } else {
          // Covers, for example, our own stray that listens nowhere, a backend of another folder
          // that holds the port, and a foreign program on it.
          EXPECT_EQ(snap.status, BackendStatus::stopped) << where;
          EXPECT_EQ(snap.pid, std::nullopt) << where;
          EXPECT_FALSE(s.child) << where << ": an ended child is released";
        }
        EXPECT_TRUE(fresh.signals.empty()) << where << ": a refresh ends nothing";
      }
}

TEST_F(ServerTest, StartsWithItsEnvironmentAndReportsRunning) {
  // The port opens 1200 ms after the spawn, later than the first look at the child at 350 ms, so
  // the start has to go on waiting before it can report running.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.lines = 2, .listen_after = Millis(1200)}; };
  auto status = start(8123);
  EXPECT_EQ(status.status, BackendStatus::running);
  EXPECT_EQ(status.port, 8123);
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_EQ(status.pid, fake.spawns.size() == 1 ? std::optional(state.child->pid()) : std::nullopt);
  EXPECT_EQ(status.url, "https://127.0.0.1:8123/frontend-react/");
  EXPECT_EQ(status.mobile_url, "https://127.0.0.1:8123/mobile-react/");

  auto env = spawned_env();
  EXPECT_EQ(env["PORT"], "8123");
  EXPECT_EQ(env["HOST"], "0.0.0.0");
  // The prefix brings three slashes and an absolute path adds its own, which gives the four
  // slashes that SQLAlchemy-style SQLite URLs use for absolute paths.
  EXPECT_EQ(env["DATABASE_URL"], "sqlite:///" + (root() / "data" / "zentill.db").string());
  EXPECT_EQ(env["ZENTILL_APP_DATA_DIR"], root().string());
  EXPECT_EQ(env["ZENTILL_UPLOADS_DIR"], (root() / "uploads").string());
  EXPECT_EQ(env["ZENTILL_BACKUPS_DIR"], (root() / "backups").string());
  EXPECT_EQ(env["ZENTILL_INSTALLATION_ID"], launcher_config(app)->installation_id);
  EXPECT_TRUE(is_hex64(env["SECRET_KEY"]));
  // The file holds exactly the 64 digits handed to the backend, with no newline after them.
  EXPECT_EQ(read_bytes(secret_file()), env["SECRET_KEY"]);
  EXPECT_EQ(fake.spawns[0].program, *app.dev_backend);
  EXPECT_EQ(fake.spawns[0].working_dir, app.dev_backend->parent_path());
  EXPECT_EQ(read_bytes(logs() / "backend.log"), "backend line 1\nbackend line 2\n");

  auto log = read_bytes(logs() / "launcher.log");
  std::string pid = std::to_string(state.child->pid());
  // The whole log is compared, so an added, missing or reordered line fails here, and so would any
  // line that showed the secret. The stamps stay at 1700000000 although the start waited: the
  // fake's elapsed time does not move the time written to the log.
  EXPECT_EQ(log, "[1700000000] starting backend source=development program=\"" + app.dev_backend->string() +
                     "\" cwd=\"" + app.dev_backend->parent_path().string() + "\" port=8123 exists=true\n"
                     "[1700000000] backend spawned pid=" + pid + "\n[1700000000] backend health ready port=8123\n");

  // Running already: the port argument is ignored and nothing else is started.
  auto again = start(9000);
  EXPECT_EQ(again.port, 8123);
  EXPECT_EQ(fake.spawns.size(), 1u);
}

TEST_F(ServerTest, ExitWithin350msQuotesTwentyLines) {
  // The child is gone after 100 ms, well before the first look at it, and has printed more lines
  // than the error will quote.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.lines = 30, .exit_after = Millis(100), .exit_code = 3}; };
  auto status = start();
  EXPECT_EQ(status.status, BackendStatus::error);
  EXPECT_EQ(status.pid, std::nullopt);
  EXPECT_EQ(status.port, 8000);
  // An early exit quotes the last twenty of the thirty lines: 30 - 20 + 1 = 11 is the first one.
  std::string text = "backend exited immediately with status exit code: 3\n" + lines_from(11, 30);
  EXPECT_EQ(status.error, text);
  EXPECT_EQ(last_line(read_bytes(logs() / "launcher.log")),
            "[1700000000] backend exited immediately with status exit code: 3 | " +
                flattened(lines_from(11, 30)));
  // Exactly 350 ms pass although the child ended at 100 ms, so the first check comes after one
  // full pause and is not a poll that stops early.
  EXPECT_EQ(fake.elapsed(), Millis(350));
  EXPECT_EQ(spawned_env()["PORT"], "8000") << "no port argument: the stored one";

  // The reply to the failed start carries the error once. The next status call refreshes the
  // state, finds no child and no stray, and answers stopped without a text.
  auto after = server_status(app, state);
  EXPECT_EQ(after->status, BackendStatus::stopped);
  EXPECT_EQ(after->error, std::nullopt);
}

TEST_F(ServerTest, ChildDyingDuringTheWaitEndsItAtOnce) {
  // An exit at 2000 ms is past the 350 ms check, so it has to be noticed by the wait for the port.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.lines = 30, .exit_after = Millis(2000), .exit_code = 1}; };
  auto status = start(8200);
  EXPECT_EQ(status.status, BackendStatus::error);
  // A failure during the wait quotes 24 lines, from 30 - 24 + 1 = 7, where an early exit quotes
  // 20. The reason after the port number is the child's exit code, and the port named is the one
  // that was tried.
  EXPECT_EQ(status.error, "السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8200: exit code: 1\n" + lines_from(7, 30));
  // The limit lies a second above the exit at 2000 ms and far below the full wait of 55 s, so a
  // start that kept probing for a dead child would fail here.
  EXPECT_LT(fake.elapsed(), Millis(3000));
  EXPECT_EQ(status.port, 8000) << "the port changes only by a successful start";
}

TEST_F(ServerTest, NeverListeningWaits55sThenEndsChildAndGrandchild) {
  // Without listen_after the port never opens, and without exit_after the child lives on. The
  // start must therefore run into its time limit and then end a tree whose processes do not yield
  // to SIGTERM.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.lines = 30, .grandchild = true, .ignores_term = true}; };
  auto status = start();
  EXPECT_EQ(status.status, BackendStatus::error);
  // The child is still alive at the time limit, so the reason given is the failed connection and
  // not an exit code.
  EXPECT_EQ(status.error, "السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8000: Connection refused (os error 111)\n" +
                              lines_from(7, 30));
  // The lower bound is the 350 ms pause plus the full wait, 55350 ms. The upper one is 57800 ms
  // plus kTermGrace, which leaves room for the SIGTERM period before SIGKILL.
  EXPECT_GE(fake.elapsed(), Millis(350 + 55000));
  EXPECT_LT(fake.elapsed(), Millis(350 + 55000 + 450 + 2000) + kTermGrace);
  // Goes over every process the fake knows, so a grandchild that outlived its parent would be
  // caught too.
  for (const auto& [pid, p] : fake.procs) EXPECT_FALSE(p.alive) << pid;
  // Stops the test here if there are too few signals, because the next line reads the first
  // element.
  ASSERT_GE(fake.signals.size(), 3u);
  EXPECT_EQ(fake.signals[0].second, SIGTERM);
  bool killed = false;
  for (const auto& [pid, sig] : fake.signals) killed = killed || sig == SIGKILL;
  EXPECT_TRUE(killed) << "SIGTERM was ignored, so SIGKILL followed";
  EXPECT_NE(read_bytes(logs() / "launcher.log").find("لم ينجح على البورت 8000: Connection refused (os error 111) | backend line 7 |"),
            std::string::npos);
}

TEST_F(ServerTest, AForeignListenerIsNotOurBackend) {
  // The port is taken before the start, which must then fail without spawning anything.
  fake.foreign_listeners.insert(8000);
  auto status = start();
  EXPECT_EQ(status.status, BackendStatus::error);
  // The page offers another port on this text, which names the port that failed.
  EXPECT_EQ(status.error, "البورت 8000 مستخدم من برنامج آخر");
  EXPECT_EQ(status.port, 8000);
  EXPECT_TRUE(fake.spawns.empty());
  EXPECT_EQ(server_status(app, state)->error, std::nullopt) << "a refresh forgets the failed start";

  // A program that takes the port after our child started does not make the child ready.
  fake.foreign_listeners.clear();
  // The port is free when the start first checks it and is taken from inside the spawn, so this
  // reaches the later check made during the wait. The child itself lives on and never listens; a
  // bare connection test would wrongly take the other program for a ready backend.
  fake.on_spawn = [this](const SpawnRequest&) {
    fake.foreign_listeners.insert(8300);
    return FakeScript{};
  };
  auto late = start(8300);
  EXPECT_EQ(late.status, BackendStatus::error);
  // Here the port-in-use text appears as the reason inside the longer message. No backend lines
  // follow, since the scripted child printed none.
  EXPECT_EQ(late.error, "السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8300: البورت 8300 مستخدم من برنامج آخر");
  EXPECT_EQ(late.port, 8000) << "a failed start keeps the stored port";

  // Failures of our own backend are not the port's: their text does not say it is taken.
  fake.foreign_listeners.clear();
  // The exit at 1000 ms falls into the wait for the port, so this failure shares the long message
  // of the case above and differs in its reason.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.lines = 3, .exit_after = Millis(1000), .exit_code = 1}; };
  auto died = start(8300);
  EXPECT_EQ(died.status, BackendStatus::error);
  EXPECT_EQ(died.error->find("مستخدم من برنامج آخر"), std::string::npos) << *died.error;
}

// Whatever the state, the reply carries exactly the six keys in their order, and nothing else
// (how a start failed is told by its text alone).
TEST_F(ServerTest, EveryStatusCarriesItsSixKeysInOrder) {
  const std::vector<std::string> six{"status", "port", "pid", "url", "mobile_url", "error"};
  // The keys are collected in iteration order, so the comparison also checks the order. A JSON
  // object that sorts its keys would begin with "error" and fail.
  auto keys_of = [](const ServerStatus& status) {
    std::vector<std::string> keys;
    const auto j = to_json(status);
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  fake.foreign_listeners.insert(8000);
  // The three replies come from one state in sequence: a refused start, a running backend, then
  // its stop. The foreign listener has to be removed and the script set between the first two.
  const ServerStatus taken = start();
  fake.foreign_listeners.clear();
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  const ServerStatus running = start(8100);
  const ServerStatus stopped = *stop_server(app, state);
  const struct {
    const char* name;
    ServerStatus status;
    BackendStatus word;
  } cases[] = {{"taken port", taken, BackendStatus::error},
               {"running", running, BackendStatus::running},
               {"stopped", stopped, BackendStatus::stopped}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.status, c.word) << c.name;
    EXPECT_EQ(keys_of(c.status), six) << c.name;
  }
}

// Another program holds the store's port: the owner's choice of another one starts the backend
// there, is kept for the next start, and becomes the store's own port in its database.
TEST_F(ServerTest, ThePortChosenForTheStoreInPlaceOfATakenOneIsKeptThere) {
  const fs::path database = root() / "data" / "zentill.db";
  // SQLite creates a database file but not the folders above it, so the folder must exist first.
  fs::create_directories(database.parent_path());
  {
    // The inner scope closes this connection before the launcher opens the file, so no handle of
    // the test can hold a lock.
    Db db(database);
    db.exec("CREATE TABLE system_settings (id INTEGER PRIMARY KEY, key VARCHAR(100) NOT NULL UNIQUE, value TEXT, "
            "description VARCHAR(255), updated_at DATETIME)");
    // The old updated_at shows later whether the stamp was renewed, and the store_name row shows
    // whether anything beyond the port's row was touched.
    db.exec("INSERT INTO system_settings(key, value, updated_at) VALUES('launcher_server_port', '8000', "
            "'2026-01-02 10:00:00.000000'), ('store_name', 'بقالة', NULL)");
  }
  // Opens the file again for each question, so the answer is what was really committed. Read-only
  // access also keeps the test from creating or changing the database.
  auto setting = [&](const std::string& column) {
    return Db(database, SQLITE_OPEN_READONLY).text("SELECT " + column + " FROM system_settings WHERE key = 'launcher_server_port'");
  };
  fake.foreign_listeners.insert(8000);
  ASSERT_EQ(start().error, "البورت 8000 مستخدم من برنامج آخر");
  EXPECT_EQ(setting("value"), "8000") << "a failed start changes nothing";

  // A start on a port that is taken as well changes nothing either.
  fake.foreign_listeners.insert(8001);
  // The last argument marks the port as chosen for the store; the start() helper leaves it out.
  // The database may change only once the backend runs on that port, so this refused start must
  // leave 8000 in place.
  auto taken = start_server(app, state, 8001, true);
  EXPECT_EQ(taken->error, "البورت 8001 مستخدم من برنامج آخر");
  EXPECT_EQ(setting("value"), "8000");

  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  auto started = start_server(app, state, 8002, true);
  ASSERT_EQ(started->status, BackendStatus::running) << started->error.value_or("");
  EXPECT_EQ(started->port, 8002);
  // Index 0 is right although this is the third start: the two before it were refused ahead of any
  // spawn.
  EXPECT_EQ(spawned_env()["PORT"], "8002");
  EXPECT_EQ(setting("value"), "8002");
  // The backend's own form of a time: "YYYY-MM-DD HH:MM:SS.ffffff", UTC.
  const std::string stamp = setting("updated_at");
  // 10 characters of date, a space, 8 of time, a dot and 6 digits of fraction make 26.
  EXPECT_EQ(stamp.size(), 26u) << stamp;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // In this pattern '0' stands for any digit, while the other characters must match exactly. For
    // "2026-01-02 10:00:00.000000" the dashes are at 4 and 7, the space at 10, the colons at 13
    // and 16 and the dot at 19.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : '0';
    EXPECT_TRUE(want == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == want) << stamp;
  }
  EXPECT_NE(stamp, "2026-01-02 10:00:00.000000");
  EXPECT_EQ(Db(database, SQLITE_OPEN_READONLY).text("SELECT value FROM system_settings WHERE key = 'store_name'"), "بقالة");
  EXPECT_EQ(remembered_server_port(app), 8002) << "the next start uses it";
  EXPECT_NE(read_bytes(logs() / "launcher.log").find("store port set to 8002"), std::string::npos);

  // A plain start on another port leaves the store's port to the store.
  ASSERT_TRUE(stop_server(app, state));
  fake.foreign_listeners.clear();
  ASSERT_EQ(start(8003).status, BackendStatus::running);
  EXPECT_EQ(setting("value"), "8002");
}

// The store's port is set on any store file the data folder holds, no code of the file runs,
// and launcher.log says what was done.
TEST_F(ServerTest, TheStoresPortIsSetWithoutRunningTheFilesCodeAndLoggedAsDone) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  const fs::path database = root() / "data" / "zentill.db";
  // The statement is left open after the value column. Each case closes it with ");" or first adds
  // updated_at, with or without a CHECK.
  const std::string settings = "CREATE TABLE system_settings (id INTEGER PRIMARY KEY, key VARCHAR(100) NOT NULL UNIQUE, value TEXT";
  const std::string port_row = "INSERT INTO system_settings(key, value) VALUES('launcher_server_port', '8000');";
  // The start succeeds in every case; what differs is the log line and the value left in the file.
  // For stored, "" means that the query found no row, and a missing table shows up as SQLite's own
  // error text.
  struct Case {
    const char* label;
    std::string sql;  // "" for a database that is a link to a store elsewhere
    const char* logged;
    const char* stored;  // the setting afterwards, as the query answers
  };
  // The formulas cost nothing while the value is 8000 and become slow with 8002. The index
  // multiplies 200000000 by (value = '8002'), which is 0 for the inserted row and 1 for the new
  // port. The CHECK stops at value <> '8002' until the new port is written. Building the file is
  // therefore quick, and the cost would fall on the launcher's update.
  const Case cases[] = {
      {"a trigger that writes without end",
       settings + ", updated_at DATETIME);" + port_row +
           "CREATE TABLE junk(b BLOB); CREATE TRIGGER grow AFTER UPDATE ON system_settings BEGIN INSERT INTO junk "
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT randomblob(4096) FROM n; END;",
       "store port not set to 8002: the file carries views, triggers or formulas of its own", "8000"},
      {"an index on a formula made slow",
       settings + ", updated_at DATETIME);" + port_row + "CREATE INDEX slow ON system_settings(length(printf('%.*c', 200000000 * (value = '8002'), 'x'))+length(printf('%.*c', 200000000 * (value = '8002'), 'x'))+length(printf('%.*c', 200000000 * (value = '8002'), 'x'))+length(printf('%.*c', 200000000 * (value = '8002'), 'x')));",
       "store port not set to 8002: the file carries views, triggers or formulas of its own", "8000"},
      {"a CHECK made slow for the new port",
       settings + ", updated_at DATETIME CHECK (value <> '8002' OR length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x'))+length(printf('%.*c', 200000000, 'x')) > 0));" + port_row,
       "store port not set to 8002: the file carries views, triggers or formulas of its own", "8000"},
      {"an older settings table", settings + ");" + port_row, "store port set to 8002", "8002"},
      {"the port already the store's", settings + ");INSERT INTO system_settings(key, value) VALUES('launcher_server_port', '8002');",
       "store port already 8002", "8002"},
      {"no port setting", settings + ");INSERT INTO system_settings(key, value) VALUES('store_name', 'x');",
       "store port not set to 8002: the store keeps no port", ""},
      {"no settings at all", "CREATE TABLE other(x);", "store port not set to 8002: the store keeps no port",
       "no such table: system_settings"},
      {"a link to a store elsewhere", "", "store port not set to 8002: unable to open database file", "8000"},
  };
  for (const auto& c : cases) {
    // Both the data folder and the log start afresh, so a log line from the case before cannot
    // satisfy the search below.
    fs::remove_all(root() / "data");
    fs::remove(logs() / "launcher.log");
    fs::create_directories(database.parent_path());
    // For the link case the real database lies outside the data folder and the expected path
    // becomes a symbolic link to it. The launcher must not write through that link, so the port
    // stored there stays 8000.
    const fs::path file = c.sql.empty() ? tmp.path() / "elsewhere.db" : database;
    {
      Db db(file);
      db.exec(c.sql.empty() ? settings + ");" + port_row : c.sql);
    }
    if (c.sql.empty()) fs::create_symlink(file, database);
    // Real time is measured here, not the fake's: SQL in the file would run in SQLite itself and
    // would not move the scripted clock.
    const auto began = std::chrono::steady_clock::now();
    auto started = start_server(app, state, 8002, true);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.label;
    // A port that cannot be stored in the database does not stop the backend from starting.
    ASSERT_EQ(started->status, BackendStatus::running) << c.label;
    const std::string log = read_bytes(logs() / "launcher.log");
    // The leading "] " and the closing newline make this match a complete message after its time
    // stamp, not a part of a longer one.
    EXPECT_NE(log.find(std::string("] ") + c.logged + "\n"), std::string::npos) << c.label << "\n" << log;
    Db db(file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.text("SELECT value FROM system_settings WHERE key = 'launcher_server_port'"), c.stored) << c.label;
    // An empty junk table shows that the trigger did not fire and leave rows behind.
    if (std::string(c.label) == "a trigger that writes without end") {
      EXPECT_EQ(db.text("SELECT count(*) FROM junk"), "0");
    }
    // The next case deletes the data folder and needs a real start; a backend still running would
    // make that start return at once.
    ASSERT_TRUE(stop_server(app, state));
  }
}

TEST_F(ServerTest, AChosenPortWithoutAStoreLeavesTheDataFolderAsItIs) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  const fs::path database = root() / "data" / "zentill.db";
  // No database yet (a new PC), then one that has no store's settings (made by an earlier start).
  ASSERT_EQ(start_server(app, state, 8002, true)->status, BackendStatus::running);
  EXPECT_FALSE(fs::exists(database)) << "no database is made";
  ASSERT_TRUE(stop_server(app, state));
  make_database(database, 1);
  // Comparing bytes is stricter than querying: adding a table, or any other write that alters the
  // file, would show.
  const std::string before = read_bytes(database);
  ASSERT_EQ(start_server(app, state, 8004, true)->status, BackendStatus::running);
  EXPECT_EQ(read_bytes(database), before);
  // The launcher's own memory of the port is separate from the store's database, so the choice is
  // kept although no store was there to take it.
  EXPECT_EQ(remembered_server_port(app), 8004);
}

TEST_F(ServerTest, SecretKeyFile) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> passed;  // nullopt: a new 64-digit secret
  };
  // A missing file and one with nothing but white space both lead to a new secret. Otherwise the
  // white space around the secret is trimmed, including the non-ASCII U+00A0 and U+3000, so " abc
  // " is passed as "abc".
  const Case cases[] = {{std::nullopt, std::nullopt}, {" \n\t", std::nullopt}, {" abc ", "abc"}, {"\u00a0k\u3000", "k"}};
  for (const auto& c : cases) {
    fs::remove_all(root());
    // The file is there to bring the config folder into being before the start, so that its mode
    // can be loosened on the next line.
    write_bytes(root() / "config" / "x", "");
    // This is mode 0741. The start must narrow it to 0700 in every case, also when the secret
    // itself is kept.
    fs::permissions(root() / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    if (c.stored) write_bytes(secret_file(), *c.stored);
    ServerState s;
    auto status = start_server(app, s, std::nullopt);
    ASSERT_EQ(status->status, BackendStatus::running) << status->error.value_or("");
    // The fake is shared by all cases and keeps every spawn, so the current one is the last.
    auto secret = spawned_env(fake.spawns.size() - 1)["SECRET_KEY"];
    if (c.passed) {
      EXPECT_EQ(secret, *c.passed);
      // Trimming applies to the value passed on, not to the file: " abc " keeps its spaces on
      // disk.
      EXPECT_EQ(read_bytes(secret_file()), *c.stored) << "a usable secret is left as it is";
    } else {
      EXPECT_TRUE(is_hex64(secret));
      EXPECT_EQ(read_bytes(secret_file()), secret);
      // A new secret file is readable and writable by its owner alone, mode 0600.
      EXPECT_EQ(fs::status(secret_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(fs::status(root() / "config").permissions() & fs::perms::all, fs::perms::owner_all);
    // The check is left to generated secrets, because a short one such as "k" also occurs in
    // ordinary log words like "backend".
    if (!c.passed) {
      EXPECT_EQ(read_bytes(logs() / "launcher.log").find(secret), std::string::npos) << "never logged";
    }
    EXPECT_EQ(status->error, std::nullopt);
    stop_server(app, s);
  }
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. Such a file makes the start fail before
  // any spawn, unlike a blank one, which leads to a new secret.
  write_bytes(secret_file(), "ab\xff\xfe");
  ServerState s;
  std::size_t spawned = fake.spawns.size();
  auto bad = start_server(app, s, std::nullopt);
  EXPECT_EQ(bad->status, BackendStatus::error);
  EXPECT_EQ(bad->error, "stream did not contain valid UTF-8");
  EXPECT_EQ(fake.spawns.size(), spawned);
}

TEST_F(ServerTest, OneBackendPerDataFolder) {
  // Ours listening on the stored port is adopted: nothing is started.
  auto adopted = fake.add_process(kBackendExe, ours(), 8000);
  // The requested 8400 gives way to the backend already serving this data folder on the stored
  // port 8000.
  auto status = start(8400);
  EXPECT_EQ(status.status, BackendStatus::running);
  EXPECT_EQ(status.pid, adopted);
  EXPECT_EQ(status.port, 8000);
  EXPECT_TRUE(fake.spawns.empty());

  // Ours on another port, or not listening, is ended before the new start.
  fake.end_process(adopted, 0);
  // This backend holds the very port asked for below. It has to be ended before the port is
  // judged, or the start would be refused as taken.
  auto elsewhere = fake.add_process(kBackendExe, ours(), 8500);
  // An executable name with the target triple at its end is recognised as a backend as well.
  auto silent = fake.add_process("/x/zentill-backend-x86_64-linux-gnu", ours());
  auto other = fake.add_process(kBackendExe, {{"ZENTILL_APP_DATA_DIR", "/other/folder"}}, 8600);
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(500)}; };
  auto started = start(8500);
  EXPECT_EQ(started.status, BackendStatus::running) << started.error.value_or("");
  EXPECT_EQ(started.port, 8500);
  EXPECT_FALSE(fake.is_alive(elsewhere));
  EXPECT_FALSE(fake.is_alive(silent));
  EXPECT_TRUE(fake.is_alive(other)) << "another data folder's backend is not ours";
}

// The bot settings an install by root keeps in the system configuration folder of its prefix
// reach the packaged backend as ZENTILL_ENV_FILE; the development runner and a user's own
// install (its `.env` beside the backend) are given none.
TEST_F(ServerTest, HandsTheInstalledBotSettingsToThePackagedBackend) {
  struct Case {
    const char* name;
    fs::path prefix;                        // of the launcher, under the test's folder
    std::optional<fs::path> settings;       // written, under the test's folder
    bool packaged;                          // a backend installed beside the launcher
    std::optional<fs::path> expected;       // ZENTILL_ENV_FILE, under the test's folder
  };
  // The settings folder follows the launcher's prefix: usr leads to etc, usr/local to
  // usr/local/etc, and a file under the other prefix is ignored. The trailing slash in the sixth
  // row asks for a directory in place of the file.
  const std::vector<Case> cases{
      {"package", "usr", "etc/zentill/bot.env", true, "etc/zentill/bot.env"},
      {"local prefix", "usr/local", "usr/local/etc/zentill/bot.env", true, "usr/local/etc/zentill/bot.env"},
      {"package without settings", "usr", std::nullopt, true, std::nullopt},
      {"settings of another prefix", "usr/local", "etc/zentill/bot.env", true, std::nullopt},
      {"user's own install", "home/.local", "etc/zentill/bot.env", true, std::nullopt},
      {"a folder in its place", "usr", "etc/zentill/bot.env/", true, std::nullopt},
      {"development runner", "usr", "etc/zentill/bot.env", false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir pc{"zentill-bot-settings"};
    FakePlatform fresh;
    fresh.env = fake.env;
    // Moves the data folder, and with it launcher.log, into this case's own temporary folder.
    fresh.env["XDG_DATA_HOME"] = (pc.path() / "xdg").string();
    // The launcher's own location is what tells it the prefix, so each case places it in the bin
    // folder of that prefix.
    fresh.exe = pc.path() / c.prefix / "bin" / "zentill-launcher";
    fresh.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
    if (c.packaged) write_bytes(pc.path() / c.prefix / "lib" / "zentill-launcher" / "binaries" / "zentill-backend", "", 0755);
    if (c.settings) {
      // A path ending in a slash has an empty filename, which marks the row that needs a
      // directory.
      if (c.settings->filename().empty()) fs::create_directories(pc.path() / *c.settings);
      else write_bytes(pc.path() / *c.settings, "TELEGRAM_BOT_TOKEN=1:a\n");
    }
    // The development runner is set in every case. The first and last rows differ in the packaged
    // backend alone, so that is what decides whether the settings are handed over.
    LauncherApp a{fresh, app.dev_backend, app.build_triple};
    ServerState s;
    auto started = start_server(a, s, 8200);
    ASSERT_TRUE(started && started->status == BackendStatus::running) << c.name;
    std::map<std::string, std::string> env(fresh.spawns.at(0).env.begin(), fresh.spawns.at(0).env.end());
    // Both kinds of runner have this file name, so the check holds in every row and does not tell
    // them apart; ZENTILL_ENV_FILE does.
    EXPECT_EQ(fresh.spawns.at(0).program.filename(), "zentill-backend") << c.name;
    const std::string launcher_log = read_bytes(pc.path() / "xdg" / kAppIdentifier / "logs" / "launcher.log");
    if (c.expected) {
      EXPECT_EQ(env["ZENTILL_ENV_FILE"], (pc.path() / *c.expected).string()) << c.name;
      EXPECT_NE(launcher_log.find("backend bot settings file=\"" + (pc.path() / *c.expected).string() + "\"\n"),
                std::string::npos)
          << c.name << ": " << launcher_log;
    } else {
      // The variable must be absent, not merely empty, hence count() and not a comparison with "".
      EXPECT_EQ(env.count("ZENTILL_ENV_FILE"), 0u) << c.name << ": " << env["ZENTILL_ENV_FILE"];
      EXPECT_EQ(launcher_log.find("bot settings"), std::string::npos) << c.name;
    }
    stop_server(a, s);
  }
}

TEST_F(ServerTest, NoRunnerAndSpawnFailure) {
  // With the development runner gone and no packaged backend installed, there is nothing to start.
  app.dev_backend.reset();
  auto none = start();
  EXPECT_EQ(none.error, "تعذر العثور على مشغل backend للتطوير أو sidecar الإنتاج");

  // A backend beside the launcher with the target triple in its name is accepted as the packaged
  // one, and has to be executable.
  write_bytes(fake.exe->parent_path() / "zentill-backend-x86_64-linux-gnu", "", 0755);
  fake.spawn_failure = "Exec format error (os error 8)";
  auto refused = start();
  EXPECT_EQ(refused.error, "Exec format error (os error 8)");
  // The fake records refused spawns too. That this one is at index 0 also shows that the start
  // without a runner never tried to spawn.
  EXPECT_EQ(fake.spawns.at(0).program, fake.exe->parent_path() / "zentill-backend-x86_64-linux-gnu");
  EXPECT_EQ(last_line(read_bytes(logs() / "launcher.log")),
            "[1700000000] backend spawn failed program=\"" +
                (fake.exe->parent_path() / "zentill-backend-x86_64-linux-gnu").string() +
                "\" error=Exec format error (os error 8)");

  fake.spawn_failure.reset();
  // The spawn works now, but asking the child whether it has ended fails; that error becomes the
  // text of the status.
  fake.try_wait_fails = true;
  auto question = start();
  EXPECT_EQ(question.error, "Operation not permitted (os error 1)");
}

TEST_F(ServerTest, StopEndsOurTreeAndStraysOnly) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0), .grandchild = true}; };
  // This stray ignores SIGTERM, so the start has to go as far as SIGKILL to clear it away.
  auto older = fake.add_process(kBackendExe, ours(), std::nullopt, FakePlatform::kOurUid, /*ignores_term=*/true);
  ASSERT_EQ(start().status, BackendStatus::running);
  auto child = state.child->pid();
  // Three processes that must outlive the stop: a backend of another data folder, one of this
  // folder under another user id, and a program that is no backend at all.
  auto other_folder = fake.add_process(kBackendExe, {{"ZENTILL_APP_DATA_DIR", "/other"}});
  auto other_user = fake.add_process(kBackendExe, ours(), std::nullopt, 1001);
  auto unrelated = fake.add_process("/usr/bin/vim", {});
  EXPECT_FALSE(fake.is_alive(older)) << "the start ended the older backend of this folder";

  // Added while our child is running, so the stop has to end both the child's tree and a stray
  // that it did not start.
  auto older2 = fake.add_process(kBackendExe, ours(), std::nullopt, FakePlatform::kOurUid, true);
  auto stopped = stop_server(app, state);
  EXPECT_EQ(stopped->status, BackendStatus::stopped);
  EXPECT_EQ(stopped->pid, std::nullopt);
  EXPECT_EQ(stopped->error, std::nullopt);
  EXPECT_FALSE(fake.is_alive(child));
  EXPECT_FALSE(fake.is_alive(older2));
  for (const auto& [pid, p] : fake.procs)
    if (p.info.ppid == child) ADD_FAILURE() << "grandchild " << pid << " survived";
  EXPECT_TRUE(fake.is_alive(other_folder));
  EXPECT_TRUE(fake.is_alive(other_user));
  EXPECT_TRUE(fake.is_alive(unrelated));
  // Being alive is not proof enough, since a process may survive a signal; the list shows that
  // none was sent to the three.
  for (const auto& [pid, sig] : fake.signals) {
    EXPECT_NE(pid, other_folder);
    EXPECT_NE(pid, other_user);
    EXPECT_NE(pid, unrelated);
  }
}

TEST_F(ServerTest, AReusedPidIsNeverSignalled) {
  auto reused = fake.add_process("/usr/bin/editor", {});
  // A tracked process is identified by pid and start time together. The recorded time is one less
  // than the real one, so the pid matches but the process does not, and the stop must leave it
  // alone while still reporting stopped.
  state.tracked_pid = ProcessRef{reused, *fake.start_time(reused) - 1};  // the id named an older process
  state.status = BackendStatus::running;
  auto stopped = stop_server(app, state);
  EXPECT_EQ(stopped->status, BackendStatus::stopped);
  EXPECT_TRUE(fake.is_alive(reused));
  EXPECT_TRUE(fake.signals.empty());
}

TEST_F(ServerTest, AnEndedChildsIdIsFollowedOnlyThroughItsGroup) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.grandchild = true}; };
  SpawnRequest req;
  req.program = kBackendExe;
  auto child = std::move(*fake.spawn(req));
  std::uint32_t pid = child->pid();
  std::uint32_t grandchild = 0;
  // The grandchild is looked up by its parent's id while the child still lives.
  for (const auto& [p, proc] : fake.procs)
    if (proc.info.ppid == pid) grandchild = p;
  fake.end_process(pid, 1);
  // The ended child's id now names another process's parent.
  auto stranger = fake.add_process("/usr/bin/editor", {});
  // Gives the stranger the ended child's pid as its parent, as happens when the system hands that
  // number out again. Following parent ids from it would end a process that was never ours.
  fake.procs[stranger].info.ppid = pid;
  // With the child ended, its process group is the link that still leads to the grandchild, and
  // the stranger is not in that group.
  kill_child_tree(app, *child);
  EXPECT_TRUE(fake.is_alive(stranger));
  EXPECT_FALSE(fake.is_alive(grandchild)) << "the group still names the child's own";
}

TEST_F(ServerTest, StopAfterAFailedStartAndRestart) {
  fake.foreign_listeners.insert(8000);
  ASSERT_EQ(start().status, BackendStatus::error);
  // Nothing runs after the refused start, yet the stop succeeds and clears the error that start
  // left in the state.
  auto stopped = stop_server(app, state);
  EXPECT_EQ(stopped->status, BackendStatus::stopped);
  EXPECT_EQ(stopped->error, std::nullopt);

  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  ASSERT_EQ(start(8700).status, BackendStatus::running);
  auto first = state.child->pid();
  // A restart stops first, so unlike a plain start on a running backend it does take the new port:
  // 8700 becomes 8701 under a new pid.
  auto restarted = restart_server(app, state, 8701);
  EXPECT_EQ(restarted->status, BackendStatus::running);
  EXPECT_EQ(restarted->port, 8701);
  EXPECT_FALSE(fake.is_alive(first));
  EXPECT_NE(restarted->pid, first);

  ASSERT_TRUE(save_launcher_mode(app, "client"));
  auto refused = restart_server(app, state, std::nullopt);
  // In client mode the call itself is refused, so the text is in the result's error() and there is
  // no status to read.
  EXPECT_EQ(refused.error(), "هذا الجهاز مضبوط على وضع العميل ولا يمكنه تشغيل السيرفر المحلي");
  EXPECT_EQ(server_status(app, state)->status, BackendStatus::stopped) << "the restart stopped the backend before refusing";
}

}  // namespace
}  // namespace zentill::launcher::testing
