#pragma once
// The Telegram runtime as the start-up builds it (its pool, and the database its alerts read),
// handed to the alerts for one test's life: without one the Bot API calls run in place, so a slow
// one would hold the caller's thread, and the alerts read no store chat.
#include "framework/async/worker_pool.hpp"
#include "framework/db/sqlite.hpp"
#include "telegram/alerts.hpp"

#include <utility>

namespace zentill::testing {

class TelegramPool {
 public:
  // `open`: the test's database; `post_back`: the test's loop, for results that must come back on it.
  explicit TelegramPool(db::SessionOpener open, async::PostBack post_back = {})
      : runtime_{&pool_, std::move(open)}, pool_(4, telegram_alerts::kAlertQueueLimit, "telegram", std::move(post_back)) {
    telegram_alerts::run_telegram_on(&runtime_);
  }
  // The runtime is taken back, then the pool joins its workers, then the runtime goes: a worker
  // that took it just before still finds it.
  ~TelegramPool() { telegram_alerts::run_telegram_on(nullptr); }
  TelegramPool(const TelegramPool&) = delete;
  TelegramPool& operator=(const TelegramPool&) = delete;

 private:
  telegram_alerts::Runtime runtime_;  // names pool_, built next
  async::WorkerPool pool_;
};

}  // namespace zentill::testing
