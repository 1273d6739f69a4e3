// Backups and restore end to end: the headless launcher with the real backend of this build, a
// second writer on the live database, and the backend started again on the restored file.
#include "process/process_support.hpp"
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreFilesTest : public ::testing::Test {
 protected:
  TempDir tmp{"zentill-launcher-store-files"};
  fs::path xdg = tmp.path() / "data";
  std::uint16_t port = 0;  // the backend binds one; the first start's answer names it, later ones keep it
  std::uint32_t backend_pid = 0;

  [[nodiscard]] fs::path database() const { return xdg / "com.zentill.launcher" / "data" / "zentill.db"; }
  json one(const std::string& cmd, const json& args = json::object()) {
    auto run = run_headless(ZENTILL_HEADLESS_BIN, xdg, {headless_call(1, cmd, args)});
    EXPECT_EQ(run.answers.size(), 1u) << cmd;
    return run.answers.empty() ? json() : run.answers[0];
  }
  void start() {
    auto status = one("start_server", {{"port", port}});
    ASSERT_EQ(status["ok"]["status"], "running") << status.dump();
    backend_pid = status["ok"]["pid"].get<std::uint32_t>();
    port = status["ok"]["port"].get<std::uint16_t>();
  }
  void TearDown() override { one("stop_server"); }
};

TEST_F(StoreFilesTest, TheBackupIsConsistentWhileTheBackendRunsAndAnotherWriterCommits) {
  start();
  ASSERT_TRUE(fs::exists(database()));
  Db writer(database());
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, label TEXT, body TEXT)");
  writer.exec("BEGIN");
  for (int i = 0; i < 300; ++i) writer.exec("INSERT INTO notes(label, body) VALUES('held', hex(randomblob(200)))");
  writer.exec("COMMIT");
  ASSERT_GT(fs::file_size(database().string() + "-wal"), 100000u);

  // What a plain copy of the file would hold: none of the commits still in the log.
  fs::copy_file(database(), tmp.path() / "plain.db");
  EXPECT_NE(count_of(tmp.path() / "plain.db"), "300");

  // Meanwhile a second writer commits ten rows at a time.
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread busy([&] {
    Db db(database());
    db.exec("PRAGMA wal_autocheckpoint=0");
    while (!stop) {
      db.exec("BEGIN IMMEDIATE");
      for (int i = 0; i < 10; ++i) db.exec("INSERT INTO notes(label, body) VALUES('busy', hex(randomblob(100)))");
      db.exec("COMMIT");
      ++batches;
    }
  });
  while (batches < 5) std::this_thread::yield();
  auto answer = one("create_backup");
  stop = true;
  busy.join();

  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  fs::path backup = answer["ok"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), xdg / "com.zentill.launcher" / "backups");
  EXPECT_EQ(backup.filename().string().rfind("zentill-backup-", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(integrity_of(backup), "ok");
  EXPECT_EQ(count_of(backup, "label='held'"), "300");
  int busy_rows = std::stoi(count_of(backup, "label='busy'"));
  EXPECT_GE(busy_rows, 50);
  EXPECT_EQ(busy_rows % 10, 0) << "only whole commits";
  EXPECT_FALSE(process_gone(backend_pid)) << "the backend ran on throughout";
}

TEST_F(StoreFilesTest, ARestoreOverAStaleLogGivesTheBackupsDataAtTheNextStart) {
  start();
  std::string backup;
  std::string stale_log;
  {
    Db writer(database());
    writer.exec("PRAGMA wal_autocheckpoint=0");
    writer.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, label TEXT, body TEXT)");
    writer.exec("INSERT INTO notes(label, body) VALUES" + std::string("('before', 'b'),") + "('before', 'b')");
    auto made = one("create_backup");
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    backup = made["ok"].get<std::string>();
    writer.exec("BEGIN");
    for (int i = 0; i < 50; ++i) writer.exec("INSERT INTO notes(label, body) VALUES('after', hex(randomblob(300)))");
    writer.exec("COMMIT");
    stale_log = read_text(database().string() + "-wal");
  }
  EXPECT_EQ(one("restore_backup", {{"backupPath", backup}})["error"], "يجب إيقاف السيرفر قبل الاستعادة")
      << "a backend left running by an earlier launcher blocks the restore";
  ASSERT_EQ(one("stop_server")["ok"]["status"], "stopped");

  // A log left beside the file, as after a crash: SQLite would replay it onto whatever file is there.
  {
    std::ofstream(database().string() + "-wal", std::ios::binary) << stale_log;
  }
  EXPECT_EQ(one("restore_backup", {{"backupPath", backup}})["ok"], true);
  EXPECT_FALSE(fs::exists(database().string() + "-wal"));

  start();
  ASSERT_EQ(one("stop_server")["ok"]["status"], "stopped");
  EXPECT_EQ(integrity_of(database()), "ok");
  EXPECT_EQ(count_of(database(), "label='before'"), "2");
  EXPECT_EQ(count_of(database(), "label='after'"), "0");
}

TEST_F(StoreFilesTest, AResetStopsTheRealBackendAndTheNextStartBeginsAnew) {
  start();
  fs::path config = xdg / "com.zentill.launcher" / "config";
  std::string secret = read_text(config / "secret.key");
  std::string id = one("launcher_config")["ok"]["installation_id"];
  // The command answers true; the backend's empty store is kept all the same, in the backups.
  const json reset = one("reset_host_store_data");
  ASSERT_EQ(reset["ok"], true) << reset.dump();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(xdg / "com.zentill.launcher" / "backups"))
    if (entry.path().extension() == ".db") kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path backup = kept.front();
  EXPECT_NE(read_text(xdg / "com.zentill.launcher" / "logs" / "launcher.log").find("store reset: backup kept at \"" + backup.string() + "\""),
            std::string::npos);
  EXPECT_EQ(integrity_of(backup), "ok");
  EXPECT_TRUE(process_gone(backend_pid));
  EXPECT_FALSE(fs::exists(database()));
  EXPECT_FALSE(fs::exists(config / "secret.key"));
  EXPECT_TRUE(fs::exists(xdg / "com.zentill.launcher" / "ssl" / "root_ca.pem"));
  // The store is wiped; the port of the last start is the launcher's own and stays.
  EXPECT_EQ(read_text(config / "launcher-state.json"),
            "{\n  \"client_base_url\": null,\n  \"installation_id\": \"" + id + "\",\n  \"mode\": \"host\",\n  \"server_port\": " +
                std::to_string(port) + "\n}");

  start();
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_NE(read_text(config / "secret.key"), secret);
}

}  // namespace
}  // namespace zentill::launcher::testing
