#pragma once
// Checkpoints of a WAL file on a thread and a connection of their own, so that committing
// connections rarely copy pages back into the file, sync it or wait for a reader: the connections
// that commit are opened with a high wal_autocheckpoint (ConnectionOptions of the caller), left
// only as the backstop that lets a busy WAL start over.
//
// Every `interval` a passive checkpoint copies back what no reader still needs, waiting for
// nobody. Once no page has been written for `quiet_rounds` intervals and every page is back in
// the file, a truncating checkpoint tries once, without waiting, to empty the WAL file: it gives
// up (and tries again after the next quiet stretch) while a writer or a reader of an older
// snapshot is there.
#include "framework/db/sqlite.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zentill::db {

class WalCheckpoints {
 public:
  struct Options {
    std::chrono::milliseconds interval{250};
    int quiet_rounds = 4;
  };

  // Opens its connection with `connection` (its busy timeout then set to 0) and starts the thread.
  WalCheckpoints(std::filesystem::path file, const ConnectionOptions& connection, Options options);
  ~WalCheckpoints();
  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;

  // Ends the thread after its current checkpoint.
  void stop();

 private:
  void loop();
  void round();

  Connection connection_;
  std::filesystem::path wal_file_;
  Options options_;
  int last_frames_ = -1;
  int quiet_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zentill::db
