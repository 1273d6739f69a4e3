#include "support/temp_dir.hpp"
#include "framework/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace zentill;

namespace {

using TempDir = zentill::testing::TempDir;

db::ConnectionOptions options_with(std::vector<std::string> pragmas, int open_busy_timeout_ms = 0) {
  db::ConnectionOptions options;
  options.pragmas = std::move(pragmas);
  options.open_busy_timeout_ms = open_busy_timeout_ms;
  return options;
}

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest()
      : file_(dir_.path() / "test.db"),
        engine_(file_, options_with({"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000"}, 5000)) {
    db::Connection setup(file_);
    setup.exec(
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, qty INTEGER);"
        "CREATE TABLE vals(i INTEGER, r REAL, t TEXT, b BLOB, n TEXT, o INTEGER, f INTEGER);");
  }

  // A second, independent connection that never waits for a lock.
  db::Connection other() { return db::Connection(file_, options_with({"PRAGMA busy_timeout=0"})); }

  std::int64_t count_in_file() {
    db::Connection check(file_);
    auto statement = check.prepare("SELECT COUNT(*) FROM items");
    EXPECT_TRUE(statement.step());
    return statement.get<std::int64_t>(0);
  }

  // Tries to take the write lock on a fresh connection; returns the error code.
  int try_write_from_outside() {
    db::Connection outsider = other();
    try {
      outsider.exec("BEGIN IMMEDIATE; ROLLBACK;");
      return SQLITE_OK;
    } catch (const db::Error& e) {
      return e.code();
    }
  }

  TempDir dir_;
  fs::path file_;
  db::Engine engine_;
};

TEST_F(SqliteTest, ValuesRoundTripWithTheirStorageClass) {
  using namespace std::string_literals;
  const std::string text_with_nul = "كاش\0نقد"s;
  const db::Blob blob{0x00, 0xff, 0x10, 0x00};
  const std::optional<std::int64_t> present = 42;
  const std::optional<std::string> absent;

  db::Connection c(file_);
  c.prepare("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind_all(std::numeric_limits<std::int64_t>::min(), 0.1, text_with_nul, blob, absent, present, true)
      .run();
  c.prepare("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind_all(std::numeric_limits<std::int64_t>::max(), -2.5, std::string_view(), db::Blob{}, nullptr,
                std::nullopt, false)
      .run();

  auto rows = c.prepare(
      "SELECT i, r, t, b, n, o, f, typeof(t), typeof(b), typeof(n), typeof(o) FROM vals ORDER BY rowid");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.get<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rows.get<double>(1), 0.1);
  EXPECT_EQ(rows.get<std::string>(2), text_with_nul);
  EXPECT_EQ(rows.get<db::Blob>(3), blob);
  EXPECT_EQ(rows.get<std::optional<std::string>>(4), std::nullopt);
  EXPECT_EQ(rows.get<std::optional<std::int64_t>>(5), 42);
  EXPECT_TRUE(rows.get<bool>(6));
  EXPECT_EQ(rows.get<std::string>(7), "text");
  EXPECT_EQ(rows.get<std::string>(8), "blob");
  EXPECT_EQ(rows.get<std::string>(9), "null");
  EXPECT_EQ(rows.get<std::string>(10), "integer");

  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.get<std::int64_t>(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rows.get<double>(1), -2.5);
  // empty text and an empty blob are values, not NULL
  EXPECT_EQ(rows.get<std::string>(7), "text");
  EXPECT_EQ(rows.get<std::string>(8), "blob");
  EXPECT_EQ(rows.get<std::string>(2), "");
  EXPECT_TRUE(rows.get<db::Blob>(3).empty());
  EXPECT_EQ(rows.get<std::string>(10), "null");
  EXPECT_FALSE(rows.get<bool>(6));
  EXPECT_FALSE(rows.step());
}

TEST_F(SqliteTest, ReadingNullOrAnOutOfRangeIntegerAsAPlainTypeThrows) {
  db::Connection c(file_);
  auto row = c.prepare("SELECT NULL AS missing, 1099511627776 AS big");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_name(0), "missing");
  EXPECT_TRUE(row.is_null(0));
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(0), std::nullopt);

  const auto code_of = [](auto&& read) {
    try {
      read();
    } catch (const db::Error& e) {
      return e.code();
    }
    return SQLITE_OK;
  };
  EXPECT_EQ(code_of([&] { (void)row.get<std::int64_t>(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(code_of([&] { (void)row.get<std::string>(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(code_of([&] { (void)row.get<std::int32_t>(1); }), SQLITE_MISMATCH);
  EXPECT_EQ(code_of([&] { (void)row.get<std::int64_t>(2); }), SQLITE_RANGE);
  EXPECT_EQ(row.get<std::int64_t>(1), 1099511627776);
}

TEST_F(SqliteTest, NamedParameters) {
  db::Connection c(file_);
  auto statement = c.prepare("SELECT :a || @b || $c, :a");
  statement.bind("a", std::string("x")).bind("@b", 7).bind("$c", std::string_view("ي"));
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.get<std::string>(0), "x7ي");
  EXPECT_EQ(statement.parameter_count(), 3);
  try {
    statement.bind("nope", 1);
    FAIL() << "binding an unknown name must throw";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_RANGE);
  }
}

TEST_F(SqliteTest, StatementsAreCachedPerTextAndNestedUseGetsItsOwn) {
  db::Connection c(file_);
  c.exec("INSERT INTO items(name) VALUES ('a'), ('b')");
  constexpr std::string_view sql = "SELECT name FROM items ORDER BY id";

  sqlite3_stmt* first = nullptr;
  {
    auto s = c.prepare(sql);
    first = s.handle();
  }
  {
    auto again = c.prepare(sql);
    EXPECT_EQ(again.handle(), first);
  }

  // The same text iterated inside its own loop: each level needs its own cursor.
  std::vector<std::string> pairs;
  auto outer = c.prepare(sql);
  while (outer.step()) {
    auto inner = c.prepare(sql);
    EXPECT_NE(inner.handle(), outer.handle());
    while (inner.step()) pairs.push_back(outer.get<std::string>(0) + inner.get<std::string>(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));
}

// Collects what fold_rows hands over, as text, and can be told to fail at one row.
struct Collect final : db::RowFold {
  std::vector<std::string> rows;
  std::size_t fail_at = SIZE_MAX;
  void add(const db::FoldRow& values) override {
    if (rows.size() == fail_at) throw std::length_error("row " + std::to_string(fail_at));
    std::string row;
    for (int i = 0; i < values.size(); ++i) {
      const db::Cell cell = values.cell(i);
      row += (i ? "|" : "") + (cell.is_null() ? std::string("null") : std::string(cell.text()));
    }
    rows.push_back(row);
  }
};

TEST_F(SqliteTest, RowFoldsSeeEveryRowOfThePassInItsOrderAndOnlyWhileBound) {
  db::Connection c(file_);
  c.exec("INSERT INTO items(name, qty) VALUES ('a', 1), ('b', NULL), ('c', 3)");
  // The rows come in the order of the pass (here the rowid), never sorted: an aggregate has one row.
  constexpr std::string_view sql = "SELECT fold_rows(:fold, name, qty * 2) FROM items WHERE id > :min";
  Collect fold;
  {
    auto s = c.prepare(sql);
    s.bind(":min", 0);
    db::fold_rows(s, ":fold", fold);
  }
  EXPECT_EQ(fold.rows, (std::vector<std::string>{"a|2", "b|null", "c|6"}));

  // The same cached statement without a fold: the pass alone, nothing handed over.
  {
    auto s = c.prepare(sql);
    s.bind(":min", 0);
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(s.is_null(0));
  }
  EXPECT_EQ(fold.rows.size(), 3u);

  // A throw inside the fold ends the statement and comes out as itself; the statement is reusable.
  Collect failing;
  failing.fail_at = 1;
  {
    auto s = c.prepare(sql);
    s.bind(":min", 0);
    EXPECT_THROW(db::fold_rows(s, ":fold", failing), std::length_error);
  }
  EXPECT_EQ(failing.rows.size(), 1u);
  Collect again;
  {
    auto s = c.prepare(sql);
    s.bind(":min", 1);
    db::fold_rows(s, ":fold", again);
  }
  EXPECT_EQ(again.rows, (std::vector<std::string>{"b|null", "c|6"}));
}

// The fold bound to :fold is found once per pass and reaches every group of a grouped pass; the
// next run of the same statement finds what is bound then.
TEST_F(SqliteTest, RowFoldsReachEveryGroupAndEachRunFindsItsOwnFold) {
  db::Connection c(file_);
  c.exec("INSERT INTO items(name, qty) VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4), ('e', 5)");
  constexpr std::string_view sql = "SELECT qty % 2, fold_rows(:fold, name, qty) FROM items GROUP BY qty % 2";
  const auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  Collect first;
  {
    auto s = c.prepare(sql);
    db::fold_rows(s, ":fold", first);
  }
  EXPECT_EQ(sorted(first.rows), (std::vector<std::string>{"a|1", "b|2", "c|3", "d|4", "e|5"}));
  Collect second;
  {
    auto s = c.prepare(sql);
    db::fold_rows(s, ":fold", second);
  }
  EXPECT_EQ(sorted(second.rows), sorted(first.rows));
  EXPECT_EQ(first.rows.size(), 5u);  // nothing more reached the fold of the first run
  {
    auto s = c.prepare(sql);
    int groups = 0;
    while (s.step()) {
      ++groups;
      EXPECT_TRUE(s.is_null(1));
    }
    EXPECT_EQ(groups, 2);
  }
  EXPECT_EQ(second.rows.size(), 5u);
}

TEST_F(SqliteTest, RowFoldsCannotBeReachedFromTheSchemaOrFromSqlText) {
  db::Connection c(file_);
  c.exec("INSERT INTO items(name, qty) VALUES ('a', 1)");
  // A view or trigger in a file someone handed over must not call into the program.
  c.exec("CREATE VIEW folded AS SELECT fold_rows(NULL, name) FROM items");
  EXPECT_THROW(c.prepare("SELECT * FROM folded").run(), db::Error);
  // Only a pointer bound by the program counts: text or a number in its place is no fold.
  for (const char* sql : {"SELECT fold_rows('0x1234', name) FROM items", "SELECT fold_rows(4660, name) FROM items"}) {
    auto s = c.prepare(sql);
    ASSERT_TRUE(s.step()) << sql;
    EXPECT_TRUE(s.is_null(0)) << sql;
  }
}

TEST_F(SqliteTest, PrepareRefusesTextThatHoldsSeveralStatements) {
  db::Connection c(file_);
  try {
    (void)c.prepare("DELETE FROM items; DROP TABLE items");
    FAIL() << "the second statement would be silently dropped";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
  }
  EXPECT_NO_THROW((void)c.prepare("SELECT 1; -- trailing note"));
  // scripts go through exec()
  c.exec("CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1);");
  auto s = c.prepare("SELECT COUNT(*) FROM a");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.get<int>(0), 1);
}

TEST_F(SqliteTest, ErrorsCarryTheExtendedCode) {
  struct Case {
    const char* what;
    std::function<void()> run;
    int code;
  };
  db::Connection c(file_);
  c.exec("INSERT INTO items(name) VALUES ('taken')");
  const std::vector<Case> cases = {
      {"unique", [&] { c.prepare("INSERT INTO items(name) VALUES (?)").bind_all("taken").run(); },
       SQLITE_CONSTRAINT_UNIQUE},
      {"not null", [&] { c.prepare("INSERT INTO items(name) VALUES (?)").bind_all(nullptr).run(); },
       SQLITE_CONSTRAINT_NOTNULL},
      {"syntax", [&] { (void)c.prepare("SELEC 1"); }, SQLITE_ERROR},
      {"script", [&] { c.exec("CREATE TABLE z(x); INSERT INTO nowhere VALUES (1);"); }, SQLITE_ERROR},
      {"missing folder", [&] { (void)db::Connection(dir_.path() / "absent" / "x.db"); }, SQLITE_CANTOPEN},
      {"pragma at open",
       [&] { (void)db::Connection(file_, options_with({"PRAGMA foreign_keys=ON", "PRAGMA nonsense("})); },
       SQLITE_ERROR},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    try {
      test.run();
      ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), test.code) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(SqliteTest, SessionHelpers) {
  auto s = engine_.session();
  EXPECT_EQ(s.exec("INSERT INTO items(name, qty) VALUES (?, ?), (?, ?)", "a", 1, "b", 2), 2);
  EXPECT_EQ(s.exec("UPDATE items SET qty = qty + ? WHERE qty >= ?", 10, 1), 2);

  std::vector<std::pair<std::string, int>> seen;
  for (const db::Row& row : s.query("SELECT name, qty FROM items WHERE qty > ? ORDER BY id", 0)) {
    auto [name, qty] = row.as<std::string, int>();
    seen.emplace_back(name, qty);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 11}, {"b", 12}}));

  EXPECT_EQ(s.query_one<std::string>("SELECT name FROM items WHERE qty = ?", 12), std::tuple<std::string>("b"));
  EXPECT_EQ((s.query_one<std::string, int>("SELECT name, qty FROM items WHERE qty = ?", 99)), std::nullopt);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT SUM(qty) FROM items"), 23);
  EXPECT_EQ(s.scalar<std::optional<std::int64_t>>("SELECT qty FROM items WHERE name = ?", "zz"), std::nullopt);
  try {
    (void)s.scalar<std::int64_t>("SELECT qty FROM items WHERE name = ?", "zz");
    FAIL() << "a missing row must not read as a value";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTFOUND);
  }
}

TEST_F(SqliteTest, ReadBeginsDeferredAndWriteBeginsImmediate) {
  auto s = engine_.session();
  EXPECT_FALSE(s.in_transaction());
  (void)s.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
  EXPECT_TRUE(s.in_transaction());
  EXPECT_EQ(try_write_from_outside(), SQLITE_OK) << "a reader must not hold the write lock";
  s.rollback();

  s.exec("INSERT INTO items(name) VALUES ('x')");
  EXPECT_EQ(try_write_from_outside(), SQLITE_BUSY) << "a writer holds the write lock from its first statement";
  s.commit();
  EXPECT_EQ(try_write_from_outside(), SQLITE_OK);
}

TEST_F(SqliteTest, BeginWriteTakesTheLockBeforeAnyRead) {
  auto s = engine_.session();
  s.begin_write();
  EXPECT_EQ(try_write_from_outside(), SQLITE_BUSY);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 0);
  s.begin_write();  // already the writer
  s.commit();
  EXPECT_EQ(try_write_from_outside(), SQLITE_OK);

  // Too late once the transaction has read: the snapshot may already be stale.
  (void)s.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
  try {
    s.begin_write();
    FAIL() << "begin_write() after a read must not pass as a write lock";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
  }
}

TEST_F(SqliteTest, CloseRollsBackAndKeepsTheConnectionForReuse) {
  sqlite3* handle = nullptr;
  {
    auto s = engine_.session();
    s.exec("INSERT INTO items(name) VALUES ('lost')");
    handle = s.connection().handle();
  }
  EXPECT_EQ(count_in_file(), 0);
  EXPECT_EQ(engine_.idle_connections(), 1u);

  auto next = engine_.session();
  EXPECT_EQ(next.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(next.connection().handle(), handle);
}

TEST_F(SqliteTest, SessionCommitsMoreThanOnceOverItsLife) {
  auto s = engine_.session();
  s.exec("INSERT INTO items(name) VALUES ('one')");
  s.commit();
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(engine_.idle_connections(), 1u) << "the connection goes back once the transaction ends";

  s.exec("INSERT INTO items(name) VALUES ('dropped')");
  s.rollback();
  s.exec("INSERT INTO items(name) VALUES ('two')");
  s.commit();
  s.commit();  // nothing open: nothing to do

  db::Connection check(file_);
  std::vector<std::string> names;
  auto rows = check.prepare("SELECT name FROM items ORDER BY id");
  while (rows.step()) names.push_back(rows.get<std::string>(0));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

// A commit step reads inside the transaction what it is about to commit and acts only once the
// commit has succeeded; a rollback, a close or a failed commit drops it.
TEST_F(SqliteTest, CommitStepsSeeWhatIsCommittedAndActOnlyAfterTheCommit) {
  std::vector<std::string> acted;
  const auto note_count = [&](db::Session& session, const std::string& label) {
    session.at_commit([&acted, label](db::Session& committing) -> std::function<void()> {
      const auto count = committing.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
      return [&acted, label, count] { acted.push_back(label + ":" + std::to_string(count)); };
    });
  };
  {
    auto s = engine_.session();
    s.exec("INSERT INTO items(name) VALUES ('one')");
    note_count(s, "committed");
    s.exec("INSERT INTO items(name) VALUES ('two')");
    EXPECT_TRUE(acted.empty()) << "nothing acts before the commit";
    s.commit();
    EXPECT_EQ(acted, (std::vector<std::string>{"committed:2"}));

    s.exec("INSERT INTO items(name) VALUES ('three')");
    note_count(s, "rolled back");
    s.rollback();
    s.commit();
    s.exec("INSERT INTO items(name) VALUES ('four')");
    note_count(s, "closed");
  }
  EXPECT_EQ(acted, (std::vector<std::string>{"committed:2"}));

  // The commit itself fails (a deferred key is missing): nothing acts.
  {
    db::Connection setup(file_);
    setup.exec("CREATE TABLE parents(id INTEGER PRIMARY KEY);"
               "CREATE TABLE children(parent INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  {
    auto s = engine_.session();
    s.connection().exec("PRAGMA foreign_keys=ON");
    s.exec("INSERT INTO children(parent) VALUES (7)");
    note_count(s, "failed");
    EXPECT_THROW(s.commit(), db::Error);
    s.rollback();
    s.connection().exec("PRAGMA foreign_keys=OFF");
  }
  EXPECT_EQ(acted, (std::vector<std::string>{"committed:2"}));

  auto nested_outer = engine_.connect();
  nested_outer->exec("BEGIN IMMEDIATE");
  auto nested = db::Session::nested(*nested_outer);
  EXPECT_THROW(nested.at_commit([](db::Session&) { return std::function<void()>(); }), std::logic_error);
  nested_outer->exec("ROLLBACK");
}

TEST_F(SqliteTest, LastInsertRowidBelongsToTheSessionNotToThePooledConnection) {
  auto mine = engine_.session();
  mine.exec("INSERT INTO items(name) VALUES ('mine')");
  const auto my_id = mine.last_insert_rowid();
  mine.commit();

  {
    // Another session inserts on the connection that just went back to the pool.
    auto theirs = engine_.session();
    theirs.exec("INSERT INTO items(name) VALUES ('theirs')");
    theirs.commit();
    EXPECT_NE(theirs.last_insert_rowid(), my_id);
  }
  EXPECT_EQ(mine.last_insert_rowid(), my_id);
  // the next statement leases that same connection again, whose own rowid is now theirs
  EXPECT_EQ(mine.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 2);
  EXPECT_EQ(mine.last_insert_rowid(), my_id);
}

TEST_F(SqliteTest, ATransactionEndedBehindTheSessionsBackIsReported) {
  auto s = engine_.session();
  s.exec("INSERT INTO items(name) VALUES ('first half')");
  s.exec("ROLLBACK");  // stands in for SQLite's own rollback after an I/O or disk-full error

  // Going on would start a fresh transaction and commit only the second half.
  try {
    s.exec("INSERT INTO items(name) VALUES ('second half')");
    FAIL() << "the lost transaction must be reported";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_ABORT);
  }
  EXPECT_THROW(s.commit(), db::Error);
  s.rollback();
  s.exec("INSERT INTO items(name) VALUES ('whole')");
  s.commit();
  EXPECT_EQ(count_in_file(), 1);
}

TEST_F(SqliteTest, AStatementAliveAtCommitKeepsTheConnectionWithTheSession) {
  auto s = engine_.session();
  s.exec("INSERT INTO items(name) VALUES ('a'), ('b')");
  auto rows = s.query("SELECT name FROM items ORDER BY id");
  auto it = rows.begin();
  s.commit();
  EXPECT_EQ(engine_.idle_connections(), 0u);
  ASSERT_FALSE(it == rows.end());
  EXPECT_EQ(it->get<std::string>(0), "a");
  ++it;
  EXPECT_EQ(it->get<std::string>(0), "b");
  ++it;
  EXPECT_TRUE(it == rows.end());
}

TEST_F(SqliteTest, MovedSessionCarriesItsTransaction) {
  auto first = engine_.session();
  first.exec("INSERT INTO items(name) VALUES ('moved')");
  db::Session second = std::move(first);
  EXPECT_TRUE(second.in_transaction());
  EXPECT_THROW(first.exec("SELECT 1"), std::logic_error);
  second.commit();
  EXPECT_EQ(count_in_file(), 1);
}

TEST_F(SqliteTest, PoolServesManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kSessionsEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessionsEach; ++i) {
        try {
          auto s = engine_.session();
          s.exec("INSERT INTO items(name, qty) VALUES (?, ?)", "t" + std::to_string(t) + "-" + std::to_string(i), t);
          s.commit();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_in_file(), kThreads * kSessionsEach);
  EXPECT_LE(engine_.idle_connections(), db::PoolOptions{}.max_idle);
}

}  // namespace
