// A backup brought from elsewhere (a stick, a copy from a helper) restored over a store in use:
// crafted files are refused before anything is written, nothing in them is followed as a link or
// run as code, a live copy's log is taken in, and the store replaced is kept as a backup.
#include "commands/backup.hpp"
#include "commands/logo.hpp"
#include "commands/store_database.hpp"
#include "platform/files.hpp"
#include "support/fixture.hpp"
#include "support/sqlite_file.hpp"
#include "support/wide_schema.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <functional>
#include <thread>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kShopLogo = "\x89PNG the shop's own logo";
const std::string kBackupLogo = "\x89PNG the logo kept in the backup";
const std::string kTokenSecret = "TOKEN-SECRET-0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kRootKey = "-----BEGIN PRIVATE KEY----- the phones' root";

class RestoreTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;

  [[nodiscard]] fs::path database() const { return root() / "data" / "zentill.db"; }
  [[nodiscard]] fs::path uploads() const { return root() / "uploads"; }
  [[nodiscard]] fs::path shop_logo() const { return uploads() / "logo" / "shop.png"; }
  [[nodiscard]] fs::path stick() const { return tmp.path() / "stick"; }
  [[nodiscard]] fs::path backup() const { return stick() / "zentill-backup-1600000000.db"; }
  [[nodiscard]] fs::path backup_logos() const { return stick() / "zentill-backup-1600000000-logos"; }

  // The store in use, and the secrets that a link in a backup could reach.
  void SetUp() override {
    make_store_database(database(), "بقالة الحي", shop_logo().string(), shop_logo().string());
    write_bytes(shop_logo(), kShopLogo);
    write_bytes(secret_file(), kTokenSecret, 0600);
    write_bytes(root() / "ssl" / "root_ca_key.pem", kRootKey, 0600);
  }

  // A backup as ours are made: a store naming `setting_logo` beside shop.png, its logo kept beside.
  void make_backup(const std::string& setting_logo) {
    make_store_database(backup(), "بقالة قديمة", shop_logo().string(), setting_logo);
    Db(backup()).exec("PRAGMA journal_mode=DELETE");
    write_bytes(backup_logos() / "logo" / "shop.png", kBackupLogo);
  }

  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
      for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Nothing under the uploads folder is a link or holds a secret of the launcher's.
  void expect_uploads_clean(const std::string& label) {
    for (const auto& e : fs::recursive_directory_iterator(uploads())) {
      EXPECT_FALSE(e.is_symlink()) << label << ": " << e.path();
      if (!e.is_regular_file()) continue;
      const std::string bytes = read_bytes(e.path());
      EXPECT_EQ(bytes.find("TOKEN-SECRET"), std::string::npos) << label << ": " << e.path();
      EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos) << label << ": " << e.path();
    }
  }
};

// The crafted backups: each refused with its text, within seconds, before anything is written.
TEST_F(RestoreTest, ACraftedBackupIsRefusedAndTheStoreStaysByteForByte) {
  const std::string store_bytes = read_bytes(database());
  const auto backups_before = entries(root() / "backups");
  const fs::path named_secret = uploads() / "logo" / "secret.key";
  const fs::path loop = uploads() / "logo" / "loop.png";

  // The files of a store with one table or hook of a stranger's.
  auto store_with = [&](const std::string& sql) {
    fs::create_directories(stick());
    Db db(backup());
    add_store_tables(db);
    db.exec("INSERT INTO store_profiles(store_name, logo_path) VALUES('غريب', '" + shop_logo().string() + "')");
    db.exec(sql);
  };
  const std::string endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) ";
  const std::string slow = "length(printf('%.*c', 200000000, 'y')) > 0";
  auto quoted = [](std::string sql) {
    for (std::size_t at = 0; (at = sql.find('\'', at)) != std::string::npos; at += 2) sql.insert(at, 1, '\'');
    return sql;
  };

  struct Case {
    const char* label;
    std::function<void()> make;
    const char* text;
  };
  const Case cases[] = {
      {"the logo a link to the token secret",
       [&] {
         make_backup(shop_logo().string());
         fs::remove(backup_logos() / "logo" / "shop.png");
         fs::create_symlink(secret_file(), backup_logos() / "logo" / "shop.png");
       },
       kBackupLogoInvalid},
      {"the logo folder a link to config, the store naming secret.key",
       [&] {
         make_backup(named_secret.string());
         fs::remove_all(backup_logos() / "logo");
         fs::create_directory_symlink(root() / "config", backup_logos() / "logo");
       },
       kBackupLogoInvalid},
      {"the logos folder a link to one holding the root's key",
       [&] {
         make_backup(shop_logo().string());
         fs::remove_all(backup_logos());
         write_bytes(tmp.path() / "elsewhere" / "logo" / "shop.png", kRootKey);
         fs::create_directory_symlink(tmp.path() / "elsewhere", backup_logos());
       },
       kBackupLogoInvalid},
      {"the second logo a link loop",
       [&] {
         make_backup(loop.string());
         fs::create_symlink(backup_logos() / "logo" / "loop.png", backup_logos() / "logo" / "loop.png");
       },
       kBackupLogoInvalid},
      {"the logo a FIFO",
       [&] {
         make_backup(shop_logo().string());
         fs::remove(backup_logos() / "logo" / "shop.png");
         ASSERT_EQ(::mkfifo((backup_logos() / "logo" / "shop.png").c_str(), 0644), 0);
       },
       kBackupLogoInvalid},
      {"a sparse logo of 3 GiB",
       [&] {
         make_backup(shop_logo().string());
         ASSERT_EQ(::truncate((backup_logos() / "logo" / "shop.png").c_str(), 3LL << 30), 0);
       },
       kBackupLogoInvalid},
      {"the log beside the backup a link to the token secret",
       [&] {
         make_backup(shop_logo().string());
         fs::create_symlink(secret_file(), backup().string() + "-wal");
       },
       kBackupNotFile},
      {"an SQLite file of another program",
       [&] {
         fs::create_directories(stick());
         Db(backup()).exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES('x')");
       },
       kBackupNotDatabase},
      {"the store's profile an endless view",
       [&] {
         fs::create_directories(stick());
         Db db(backup());
         db.exec("CREATE TABLE users (id INTEGER PRIMARY KEY); CREATE TABLE sessions (id INTEGER PRIMARY KEY); "
                 "CREATE TABLE products (id INTEGER PRIMARY KEY); CREATE TABLE invoices (id INTEGER PRIMARY KEY); "
                 "CREATE TABLE system_settings (id INTEGER PRIMARY KEY, key TEXT, value TEXT)");
         db.exec("CREATE VIEW store_profiles AS " + endless + "SELECT x AS id, 'x' AS logo_path FROM n ORDER BY x DESC");
       },
       kBackupNotDatabase},
      {"a trigger that writes without end",
       [&] {
         store_with("CREATE TABLE junk(b BLOB); CREATE TRIGGER grow AFTER UPDATE ON system_settings BEGIN "
                    "INSERT INTO junk " + endless + "SELECT randomblob(4096) FROM n; END");
       },
       kBackupNotDatabase},
      {"a view beside the store's tables",
       [&] { store_with("CREATE VIEW everyone AS SELECT * FROM users"); },
       kBackupNotDatabase},
      // Formulas of the file's own, each made slow: the backend would run them on its writes.
      {"a CHECK constraint", [&] { store_with("CREATE TABLE zz(x CHECK (" + slow + "))"); },
       kBackupNotDatabase},
      {"a CHECK written into the schema after its rows",
       [&] {
         store_with("CREATE TABLE zz(x); " + endless.substr(0, endless.size() - 1) +
                    " INSERT INTO zz SELECT 1 FROM n LIMIT 50; PRAGMA writable_schema=ON; "
                    "UPDATE sqlite_schema SET sql = 'CREATE TABLE zz(x CHECK(" + quoted(slow) + "))' WHERE name = 'zz'");
       },
       kBackupNotDatabase},
      {"an index on an expression",
       [&] { store_with("CREATE TABLE zz(x); INSERT INTO zz VALUES(1); CREATE INDEX zx ON zz(length(printf('%.*c', x, 'y')))"); },
       kBackupNotDatabase},
      {"a partial index", [&] { store_with("CREATE INDEX ux ON users(username) WHERE " + slow); }, kBackupNotDatabase},
      {"a generated column",
       [&] { store_with("CREATE TABLE zz(x, y AS (length(printf('%.*c', x, 'y'))))"); },
       kBackupNotDatabase},
      {"a default that is a formula",
       [&] { store_with("CREATE TABLE zz(x DEFAULT (length(printf('%.*c', 200000000, 'y'))))"); },
       kBackupNotDatabase},
      {"a CHECK behind a comment",
       [&] {
         store_with("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE system_settings (id INTEGER "
                    "PRIMARY KEY, key VARCHAR(100) NOT NULL UNIQUE, value TEXT, description VARCHAR(255), updated_at "
                    "DATETIME, CHECK/**/(" + quoted(slow) + "))' WHERE name = 'system_settings'");
       },
       kBackupNotDatabase},
      {"a CHECK behind a line comment",
       [&] { store_with("CREATE TABLE zz(x, [check] TEXT DEFAULT 'check (', CHECK -- why\n (" + slow + "))"); },
       kBackupNotDatabase},
      {"a virtual table beside the store's", [&] { store_with("CREATE VIRTUAL TABLE junk USING fts5(a)"); },
       kBackupNotDatabase},
      {"a logo with a second name (a hard link)",
       [&] {
         make_backup(shop_logo().string());
         write_bytes(stick() / "elsewhere.png", kBackupLogo);
         fs::remove(backup_logos() / "logo" / "shop.png");
         fs::create_hard_link(stick() / "elsewhere.png", backup_logos() / "logo" / "shop.png");
       },
       kBackupLogoInvalid},
  };
  for (const auto& c : cases) {
    fs::remove_all(stick());
    fs::remove_all(tmp.path() / "elsewhere");
    c.make();
    const auto began = Clock::now();
    auto restored = restore_backup(app, state, backup().string());
    const auto took = Clock::now() - began;
    EXPECT_EQ(restored ? std::string("true") : restored.error(), c.text) << c.label;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.label;
    EXPECT_TRUE(read_bytes(database()) == store_bytes) << c.label;
    EXPECT_TRUE(read_bytes(shop_logo()) == kShopLogo) << c.label;
    EXPECT_EQ(entries(uploads()), (std::vector<std::string>{"logo", "logo/shop.png"})) << c.label;
    EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"})) << c.label << ": no copy left";
    EXPECT_EQ(entries(root() / "backups"), backups_before) << c.label << ": nothing kept for a refused restore";
    expect_uploads_clean(c.label);
  }
}

// A logo that the store names outside its logo folder is never written there, nor anywhere.
TEST_F(RestoreTest, OnlyTheLogoFolderTakesLogosUnderTheirOwnNames) {
  make_backup((uploads() / "logo" / ".." / ".." / "config" / "secret.key").string());
  write_bytes(backup_logos() / ".." / "config" / "secret.key", "planted");
  write_bytes(backup_logos() / "logo" / "deeper" / "x.png", "\x89PNG deeper");
  {
    Db db(backup());
    db.exec("INSERT INTO store_profiles(store_name, logo_path) VALUES('ثانٍ', '" + (uploads() / "logo" / "deeper" / "x.png").string() + "')");
  }
  auto restored = restore_backup(app, state, backup().string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(store_name_of(database()), "بقالة قديمة");
  EXPECT_EQ(read_bytes(shop_logo()), kBackupLogo);
  EXPECT_EQ(read_bytes(secret_file()), kTokenSecret);
  EXPECT_EQ(entries(uploads()), (std::vector<std::string>{"logo", "logo/shop.png"}));
  expect_uploads_clean("outside names");
}

// A backup padded far past its content (3 GiB, sparse on the stick) is read only as far as its
// header says SQLite reads it; a log beside it past any store's is refused unread.
TEST_F(RestoreTest, ABackupIsReadOnlyAsFarAsItsContent) {
  make_backup(shop_logo().string());
  const auto content = fs::file_size(backup());
  ASSERT_EQ(::truncate(backup().c_str(), 3LL << 30), 0);
  const auto began = Clock::now();
  auto restored = restore_backup(app, state, backup().string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(fs::file_size(database()), content);
  EXPECT_EQ(store_name_of(database()), "بقالة قديمة");

  const std::string store_bytes = read_bytes(database());
  write_bytes(backup().string() + "-wal", "");
  ASSERT_EQ(::truncate((backup().string() + "-wal").c_str(), (1LL << 30) + 1), 0);
  EXPECT_EQ(restore_backup(app, state, backup().string()).error(), kBackupNotFile);
  EXPECT_EQ(read_bytes(database()), store_bytes);
}

// A header that claims a gigabyte of pages the file holds only as a hole: the copy keeps the hole,
// the check refuses it, and nothing of it is left.
TEST_F(RestoreTest, AHeaderClaimingPagesOfAHoleIsRefusedWithoutFillingTheDisk) {
  make_backup(shop_logo().string());
  std::string bytes = read_bytes(backup());
  const std::uint32_t pages = (1u << 30) / 4096;
  for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
  write_bytes(backup(), bytes);
  ASSERT_EQ(::truncate(backup().c_str(), std::int64_t{pages} * 4096), 0);
  const std::string store_bytes = read_bytes(database());
  const auto began = Clock::now();
  EXPECT_EQ(restore_backup(app, state, backup().string()).error(), kBackupCorrupt);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  EXPECT_TRUE(read_bytes(database()) == store_bytes);
  EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
}

// The copy behind it: what a sparse file holds is copied, its holes stay holes, and a bound cuts
// the copy where it says.
TEST_F(RestoreTest, TheCopyKeepsTheHolesOfASparseFile) {
  const fs::path source = tmp.path() / "sparse.bin";
  write_bytes(source, "head");
  ASSERT_EQ(::truncate(source.c_str(), 1LL << 30), 0);
  {
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512LL << 20);
    f << "middle";
  }
  struct Case {
    std::optional<std::uintmax_t> limit;
    std::uintmax_t size;
  };
  for (const Case c : {Case{std::nullopt, 1ULL << 30}, Case{(512ULL << 20) + 3, (512ULL << 20) + 3}, Case{2, 2}}) {
    const fs::path target = tmp.path() / "copy.bin";
    const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    auto temp = TempFile::beside(target, 0600);
    ASSERT_TRUE(temp) << temp.error();
    ASSERT_TRUE(temp->copy_from(in.get(), c.limit));
    ASSERT_TRUE(temp->sync());
    ASSERT_TRUE(temp->commit(target));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uintmax_t>(st.st_size), c.size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes stay holes";
    std::ifstream out(target, std::ios::binary);
    std::string head(4, '\0');
    out.read(head.data(), 4);
    EXPECT_EQ(head.substr(0, std::min<std::uintmax_t>(4, c.size)), std::string("head").substr(0, std::min<std::uintmax_t>(4, c.size)));
    if (c.size > (512ULL << 20)) {
      std::string middle(6, '\0');
      out.clear();
      out.seekg(512LL << 20);
      out.read(middle.data(), 6);
      EXPECT_EQ(middle.substr(0, std::min<std::uintmax_t>(6, c.size - (512ULL << 20))),
                std::string("middle").substr(0, std::min<std::uintmax_t>(6, c.size - (512ULL << 20))));
    }
  }
}

// A copy picks the source up where its reader left it and lands after what the file already
// holds, so a checked head written first is kept, holes and all.
TEST_F(RestoreTest, TheCopyFollowsWhatWasWrittenBeforeIt) {
  const fs::path source = tmp.path() / "picked-up.bin";
  write_bytes(source, "abcdef");
  ASSERT_EQ(::truncate(source.c_str(), 1 << 20), 0);
  {
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((1 << 20) - 4);
    f << "tail";
  }
  const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  char read_first[2];
  ASSERT_EQ(::read(in.get(), read_first, 2), 2);
  const fs::path target = tmp.path() / "picked-up-copy.bin";
  auto temp = TempFile::beside(target, 0600);
  ASSERT_TRUE(temp) << temp.error();
  ASSERT_TRUE(temp->write("XYZ", 3));
  ASSERT_TRUE(temp->copy_from(in.get()));
  ASSERT_TRUE(temp->write("!", 1));
  ASSERT_TRUE(temp->sync());
  ASSERT_TRUE(temp->commit(target));
  std::string expected = "XYZcdef" + std::string((1 << 20) - 10, '\0') + "tail!";
  EXPECT_TRUE(read_bytes(target) == expected) << read_bytes(target).size() << " bytes";
  char none;
  EXPECT_EQ(::read(in.get(), &none, 1), 0) << "the source is read to its end";
}

// Two launchers restoring at once (the window's and the headless one): one after the other, and
// each keeps the store it replaced under a name of its own.
TEST_F(RestoreTest, TwoRestoresAtOnceKeepBothReplacedStores) {
  make_backup(shop_logo().string());
  const fs::path other = stick() / "other.db";
  make_store_database(other, "بقالة أخرى", "", "");
  FakePlatform second_platform;
  second_platform.env = fake.env;
  LauncherApp second{second_platform, std::nullopt, "x86_64-linux-gnu"};
  ServerState second_state;
  Done first_done = done();
  Done second_done = done();
  std::thread one([&] { first_done = restore_backup(app, state, backup().string()); });
  std::thread two([&] { second_done = restore_backup(second, second_state, other.string()); });
  one.join();
  two.join();
  ASSERT_TRUE(first_done) << first_done.error();
  ASSERT_TRUE(second_done) << second_done.error();
  const fs::path kept = root() / "backups" / "zentill-backup-1700000000-replaced.db";
  const fs::path kept_next = root() / "backups" / "zentill-backup-1700000000-replaced-2.db";
  EXPECT_EQ(store_name_of(kept), "بقالة الحي") << "the store before both";
  const std::string now = store_name_of(database());
  EXPECT_TRUE(now == "بقالة قديمة" || now == "بقالة أخرى") << now;
  EXPECT_EQ(store_name_of(kept_next), now == "بقالة قديمة" ? "بقالة أخرى" : "بقالة قديمة") << "the store between them";
}

// A store's folder copied while its backend ran: the commits still in the log come with the file.
TEST_F(RestoreTest, ALiveCopyWithItsLogRestoresEveryCommit) {
  const fs::path live = tmp.path() / "live" / "zentill.db";
  make_database(live, 20, "checkpointed");
  Db writer(live);
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("BEGIN");
  for (int i = 0; i < 300; ++i) writer.exec("INSERT INTO notes(label, body) VALUES('logged', hex(randomblob(200)))");
  writer.exec("COMMIT");
  ASSERT_GT(fs::file_size(live.string() + "-wal"), 100000u);
  fs::create_directories(stick());
  fs::copy_file(live, backup());
  fs::copy_file(live.string() + "-wal", backup().string() + "-wal");
  const std::string file_bytes = read_bytes(backup());
  const std::string log_bytes = read_bytes(backup().string() + "-wal");

  auto restored = restore_backup(app, state, backup().string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(count_of(database(), "label='logged'"), "300");
  EXPECT_EQ(count_of(database(), "label='checkpointed'"), "20");
  EXPECT_EQ(integrity_of(database()), "ok");
  EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"})) << "the file holds it all";
  EXPECT_EQ(read_bytes(backup()), file_bytes) << "the stick's files are only read";
  EXPECT_EQ(read_bytes(backup().string() + "-wal"), log_bytes);
  EXPECT_EQ(entries(stick()), (std::vector<std::string>{"zentill-backup-1600000000.db", "zentill-backup-1600000000.db-wal"}));
}

// The wrong backup restored by mistake: the store it replaced is a backup of its own, logo too,
// named in launcher.log; a store file SQLite cannot read is kept as its bytes.
TEST_F(RestoreTest, TheReplacedStoreIsKeptAsABackup) {
  {
    Db db(database());
    db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, label TEXT, body TEXT)");
    db.exec("INSERT INTO notes(label, body) VALUES('since', 'a'), ('since', 'b')");
  }
  make_backup(shop_logo().string());
  auto restored = restore_backup(app, state, backup().string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(store_name_of(database()), "بقالة قديمة");
  EXPECT_EQ(read_bytes(shop_logo()), kBackupLogo);

  const fs::path kept = root() / "backups" / "zentill-backup-1700000000-replaced.db";
  EXPECT_EQ(store_name_of(kept), "بقالة الحي");
  EXPECT_EQ(count_of(kept, "label='since'"), "2");
  EXPECT_EQ(read_bytes(root() / "backups" / "zentill-backup-1700000000-replaced-logos" / "logo" / "shop.png"), kShopLogo);
  EXPECT_NE(read_bytes(logs() / "launcher.log").find("kept in " + kept.string()), std::string::npos);

  // Kept so, the mistake is undone by restoring it; within the same second the store that this
  // replaces is kept too, under a name of its own, and a backup of that second replaces neither.
  ASSERT_TRUE(restore_backup(app, state, kept.string()));
  EXPECT_EQ(store_name_of(database()), "بقالة الحي");
  EXPECT_EQ(read_bytes(shop_logo()), kShopLogo);
  EXPECT_EQ(store_name_of(root() / "backups" / "zentill-backup-1700000000-replaced-2.db"), "بقالة قديمة");
  ASSERT_TRUE(create_backup(app));
  EXPECT_EQ(store_name_of(kept), "بقالة الحي");
  EXPECT_EQ(store_name_of(root() / "backups" / "zentill-backup-1700000000-replaced-2.db"), "بقالة قديمة");

  write_bytes(database(), "a torn store file");
  fake.wall_seconds = 1700000100;
  ASSERT_TRUE(restore_backup(app, state, backup().string()));
  EXPECT_EQ(read_bytes(root() / "backups" / "zentill-backup-1700000100-replaced.db"), "a torn store file");
  EXPECT_EQ(store_name_of(database()), "بقالة قديمة");
}

// A backup made of a store whose logo entry is a link keeps no copy of what the link names.
TEST_F(RestoreTest, ABackupKeepsNoLogoThatIsALink) {
  fs::remove(shop_logo());
  fs::create_symlink(secret_file(), shop_logo());
  auto made = create_backup(app);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(root() / "backups" / "zentill-backup-1700000000-logos"));
  EXPECT_EQ(store_name_of(*made), "بقالة الحي");
}


// What a store names as its logo: its profile's path and its setting's.
std::pair<std::string, std::string> logo_paths_of(const fs::path& file) {
  Db db(file, SQLITE_OPEN_READONLY);
  return {db.text("SELECT logo_path FROM store_profiles"), db.text("SELECT value FROM system_settings WHERE key = 'store_logo_path'")};
}

// A backup of a store set up under another user name or on another PC names its logos in that
// account's folders; the logos its folder holds come back into this account's logo folder, under
// their own names, and the restored store names them there. One the folder lacks stays named as
// it was, and every other row is the backup's own.
TEST_F(RestoreTest, AnotherAccountsBackupBringsItsLogosIntoThisAccountsFolder) {
  const std::string old_folder = "/home/olduser/.local/share/com.zentill.launcher/uploads/logo/";
  const std::string here = (uploads() / "logo").string() + "/";
  struct Case {
    const char* label;
    std::string profile, setting;            // as the backup's store names them
    std::vector<std::string> kept;           // what its folder holds under logo/
    bool wal;                                // the backup's file in WAL mode
    std::string profile_after, setting_after;
    std::vector<std::string> uploads_after;
  };
  const Case cases[] = {
      {"both columns name the other account's logo", old_folder + "old-shop.png", old_folder + "old-shop.png", {"old-shop.png"},
       false, here + "old-shop.png", here + "old-shop.png", {"logo", "logo/old-shop.png", "logo/shop.png"}},
      {"a file in WAL mode", old_folder + "old-shop.png", old_folder + "old-shop.png", {"old-shop.png"}, true,
       here + "old-shop.png", here + "old-shop.png", {"logo", "logo/old-shop.png", "logo/shop.png"}},
      {"the profile another account's, the setting this one's", old_folder + "old-shop.png", shop_logo().string(),
       {"old-shop.png", "shop.png"}, false, here + "old-shop.png", shop_logo().string(),
       {"logo", "logo/old-shop.png", "logo/shop.png"}},
      {"a logo another PC kept elsewhere, under the same name", "/srv/shop/pictures/shop.png", old_folder + "shop.png",
       {"shop.png"}, false, here + "shop.png", here + "shop.png", {"logo", "logo/shop.png"}},
      {"a logo the folder lacks stays named as it was", old_folder + "old-shop.png", old_folder + "gone.png",
       {"old-shop.png"}, false, here + "old-shop.png", old_folder + "gone.png", {"logo", "logo/old-shop.png", "logo/shop.png"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(stick());
    fs::remove_all(uploads());
    write_bytes(shop_logo(), kShopLogo);
    make_store_database(backup(), "بقالة قديمة", c.profile, c.setting);
    {
      Db db(backup());
      db.exec(std::string("PRAGMA journal_mode=") + (c.wal ? "WAL" : "DELETE"));
      db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, label TEXT, body TEXT); "
              "INSERT INTO notes(label, body) VALUES('kept', '" + old_folder + "old-shop.png')");
    }
    for (const auto& name : c.kept) write_bytes(backup_logos() / "logo" / name, kBackupLogo + " " + name);

    auto restored = restore_backup(app, state, backup().string());
    ASSERT_TRUE(restored) << c.label << ": " << restored.error();
    EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"})) << c.label << ": the file holds it all";
    EXPECT_EQ(logo_paths_of(database()), std::make_pair(c.profile_after, c.setting_after)) << c.label;
    EXPECT_EQ(entries(uploads()), c.uploads_after) << c.label;
    for (const auto& name : c.kept) EXPECT_EQ(read_bytes(uploads() / "logo" / name), kBackupLogo + " " + name) << c.label;
    EXPECT_EQ(store_name_of(database()), "بقالة قديمة") << c.label;
    EXPECT_EQ(Db(database(), SQLITE_OPEN_READONLY).text("SELECT body FROM notes WHERE label = 'kept'"), old_folder + "old-shop.png")
        << c.label << ": only the logo's own columns change";
    EXPECT_EQ(integrity_of(database()), "ok") << c.label;
    EXPECT_EQ(logo_paths_of(backup()), std::make_pair(c.profile, c.setting)) << c.label << ": the stick's file is only read";
  }
}

// A backup of this account's own store names its logos here already: they come back, and the
// restored file is the backup's byte for byte.
TEST_F(RestoreTest, ThisAccountsBackupComesBackByteForByte) {
  make_backup(shop_logo().string());
  const std::string backup_bytes = read_bytes(backup());
  ASSERT_TRUE(restore_backup(app, state, backup().string()));
  EXPECT_TRUE(read_bytes(database()) == backup_bytes);
  EXPECT_EQ(read_bytes(shop_logo()), kBackupLogo);
}

// A logo named by 250 bytes, as long as a folder takes (with a temporary name beside it that
// must fit too): the backup keeps it, and the restore brings the whole store back with it.
TEST_F(RestoreTest, ALogoOfTheLongestNameIsBackedUpAndRestoredWhole) {
  const std::string long_name = std::string(246, 'a') + ".png";
  ASSERT_EQ(long_name.size(), 250u);
  const std::string arabic_name = [] {
    std::string name;
    while (name.size() + 2 <= 246) name += "ش";  // two bytes each: a cut must fall between them
    return name + ".png";
  }();
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& name : {long_name, arabic_name}) {
    fs::remove_all(root() / "backups");
    fs::remove_all(uploads());
    const fs::path logo = uploads() / "logo" / name;
    make_store_database(database(), "بقالة الحي", shop_logo().string(), logo.string());
    write_bytes(shop_logo(), kShopLogo);
    write_bytes(logo, kBackupLogo);
    const std::string store_bytes = read_bytes(database());
    auto made = create_backup(app);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read_bytes(backup_logo_folder(*made) / "logo" / name), kBackupLogo);
    EXPECT_EQ(entries(backup_logo_folder(*made)), sorted({"logo", "logo/" + name, "logo/shop.png"}));

    write_bytes(shop_logo(), "changed since");
    fs::remove(logo);
    {
      Db db(database());
      db.exec("UPDATE store_profiles SET store_name = 'متجر آخر'");
    }
    auto restored = restore_backup(app, state, *made);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(store_name_of(database()), "بقالة الحي");
    EXPECT_EQ(read_bytes(shop_logo()), kShopLogo);
    EXPECT_EQ(read_bytes(logo), kBackupLogo);
    EXPECT_EQ(entries(uploads()), sorted({"logo", "logo/" + name, "logo/shop.png"})) << "no temporary left";
    fs::remove(database());
    for (const char* side : kDatabaseSideSuffixes) fs::remove(database().string() + side);
  }
}

// A logo the logo folder cannot take (a folder left in its place) is told before anything is
// written: the store, its logos and the backups folder stay as they were, though the other logo
// could have been put back.
TEST_F(RestoreTest, ALogoTheFolderCannotTakeIsRefusedBeforeAnyWrite) {
  const fs::path second = uploads() / "logo" / "second.png";
  make_backup(second.string());
  write_bytes(backup_logos() / "logo" / "second.png", kBackupLogo);
  fs::create_directories(second / "inside");
  const std::string store_bytes = read_bytes(database());
  auto restored = restore_backup(app, state, backup().string());
  EXPECT_EQ(restored ? std::string("true") : restored.error(), io_error_text(EISDIR));
  EXPECT_TRUE(read_bytes(database()) == store_bytes);
  EXPECT_EQ(read_bytes(shop_logo()), kShopLogo) << "the first logo is not put back alone";
  EXPECT_EQ(entries(uploads()), (std::vector<std::string>{"logo", "logo/second.png", "logo/second.png/inside", "logo/shop.png"}));
  EXPECT_FALSE(fs::exists(root() / "backups" / "zentill-backup-1700000000-replaced.db"));
  EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
}

// The temporary names beside a target always fit its folder, stay apart for two long names with
// one head, and a name that cannot be written beside a folder is told before anything is.
TEST_F(RestoreTest, TemporaryNamesFitTheFolder) {
  const fs::path dir = tmp.path() / "names";
  fs::create_directories(dir);
  const std::string head(240, 'n');
  for (const std::string& name : {std::string("shop.png"), head + "-1.png", head + "-2.png", std::string(255, 'x')}) {
    for (const std::string tail : {".tmp", ".tmp-4294967295"}) {
      const std::string hidden = hidden_name_beside(dir / name, tail);
      EXPECT_LE(hidden.size(), 255u) << name;
      EXPECT_EQ(hidden.front(), '.');
      EXPECT_EQ(hidden.substr(hidden.size() - tail.size()), tail);
      EXPECT_EQ(hidden == "." + name + tail, 1 + name.size() + tail.size() <= 255) << name << tail << ": cut only when it must be";
    }
    EXPECT_TRUE(write_file_atomic(dir / name, "bytes " + name)) << name;
    EXPECT_EQ(read_bytes(dir / name), "bytes " + name);
  }
  EXPECT_NE(hidden_name_beside(dir / (head + "-1.png"), ".tmp-4294967295"), hidden_name_beside(dir / (head + "-2.png"), ".tmp-4294967295"));
  EXPECT_EQ(entries(dir).size(), 4u) << "no temporary left";

  EXPECT_TRUE(can_put_file_at(dir / std::string(255, 'x')));
  const auto too_long = io_error_text(ENAMETOOLONG);
  EXPECT_EQ(can_put_file_at(dir / std::string(256, 'x')).error(), too_long);
  // A folder whose path leaves room for the target's but not for its temporary's beside it.
  fs::path deep = dir;
  while (deep.string().size() + 201 < 4080) deep /= std::string(200, 'd');
  deep /= std::string(4080 - deep.string().size() - 1, 'd');
  ASSERT_LT((deep / "shop.png").string().size(), std::size_t{PATH_MAX});
  EXPECT_EQ(can_put_file_at(deep / "shop.png").error(), too_long);
}

// A store of 20 000 small tables (a shop's own tables beside many of its records' kinds) is
// judged in one pass over its schema: restored well within the time its check may take.
TEST_F(RestoreTest, AWideSchemaIsJudgedInOnePass) {
  make_backup(shop_logo().string());
  ASSERT_EQ(add_empty_tables(backup(), 20000), "");
  ASSERT_EQ(integrity_of(backup()), "ok");
  const auto began = Clock::now();
  auto restored = restore_backup(app, state, backup().string());
  const auto took = Clock::now() - began;
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(Db(database(), SQLITE_OPEN_READONLY).text("SELECT count(*) FROM sqlite_schema WHERE substr(name, 1, 5) = 'wide_'"),
            "20000");
  EXPECT_EQ(read_bytes(shop_logo()), kBackupLogo);
}

// A check that runs out of its time (a slow machine, by the platform's clock) refuses the backup
// as one whose check took too long, never as damaged, and changes nothing; the same backup on
// time restores.
TEST_F(RestoreTest, ACheckOutOfTimeIsNotCalledDamaged) {
  make_backup(shop_logo().string());
  ASSERT_EQ(add_empty_tables(backup(), 200), "");
  const std::string store_bytes = read_bytes(database());
  struct Case {
    Millis step;
    std::string answer;
  };
  for (const Case& c : {Case{Millis(1000), kBackupCheckTooLong}, Case{Millis(0), "true"}}) {
    fake.clock_step = c.step;
    auto restored = restore_backup(app, state, backup().string());
    EXPECT_EQ(restored ? std::string("true") : restored.error(), c.answer) << c.step.count() << " ms a read";
    if (restored) continue;
    EXPECT_TRUE(read_bytes(database()) == store_bytes);
    EXPECT_EQ(read_bytes(shop_logo()), kShopLogo);
    EXPECT_EQ(entries(root() / "data"), (std::vector<std::string>{"zentill.db", "zentill.db.lock"}));
    EXPECT_FALSE(fs::exists(root() / "backups" / "zentill-backup-1700000000-replaced.db"));
  }
  EXPECT_NE(std::string(kBackupCheckTooLong), kBackupCorrupt);
}

// The effective rights of this process without reading past or entering through a folder's mode
// (root's own bypass): the check of a folder's rights is then a real one.
bool drop_file_overrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Only a path where nothing is gets "missing": a backup inside a folder this user may not enter
// exists, and its refusal says why in the system's own words.
TEST_F(RestoreTest, OnlyAPathWhereNothingIsIsAMissingBackup) {
  make_backup(shop_logo().string());
  write_bytes(stick() / "a-file", "not a folder");
  const fs::path locked = stick() / "locked";
  fs::create_directories(locked);
  fs::copy_file(backup(), locked / "zentill-backup-1600000000.db");
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  const std::string store_bytes = read_bytes(database());
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {stick() / "zentill-backup-1.db", kBackupMissing},
      {stick() / "a-file" / "zentill-backup-1600000000.db", kBackupMissing},
      {locked / "zentill-backup-1600000000.db", io_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    // In a child of its own, which gives up root's bypass of a folder's mode.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      std::string text = drop_file_overrides() ? "" : "the rights could not be dropped";
      if (text.empty()) {
        auto restored = restore_backup(app, state, c.path.string());
        text = restored ? "true" : restored.error();
      }
      (void)::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_TRUE(read_bytes(database()) == store_bytes) << c.path;
  }
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace zentill::launcher::testing
