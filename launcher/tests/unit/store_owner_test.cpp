// The store file's one owner at a time, as the launcher's commands keep it: a file a backend
// serves from elsewhere (another data folder, one started by hand) is neither restored nor wiped
// nor served twice, a start waits for a restore or a wipe under way, and a restore clears what
// a killed one left.
#include "commands/backup.hpp"
#include "commands/maintenance.hpp"
#include "commands/server.hpp"
#include "commands/store_owner.hpp"
#include "platform/files.hpp"
#include "support/fixture.hpp"
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

class StoreOwnerTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;

  [[nodiscard]] fs::path database() const { return root() / "data" / "zentill.db"; }
  [[nodiscard]] fs::path backup() const { return tmp.path() / "stick" / "zentill-backup-1600000000.db"; }

  void SetUp() override {
    make_store_database(database(), "بقالة الحي", "", "");
    make_store_database(backup(), "بقالة قديمة", "", "");
    Db(backup()).exec("PRAGMA journal_mode=DELETE");
  }

  std::string store_name() { return Db(database()).text("SELECT store_name FROM store_profiles"); }
};

// The backend's own claim, as a backend holds it: byte 0 of the lock beside the file it names.
struct ServingBackend {
  Fd lock;
  explicit ServingBackend(const fs::path& named_as) {
    auto opened = open_lock_file(store_lock_path(named_as.string()));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    lock = std::move(*opened);
    auto taken = try_lock_byte(lock.get(), 0);
    EXPECT_TRUE(taken && *taken);
  }
};

TEST_F(StoreOwnerTest, AFileServedFromElsewhereIsNeitherRestoredNorWipedNorServedTwice) {
  fs::create_directory_symlink(root(), tmp.path() / "linked");
  // The same file as the launcher names it, and as a backend started by hand through a linked
  // folder names it.
  for (const fs::path& named_as : {database(), tmp.path() / "linked" / "data" / "." / "zentill.db"}) {
    SCOPED_TRACE(named_as.string());
    const std::string store_bytes = read_bytes(database());
    const auto backups_before = names_in(root() / "backups");
    std::optional<ServingBackend> serving(std::in_place, named_as);

    EXPECT_EQ(restore_backup(app, state, backup().string()).error(), kStopBeforeRestore);
    EXPECT_EQ(reset_host_store_data(app, state).error(), kResetStopFailed);
    auto started = start_server(app, state, 8123);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, BackendStatus::error);
    EXPECT_EQ(started->error, kStoreServedElsewhere + database().string());
    EXPECT_TRUE(fake.spawns.empty()) << "no second backend on the file";
    EXPECT_EQ(read_bytes(database()), store_bytes);
    EXPECT_EQ(names_in(root() / "backups"), backups_before);

    // Once that backend is gone, the same restore goes through.
    serving.reset();
    ASSERT_TRUE(restore_backup(app, state, backup().string()));
    EXPECT_EQ(store_name(), "بقالة قديمة");
    make_store_database(database(), "بقالة الحي", "", "");
  }
}

TEST_F(StoreOwnerTest, AStartWaitsForARestoreOrWipeUnderWayThenServesWhatItLeft) {
  fake.on_spawn = [](const SpawnRequest&) { return FakeScript{.listen_after = Millis(500)}; };
  std::optional<StoreClaim> restoring(claim_store_to_replace(database().string()));
  ASSERT_EQ(restoring->state, StoreClaim::State::claimed);
  // Another launcher's restore ends 40 s into the start's wait, having put its file in place.
  const SteadyTime began = fake.clock();
  fake.on_sleep = [&] {
    if (restoring && fake.clock() - began >= Millis(40000)) {
      make_store_database(database(), "المتجر المستعاد", "", "");
      restoring.reset();
    }
  };
  auto started = start_server(app, state, 8123);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, BackendStatus::running) << started->error.value_or("");
  EXPECT_FALSE(restoring) << "the spawn came after the restore";
  EXPECT_GE(fake.elapsed(), Millis(40000));
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_EQ(store_name(), "المتجر المستعاد");
  // The start let its claim go for the backend to take.
  ServingBackend backend(database());
  ASSERT_TRUE(stop_server(app, state));
}

TEST_F(StoreOwnerTest, AStartGivesUpOnARestoreThatOutlastsItsWait) {
  const StoreClaim restoring = claim_store_to_replace(database().string());
  ASSERT_EQ(restoring.state, StoreClaim::State::claimed);
  auto started = start_server(app, state, 8123);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, BackendStatus::error);
  EXPECT_EQ(started->error, kStoreStillReplaced);
  EXPECT_GE(fake.elapsed(), kReplacedWait);
  EXPECT_TRUE(fake.spawns.empty());
}

TEST_F(StoreOwnerTest, ARestoreClearsAtOnceWhatAKilledOneLeftAndLeavesABackupBeingWritten) {
  const fs::path data = root() / "data";
  const fs::path backups = root() / "backups";
  // A restore killed during its copy, then during its backup of the store it replaced, moments
  // ago; and another launcher's backup being written now.
  write_bytes(data / ".zentill.db.tmp-a1b2c3", std::string(1 << 20, 'x'));
  write_bytes(data / ".zentill.db.tmp-a1b2c3-wal", "log");
  write_bytes(data / ".zentill.db.tmp-d4e5f6", std::string(1 << 20, 'y'));
  write_bytes(backups / ".zentill-backup-1700000000-replaced.db.tmp-g7h8i9", std::string(1 << 20, 'z'));
  write_bytes(backups / ".zentill-backup-1700000001.db.tmp-j0k1l2", "being written");

  // Cleared even by a restore that is then refused: the claim alone says no other runs.
  EXPECT_EQ(restore_backup(app, state, (tmp.path() / "nowhere.db").string()).error(), kBackupMissing);
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
  EXPECT_EQ(names_in(backups), (std::vector<std::string>{".zentill-backup-1700000001.db.tmp-j0k1l2"}));

  write_bytes(data / ".zentill.db.tmp-m3n4o5", std::string(1 << 20, 'w'));
  ASSERT_TRUE(restore_backup(app, state, backup().string()));
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
  EXPECT_EQ(store_name(), "بقالة قديمة");
}

}  // namespace
}  // namespace zentill::launcher::testing
