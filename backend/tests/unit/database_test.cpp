#include "support/temp_dir.hpp"
#include "store/database.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace zentill;

namespace {

using TempDir = zentill::testing::TempDir;

// Sets or clears DATABASE_URL for one test and puts the old value back.
class ScopedDatabaseUrl {
 public:
  explicit ScopedDatabaseUrl(const char* value) {
    if (const char* old = std::getenv("DATABASE_URL")) old_ = old;
    if (value != nullptr) {
      ::setenv("DATABASE_URL", value, 1);
    } else {
      ::unsetenv("DATABASE_URL");
    }
  }
  ~ScopedDatabaseUrl() {
    if (old_) {
      ::setenv("DATABASE_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("DATABASE_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string message_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(DatabaseUrl, KindIsDecidedByTheStartOfTheUrl) {
  struct Case {
    std::string url;
    std::optional<database::DatabaseKind> kind;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"sqlite:///shop.db", database::DatabaseKind::sqlite},
      {"sqlite+aiosqlite:////var/lib/shop.db", database::DatabaseKind::sqlite},
      {"postgresql+asyncpg://user:pw@localhost/shop", database::DatabaseKind::postgresql},
      {"postgres://localhost/shop", database::DatabaseKind::postgresql},
      {"postgres-sqlite://x", database::DatabaseKind::postgresql},  // the postgres test comes first
      {"mysql://user:pw@localhost/shop", std::nullopt},
      {"SQLITE:///shop.db", std::nullopt},
      {" sqlite:///shop.db", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    if (test.kind) {
      EXPECT_EQ(database::database_kind(test.url), *test.kind);
    } else {
      EXPECT_EQ(message_of([&] { database::database_kind(test.url); }), "DATABASE_URL غير مدعوم: " + test.url);
      EXPECT_EQ(message_of([&] { database::make_engine(test.url); }), "DATABASE_URL غير مدعوم: " + test.url);
    }
  }
}

TEST(DatabaseUrl, SqliteUrlsNameTheirFile) {
  struct Case {
    std::string url;
    std::optional<fs::path> file;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"sqlite:///supermarket.db", fs::path("supermarket.db")},
      {"sqlite:///data/shop.db", fs::path("data/shop.db")},
      {"sqlite:////var/lib/zentill/zentill.db", fs::path("/var/lib/zentill/zentill.db")},
      {"sqlite+aiosqlite:////tmp/a b/shop.db", fs::path("/tmp/a b/shop.db")},
      {"sqlite:////tmp/shop.db?check_same_thread=false", fs::path("/tmp/shop.db")},
      {"sqlite:///C:/Users/me/AppData/Local/zentill.db", fs::path("C:/Users/me/AppData/Local/zentill.db")},
      {"sqlite:///", std::nullopt},
      {"sqlite://host/shop.db", std::nullopt},
      {"sqlite:shop.db", std::nullopt},
      {"sqlitex:///shop.db", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    if (test.file) {
      EXPECT_EQ(database::sqlite_path(test.url), *test.file);
    } else {
      EXPECT_THROW((void)database::sqlite_path(test.url), std::runtime_error);
    }
  }
}

TEST(DatabaseUrl, UnsetMeansSupermarketDbBesideTheProgram) {
  ScopedDatabaseUrl unset(nullptr);
  const fs::path program_dir = fs::canonical(program_invocation_name).parent_path();
  const fs::path expected = program_dir / "supermarket.db";

  EXPECT_EQ(database::base_dir(), program_dir);
  EXPECT_EQ(database::default_sqlite_path(), expected);
  EXPECT_EQ(database::read_database_url(), "sqlite:///" + expected.generic_string());
  EXPECT_EQ(database::sqlite_path(database::read_database_url()), expected);
  EXPECT_EQ(database::make_engine(database::read_database_url()).file(), expected);
}

TEST(DatabaseUrl, SetValueIsTakenAsItIs) {
  ScopedDatabaseUrl set("sqlite:////srv/shop/zentill.db");
  EXPECT_EQ(database::read_database_url(), "sqlite:////srv/shop/zentill.db");
}

TEST(DatabaseUrl, PostgresqlPassesTheKindTestButHasNoDriver) {
  const std::string url = "postgresql+asyncpg://cashier:s3cret-pw@db.local:5432/shop";
  EXPECT_EQ(database::database_kind(url), database::DatabaseKind::postgresql);
  const std::string message = message_of([&] { database::make_engine(url); });
  EXPECT_NE(message.find("PostgreSQL"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << "the password must stay out of the message";
}

class DatabaseFileTest : public ::testing::Test {
 protected:
  DatabaseFileTest() : file_(dir_.path() / "zentill.db"), engine_(database::make_engine(url())) {
    auto s = engine_.session();
    s.exec_script(
        "CREATE TABLE parents(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE children(id INTEGER PRIMARY KEY,"
        "  parent_id INTEGER NOT NULL REFERENCES parents(id) ON DELETE CASCADE, who TEXT);");
    s.commit();
  }

  std::string url() const { return database::sqlite_url_for(file_); }

  // Read through a connection of a separate engine, as another process would.
  std::vector<std::string> children_in_file() {
    auto check = database::make_engine(url()).session();
    std::vector<std::string> names;
    for (const auto& row : check.query("SELECT who FROM children ORDER BY id")) names.push_back(row.get<std::string>(0));
    return names;
  }

  TempDir dir_;
  fs::path file_;
  db::Engine engine_;
};

TEST_F(DatabaseFileTest, EveryConnectionIsConfigured) {
  // Two sessions at once hold two connections; both must carry the settings.
  auto a = engine_.session();
  auto b = engine_.session();
  a.begin_write();
  (void)b.scalar<std::int64_t>("SELECT 1");
  ASSERT_NE(a.connection().handle(), b.connection().handle());
  for (db::Session* s : {&a, &b}) {
    auto fk = s->connection().prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.get<int>(0), 1);
    auto journal = s->connection().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal.step());
    EXPECT_EQ(journal.get<std::string>(0), "wal");
    auto timeout = s->connection().prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(timeout.step());
    EXPECT_EQ(timeout.get<int>(0), 5000);
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "zentill.db-wal"));
}

TEST_F(DatabaseFileTest, ForeignKeysAndCascadesAreEnforced) {
  auto s = engine_.session();
  try {
    s.exec("INSERT INTO children(parent_id, who) VALUES (?, ?)", 999, "orphan");
    FAIL() << "a child without its parent must be refused";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  s.exec("INSERT INTO parents(id, name) VALUES (1, 'p')");
  s.exec("INSERT INTO children(parent_id, who) VALUES (1, 'c')");
  s.exec("DELETE FROM parents WHERE id = 1");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM children"), 0);
}

TEST_F(DatabaseFileTest, MissingFolderIsAnErrorAndIsNotCreated) {
  const fs::path absent = dir_.path() / "no-such-folder";
  auto engine = database::make_engine(database::sqlite_url_for(absent / "zentill.db"));
  auto s = engine.session();
  try {
    (void)s.scalar<std::int64_t>("SELECT 1");
    FAIL() << "opening a file in a missing folder must fail";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(DatabaseFileTest, AFailureBeforeCommitLeavesNothingBehind) {
  const auto handler = [&] {
    auto s = engine_.session();
    s.exec("INSERT INTO parents(id, name) VALUES (1, 'p')");
    s.exec("INSERT INTO children(parent_id, who) VALUES (1, 'a'), (1, 'b')");
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(handler(), std::runtime_error);
  EXPECT_TRUE(children_in_file().empty());
  auto s = engine_.session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM parents"), 0);
}

TEST_F(DatabaseFileTest, ACommittedRowCanStillBeReadInTheSameSession) {
  auto s = engine_.session();
  s.exec("INSERT INTO parents(name) VALUES (?)", "مورد");
  const auto id = s.last_insert_rowid();
  s.exec("INSERT INTO children(parent_id, who) VALUES (?, ?)", id, "أول");
  s.commit();

  EXPECT_EQ(s.last_insert_rowid(), s.scalar<std::int64_t>("SELECT MAX(id) FROM children"));
  const auto row = s.query_one<std::int64_t, std::string>("SELECT id, name FROM parents WHERE id = ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), id);
  EXPECT_EQ(std::get<1>(*row), "مورد");
  EXPECT_EQ(children_in_file(), std::vector<std::string>{"أول"});
}

TEST_F(DatabaseFileTest, ASecondWriterWaitsForTheFirst) {
  {
    auto s = engine_.session();
    s.exec("INSERT INTO parents(id, name) VALUES (1, 'p')");
    s.commit();
  }
  std::promise<void> first_holds_lock;
  std::promise<void> second_is_writing;
  std::string first_error, second_error;

  std::thread first([&] {
    try {
      auto s = engine_.session();
      s.begin_write();
      first_holds_lock.set_value();
      second_is_writing.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      s.exec("INSERT INTO children(parent_id, who) VALUES (1, 'first')");
      s.commit();
    } catch (const std::exception& e) {
      first_error = e.what();
    }
  });
  first_holds_lock.get_future().wait();
  std::thread second([&] {
    try {
      auto s = engine_.session();
      second_is_writing.set_value();
      s.exec("INSERT INTO children(parent_id, who) VALUES (1, 'second')");
      s.commit();
    } catch (const std::exception& e) {
      second_error = e.what();
    }
  });
  first.join();
  second.join();

  EXPECT_EQ(first_error, "");
  EXPECT_EQ(second_error, "") << "the second writer must wait, not fail";
  // The second insert could only run once the first transaction had committed.
  EXPECT_EQ(children_in_file(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(DatabaseFileTest, AReadTransactionThatLosesTheRaceToWriteIsReported) {
  struct Case {
    const char* what;
    bool other_commits_first;  // else the other writer still holds the lock
    int code;
  };
  const std::vector<Case> cases = {
      {"another writer committed after our read", true, SQLITE_BUSY_SNAPSHOT},
      {"another writer holds the lock", false, SQLITE_BUSY},
  };
  std::int64_t next_id = 1;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::int64_t theirs = next_id++;
    const std::int64_t ours = next_id++;

    auto reader = engine_.session();
    const auto seen = reader.scalar<std::int64_t>("SELECT COUNT(*) FROM parents");  // deferred: a read snapshot

    auto other = engine_.session();
    other.exec("INSERT INTO parents(id, name) VALUES (?, 'theirs')", theirs);
    if (test.other_commits_first) other.commit();

    try {
      reader.exec("INSERT INTO parents(id, name) VALUES (?, ?)", ours, "ours after seeing " + std::to_string(seen));
      ADD_FAILURE() << "the write of a stale reader must not pass";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), test.code) << e.what();
      EXPECT_TRUE(e.is_busy());
    }
    reader.rollback();
    other.commit();

    auto check = engine_.session();
    EXPECT_EQ(check.scalar<std::int64_t>("SELECT COUNT(*) FROM parents WHERE id = ?", theirs), 1);
    EXPECT_EQ(check.scalar<std::int64_t>("SELECT COUNT(*) FROM parents WHERE id = ?", ours), 0);
  }
}

// What outlives the start-up's engine (a Bot API worker the process never joins) holds only its
// opener: sessions of the same file while the engine lives, a session already open keeps working
// after it, and a new one is refused once the engine and its sessions are all gone.
TEST_F(DatabaseFileTest, AnOpenerDoesNotKeepTheEngineOpen) {
  db::SessionOpener open;
  std::optional<db::Session> held;
  {
    db::Engine engine = database::make_engine(url());
    open = engine.opener();
    auto background = open();
    background.exec("INSERT INTO parents(name) VALUES ('from the background')");
    background.commit();
    held.emplace(open());
  }
  EXPECT_EQ(held->scalar<std::string>("SELECT name FROM parents"), "from the background");
  held.reset();
  try {
    open();
    ADD_FAILURE() << "an opener of a closed engine must refuse";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE) << e.what();
  }
  auto s = engine_.session();
  EXPECT_EQ(s.scalar<std::string>("SELECT name FROM parents"), "from the background");
}

}  // namespace
