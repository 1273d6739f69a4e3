#pragma once
// The Telegram pool as the start-up builds it, handed to the alerts for one test's life: without
// one the Bot API calls run in place, so a slow one would hold the caller's thread.
#include "framework/async/worker_pool.hpp"
#include "telegram/alerts.hpp"

namespace zentill::testing {

class TelegramPool {
 public:
  TelegramPool() { telegram_alerts::run_telegram_on(&pool_); }
  ~TelegramPool() { telegram_alerts::run_telegram_on(nullptr); }
  TelegramPool(const TelegramPool&) = delete;
  TelegramPool& operator=(const TelegramPool&) = delete;

 private:
  async::WorkerPool pool_{4, telegram_alerts::kAlertQueueLimit, "telegram"};
};

}  // namespace zentill::testing
