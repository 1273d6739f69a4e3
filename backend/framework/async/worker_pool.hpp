#pragma once
// A pool of threads of its own for slow blocking work (outside HTTP calls) whose results go back
// to the event loop. Kept apart from the server's two workers, so that a long outside wait never
// delays a password check. The server's pools are held by one owner (async::Workers), which
// hands out runners that stay safe to call after the stop.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentill::async {

// Hands a function to the event loop, from any thread (Server::loop's `post`, given by the
// start-up). Unset: the function runs where it is handed over, as in unit tests without a loop.
using PostBack = std::function<void(std::function<void()>)>;

class WorkerPool {
 public:
  // `background_limit`: fire-and-forget jobs that may wait at once; more are refused.
  // `name`: the threads' name, as ps and top show it (at most 15 bytes).
  // `post_back`: how a job's `done` reaches the event loop.
  WorkerPool(std::size_t threads, std::size_t background_limit, const char* name = "worker", PostBack post_back = {});
  // close(), then join().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a pool thread, then `done` (when set) through `post_back` (on the pool thread
  // when there is none). Never refused: a waiting caller holds it. A throw from `work` is logged
  // and `done` still runs. Once the pool is closed, both are let go.
  void run(std::function<void()> work, std::function<void()> done);
  // A job nobody waits for; false (and nothing queued) when `background_limit` jobs wait already.
  // Once the pool is closed it is let go (true).
  bool run_background(std::function<void()> work);

  // Background jobs waiting or running.
  std::size_t background_pending() const;

  // The stop: no new work is taken, what waits is let go (never begun), each thread ends once the
  // job it runs has finished, and the `done` of that job is let go too (nobody is left to hear
  // it). Returns at once.
  void close();
  // Waits for the threads to end (after close()).
  void join();

 private:
  struct Job {
    std::function<void()> work;
    bool background = false;
  };
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t background_limit_;
  PostBack post_back_;
  std::size_t background_pending_ = 0;
  std::atomic<bool> closed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace zentill::async
