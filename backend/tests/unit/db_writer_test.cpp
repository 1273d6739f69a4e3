// The one database writer and the sessions that share its transaction: savepoints per unit of
// work, answers only after the shared commit, a failed commit failing the whole group, arrival
// order across grouped and single work, and the app handing each route to its thread.
#include "support/temp_dir.hpp"
#include "framework/async/worker_pool.hpp"
#include "framework/async/writer.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/http/app.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zentill;

namespace {

using TempDir = zentill::testing::TempDir;

// Groups that end only when nothing grouped waits or their size is reached.
constexpr std::chrono::hours kNoTimeLimit{1};

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : file_(dir_.path() / "w.db"), engine_(file_, options()) {
    db::Connection setup(file_, options());
    setup.exec(
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY,"
        " parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  }

  static db::ConnectionOptions options() {
    db::ConnectionOptions o;
    o.pragmas = {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000"};
    o.open_busy_timeout_ms = 5000;
    return o;
  }

  // What another connection sees (committed rows only), in id order.
  std::vector<std::string> stored() {
    db::Connection outside(file_, options());
    std::vector<std::string> out;
    db::Statement st = outside.prepare("SELECT name FROM items ORDER BY id");
    while (st.step()) out.push_back(st.get<std::string>(0));
    return out;
  }

  static void insert(db::Connection& c, const std::string& name) {
    db::Session s = db::Session::nested(c);
    s.exec("INSERT INTO items(name) VALUES (?)", name);
    s.commit();
  }

  // Holds the writer on a single job until `open` is called, so later work queues up behind it.
  struct Gate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    void open() { opened.set_value(); }
  };

  void log(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  TempDir dir_;
  std::filesystem::path file_;
  db::Engine engine_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(WriterTest, NestedSessionsAreSavepointsOfTheTransactionTheirConnectionHolds) {
  db::PooledConnection c = engine_.connect();
  EXPECT_THROW(insert(*c, "outside"), db::Error);  // no shared transaction open: refused, nothing written
  c->exec("BEGIN IMMEDIATE");
  insert(*c, "kept");
  {
    db::Session refused = db::Session::nested(*c);
    refused.exec("INSERT INTO items(name) VALUES ('refused')");
    refused.rollback();
  }
  {
    db::Session dropped = db::Session::nested(*c);
    dropped.exec("INSERT INTO items(name) VALUES ('dropped')");
  }  // closed without commit
  {
    // Two units one after the other in one session: each is its own savepoint.
    db::Session twice = db::Session::nested(*c);
    twice.begin_write();
    twice.exec("INSERT INTO items(name) VALUES ('first of two')");
    twice.commit();
    twice.exec("INSERT INTO items(name) VALUES ('second of two')");
    twice.rollback();
    EXPECT_EQ(twice.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 2);
  }
  EXPECT_TRUE(c->in_transaction());
  EXPECT_EQ(stored(), std::vector<std::string>{});  // nothing is visible before the shared commit
  c->exec("COMMIT");
  EXPECT_EQ(stored(), (std::vector<std::string>{"kept", "first of two"}));
}

// Files SQLite holds open for its temporary data (named etilqs_*, unlinked when opened).
int open_temporary_files() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().find("etilqs_") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(WriterTest, TheSavepointsOfASharedCommitKeepWhatTheyMayRestoreInMemory) {
  db::PooledConnection c = engine_.connect();
  // About 80 pages of rows and their unique index (over 300 KiB), committed before the shared
  // transaction begins: a large sale's worth.
  c->exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)"
          " INSERT INTO items(name) SELECT printf('%0400d', x) FROM n");
  const int before = open_temporary_files();
  c->exec("BEGIN IMMEDIATE");
  for (int unit = 0; unit < 3; ++unit) {
    db::Session s = db::Session::nested(*c);
    // Longer each time and marked with a letter, so no new text meets an old one in the unique index.
    s.exec("UPDATE items SET name = substr(name, 2) || 'u' || ?", std::to_string(unit));
    // Each unit's savepoint holds the old text of every page it changed: far past SQLite's 64 KiB.
    EXPECT_EQ(open_temporary_files(), before) << "unit " << unit;
    if (unit == 1) {
      s.rollback();
    } else {
      s.commit();
    }
  }
  c->exec("COMMIT");
  db::Connection outside(file_, options());
  db::Statement st = outside.prepare("SELECT COUNT(*), MIN(substr(name, -4)), MAX(substr(name, -4)) FROM items");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get<std::int64_t>(0), 400);
  // The second unit was undone from its savepoint: every row ends with the first's and the third's marks.
  EXPECT_EQ(st.get<std::string>(1), "u0u2");
  EXPECT_EQ(st.get<std::string>(2), "u0u2");
}

TEST_F(WriterTest, GroupedWorkAnswersAfterTheSharedCommitAndARefusalUndoesOnlyItself) {
  async::Writer writer(engine_.pool(), 64, kNoTimeLimit);
  Gate gate;
  writer.run([wait = gate.wait] { wait.wait(); }, [] {});
  std::vector<std::future<bool>> answers;
  std::vector<std::size_t> visible_outside;
  for (int i = 1; i <= 5; ++i) {
    auto answer = std::make_shared<std::promise<bool>>();
    answers.push_back(answer->get_future());
    writer.run_grouped(
        [this, i, &visible_outside](db::Connection& c) {
          log("work " + std::to_string(i));
          visible_outside.push_back(stored().size());
          db::Session s = db::Session::nested(c);
          s.exec("INSERT INTO items(name) VALUES (?)", "sale " + std::to_string(i));
          if (i == 3) throw rules::Refusal(400, "refused");  // its savepoint goes back with it
          s.commit();
        },
        [this, i, answer](bool committed) {
          log("done " + std::to_string(i));
          answer->set_value(committed);
        });
  }
  gate.open();
  for (auto& a : answers) EXPECT_TRUE(a.get());
  EXPECT_EQ(events_, (std::vector<std::string>{"work 1", "work 2", "work 3", "work 4", "work 5", "done 1", "done 2",
                                               "done 3", "done 4", "done 5"}));
  EXPECT_EQ(visible_outside, (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"sale 1", "sale 2", "sale 4", "sale 5"}));
}

TEST_F(WriterTest, AFailedSharedCommitFailsEveryUnitOfItsGroupAndTheNextGroupStillWrites) {
  async::Writer writer(engine_.pool(), 64, kNoTimeLimit);
  Gate gate;
  writer.run([wait = gate.wait] { wait.wait(); }, [] {});
  std::vector<std::future<bool>> answers;
  const auto queue = [&](std::function<void(db::Connection&)> work) {
    auto answer = std::make_shared<std::promise<bool>>();
    answers.push_back(answer->get_future());
    writer.run_grouped(std::move(work), [answer](bool committed) { answer->set_value(committed); });
  };
  queue([](db::Connection& c) { insert(c, "would be lost"); });
  // Passes its own savepoint; the deferred key check fails the commit of the whole group.
  queue([](db::Connection& c) {
    db::Session s = db::Session::nested(c);
    s.exec("INSERT INTO child(parent_id) VALUES (99)");
    s.commit();
  });
  gate.open();
  EXPECT_FALSE(answers[0].get());
  EXPECT_FALSE(answers[1].get());
  EXPECT_EQ(stored(), std::vector<std::string>{});

  queue([](db::Connection& c) { insert(c, "later"); });
  EXPECT_TRUE(answers[2].get());
  EXPECT_EQ(stored(), std::vector<std::string>{"later"});
}

TEST_F(WriterTest, SingleWorkRunsInArrivalOrderAfterTheOpenGroupHasCommitted) {
  async::Writer writer(engine_.pool(), 2, kNoTimeLimit);
  Gate gate;
  writer.run([wait = gate.wait] { wait.wait(); }, [] {});
  std::promise<void> all_done;
  int left = 6;
  const auto done = [&](const std::string& what) {
    log(what);
    if (--left == 0) all_done.set_value();
  };
  const auto grouped = [&](const std::string& name) {
    writer.run_grouped([this, name](db::Connection& c) { log("work " + name); insert(c, name); },
                       [done, name](bool ok) { done(std::string(ok ? "stored " : "lost ") + name); });
  };
  grouped("a");
  grouped("b");
  grouped("c");  // the group limit is two: c begins the next group
  writer.run(
      [this] {
        // Runs alone: a, b and c are committed and visible to anyone by now.
        log("single sees " + std::to_string(stored().size()));
        db::Session s(engine_.pool());
        s.exec("INSERT INTO items(name) VALUES ('single')");
        s.commit();
      },
      [done] { done("single done"); });
  grouped("d");
  grouped("e");
  gate.open();
  all_done.get_future().wait();
  EXPECT_EQ(events_, (std::vector<std::string>{"work a", "work b", "stored a", "stored b", "work c", "stored c",
                                               "single sees 3", "single done", "work d", "work e", "stored d",
                                               "stored e"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c", "single", "d", "e"}));
}

TEST_F(WriterTest, AGroupEndsOnceItHasRunItsTimeAndLaterWorkIsLetGoAfterStop) {
  // A group whose time is up commits before the next unit, even with more grouped work waiting.
  async::Writer writer(engine_.pool(), 64, std::chrono::milliseconds(0));
  Gate gate;
  writer.run([wait = gate.wait] { wait.wait(); }, [] {});
  std::promise<void> all_done;
  int left = 3;
  for (const std::string name : {"a", "b", "c"}) {
    writer.run_grouped(
        [this, name](db::Connection& c) {
          log("work " + name + " sees " + std::to_string(stored().size()));
          insert(c, name);
        },
        [&, name](bool ok) {
          log(std::string(ok ? "stored " : "lost ") + name);
          if (--left == 0) all_done.set_value();
        });
  }
  gate.open();
  all_done.get_future().wait();
  EXPECT_EQ(events_, (std::vector<std::string>{"work a sees 0", "stored a", "work b sees 1", "stored b",
                                               "work c sees 2", "stored c"}));
  writer.stop();
  bool ran = false;
  writer.run([&ran] { ran = true; }, [&ran] { ran = true; });
  EXPECT_FALSE(ran);
}

// The app hands each route to the thread its placement names and answers what the handler made
// there; a grouped route's sessions are savepoints of the writer's shared transaction.
TEST_F(WriterTest, TheAppRunsEachRouteOnItsPlacementsThread) {
  async::WorkerPool readers(2, 0);
  async::Writer writer(engine_.pool(), 64, kNoTimeLimit);
  http::App app;
  app.session_factory = [this] { return std::make_shared<db::Session>(engine_.session()); };
  app.readers = [&readers](std::function<void()> w, std::function<void()> d) { readers.run(std::move(w), std::move(d)); };
  app.writer = [&writer](std::function<void()> w, std::function<void()> d) { writer.run(std::move(w), std::move(d)); };
  app.grouped_writer = [&writer](std::function<void(db::Connection&)> w, std::function<void(bool)> d) {
    writer.run_grouped(std::move(w), std::move(d));
  };
  // Long reads get workers of their own; the runner marks them so the handler can tell.
  async::WorkerPool long_pool(1, 0);
  static thread_local bool on_long_reader = false;
  app.long_readers = [&long_pool](std::function<void()> w, std::function<void()> d) {
    long_pool.run(
        [w = std::move(w)] {
          on_long_reader = true;
          w();
          on_long_reader = false;
        },
        std::move(d));
  };
  const auto caller = std::this_thread::get_id();
  const auto where = [&] {
    if (writer.on_writer_thread()) return std::string("writer");
    if (on_long_reader) return std::string("long reader");
    return std::string(std::this_thread::get_id() == caller ? "loop" : "reader");
  };
  app.router.get("/where", [&](http::Request&) { return http::json_response(where()); });
  app.router.post("/where", [&](http::Request&) { return http::json_response(where()); });
  app.router.get("/here", http::placed(http::Placement::loop, [&](http::Request&) { return http::json_response(where()); }));
  app.router.get("/report", http::placed(http::Placement::long_reading, [&](http::Request& req) {
    // Its session's reads run there too.
    return http::json_response({where(), req.db().scalar<std::int64_t>("SELECT COUNT(*) FROM items")});
  }));
  app.router.post("/items/{name}", http::placed(http::Placement::grouped_writing, [&](http::Request& req) -> http::Response {
    req.db().begin_write();
    req.db().exec("INSERT INTO items(name) VALUES (?)", req.path_param("name"));
    if (req.path_param("name") == "refused") throw rules::Refusal(409, "لا");
    req.db().commit();
    // Inside the group the write is there, outside it is not yet.
    return http::json_response({{"in", where()}, {"outside", stored().size()}});
  }));
  // Checks on a reader, hands its write on to the group itself, then answers off the writer: that last
  // step must run only once the shared commit has stored the write, and never when it failed.
  int answered_after = 0;
  app.router.post("/handed/{name}", http::placed(http::Placement::checking, [&](http::Request& req) -> http::Response {
    const std::string checked = where();
    return http::in_shared_write([&, checked]() -> http::Response {
      const std::string written = where();
      req.db().begin_write();
      if (req.path_param("name") == "orphan") {
        req.db().exec("INSERT INTO child(parent_id) VALUES (99)");  // fails the shared commit
      } else {
        req.db().exec("INSERT INTO items(name) VALUES (?)", req.path_param("name"));
      }
      req.db().commit();
      return http::after_off_loop<http::Response>(req, 
          [&, checked, written] {
            ++answered_after;
            return http::json_response({{"checked", checked}, {"written", written}, {"stored", stored().size()}});
          },
          [](http::Response r) { return r; });
    });
  }));

  const auto answer = [&](const std::string& method, const std::string& target) {
    http::Request req(method, target);
    http::Response r = app.handle(req);
    while (auto off_loop = r.take<http::Response::OffLoop>()) {
      std::promise<http::Response::Continuation> next;
      off_loop->start([&next](http::Response::Continuation c) { next.set_value(std::move(c)); });
      r = app.resume(req, next.get_future().get());
    }
    return std::make_pair(r.status, r.content_type == "application/json" ? http::Json::parse(r.body) : http::Json(r.body));
  };
  EXPECT_EQ(answer("GET", "/where"), std::make_pair(200, http::Json("reader")));
  EXPECT_EQ(answer("POST", "/where"), std::make_pair(200, http::Json("writer")));
  EXPECT_EQ(answer("GET", "/here"), std::make_pair(200, http::Json("loop")));
  EXPECT_EQ(answer("GET", "/report"), std::make_pair(200, http::Json({"long reader", 0})));
  EXPECT_EQ(answer("POST", "/items/one"), std::make_pair(200, http::Json({{"in", "writer"}, {"outside", 0}})));
  EXPECT_EQ(answer("POST", "/items/refused"), std::make_pair(409, http::Json({{"detail", "لا"}})));
  EXPECT_EQ(answer("POST", "/items/two"), std::make_pair(200, http::Json({{"in", "writer"}, {"outside", 1}})));
  EXPECT_EQ(answer("GET", "/nothing").first, 404);
  EXPECT_EQ(answer("POST", "/handed/three"),
            std::make_pair(200, http::Json({{"checked", "reader"}, {"written", "writer"}, {"stored", 3}})));
  EXPECT_EQ(answer("POST", "/handed/orphan"), std::make_pair(500, http::Json("Internal Server Error")));
  EXPECT_EQ(answered_after, 1);
  EXPECT_EQ(stored(), (std::vector<std::string>{"one", "two", "three"}));
  // Without workers of their own, long reads run on the readers.
  app.long_readers = nullptr;
  EXPECT_EQ(answer("GET", "/report"), std::make_pair(200, http::Json({"reader", 3})));
}

// A write done as several shared writes, each going on once its commit is known: every step's
// outcome reaches the next, a failed commit says so, and an app with no writer (each step then in
// the route's own transaction) answers the same.
TEST_F(WriterTest, AWriteInStepsGoesOnAfterEachCommit) {
  struct Run {
    std::vector<std::string> names;
    std::size_t next = 0;
    http::Json outcomes = http::Json::array();
  };
  std::function<http::Response(http::Request&, std::shared_ptr<Run>)> step;
  step = [&](http::Request& req, std::shared_ptr<Run> run) {
    return http::in_shared_write([&, run]() -> http::Response {
      const std::string& name = run->names[run->next];
      req.db().begin_write();
      if (name == "orphan") {
        req.db().exec("INSERT INTO child(parent_id) VALUES (99)");  // fails at commit
      } else {
        req.db().exec("INSERT INTO items(name) VALUES (?)", name);
      }
      req.db().commit();
      return http::after_commit([&, run, name](bool committed) -> http::Response {
        run->outcomes.push_back({name, committed});
        if (++run->next < run->names.size()) return step(req, run);
        return http::json_response(run->outcomes);
      });
    });
  };
  const auto routes = [&](http::App& app) {
    app.session_factory = [this] { return std::make_shared<db::Session>(engine_.session()); };
    app.router.post("/steps/{names}", http::placed(http::Placement::checking, [&](http::Request& req) {
      auto run = std::make_shared<Run>();
      std::string names = req.path_param("names");
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        run->names.push_back(names.substr(at, comma - at));
        at = comma + 1;
      }
      return step(req, run);
    }));
  };
  const auto answer = [](http::App& app, const std::string& target) {
    http::Request req("POST", target);
    http::Response r = app.handle(req);
    while (auto off_loop = r.take<http::Response::OffLoop>()) {
      std::promise<http::Response::Continuation> next;
      off_loop->start([&next](http::Response::Continuation c) { next.set_value(std::move(c)); });
      r = app.resume(req, next.get_future().get());
    }
    EXPECT_TRUE(r.made());
    return std::make_pair(r.status, http::Json::parse(r.body));
  };

  {
    async::WorkerPool checks(1, 0);
    async::Writer writer(engine_.pool(), 64, kNoTimeLimit);
    http::App app;
    routes(app);
    app.checks = [&checks](std::function<void()> w, std::function<void()> d) { checks.run(std::move(w), std::move(d)); };
    app.writer = [&writer](std::function<void()> w, std::function<void()> d) { writer.run(std::move(w), std::move(d)); };
    app.grouped_writer = [&writer](std::function<void(db::Connection&)> w, std::function<void(bool)> d) {
      writer.run_grouped(std::move(w), std::move(d));
    };
    EXPECT_EQ(answer(app, "/steps/a,orphan,b"),
              std::make_pair(200, http::Json::array({{"a", true}, {"orphan", false}, {"b", true}})));
    writer.stop();
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));

  http::App bare;
  routes(bare);
  EXPECT_EQ(answer(bare, "/steps/c,d"), std::make_pair(200, http::Json::array({{"c", true}, {"d", true}})));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
