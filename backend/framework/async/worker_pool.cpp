/*
 * Each thread loops in worker(), taking jobs from one shared queue in arrival order and running
 * them outside the lock. mutex_ guards the queue and the background count, and wake_ tells
 * sleeping threads of a new job or of the stop. closed_ is atomic because a running job also reads
 * it without the lock. close() has to come before join(), since a thread leaves its loop only once
 * closed_ is set.
 */
#include "framework/async/worker_pool.hpp"

#include "framework/log/log.hpp"

#include <pthread.h>

#include <exception>
#include <typeinfo>
#include <utility>

namespace zentill::async {

WorkerPool::WorkerPool(std::size_t threads, std::size_t background_limit, const char* name, PostBack post_back)
    : background_limit_(background_limit), post_back_(std::move(post_back)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      ::pthread_setname_np(::pthread_self(), name);
      worker();
    });
  }
}

WorkerPool::~WorkerPool() {
  close();
  join();
}

void WorkerPool::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a thread between testing its wait condition and falling asleep
    // cannot miss the notify below.
    closed_.store(true);
    dropped.swap(queue_);
    for (const Job& job : dropped) {
      // Only jobs still queued are taken off here; one already running takes itself off in
      // worker().
      if (job.background) --background_pending_;
    }
  }
  wake_.notify_all();
  // What the jobs held goes here, outside the lock, on the thread that stops the pool.
  dropped.clear();
}

void WorkerPool::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPool::run(std::function<void()> work, std::function<void()> done) {
  auto job = [this, work = std::move(work), done = std::move(done)]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      log::error(std::string("worker job failed: ") + e.what());
    } catch (...) {
      log::error("worker job failed");
    }
    // Closed meanwhile: the one who waits for it is gone with the loop.
    if (!done || closed_.load()) return;
    if (post_back_) {
      post_back_(std::move(done));
    } else {
      done();
    }
  };
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;
    queue_.push_back(Job{std::move(job), false});
  }
  wake_.notify_one();
}

bool WorkerPool::run_background(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return true;
    // Running jobs count too: with a limit of 2, one running and one queued, a third is refused.
    if (background_pending_ >= background_limit_) return false;
    ++background_pending_;
    queue_.push_back(Job{std::move(work), true});
  }
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::background_pending() const {
  std::lock_guard lock(mutex_);
  return background_pending_;
}

void WorkerPool::worker() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_.load() || !queue_.empty(); });
      if (closed_.load()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Catches what background work throws, and for run() what `done` or the hand-over throws,
    // since its wrapper already catches `work`.
    try {
      job.work();
    } catch (const std::exception& e) {
      log::error(std::string("background job failed: ") + typeid(e).name());
    } catch (...) {
      log::error("background job failed");
    }
    const bool background = job.background;
    job = Job{};  // what it held goes before the next wait
    if (background) {
      std::lock_guard lock(mutex_);
      // Counted down only after the job's captures are gone, so a background job holds its place
      // until then.
      --background_pending_;
    }
  }
}

}  // namespace zentill::async
