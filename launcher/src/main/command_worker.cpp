/*
 * Turns each command into a closure on a mutex-guarded queue that a single thread drains, so
 * queued bodies never overlap. Destruction sets a flag and joins, and the thread leaves only once
 * the queue is empty.
 */
#include "main/command_worker.hpp"

#include <exception>
#include <utility>

namespace zentill::launcher {

CommandWorker::CommandWorker(const LauncherApp& app, ServerState& state) : app_(app), state_(state) {
  thread_ = std::thread([this] { run(); });
}

CommandWorker::~CommandWorker() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CommandWorker::submit(std::string name, CommandArgs args, Reply reply) {
  post([this, name = std::move(name), args = std::move(args), reply = std::move(reply)] {
    CommandAnswer answer;
    try {
      auto handled = dispatch_command(app_, state_, name, args);
      answer = handled ? std::move(*handled) : CommandAnswer::failure(not_found_text(name));
    } catch (const std::exception& e) {
      // An unexpected failure still answers the call once; a lock held meanwhile is now unusable.
      answer = CommandAnswer::failure(e.what());
    }
    // Outside the try: an exception from the reply, or from a posted task, would leave the thread
    // function and end the process.
    reply(answer);
  });
}

void CommandWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the mutex released, so more work can be queued meanwhile, even from within a task.
    task();
  }
}

}  // namespace zentill::launcher
