// The one owner of the pools and the writer: its stop closes every runner first, lets what waits
// go, lets the running job finish (and its answer go), rolls back the writer's open group, joins,
// and only then destroys; a runner called after it, even after the owner is gone, runs nothing.
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace zentill;

namespace {

using namespace std::chrono_literals;

// What a test's jobs did, seen from the test's thread.
struct JobsSeen {
  std::atomic<int> ran{0};
  std::atomic<int> answered{0};
  std::atomic<int> posted{0};
};

// A loop that counts what is handed to it and runs it there and then.
async::PostBack counting_loop_of(const std::shared_ptr<JobsSeen>& seen) {
  return [seen](std::function<void()> fn) {
    ++seen->posted;
    fn();
  };
}

// A job that holds its worker until it is let through.
struct HeldJob {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(AsyncWorkers, TheStopLetsTheQueueGoAndWaitsOnlyForTheRunningJob) {
  auto seen = std::make_shared<JobsSeen>();
  std::optional<async::Workers> workers(std::in_place, counting_loop_of(seen));
  const async::PoolRunner pool = workers->pool(1, 0, "test-pool");
  HeldJob hold;
  pool.run(
      [&hold, seen] {
        hold.started.set_value();
        hold.released.wait();
        ++seen->ran;
      },
      [seen] { ++seen->answered; });
  for (int i = 0; i < 100; ++i) pool.run([seen] { ++seen->ran; }, [seen] { ++seen->answered; });
  hold.started.get_future().wait();

  auto stopping = std::async(std::launch::async, [&workers] { workers->stop(); });
  // The stop waits for the job running, and for nothing queued behind it.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(pool.stopped());
  hold.release.set_value();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen->ran.load(), 1) << "queued work ran after the stop";
  EXPECT_EQ(seen->answered.load(), 0) << "a result came back after the stop";
  EXPECT_EQ(seen->posted.load(), 0);

  // The runner outlives its pool and its owner: what it is handed now is let go, never run here.
  workers.reset();
  bool ran = false;
  pool.run([&ran] { ran = true; }, [&ran] { ran = true; });
  EXPECT_TRUE(pool.run_background([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.background_pending(), 0u);
}

// The flag a running job can watch is set when the stop begins, before any join, so a job that
// waits on something outside ends early rather than hold the stop.
TEST(AsyncWorkers, ARunningJobSeesTheStopBegin) {
  auto seen = std::make_shared<JobsSeen>();
  async::Workers workers(counting_loop_of(seen));
  const async::PoolRunner pool = workers.pool(2, 0, "test-pool");
  const auto flag = pool.stopped_flag();
  ASSERT_NE(flag, nullptr);
  std::promise<void> waiting;
  pool.run(
      [flag, &waiting, seen] {
        waiting.set_value();
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!flag->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ++seen->ran;
      },
      [seen] { ++seen->answered; });
  waiting.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  workers.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(seen->ran.load(), 1);
  EXPECT_EQ(seen->answered.load(), 0);
  EXPECT_TRUE(flag->load());
  // A pool asked for after the stop reaches nothing.
  const async::PoolRunner late = workers.pool(1, 0, "late");
  EXPECT_TRUE(late.stopped());
  bool ran = false;
  late.run([&ran] { ran = true; }, {});
  EXPECT_FALSE(ran);
}

// The writer at the stop: what waits is never begun, a group still open is rolled back (none of
// its units can be answered), and nothing is written or answered after.
TEST(AsyncWorkers, TheWritersStopBeginsNothingAndRollsBackTheOpenGroup) {
  zentill::testing::TempDir dir;
  db::ConnectionOptions options;
  options.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000"};
  db::Engine engine(dir.path() / "w.db", options);
  {
    db::Session s = engine.session();
    s.exec("CREATE TABLE items(name TEXT NOT NULL)");
    s.commit();
  }
  const auto stored = [&engine] {
    db::Session s = engine.session();
    return s.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
  };
  const auto insert = [](db::Connection& c, const char* name) {
    db::Session s = db::Session::nested(c);
    s.exec("INSERT INTO items(name) VALUES (?)", std::string(name));
    s.commit();
  };

  auto seen = std::make_shared<JobsSeen>();
  async::Workers workers(counting_loop_of(seen));
  // Groups end only when nothing grouped waits.
  const async::WriterRunner writer = workers.writer(engine.pool(), 64, std::chrono::hours(1));
  HeldJob hold;
  // The group's first unit runs and holds the writer; the second waits behind it.
  writer.run_grouped(
      [&](db::Connection& c) {
        insert(c, "first");
        hold.started.set_value();
        hold.released.wait();
        ++seen->ran;
      },
      [seen](bool) { ++seen->answered; });
  writer.run_grouped([&](db::Connection& c) { insert(c, "second"); ++seen->ran; }, [seen](bool) { ++seen->answered; });
  writer.run([&] { ++seen->ran; }, [seen] { ++seen->answered; });
  hold.started.get_future().wait();

  auto stopping = std::async(std::launch::async, [&workers] { workers.stop(); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  hold.release.set_value();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen->ran.load(), 1);
  EXPECT_EQ(seen->answered.load(), 0);
  EXPECT_EQ(stored(), 0) << "a unit nobody could hear of was stored";

  bool ran = false;
  writer.run([&ran] { ran = true; }, [&ran] { ran = true; });
  writer.run_grouped([&ran](db::Connection&) { ran = true; }, [&ran](bool) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(stored(), 0);
}

}  // namespace
