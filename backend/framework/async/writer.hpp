#pragma once
// The one writer of a database file: a thread of its own that runs write work in arrival order,
// so writers queue here instead of sleeping in SQLite's busy handler, and whose results go back
// to the event loop.
//
// Grouped work shares one transaction (and so one commit, one fsync) with the grouped work queued
// right behind it: each unit runs in a savepoint of its own (a refusal undoes that unit alone),
// and every unit of the group hears of the outcome only after the shared commit. A group ends
// when nothing grouped waits, after `max_group` units or once it has run for `max_group_time`,
// so its first unit's answer never waits long behind the ones that joined it. Work that is not
// grouped runs alone, after the open group has committed.
//
// The stop (close(), once the loop that hears the answers has ended): what waits is let go, never
// begun; the job running finishes, and its `done` is let go; a group still open is rolled back,
// since none of its units can be answered any more (a sale never answered must not be stored:
// the desk sends it again).
#include "framework/async/worker_pool.hpp"
#include "framework/db/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zentill::async {

class Writer {
 public:
  // `max_group`: grouped units that may share one commit; `post_back`: how the `done`s reach the
  // event loop (unset: they run on the writer thread).
  explicit Writer(std::shared_ptr<db::Pool> pool, std::size_t max_group = 64,
                  std::chrono::milliseconds max_group_time = std::chrono::milliseconds(20), PostBack post_back = {});
  Writer(std::shared_ptr<db::Pool> pool, PostBack post_back)
      : Writer(std::move(pool), 64, std::chrono::milliseconds(20), std::move(post_back)) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `work` alone on the writer thread, then `done` on the event loop.
  void run(std::function<void()> work, std::function<void()> done);
  // Runs `work` inside the shared transaction of a group (open on `connection`; take sessions
  // on it with db::Session::nested), then `done(committed)` on the event loop once the group's
  // commit has succeeded (true) or failed (false: nothing of the group was stored).
  void run_grouped(std::function<void(db::Connection& connection)> work, std::function<void(bool committed)> done);

  // The stop, as above; returns once a commit or a write job under way has ended, and from then
  // on work handed in is let go. Once it has returned, no commit and no write job begins.
  void close();
  // Waits for the thread to end (after close()).
  void join();
  // close(), then join().
  void stop();
  // True on the writer thread.
  [[nodiscard]] bool on_writer_thread() const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
    std::function<void(db::Connection&)> grouped_work;
    std::function<void(bool)> grouped_done;
  };
  void push(Job job);
  void post_back(std::function<void()> done) const;
  void loop();
  void run_grouped_job(Job& job);
  void finish_group(bool commit);
  bool next_is_grouped();
  // The open group, never to be answered: rolled back, its `done`s let go.
  void abandon_group();

  std::shared_ptr<db::Pool> pool_;
  std::size_t max_group_;
  std::chrono::milliseconds max_group_time_;
  PostBack post_back_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::atomic<bool> closed_{false};
  // Held across a shared commit or a write job, and by close(): either ends before the stop or
  // sees it.
  std::mutex commit_mutex_;
  // Writer thread only.
  db::PooledConnection group_connection_;
  std::vector<std::function<void(bool)>> group_done_;
  std::chrono::steady_clock::time_point group_started_;
  std::thread thread_;
};

}  // namespace zentill::async
