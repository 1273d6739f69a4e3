// End to end: zentill-launcher-headless drives the real zentill-backend of this build in a data
// folder whose path holds a blank and Arabic letters, and the backend answers HTTPS verified by
// its own root certificate.
#include "process/process_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string call(const json& id, const std::string& cmd, const json& args = json::object()) {
  return headless_call(id, cmd, args);
}

// Each run is a separate launcher process, so what one run knows of another comes only from the
// files under xdg and the backend still running. The tests use that to play successive launchers.
class HeadlessTest : public ::testing::Test {
 protected:
  TempDir tmp{"zentill-launcher-e2e"};
  fs::path xdg = tmp.path() / "data home" / "متجر زنتيل";
  fs::path headless = ZENTILL_HEADLESS_BIN;

  // Must equal the folder the launcher itself derives from XDG_DATA_HOME, since the tests read and
  // plant files there directly.
  [[nodiscard]] fs::path app_dir() const { return xdg / "com.zentill.launcher"; }
  // Reads headless at each call, so a test that points it at a copied launcher also has TearDown
  // use that copy.
  HeadlessRun run(const std::vector<std::string>& lines) { return run_headless(headless, xdg, lines); }
  // The backend outlives its launcher, so it has to be stopped by one more run before the
  // temporary folder is removed. The variable is cleared afterwards because it would otherwise
  // pass to the next test's processes.
  void TearDown() override {
    run({call(0, "stop_server")});
    ::unsetenv("ZENTILL_FAKE_LISTEN_AFTER_MS");
  }
};

TEST_F(HeadlessTest, RealBackendServesHttpsOutlivesTheLauncherAndRestarts) {
  // A later launcher adopts the backend on the port of its last start; port 0 lets the backend
  // bind one, which the answer names.
  auto first = run({call(1, "launcher_config"), call(2, "start_server", {{"port", 0}})});
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_EQ(first.answers.size(), 2u);
  auto status = first.answers[1]["ok"];
  ASSERT_EQ(status["status"], "running") << first.answers[1].dump();
  const std::uint16_t port = status["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  auto pid = status["pid"].get<std::uint32_t>();
  // run_headless returns only once the launcher has exited, so a live process here is no longer
  // held up by it.
  EXPECT_FALSE(process_gone(pid)) << "the backend outlives the launcher";

  // The certificate file is made in the data folder during the start, and the request checks both
  // the chain and the host name against it. A status of 200 therefore proves the certificate as
  // well as the answer.
  auto health = https_get(port, app_dir() / "ssl" / "root_ca.pem", "/health");
  ASSERT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(json::parse(health.body)["status"], "ok");

  auto env = environ_of(pid);
  std::string database = (app_dir() / "data" / "zentill.db").string();
  EXPECT_EQ(env["DATABASE_URL"], "sqlite:///" + database);
  // Four slashes: three of the URL's form and the one that opens an absolute path.
  EXPECT_EQ(env["DATABASE_URL"].rfind("sqlite:////", 0), 0u);
  // The environment keeps what was asked for, 0, and not the port that was bound. The bound one is
  // known from the answer and the state file.
  EXPECT_EQ(env["PORT"], "0");
  EXPECT_EQ(env["HOST"], "0.0.0.0");
  EXPECT_EQ(env["ZENTILL_APP_DATA_DIR"], app_dir().string());
  EXPECT_EQ(env["ZENTILL_INSTALLATION_ID"], first.answers[0]["ok"]["installation_id"]);
  // Compared with the whole file, so the key must be stored without a line end or blanks that the
  // backend would not receive.
  EXPECT_EQ(env["SECRET_KEY"], read_text(app_dir() / "config" / "secret.key"));
  EXPECT_TRUE(fs::exists(database));

  auto second = run({call(1, "server_status"), call(2, "restart_server", {{"port", 0}})});
  ASSERT_EQ(second.answers.size(), 2u);
  EXPECT_EQ(second.answers[0]["ok"]["status"], "running");
  EXPECT_EQ(second.answers[0]["ok"]["pid"], pid) << "the next launcher adopts the backend left running";
  auto restarted = second.answers[1]["ok"];
  ASSERT_EQ(restarted["status"], "running") << second.answers[1].dump();
  const std::uint16_t next_port = restarted["port"].get<std::uint16_t>();
  EXPECT_NE(restarted["pid"], pid);
  EXPECT_TRUE(process_gone(pid)) << "the old backend was ended";
  EXPECT_EQ(https_get(next_port, app_dir() / "ssl" / "root_ca.pem", "/health").status, 200);
  // With port 0 the kernel may hand out the same port again, and then the new backend rightly
  // answers there. Only a different port can show that the old one fell silent.
  if (next_port != port) {
    EXPECT_NE(https_get(port, app_dir() / "ssl" / "root_ca.pem", "/health").status, 200);
  }
  // The port actually bound is saved, not the 0 of the request, so that a later launcher can find
  // the backend.
  EXPECT_EQ(json::parse(read_text(app_dir() / "config" / "launcher-state.json"))["server_port"], next_port);

  auto third = run({call(1, "stop_server")});
  EXPECT_EQ(third.answers.at(0)["ok"]["status"], "stopped");
  EXPECT_TRUE(process_gone(restarted["pid"].get<std::uint32_t>()));
}

// Each run of the headless program is a new launcher: it starts, adopts and reports on the port
// of the first start, kept in its configuration, never 8000 once another one was used.
TEST_F(HeadlessTest, ALaterLauncherKeepsThePortOfTheFirstStart) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(headless, bin / "zentill-launcher-headless");
  fs::copy_file(ZENTILL_FAKE_BACKEND_BIN, bin / "zentill-backend");
  // The launcher looks for its backend in its own folder, so running the copy is what selects the
  // fake one.
  headless = bin / "zentill-launcher-headless";
  ::setenv("ZENTILL_FAKE_LISTEN_AFTER_MS", "0", 1);  // the fake backend listens only when told to
  auto first = run({call(1, "start_server", {{"port", 0}})});
  ASSERT_EQ(first.answers.at(0)["ok"]["status"], "running") << first.answers.at(0).dump();
  const std::uint16_t port = first.answers[0]["ok"]["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  auto pid = first.answers[0]["ok"]["pid"];

  auto adopted = run({call(1, "server_status")});
  EXPECT_EQ(adopted.answers.at(0)["ok"]["status"], "running") << adopted.answers.at(0).dump();
  EXPECT_EQ(adopted.answers[0]["ok"]["port"], port);
  EXPECT_EQ(adopted.answers[0]["ok"]["pid"], pid) << "the backend on the kept port is adopted, not ended";
  EXPECT_EQ(adopted.answers[0]["ok"]["url"], "https://127.0.0.1:" + std::to_string(port) + "/frontend-react/");

  // Stop and start share one launcher, and the start has empty arguments, so the port can come
  // only from the saved configuration.
  auto restarted = run({call(1, "stop_server"), call(2, "start_server")});
  ASSERT_EQ(restarted.answers.size(), 2u);
  EXPECT_EQ(restarted.answers[1]["ok"]["status"], "running") << restarted.answers[1].dump();
  EXPECT_EQ(restarted.answers[1]["ok"]["port"], port) << "a start without a port uses the kept one";
  // Now the kept number is passed on, where the first start passed 0: the backend is told to bind
  // exactly this port.
  EXPECT_EQ(environ_of(restarted.answers[1]["ok"]["pid"].get<std::uint32_t>())["PORT"], std::to_string(port));
  auto state = json::parse(read_text(app_dir() / "config" / "launcher-state.json"));
  EXPECT_EQ(state["server_port"], port);
  EXPECT_TRUE(state["installation_id"].is_string());
}

TEST_F(HeadlessTest, ShortSecretIsReportedInTheBackendsWords) {
  fs::create_directories(app_dir() / "config");
  // The temporary stream is closed at the end of this statement, so the key is on disk before the
  // launcher runs. It has 7 characters with its blanks and 5 without, below the 32 required either
  // way.
  std::ofstream(app_dir() / "config" / "secret.key") << " short ";
  auto result = run({call(1, "start_server", {{"port", 0}})});
  ASSERT_EQ(result.answers.size(), 1u);
  auto status = result.answers[0]["ok"];
  EXPECT_EQ(status["status"], "error");
  // A start that failed must not name a process, so the answer holds null.
  EXPECT_EQ(status["pid"], nullptr);
  EXPECT_NE(status["error"].get<std::string>().find("يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل."), std::string::npos)
      << status.dump();
}

TEST_F(HeadlessTest, OneAnswerPerLineInOrderAndTheBackendIsLeftRunning) {
  // Installed as a package would be: the backend beside the launcher (here the fake one).
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(headless, bin / "zentill-launcher-headless");
  fs::copy_file(ZENTILL_FAKE_BACKEND_BIN, bin / "zentill-backend");
  headless = bin / "zentill-launcher-headless";
  ::setenv("ZENTILL_FAKE_LISTEN_AFTER_MS", "300", 1);
  // Seven lines go in and six answers come out, because the empty line gets none. From there on
  // the positions shift by one: answers[3] belongs to the fifth line, save_launcher_mode, and
  // answers[5] to the last. The bad lines must not end the run.
  auto result = run({
      call(1, "server_status"),
      call("two", "Start_Server"),
      "not json",
      "",
      R"({"id":4,"cmd":"save_launcher_mode","args":{"mode":1}})",
      call(5, "start_server", {{"port", 0}}),
      R"({"id":6,"cmd":"app_paths"})",
  });
  ::unsetenv("ZENTILL_FAKE_LISTEN_AFTER_MS");
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.answers.size(), 6u);
  EXPECT_EQ(result.answers[0]["id"], 1);
  EXPECT_EQ(result.answers[0]["ok"]["status"], "stopped");
  // Command names are matched with their case, and the id comes back as the string it was sent as.
  EXPECT_EQ(result.answers[1], (json{{"id", "two"}, {"error", "Command Start_Server not found"}}));
  // No id can be read from a line that is not JSON, so the answer carries null in its place.
  EXPECT_EQ(result.answers[2]["id"], nullptr);
  EXPECT_TRUE(result.answers[2].contains("error"));
  EXPECT_EQ(result.answers[3]["error"],
            "invalid args `mode` for command `save_launcher_mode`: invalid type: integer `1`, expected a string or null");
  ASSERT_EQ(result.answers[4]["ok"]["status"], "running") << result.answers[4].dump();
  EXPECT_EQ(result.answers[5]["ok"]["app_data_dir"], app_dir().string());
  auto pid = result.answers[4]["ok"]["pid"].get<std::uint32_t>();
  EXPECT_FALSE(process_gone(pid));
  // The full path shows which backend ran: the copy beside the launcher, with no further
  // arguments.
  EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cmdline"), (bin / "zentill-backend").string() + '\0');
}

}  // namespace
}  // namespace zentill::launcher::testing
