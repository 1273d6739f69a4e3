#pragma once
// The Telegram runtime as the start-up builds it (its pool, on an owner of pools of its own, and
// the database its alerts read), started for one test's life and handed to what the test builds:
// with a runtime that is not started the Bot API calls run in place, so a slow one would hold the
// caller's thread, and the alerts read no store chat.
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"
#include "telegram/alerts.hpp"

#include <utility>

namespace zentill::testing {

class TelegramPool {
 public:
  // `open`: the test's database; `post_back`: the test's loop, for results that must come back on it.
  explicit TelegramPool(db::SessionOpener open, async::PostBack post_back = {})
      : runtime_(std::move(open)), workers_(std::move(post_back)) {
    runtime_.run_on(workers_.pool(4, telegram_alerts::kAlertQueueLimit, "telegram"));
  }
  TelegramPool(const TelegramPool&) = delete;
  TelegramPool& operator=(const TelegramPool&) = delete;

  telegram_alerts::Runtime& runtime() { return runtime_; }
  // The pool's stop (as the start-up's once its loop has ended): what waits is let go, a call in
  // flight is abandoned, and what comes later is let go too.
  void stop() { workers_.stop(); }

 private:
  telegram_alerts::Runtime runtime_;  // built first, gone last: the workers are joined before
  async::Workers workers_;
};

}  // namespace zentill::testing
