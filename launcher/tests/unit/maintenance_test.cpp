// The store data reset on real files: what goes, what stays, and when nothing may be touched.
#include "commands/backup.hpp"
#include "commands/config.hpp"
#include "commands/maintenance.hpp"
#include "main/dispatch.hpp"
#include "support/fixture.hpp"
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

class ResetTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;
  const fs::path kBackendExe = "/opt/zentill/zentill-backend";
  std::unique_ptr<Db> writer;

  [[nodiscard]] fs::path database() const { return root() / "data" / "zentill.db"; }
  [[nodiscard]] fs::path uploads() const { return root() / "uploads"; }
  [[nodiscard]] fs::path outside() const { return tmp.path() / "outside"; }

  // A store in use: client mode, a database with its side files, logo and other uploads, a link
  // out of the uploads folder, a secret, an older backup, certificates and logs.
  void make_store() {
    write_bytes(state_file(), R"({"mode":"client","client_base_url":"http://192.168.1.50:8000","installation_id":"inst-kept"})");
    make_database(database(), 30, "store");
    // Still open, its last commits only in the log, as when the backend was killed.
    writer = std::make_unique<Db>(database());
    writer->exec("PRAGMA wal_autocheckpoint=0");
    writer->exec("INSERT INTO notes(label, body) VALUES('late', 'x'), ('late', 'y')");
    write_bytes(uploads() / "logo" / "shop.png", "png");
    write_bytes(uploads() / "products" / "deep" / "item.jpg", "jpg");
    write_bytes(uploads() / "note.txt", "note");
    write_bytes(outside() / "keep.txt", "not ours to delete");
    fs::create_directory_symlink(outside(), uploads() / "link-out");
    fs::create_symlink(outside() / "keep.txt", uploads() / "products" / "file-link");
    write_bytes(secret_file(), std::string(64, 'a'));
    write_bytes(root() / "backups" / "zentill-backup-1600000000.db", "older backup");
    write_bytes(root() / "ssl" / "server_cert.pem", "cert");
    write_bytes(logs() / "launcher.log", "[1] line\n");
  }
  void expect_untouched() {
    EXPECT_TRUE(fs::exists(database()));
    EXPECT_TRUE(fs::exists(uploads() / "logo" / "shop.png"));
    EXPECT_TRUE(fs::exists(uploads() / "note.txt"));
    EXPECT_TRUE(fs::exists(secret_file()));
    EXPECT_EQ(backups(), std::vector<std::string>{"zentill-backup-1600000000.db"});
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "backups")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ResetTest, WipesTheStoreKeepsWhatSurvivesAndSavesABackupFirst) {
  make_store();
  std::uint32_t stray = fake.add_process(kBackendExe, ours(), 8000);
  auto reset = reset_host_store_data(app, state);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, (root() / "backups" / "zentill-backup-1700000000.db").string());
  EXPECT_NE(read_bytes(logs() / "launcher.log").find("store reset: backup kept at \"" + reset->value_or("") + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "backups" / "zentill-backup-1700000000-logos")) << "this store names no logo";
  EXPECT_FALSE(fake.is_alive(stray)) << "the backend was stopped first";
  EXPECT_TRUE(fs::is_empty(uploads()));  // until the next path lookup brings the logo folder back

  EXPECT_EQ(read_bytes(state_file()),
            "{\n  \"client_base_url\": null,\n  \"installation_id\": \"inst-kept\",\n  \"mode\": \"host\"\n}");
  auto config = launcher_config(app);
  EXPECT_EQ(config->mode, std::optional<std::string>("host"));
  EXPECT_EQ(config->client_base_url, std::nullopt);
  EXPECT_EQ(config->installation_id, "inst-kept");

  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(database().string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(secret_file()));
  EXPECT_EQ(read_bytes(outside() / "keep.txt"), "not ours to delete") << "links are removed, never followed";
  EXPECT_TRUE(fs::exists(root() / "ssl" / "server_cert.pem"));
  EXPECT_TRUE(fs::exists(logs() / "launcher.log"));

  EXPECT_EQ(backups(), (std::vector<std::string>{"zentill-backup-1600000000.db", "zentill-backup-1700000000.db"}));
  fs::path saved = root() / "backups" / "zentill-backup-1700000000.db";
  EXPECT_EQ(integrity_of(saved), "ok");
  EXPECT_EQ(count_of(saved, "label='store'"), "30") << "the wiped store can be restored";
  EXPECT_EQ(count_of(saved, "label='late'"), "2");

  // The next start makes a new secret; a second reset right away succeeds again.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  ASSERT_EQ(start_server(app, state, std::nullopt)->status, BackendStatus::running);
  std::string secret = read_bytes(secret_file());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, std::string(64, 'a'));
  write_bytes(uploads() / "logo" / "new.png", "png");
  ASSERT_TRUE(reset_host_store_data(app, state));
  EXPECT_TRUE(fs::is_empty(uploads()));
  EXPECT_FALSE(fs::exists(secret_file()));
  EXPECT_EQ(state.child, nullptr);
  auto again = reset_host_store_data(app, state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt) << "no database, no further backup";
  EXPECT_EQ(backups().size(), 2u);
}

// The command answers true, with a store to keep and without one; restore_backup likewise.
TEST_F(ResetTest, TheCommandsAnswerTrue) {
  make_store();
  writer.reset();
  for (const char* when : {"with a store", "on the wiped PC"}) {
    auto answer = dispatch_command(app, state, "reset_host_store_data", CommandArgs{nlohmann::json::object()});
    ASSERT_TRUE(answer) << when;
    EXPECT_TRUE(answer->ok) << when << ": " << answer->value.dump();
    EXPECT_EQ(answer->value.dump(), "true") << when;
  }
  const std::string backup = (root() / "backups" / "zentill-backup-1700000000.db").string();
  auto restored = dispatch_command(app, state, "restore_backup", CommandArgs{nlohmann::json{{"backupPath", backup}}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->value.dump(), "true");
}

TEST_F(ResetTest, WithoutAConfigurationTheNewIdIsKept) {
  ASSERT_TRUE(reset_host_store_data(app, state));
  auto text = read_bytes(state_file());
  auto id = launcher_config(app)->installation_id;
  EXPECT_EQ(id.rfind("inst-", 0), 0u);
  EXPECT_EQ(text, "{\n  \"client_base_url\": null,\n  \"installation_id\": \"" + id + "\",\n  \"mode\": \"host\"\n}");
}

TEST_F(ResetTest, NothingIsDeletedWhenTheResetCannotGoOn) {
  make_store();
  // A backend that survives every signal: the database is still open, so nothing is wiped.
  std::uint32_t survivor = fake.add_process(kBackendExe, ours(), 8000);
  fake.unkillable.insert(survivor);
  EXPECT_EQ(reset_host_store_data(app, state).error(), kResetStopFailed);
  expect_untouched();
  fake.unkillable.clear();

  // An unreadable configuration: the stop has run, then the reset fails in the reader's words.
  std::uint32_t stray = fake.add_process(kBackendExe, ours(), 8000);
  write_bytes(state_file(), R"({"mode": 1})");
  auto failed = reset_host_store_data(app, state);
  EXPECT_EQ(failed.error(), "invalid type: integer `1`, expected a string or null for key `mode`");
  EXPECT_FALSE(fake.is_alive(stray));
  expect_untouched();

  // A database that cannot be backed up stops the reset with the backup's text.
  writer.reset();
  write_bytes(state_file(), R"({"mode":"host","installation_id":"inst-kept"})");
  write_bytes(database(), "0123456789");
  EXPECT_EQ(reset_host_store_data(app, state).error(), kBackupUnreadable);
  expect_untouched();

  // An empty file holds no store: it is wiped without a backup.
  write_bytes(database(), "");
  ASSERT_TRUE(reset_host_store_data(app, state));
  EXPECT_FALSE(fs::exists(database()));
  EXPECT_EQ(backups(), std::vector<std::string>{"zentill-backup-1600000000.db"});
}

// A wipe by mistake is undone by a restore of its backup: the logos the store names, which the
// wipe deletes with the uploads, are kept beside the backup and put back where the store names them.
TEST_F(ResetTest, TheStoresLogosAreKeptBesideItsBackupAndARestoreBringsThemBack) {
  const fs::path logo = uploads() / "logo" / "shop.png";
  const fs::path earlier = uploads() / "logo" / "earlier.png";  // the setting still names an older one
  write_bytes(logo, "\x89PNG shop");
  write_bytes(earlier, "\x89PNG earlier");
  write_bytes(uploads() / "logo" / "unnamed.png", "\x89PNG not the store's");
  write_bytes(outside() / "elsewhere.png", "\x89PNG outside");
  make_store_database(database(), "بقالة الحي", logo.string(), earlier.string());

  const fs::path kept = root() / "backups" / "zentill-backup-1700000000-logos";
  struct Case {
    std::string profile_logo;
    std::string setting_logo;
    std::vector<std::string> kept;  // under the logos folder, sorted
  };
  const Case cases[] = {
      {logo.string(), earlier.string(), {"logo/earlier.png", "logo/shop.png"}},
      {logo.string(), logo.string(), {"logo/shop.png"}},
      // A logo outside the uploads survives the wipe by itself; one the store lost is passed over.
      {(outside() / "elsewhere.png").string(), (uploads() / "logo" / "gone.png").string(), {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    make_store_database(database(), "بقالة الحي", c.profile_logo, c.setting_logo);
    write_bytes(logo, "\x89PNG shop");
    write_bytes(earlier, "\x89PNG earlier");
    auto reset = reset_host_store_data(app, state);
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_FALSE(fs::exists(logo));
    std::vector<std::string> found;
    if (fs::exists(kept))
      for (const auto& e : fs::recursive_directory_iterator(kept))
        if (e.is_regular_file()) found.push_back(fs::relative(e.path(), kept).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.kept) << c.profile_logo << " " << c.setting_logo;
    EXPECT_FALSE(fs::exists(root() / "backups" / ".zentill-backup-1700000000-logos.tmp"));
  }

  // The first case again, then the restore the README tells of.
  make_store_database(database(), "بقالة الحي", logo.string(), earlier.string());
  write_bytes(logo, "\x89PNG shop");
  write_bytes(earlier, "\x89PNG earlier");
  auto reset = reset_host_store_data(app, state);
  ASSERT_TRUE(reset && *reset) << reset.error();
  EXPECT_EQ(read_bytes(kept / "logo" / "shop.png"), "\x89PNG shop");
  EXPECT_TRUE(fs::is_empty(uploads()));
  auto restored = restore_backup(app, state, **reset);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(store_name_of(database()), "بقالة الحي");
  EXPECT_EQ(read_bytes(logo), "\x89PNG shop");
  EXPECT_EQ(read_bytes(earlier), "\x89PNG earlier");
  EXPECT_EQ(fs::status(logo).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(uploads() / "logo" / "unnamed.png")) << "only what the store names";
  EXPECT_EQ(read_bytes(kept / "logo" / "shop.png"), "\x89PNG shop") << "the backup's logos are only read";
}

}  // namespace
}  // namespace zentill::launcher::testing
