#pragma once
// The one owner of a server's worker pools and its writer: it builds each on the heap, hands out
// runners to them, and stops them all at once.
//
// A runner stays safe to call for as long as anyone keeps it, the owner's stop included: once
// the stop has begun a call lets its work and its `done` go (they are never run, neither there
// nor in place) and touches no pool. The stop, in this order: every runner is closed, so no pool
// is reachable any more; every pool and the writer is closed (no new work, what waits is let go,
// the job running finishes and its `done` is let go, the writer's open group is rolled back);
// all are joined; then all are destroyed. So the stop takes at most one running job per thread,
// whatever was queued. Call it once the loop that hears the results has ended: nothing is left
// to answer.
#include "framework/async/worker_pool.hpp"
#include "framework/async/writer.hpp"
#include "framework/db/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zentill::async {

namespace detail {
struct PoolDoor;
struct WriterDoor;
}  // namespace detail

// A pool as its callers reach it (Workers::pool). An empty one (default-built) reaches no pool:
// like a stopped one, it lets its work go.
class PoolRunner {
 public:
  PoolRunner() = default;
  // Runs `work` on the pool, then `done` on the loop; let go once the owner has stopped.
  void run(std::function<void()> work, std::function<void()> done) const;
  // A job nobody waits for (WorkerPool::run_background): false when the pool's background limit
  // is reached; let go (true) once the owner has stopped.
  bool run_background(std::function<void()> work) const;
  // Background jobs waiting or running; 0 once stopped.
  [[nodiscard]] std::size_t background_pending() const;
  // True once the owner's stop has begun, from any thread; the flag outlives the pool, so work
  // that waits on something outside (a transfer) can end early on it. Null for an empty runner.
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> stopped_flag() const;
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] explicit operator bool() const { return door_ != nullptr; }

 private:
  friend class Workers;
  explicit PoolRunner(std::shared_ptr<detail::PoolDoor> door) : door_(std::move(door)) {}
  std::shared_ptr<detail::PoolDoor> door_;
};

// The writer as its callers reach it (Workers::writer); see async::Writer. Empty: as a stopped
// one, it lets its work go.
class WriterRunner {
 public:
  WriterRunner() = default;
  void run(std::function<void()> work, std::function<void()> done) const;
  void run_grouped(std::function<void(db::Connection&)> work, std::function<void(bool committed)> done) const;
  [[nodiscard]] explicit operator bool() const { return door_ != nullptr; }

 private:
  friend class Workers;
  explicit WriterRunner(std::shared_ptr<detail::WriterDoor> door) : door_(std::move(door)) {}
  std::shared_ptr<detail::WriterDoor> door_;
};

class Workers {
 public:
  // `post_back`: how the `done`s reach the loop (Server::loop's `post`).
  explicit Workers(PostBack post_back);
  // stop().
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // A pool of its own (see WorkerPool); once stopped, a runner that reaches none.
  PoolRunner pool(std::size_t threads, std::size_t background_limit, const char* name);
  // The writer of `connections`' file (see Writer).
  WriterRunner writer(std::shared_ptr<db::Pool> connections, std::size_t max_group = 64,
                      std::chrono::milliseconds max_group_time = std::chrono::milliseconds(20));
  // The stop described above; a second call does nothing.
  void stop();

 private:
  PostBack post_back_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<detail::PoolDoor>> pools_;
  std::vector<std::shared_ptr<detail::WriterDoor>> writers_;
};

}  // namespace zentill::async
