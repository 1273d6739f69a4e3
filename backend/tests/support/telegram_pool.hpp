#pragma once
// The Telegram runtime as the start-up builds it (its pool, and the database its alerts read),
// started for one test's life and handed to what the test builds: with a runtime that is not
// started the Bot API calls run in place, so a slow one would hold the caller's thread, and the
// alerts read no store chat.
#include "framework/async/worker_pool.hpp"
#include "framework/db/sqlite.hpp"
#include "telegram/alerts.hpp"

#include <utility>

namespace zentill::testing {

class TelegramPool {
 public:
  // `open`: the test's database; `post_back`: the test's loop, for results that must come back on it.
  explicit TelegramPool(db::SessionOpener open, async::PostBack post_back = {})
      : runtime_(std::move(open)), pool_(4, telegram_alerts::kAlertQueueLimit, "telegram", std::move(post_back)) {
    runtime_.run_on(&pool_);
  }
  // The runtime is stopped, then the pool joins its workers, then the runtime goes: a worker
  // that took it just before still finds it.
  ~TelegramPool() { runtime_.run_on(nullptr); }
  TelegramPool(const TelegramPool&) = delete;
  TelegramPool& operator=(const TelegramPool&) = delete;

  telegram_alerts::Runtime& runtime() { return runtime_; }

 private:
  telegram_alerts::Runtime runtime_;  // built first, gone last
  async::WorkerPool pool_;
};

}  // namespace zentill::testing
