// One owner at a time for a database file, across processes: the server that serves it, or a
// program that replaces or wipes it (the launcher's restore and reset). The claim is a lock on
// "<file>.lock" beside the file (never on the file itself, which a replacement renames away and
// whose POSIX locks SQLite holds), made of two open-file-description locks that the kernel lets
// go when their holder ends, however it ends:
//   byte 0, the file's owner: held by the serving process for its whole life, and by a replacer
//           while it works;
//   byte 1, a replacement under way: held by a replacer alone, before it claims byte 0.
// The launcher speaks the same two bytes of the same file; neither program links the other.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zentill::db {

// "<file>.lock", for the file's path as the file system resolves it (links followed, the
// folder made absolute), so that every spelling of one file names one lock.
std::filesystem::path owner_lock_path(const std::filesystem::path& database);

class FileOwner {
 public:
  // Claims `database` for a server. While a replacement is under way it waits for its end
  // (`on_wait` is called once, as the wait begins); a file another process already serves is
  // refused with a std::runtime_error that names it, as is a lock file that cannot be opened.
  static FileOwner serve(const std::filesystem::path& database, const std::function<void()>& on_wait = {});
  FileOwner() = default;  // owns nothing
  FileOwner(FileOwner&& other) noexcept;
  FileOwner& operator=(FileOwner&& other) noexcept;
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner();

 private:
  explicit FileOwner(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zentill::db
