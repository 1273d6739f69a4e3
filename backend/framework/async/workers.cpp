#include "framework/async/workers.hpp"

#include <utility>

namespace zentill::async {

namespace detail {

// What a runner reaches its pool through: the pool while the owner runs, nothing once its stop
// has begun. The door outlives the pool (the runners share it), the pool does not outlive the
// owner.
struct PoolDoor {
  std::mutex mutex;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<bool> stopped{false};
};

struct WriterDoor {
  std::mutex mutex;
  std::unique_ptr<Writer> writer;
};

}  // namespace detail

void PoolRunner::run(std::function<void()> work, std::function<void()> done) const {
  if (!door_) return;
  std::lock_guard lock(door_->mutex);
  if (door_->pool) door_->pool->run(std::move(work), std::move(done));
}

bool PoolRunner::run_background(std::function<void()> work) const {
  if (!door_) return true;
  std::lock_guard lock(door_->mutex);
  return door_->pool ? door_->pool->run_background(std::move(work)) : true;
}

std::size_t PoolRunner::background_pending() const {
  if (!door_) return 0;
  std::lock_guard lock(door_->mutex);
  return door_->pool ? door_->pool->background_pending() : 0;
}

std::shared_ptr<const std::atomic<bool>> PoolRunner::stopped_flag() const {
  if (!door_) return nullptr;
  return std::shared_ptr<const std::atomic<bool>>(door_, &door_->stopped);
}

bool PoolRunner::stopped() const { return !door_ || door_->stopped.load(); }

void WriterRunner::run(std::function<void()> work, std::function<void()> done) const {
  if (!door_) return;
  std::lock_guard lock(door_->mutex);
  if (door_->writer) door_->writer->run(std::move(work), std::move(done));
}

void WriterRunner::run_grouped(std::function<void(db::Connection&)> work, std::function<void(bool)> done) const {
  if (!door_) return;
  std::lock_guard lock(door_->mutex);
  if (door_->writer) door_->writer->run_grouped(std::move(work), std::move(done));
}

Workers::Workers(PostBack post_back) : post_back_(std::move(post_back)) {}

Workers::~Workers() { stop(); }

PoolRunner Workers::pool(std::size_t threads, std::size_t background_limit, const char* name) {
  auto door = std::make_shared<detail::PoolDoor>();
  std::lock_guard lock(mutex_);
  if (stopped_) {
    door->stopped.store(true);
  } else {
    door->pool = std::make_unique<WorkerPool>(threads, background_limit, name, post_back_);
    pools_.push_back(door);
  }
  return PoolRunner(std::move(door));
}

WriterRunner Workers::writer(std::shared_ptr<db::Pool> connections, std::size_t max_group,
                             std::chrono::milliseconds max_group_time) {
  auto door = std::make_shared<detail::WriterDoor>();
  std::lock_guard lock(mutex_);
  if (!stopped_) {
    door->writer = std::make_unique<Writer>(std::move(connections), max_group, max_group_time, post_back_);
    writers_.push_back(door);
  }
  return WriterRunner(std::move(door));
}

void Workers::stop() {
  std::vector<std::shared_ptr<detail::PoolDoor>> pool_doors;
  std::vector<std::shared_ptr<detail::WriterDoor>> writer_doors;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    pool_doors.swap(pools_);
    writer_doors.swap(writers_);
  }
  // Every runner first: from here on no call reaches a pool, and work waiting on something
  // outside sees the stop.
  std::vector<std::unique_ptr<WorkerPool>> pools;
  std::vector<std::unique_ptr<Writer>> writers;
  for (const auto& door : pool_doors) door->stopped.store(true);
  for (const auto& door : pool_doors) {
    std::lock_guard lock(door->mutex);
    pools.push_back(std::move(door->pool));
  }
  for (const auto& door : writer_doors) {
    std::lock_guard lock(door->mutex);
    writers.push_back(std::move(door->writer));
  }
  // Then every pool: no new work, the queues let go, the running jobs finish.
  for (const auto& pool : pools) pool->close();
  for (const auto& writer : writers) writer->close();
  for (const auto& pool : pools) pool->join();
  for (const auto& writer : writers) writer->join();
  // Only now does any of them go.
  writers.clear();
  pools.clear();
}

}  // namespace zentill::async
