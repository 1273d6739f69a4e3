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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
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
    if (!done) return;
    if (post_back_) {
      post_back_(std::move(done));
    } else {
      done();
    }
  };
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(job), false});
  }
  wake_.notify_one();
}

bool WorkerPool::run_background(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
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
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job.work();
    } catch (const std::exception& e) {
      log::error(std::string("background job failed: ") + typeid(e).name());
    } catch (...) {
      log::error("background job failed");
    }
    if (job.background) {
      std::lock_guard lock(mutex_);
      --background_pending_;
    }
  }
}

}  // namespace zentill::async
