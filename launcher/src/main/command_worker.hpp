#pragma once
// Runs the command bodies on one thread of their own, one at a time in arrival order, so a start
// that waits up to a minute for the backend never freezes the caller (the window's loop).
#include "main/dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zentill::launcher {

class CommandWorker {
 public:
  using Reply = std::function<void(const CommandAnswer&)>;

  CommandWorker(const LauncherApp& app, ServerState& state);
  // Runs what was submitted before, then ends the thread.
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // Returns at once; `reply` is called exactly once, on the worker thread, in submission order.
  void submit(std::string name, CommandArgs args, Reply reply);
  // Runs `task` on the worker thread in its turn among the commands.
  void post(std::function<void()> task);

 private:
  void run();

  const LauncherApp& app_;
  ServerState& state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace zentill::launcher
