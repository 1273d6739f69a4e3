#pragma once
// The Telegram pool as the start-up builds it, handed to the alerts for one test's life: without
// one the Bot API calls run in place, so a slow one would hold the caller's thread.
#include "framework/async/worker_pool.hpp"
#include "telegram/alerts.hpp"

#include <utility>

namespace zentill::testing {

class TelegramPool {
 public:
  // `post_back`: the test's loop, for results that must come back on it.
  explicit TelegramPool(async::PostBack post_back = {})
      : pool_(4, telegram_alerts::kAlertQueueLimit, "telegram", std::move(post_back)) {
    telegram_alerts::run_telegram_on(&pool_);
  }
  ~TelegramPool() { telegram_alerts::run_telegram_on(nullptr); }
  TelegramPool(const TelegramPool&) = delete;
  TelegramPool& operator=(const TelegramPool&) = delete;

 private:
  async::WorkerPool pool_;
};

}  // namespace zentill::testing
