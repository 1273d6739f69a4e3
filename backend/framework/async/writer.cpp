#include "framework/async/writer.hpp"

#include "framework/log/log.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace zentill::async {

Writer::Writer(std::shared_ptr<db::Pool> pool, std::size_t max_group, std::chrono::milliseconds max_group_time,
               PostBack post_back)
    : pool_(std::move(pool)),
      max_group_(max_group == 0 ? 1 : max_group),
      max_group_time_(max_group_time),
      post_back_(std::move(post_back)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "db-writer");  // how ps/top and the benchmarks tell it apart
    loop();
  });
}

Writer::~Writer() { stop(); }

void Writer::post_back(std::function<void()> done) const {
  if (closed_.load()) return;  // nobody is left to hear it
  if (post_back_) {
    post_back_(std::move(done));
  } else {
    done();
  }
}

void Writer::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // A commit under way ends first; any later one sees the stop and rolls back.
  { std::lock_guard commit(commit_mutex_); }
  dropped.clear();
}

void Writer::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Writer::stop() {
  close();
  join();
}

bool Writer::on_writer_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Writer::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;  // let go: see close()
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Writer::run(std::function<void()> work, std::function<void()> done) {
  Job job;
  job.work = std::move(work);
  job.done = std::move(done);
  push(std::move(job));
}

void Writer::run_grouped(std::function<void(db::Connection&)> work, std::function<void(bool)> done) {
  Job job;
  job.grouped_work = std::move(work);
  job.grouped_done = std::move(done);
  push(std::move(job));
}

bool Writer::next_is_grouped() {
  if (group_done_.size() >= max_group_ || std::chrono::steady_clock::now() - group_started_ >= max_group_time_) {
    return false;
  }
  std::lock_guard lock(mutex_);
  return !queue_.empty() && queue_.front().grouped_work;
}

void Writer::finish_group(bool commit) {
  if (group_done_.empty() && !group_connection_) return;
  bool committed = false;
  if (group_connection_) {
    std::lock_guard commit_lock(commit_mutex_);
    try {
      if (commit && !closed_.load() && group_connection_->in_transaction()) {
        group_connection_->exec("COMMIT");
        committed = true;
      }
    } catch (const std::exception& e) {
      log::error(std::string("shared commit failed: ") + e.what());
    }
    if (!committed) {
      try {
        if (group_connection_->in_transaction()) group_connection_->exec("ROLLBACK");
      } catch (const std::exception& e) {
        // The pool closes a connection handed back inside a transaction.
        log::error(std::string("rollback of the shared transaction failed: ") + e.what());
      }
    }
    group_connection_.reset();
  }
  auto done = std::exchange(group_done_, {});
  for (auto& d : done) {
    post_back([d = std::move(d), committed] { d(committed); });
  }
}

void Writer::abandon_group() {
  if (group_connection_ || !group_done_.empty()) {
    log::warning("the writer stopped with a shared write open: rolled back, unanswered");
  }
  group_done_.clear();
  finish_group(false);
}

void Writer::run_grouped_job(Job& job) {
  if (!group_connection_) {
    try {
      group_connection_ = pool_->acquire();
      group_connection_->exec("BEGIN IMMEDIATE");
      group_started_ = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      log::error(std::string("cannot begin the shared write transaction: ") + e.what());
      group_connection_.reset();
      post_back([d = std::move(job.grouped_done)] { d(false); });
      return;
    }
  }
  try {
    job.grouped_work(*group_connection_);
  } catch (const std::exception& e) {
    log::error(std::string("grouped write failed: ") + e.what());
  } catch (...) {
    log::error("grouped write failed");
  }
  group_done_.push_back(std::move(job.grouped_done));
  // SQLite ends a transaction by itself after some errors (disk full, I/O): everything the group
  // wrote is gone, so none of its units may answer as stored.
  if (!group_connection_->in_transaction()) {
    log::error("the shared write transaction was rolled back by the database");
    finish_group(false);
  }
}

void Writer::loop() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && !closed_.load() && (group_connection_ || !group_done_.empty())) {
        lock.unlock();
        finish_group(true);
        lock.lock();
      }
      wake_.wait(lock, [this] { return closed_.load() || !queue_.empty(); });
      if (closed_.load()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.grouped_work) {
      run_grouped_job(job);
      if (!closed_.load() && !next_is_grouped()) finish_group(true);
      continue;
    }
    finish_group(true);
    {
      // Taken after the pop, so close() may have returned since: the job is then let go unbegun,
      // and one begun holds close() until it ends, as a shared commit does.
      std::lock_guard commit(commit_mutex_);
      if (closed_.load()) break;
      try {
        job.work();
      } catch (const std::exception& e) {
        log::error(std::string("write job failed: ") + e.what());
      } catch (...) {
        log::error("write job failed");
      }
    }
    if (job.done) post_back(std::move(job.done));
  }
  abandon_group();
}

}  // namespace zentill::async
