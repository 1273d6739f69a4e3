/*
 * Claims a database file for one serving process through locks on a file beside it. serve() opens
 * the lock file, tries to take the owner byte and, when that fails, looks at the replacing byte to
 * choose between waiting and refusing. The returned FileOwner holds the descriptor, and the claim
 * lasts as long as that stays open: moving the object moves the claim, destroying it ends it.
 */
#include "framework/db/file_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace zentill::db {

namespace fs = std::filesystem;

namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kReplacingByte = 1;
// How often a server waiting for a replacement looks again.
constexpr std::chrono::milliseconds kReplacedPoll{100};

// The struct starts zeroed because the open-file-description commands require l_pid to be 0.
struct flock byte_lock(short type, off_t byte) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Whether the byte was taken; false while another description holds it.
bool try_take(int fd, off_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw std::system_error(errno, std::generic_category());
  }
  return true;
}

// F_OFD_GETLK takes no lock. It overwrites the struct with a lock that conflicts, or sets l_type
// to F_UNLCK if there is none; locks held through this same descriptor do not conflict.
bool held_elsewhere(int fd, off_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) throw std::system_error(errno, std::generic_category());
  return lock.l_type != F_UNLCK;
}

}  // namespace

fs::path owner_lock_path(const fs::path& database) {
  std::error_code error;
  // weakly_canonical also accepts a file that does not exist yet. The fallbacks resolve less:
  // first the absolute path with its links left in, then the path as given.
  fs::path resolved = fs::weakly_canonical(database, error);
  if (error) resolved = fs::absolute(database, error);
  if (error) resolved = database;
  resolved += ".lock";
  return resolved;
}

FileOwner FileOwner::serve(const fs::path& database, const std::function<void()>& on_wait) {
  const fs::path lock_path = owner_lock_path(database);
  // Never through a link: the lock beside a store is the store's, not a file someone planted.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("unable to open the database file " + database.string() + ": its lock " +
                             lock_path.string() + " cannot be opened: " + std::strerror(errno));
  }
  // Wrapped at once, so that an exception below closes the descriptor.
  FileOwner owner(fd);
  bool waited = false;
  try {
    while (!try_take(fd, kOwnerByte)) {
      if (!held_elsewhere(fd, kReplacingByte)) {
        throw std::runtime_error("the database file " + database.string() +
                                 " is already served by another server; stop that one before starting this one");
      }
      // A restore or a wipe: the server serves what it leaves.
      if (!waited && on_wait) on_wait();
      waited = true;
      std::this_thread::sleep_for(kReplacedPoll);
    }
  } catch (const std::system_error& e) {
    // The refusal above is a plain runtime_error and passes this handler unchanged.
    throw std::runtime_error("cannot lock the database file " + database.string() + ": " + e.what());
  }
  return owner;
}

FileOwner::FileOwner(FileOwner&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileOwner& FileOwner::operator=(FileOwner&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileOwner::~FileOwner() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zentill::db
