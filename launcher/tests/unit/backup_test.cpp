// Backups and restore on real SQLite files; the supervisor's refusals on the scripted platform.
#include "commands/backup.hpp"
#include "support/fixture.hpp"
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a new object, and with it an empty data folder and a state that holds no backend.
class BackupTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;

  [[nodiscard]] fs::path database() const { return root() / "data" / "zentill.db"; }
  [[nodiscard]] fs::path backups() const { return root() / "backups"; }
  // Keeps the permission bits and drops the file type, so a private file compares as 0600.
  static mode_t mode_of(const fs::path& file) {
    struct stat st{};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(BackupTest, NoDatabaseOrAShortOneMakesNoBackup) {
  EXPECT_EQ(create_backup(app).error(), kDatabaseMissing);
  EXPECT_TRUE(names_in(backups()).empty());
  // Ten bytes are fewer than the 16 of SQLite's file signature, so this counts as unreadable; the
  // 64 bytes below are long enough but carry the wrong signature.
  write_bytes(database(), "0123456789");
  EXPECT_EQ(create_backup(app).error(), kBackupUnreadable);
  write_bytes(database(), std::string(64, 'x'));
  EXPECT_EQ(create_backup(app).error(), kBackupNotDatabase);
  EXPECT_TRUE(names_in(backups()).empty());
}

TEST_F(BackupTest, TheCopyHoldsCommitsStillInTheLogAndIsPrivate) {
  make_database(database(), 50, "checkpointed");
  // make_database() has closed its connection, which moved its 50 rows into the main file. This
  // one stays open to the end of the test, since closing it would fold the log in as well.
  Db writer(database());
  // Without this SQLite could move the 300 new rows out of the log by itself. Each row holds 400
  // hex characters, about 120000 bytes together, hence the bound checked below.
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("BEGIN");
  for (int i = 0; i < 300; ++i) writer.exec("INSERT INTO notes(label, body) VALUES('logged', hex(randomblob(200)))");
  writer.exec("COMMIT");
  ASSERT_GT(fs::file_size(database().string() + "-wal"), 100000u) << "the commits wait in the log";
  std::string database_bytes = read_bytes(database());

  auto path = create_backup(app);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (backups() / "zentill-backup-1700000000.db").string());
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(read_bytes(*path)[18], '\x01') << "a file of its own, in rollback journal mode";
  EXPECT_EQ(integrity_of(*path), "ok");
  // A plain copy of the main file would miss these 300 rows.
  EXPECT_EQ(count_of(*path, "label='logged'"), "300");
  EXPECT_EQ(count_of(*path, "label='checkpointed'"), "50");
  EXPECT_EQ(read_bytes(database()), database_bytes) << "the source is never changed";
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zentill-backup-1700000000.db"});

  // Within the same second the later copy replaces the earlier one whole.
  writer.exec("DELETE FROM notes WHERE label='logged'");
  // The scripted wall time stands still, so both backups get the same name. 50 rows instead of 350
  // show that nothing of the first is left.
  auto again = create_backup(app);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(count_of(*again, "1"), "50");
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zentill-backup-1700000000.db"});

  fake.wall_seconds.reset();  // a clock before 1970
  auto early = create_backup(app);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(fs::path(*early).filename(), "zentill-backup-0.db");
}

TEST_F(BackupTest, AFailedWriteLeavesNoFile) {
  make_database(database(), 600);
  // 600 rows of 400 characters make about 240000 bytes, well beyond the limit, so the copy cannot
  // fit.
  ASSERT_GT(fs::file_size(database()), 200000u);
  // The system refuses to let files grow beyond 64 KiB while the backup writes.
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that
  // create_backup() can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so the test may raise it again without privileges.
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Limit and handler are put back before any check, so that the test's own output is not cut off
  // by them.
  auto result = create_backup(app);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(names_in(backups()).empty());
}

TEST_F(BackupTest, RestoreIsRefusedWhileABackendOfOursRuns) {
  make_database(database(), 5, "live");
  fs::path backup = tmp.path() / "old.db";
  make_database(backup, 3, "old");
  std::string live = read_bytes(database());

  // The child listens from the moment it is spawned, so the first probe of its port succeeds.
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(0)}; };
  ASSERT_EQ(start_server(app, state, std::nullopt)->status, BackendStatus::running);
  EXPECT_EQ(restore_backup(app, state, backup.string()).error(), kStopBeforeRestore);
  EXPECT_EQ(read_bytes(database()), live);
  ASSERT_EQ(stop_server(app, state)->status, BackendStatus::stopped);
  EXPECT_TRUE(restore_backup(app, state, backup.string()));
  EXPECT_EQ(count_of(database(), "label='old'"), "3");

  // A backend of this data folder that we do not hold (left by an earlier launcher).
  std::uint32_t stray = fake.add_process("/opt/zentill/zentill-backend", ours());
  std::string restored = read_bytes(database());
  EXPECT_EQ(restore_backup(app, state, backup.string()).error(), kStopBeforeRestore);
  EXPECT_EQ(read_bytes(database()), restored);
  // Not being our child, it leaves the process table at once and blocks the restore no longer.
  fake.end_process(stray, 0);
  EXPECT_TRUE(restore_backup(app, state, backup.string()));

  // The exception unwinds through a held StateLock. From then on the restore is refused, although
  // no backend runs.
  try {
    StateLock lock(state);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(restore_backup(app, state, backup.string()).error(), kStateLockFailed);
}

TEST_F(BackupTest, UnsoundBackupsAreRefusedAndTheDatabaseStaysAsItWas) {
  make_database(database(), 5, "live");
  std::string live = read_bytes(database());
  fs::path whole = tmp.path() / "whole.db";
  make_database(whole, 200);
  std::string whole_bytes = read_bytes(whole);

  fs::path folder = tmp.path() / "folder.db";
  fs::create_directories(folder);
  fs::path text = tmp.path() / "text.db";
  write_bytes(text, "SQL dump, not a database\n");
  fs::path garbage = tmp.path() / "garbage.db";
  // The explicit length 16 keeps the signature's closing zero byte, which a plain literal would
  // lose. The signature is thus right and only the content behind it is wrong.
  write_bytes(garbage, std::string("SQLite format 3\0", 16) + std::string(8192, '\x5A'));
  fs::path cut = tmp.path() / "cut.db";
  // The header still gives the full page count, twice what the file now holds.
  write_bytes(cut, whole_bytes.substr(0, whole_bytes.size() / 2));
  // Its header claims three pages more, which the file holds as zeros: SQLite answers one line.
  fs::path unused = tmp.path() / "unused.db";
  {
    std::string bytes = whole_bytes;
    std::uint32_t pages = 0;
    // The page count is four bytes at offset 28, highest first: 0, 0, 0, 25 reads as 25 and is
    // written back as 0, 0, 0, 28.
    for (int i = 0; i < 4; ++i) pages = pages << 8 | static_cast<unsigned char>(bytes[28 + i]);
    pages += 3;
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
    // Three pages of 4096 bytes keep the file as long as its header says, so it differs from the
    // cut one.
    bytes.append(3 * 4096, '\0');
    write_bytes(unused, bytes);
  }
  fs::path torn = tmp.path() / "torn.db";
  std::string torn_bytes = whole_bytes;
  // Overwrites bytes 4196 to 12287, which is page 2 after its first 100 bytes and all of page 3.
  // Page 1 with the header stays intact, so a look at the header alone would not find the damage.
  for (std::size_t i = 4096 + 100; i < 4096 * 3; ++i) torn_bytes[i] = '\x01';
  write_bytes(torn, torn_bytes);

  struct Case {
    fs::path path;
    const char* text;
  };
  const Case cases[] = {
      {tmp.path() / "missing.db", kBackupMissing}, {folder, kBackupNotFile},   {text, kBackupNotDatabase},
      {tmp.path() / "short.db", kBackupUnreadable}, {garbage, kBackupCorrupt}, {cut, kBackupCorrupt},
      {torn, kBackupCorrupt},   {unused, kBackupCorrupt},
  };
  // The table above holds only paths, so it is enough that this file exists before the loop.
  // missing.db is never made.
  write_bytes(tmp.path() / "short.db", "SQLite");
  for (const auto& c : cases) {
    EXPECT_EQ(restore_backup(app, state, c.path.string()).error(), c.text) << c.path;
    EXPECT_EQ(read_bytes(database()), live) << c.path;
    // The lock file stays after a refusal too; any other name would be a leftover copy.
    EXPECT_EQ(names_in(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"})) << "no copy left: " << c.path;
  }
}

TEST_F(BackupTest, RestoreReplacesTheFileAndItsStaleSideFiles) {
  fs::path backup = tmp.path() / "zentill-backup-1.db";
  make_database(backup, 40, "backup");
  std::string backup_bytes = read_bytes(backup);

  // No database yet: the backup becomes it.
  ASSERT_TRUE(restore_backup(app, state, backup.string()));
  // Compared byte for byte, so the restore must not rewrite even the header of the backup.
  EXPECT_EQ(read_bytes(database()), backup_bytes);
  EXPECT_EQ(mode_of(database()), 0600u);

  // Adds 10 rows to the restored 40, so the database differs from the backup again and the second
  // restore has something to undo.
  make_database(database(), 10, "later");
  // SQLite looks for side files by the database's name, so old ones left behind would be taken for
  // part of the restored file.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) write_bytes(database().string() + suffix, "stale");
  ASSERT_TRUE(restore_backup(app, state, backup.string()));
  EXPECT_EQ(read_bytes(database()), backup_bytes);
  EXPECT_EQ(names_in(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
  EXPECT_EQ(read_bytes(backup), backup_bytes) << "the backup itself is only read";
}

}  // namespace
}  // namespace zentill::launcher::testing
