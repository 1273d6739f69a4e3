#include "framework/db/checkpoints.hpp"

#include "framework/log/log.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace zentill::db {

WalCheckpoints::WalCheckpoints(std::filesystem::path file, const ConnectionOptions& connection, Options options)
    : connection_(file, connection), wal_file_(file.string() + "-wal"), options_(options) {
  // Never waits for a lock: a checkpoint that cannot go on now is tried again later.
  sqlite3_busy_timeout(connection_.handle(), 0);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "db-checkpoint");
    loop();
  });
}

WalCheckpoints::~WalCheckpoints() { stop(); }

void WalCheckpoints::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpoints::loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) {
    lock.unlock();
    try {
      round();
    } catch (const std::exception& e) {
      log::error(std::string("WAL checkpoint failed: ") + e.what());
    }
    lock.lock();
  }
}

void WalCheckpoints::round() {
  int frames = 0, copied = 0;
  // SQLITE_BUSY here only means another checkpoint ran at the same moment.
  sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  const bool unchanged = frames == last_frames_;
  last_frames_ = frames;
  quiet_ = unchanged && frames == copied ? quiet_ + 1 : 0;
  if (quiet_ < options_.quiet_rounds) return;
  quiet_ = 0;
  std::error_code error;
  const auto size = std::filesystem::file_size(wal_file_, error);
  if (error || size == 0) return;
  // Takes the write lock only if it is free, and gives up at once if a reader still needs the WAL.
  if (sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) ==
      SQLITE_OK) {
    last_frames_ = 0;
  }
}

}  // namespace zentill::db
