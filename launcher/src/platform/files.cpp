/*
 * Wraps POSIX file calls so that system errors come back as text built from errno. Replacing a
 * file goes through `TempFile`: `beside` opens a hidden file in the target's folder, `write` or
 * `copy_from` fills it, and `commit` syncs it and renames it over the target; a file not committed
 * is removed by the destructor. Reading beneath a root and emptying a folder walk from descriptor
 * to descriptor, so a link is not followed on the way. The lock functions work on single bytes of
 * a descriptor from `open_lock_file`. errno is saved before a `close`, which may overwrite it.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace zentill::launcher {

namespace fs = std::filesystem;

// Joins message and number, as in "No such file or directory (os error 2)" for ENOENT. The message
// may lie in `buf`, so it is copied before returning.
std::string io_error_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form: answers the text to use
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Done make_dirs(const fs::path& dir, mode_t mode) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // The root needs no creating, and a trailing slash yields an empty last part.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(so_far.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    // `stat` follows links, so a link to a folder is accepted. An existing folder keeps its mode;
    // `mode` applies to the ones created here, less the umask.
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Failure{io_error_text(err == EEXIST ? ENOTDIR : err)};
  }
  return done();
}

Done tighten_dir(const fs::path& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Failure{io_error_text(errno)};
  // Permissions are taken away, not added: with `mode` 0700, a folder at 0755 becomes 0700 and one
  // at 0500 stays as it is.
  if ((st.st_mode & 07777 & ~mode) == 0) return done();
  if (::chmod(dir.c_str(), st.st_mode & 07777 & mode) != 0) return Failure{io_error_text(errno)};
  return done();
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  // `lstat` looks at the name itself, so a dangling link exists. Any error, not just a missing
  // name, reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file is an empty optional, while an empty file is an empty string; other errors
    // are failures.
    if (err == ENOENT) return std::optional<std::string>{};
    return Failure{io_error_text(err)};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failure{io_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

namespace {

// A link or anything of the wrong kind where a folder or a file was to be opened.
bool is_refusal(int err) { return err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENXIO; }

}  // namespace

Result<FileBeneath> read_file_beneath(const fs::path& root, const fs::path& relative, std::size_t limit) {
  using Kind = FileBeneath::Kind;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // Names that would climb, stay in place or restart at the root are refused before anything is
    // opened.
    if (name.empty() || name == "." || name == ".." || name == "/") return FileBeneath{Kind::refused, {}};
    parts.push_back(name);
  }
  if (parts.empty()) return FileBeneath{Kind::refused, {}};
  auto outcome = [](int err) -> Result<FileBeneath> {
    if (err == ENOENT) return FileBeneath{Kind::missing, {}};
    if (is_refusal(err)) return FileBeneath{Kind::refused, {}};
    return Failure{io_error_text(err)};
  };
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return outcome(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each step opens one name relative to the folder already held, so renaming or swapping a
    // parent meanwhile cannot redirect the walk. O_NOFOLLOW alone would guard just the last name
    // of a longer path.
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) return outcome(err);
    dir = next;
  }
  // Non-blocking, so a FIFO never hangs the caller before it is seen for what it is.
  int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dir);
  if (fd < 0) return outcome(err);
  const Fd closer(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failure{io_error_text(errno)};
  // Checked on the open descriptor, so it describes the very file that is read. A link count other
  // than one means that the file has another name, perhaps outside the root, or none any more.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uintmax_t>(st.st_size) > limit)
    return FileBeneath{Kind::refused, {}};
  FileBeneath found{Kind::file, {}};
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{io_error_text(errno)};
    }
    if (n == 0) break;
    found.bytes.append(buf, static_cast<std::size_t>(n));
    if (found.bytes.size() > limit) return FileBeneath{Kind::refused, {}};  // it grew while read
  }
  return found;
}

namespace {

// One `write` may take fewer bytes than asked, so it goes on from where the last one stopped.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done_bytes = 0;
  while (done_bytes < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done_bytes, bytes.size() - done_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done_bytes += static_cast<std::size_t>(n);
  }
  return true;
}

// The longest name a folder takes; NAME_MAX where it cannot tell.
std::size_t longest_name_in(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the current folder. `pathconf` gives -1
  // on an error as well as for no limit.
  const long most = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : NAME_MAX;
}

// The random tail of a temporary file's name; its longest form is what a name must leave room for.
constexpr const char* kTempFileTail = ".tmp-";
// The largest 32-bit value, ten digits, the widest that `std::random_device` gives here.
constexpr const char* kLongestRandom = "4294967295";

}  // namespace

std::string hidden_name_beside(const fs::path& target, const std::string& tail) {
  const std::string name = target.filename().string();
  const std::size_t most = longest_name_in(target.parent_path());
  std::string hidden = ".";
  // The 1 is the leading dot. With 255-byte names and the 15-byte tail ".tmp-4294967295", a name
  // of up to 239 bytes is kept whole.
  if (1 + name.size() + tail.size() <= most) {
    hidden += name;
  } else {
    // FNV-1a of the whole name: names cut to the same head stay apart.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char mark[10];
    std::snprintf(mark, sizeof mark, "-%08x", hash);
    // The 9 is the mark, a dash and eight hex digits. In the same case 255 - 1 - 15 - 9 leaves 230
    // bytes of the name's head.
    const std::size_t room = most > 1 + tail.size() + 9 ? most - 1 - tail.size() - 9 : 0;
    std::size_t keep = std::min(room, name.size());
    // Cut before a character, never inside one of UTF-8's several bytes.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    hidden.append(name, 0, keep);
    hidden += mark;
  }
  hidden += tail;
  return hidden;
}

// Foretells, without creating anything, the name and path lengths that `TempFile::beside` and the
// final rename would need. The temporary name is measured with its longest random tail, so the
// outcome does not hang on the number drawn.
Done can_put_file_at(const fs::path& target) {
  const fs::path dir = target.parent_path();
  const std::size_t most = longest_name_in(dir);
  std::string longest_tail = kTempFileTail;
  longest_tail += kLongestRandom;
  const std::string temp = hidden_name_beside(target, longest_tail);
  if (target.filename().string().size() > most || temp.size() > most) return Failure{io_error_text(ENAMETOOLONG)};
  // A path's length counts its closing NUL.
  if (target.string().size() >= PATH_MAX || (dir / temp).string().size() >= PATH_MAX) return Failure{io_error_text(ENAMETOOLONG)};
  struct stat st{};
  // A rename cannot replace a folder with a file. `lstat` lets a link to a folder pass, since the
  // rename replaces the link itself.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Failure{io_error_text(EISDIR)};
  return done();
}

// The file lies in the target's own folder because a rename works within one file system.
Result<TempFile> TempFile::beside(const fs::path& target, mode_t mode) {
  fs::path dir = target.parent_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tail = kTempFileTail;  // in steps: GCC 12 warns falsely (-Wrestrict) on `"…" + text`
    tail += std::to_string(rd());
    fs::path temp = dir / hidden_name_beside(target, tail);
    // O_EXCL makes a taken name fail instead of opening somebody's file; a new number is then
    // drawn, up to 16 times.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(std::move(temp), fd);
    if (errno != EEXIST) return Failure{io_error_text(errno)};
  }
  return Failure{io_error_text(EEXIST)};
}

// The source is left with no descriptor and marked committed, so its destructor neither closes nor
// unlinks what now belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

// Writes at the current offset, so successive calls append to one another.
Done TempFile::write(const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{io_error_text(errno)};
    }
    written += static_cast<std::size_t>(n);
  }
  return done();
}

// Copies from the source's current offset to its end, or at most `limit` bytes; reaching the limit
// is not an error. Both descriptors end up just behind what was copied, whichever branch ran.
Done TempFile::copy_from(int source, std::optional<std::uintmax_t> limit) {
  std::vector<char> buf(1 << 16);
  const std::uintmax_t most = limit.value_or(UINTMAX_MAX);
  struct stat st{};
  const off_t start = ::lseek(source, 0, SEEK_CUR);
  if (start < 0 || ::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A stream: read to its end.
    std::uintmax_t left = most;
    while (left > 0) {
      ssize_t n = ::read(source, buf.data(), static_cast<std::size_t>(std::min<std::uintmax_t>(buf.size(), left)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure{io_error_text(errno)};
      }
      if (n == 0) break;
      if (auto w = write(buf.data(), static_cast<std::size_t>(n)); !w) return w;
      left -= static_cast<std::uintmax_t>(n);
    }
    return done();
  }
  // A regular file: its holes stay holes here, so one that claims gigabytes it does not hold
  // takes no room and no time. What was written before stays in front of it.
  const off_t base = ::lseek(fd_, 0, SEEK_CUR);
  if (base < 0) return Failure{io_error_text(errno)};
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // Bytes left after the offset, 0 when it lies beyond the end. With size 100, start 30 and limit
  // 50, 70 are left and `end` is 80.
  const std::uintmax_t after = size - std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(start));
  off_t end = static_cast<off_t>(static_cast<std::uintmax_t>(start) + std::min(after, most));
  for (off_t at = start; at < end;) {
    off_t data = ::lseek(source, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = at;                // a file system that cannot tell: all of it is data
    if (data >= end) break;
    // The end of the file counts as a hole, so a data run that reaches it still gets an end.
    off_t hole = ::lseek(source, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (at = data; at < hole;) {
      ssize_t n = ::pread(source, buf.data(), static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - at)), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure{io_error_text(errno)};
      }
      if (n == 0) break;  // shorter than it said
      for (ssize_t put = 0; put < n;) {
        // Keeps the distance from the start, so skipped holes stay unwritten in the copy. This
        // needs a descriptor without O_APPEND, as `beside` opens it: Linux would otherwise append
        // and ignore the offset.
        ssize_t w = ::pwrite(fd_, buf.data() + put, static_cast<std::size_t>(n - put), base + (at - start) + put);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Failure{io_error_text(errno)};
        }
        put += w;
      }
      at += n;
    }
    if (at < hole) {
      end = at;  // the file ended early: the copy ends where it did
      break;
    }
  }
  const off_t written = base + (end - start);
  // A trailing hole was not written, so `ftruncate` gives the copy its full length. `pread` and
  // `pwrite` move no offset, hence the two seeks.
  if (::ftruncate(fd_, written) != 0 || ::lseek(fd_, written, SEEK_SET) < 0 || ::lseek(source, end, SEEK_SET) < 0)
    return Failure{io_error_text(errno)};
  return done();
}

// Removes leftovers whose name starts with a dot and contains ".tmp-" and, if given, `marked`. The
// age spares files that may still be in use; an age of zero takes them whatever their time. Errors
// are passed over.
void TempFile::remove_stale_in(const fs::path& dir_path, std::chrono::seconds age, std::string_view marked) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return;
  const auto before = std::chrono::system_clock::now() - age;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.front() != '.' || name.find(".tmp-") == std::string::npos) continue;
    if (!marked.empty() && name.find(marked) == std::string::npos) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (age.count() == 0 || std::chrono::system_clock::from_time_t(st.st_mtime) < before) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

namespace {

// The remaining fields stay zero, which open file description locks require of `l_pid`. The byte
// may lie past the file's end, so an empty file will do.
struct flock byte_lock(short type, off_t byte) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

// Opened for writing because an exclusive lock demands it; the contents are left alone. The locks
// belong to this open file, so they end when its last descriptor is closed, and a second open in
// the same process competes with it.
Result<Fd> open_lock_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Failure{io_error_text(errno)};
  return fd;
}

Result<bool> try_lock_byte(int fd, off_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    // Someone else holds the byte: an answer, not a failure.
    if (errno == EAGAIN || errno == EACCES) return false;
    return Failure{io_error_text(errno)};
  }
  return true;
}

// Waits without a time limit, and a signal does not end the wait.
Done lock_byte(int fd, off_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return Failure{io_error_text(errno)};
  }
  return done();
}

// Asks whether the lock could be had without taking it. Locks held through `fd` itself are not
// reported, and the answer may be out of date once returned.
Result<bool> byte_locked_elsewhere(int fd, off_t byte) {
  struct flock lock = byte_lock(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return Failure{io_error_text(errno)};
  return lock.l_type != F_UNLCK;
}

Done TempFile::sync() {
  int err = ::fsync(fd_) != 0 ? errno : 0;
  // The descriptor is given up even when `fsync` failed, so the destructor does not close it
  // twice; the first error is the one reported. Nothing can be written afterwards.
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err != 0) return Failure{io_error_text(err)};
  return done();
}

// A file not yet synced is synced first, so that the new name does not reach the disk ahead of its
// contents. If the rename fails, `committed_` stays false and the destructor removes the file.
Done TempFile::commit(const fs::path& target) {
  if (fd_ >= 0) {
    if (auto synced = sync(); !synced) return synced;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return Failure{io_error_text(errno)};
  committed_ = true;
  // Makes the rename itself last through a power cut; its failure is not reported, as the target
  // is already replaced.
  sync_dir(target.parent_path());
  return done();
}

Result<std::uintmax_t> free_bytes(const fs::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return Failure{io_error_text(errno)};
  // `f_bavail` counts the blocks open to ordinary users, in units of `f_frsize`: 1000 blocks of
  // 4096 give 4,096,000 bytes.
  return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

void sync_dir(const fs::path& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

// Readers see the old file or the whole new one. On an early return `temp` is destroyed, which
// removes the unfinished file; `mode` is set anew, not taken from the old file.
Done write_file_atomic(const fs::path& path, const std::string& bytes, mode_t mode) {
  auto temp = TempFile::beside(path, mode);
  if (!temp) return Failure{temp.error()};
  if (auto w = temp->write(bytes.data(), bytes.size()); !w) return w;
  return temp->commit(path);
}

Done remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return done();
  return Failure{io_error_text(errno)};
}

namespace {

// Empties the folder open at `dfd` (which it closes); every entry is taken by its own name, so a
// link is removed as a link.
Done empty_dir_at(int dfd) {
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dfd);
    return Failure{io_error_text(err)};
  }
  std::vector<std::string> names;
  // `readdir` gives null both at the end and on an error, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(dir);
    return Failure{io_error_text(err)};
  }
  // Names are collected before the first removal, since deleting while listing may disturb the
  // listing. `dfd` stays usable until `closedir`, which closes it.
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int err = errno;
      ::closedir(dir);
      return Failure{io_error_text(err)};
    }
    if (S_ISDIR(st.st_mode)) {
      // Each level of nesting keeps its descriptor open during the recursion. O_NOFOLLOW covers a
      // folder swapped for a link since the check above.
      int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      Done emptied = sub < 0 ? Done(Failure{io_error_text(errno)}) : empty_dir_at(sub);
      if (!emptied) {
        ::closedir(dir);
        return emptied;
      }
    }
    // An entry that vanished meanwhile counts as removed. Other errors stop the work, and what was
    // deleted by then stays deleted.
    if (::unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      int err = errno;
      ::closedir(dir);
      return Failure{io_error_text(err)};
    }
  }
  ::closedir(dir);
  return done();
}

}  // namespace

// The folder itself stays. A missing one is already empty, while a link in its place is an error.
Done remove_dir_entries(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return done();
    return Failure{io_error_text(errno)};
  }
  return empty_dir_at(dfd);
}

// The caller owns the descriptor and must close it.
Result<int> open_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{io_error_text(errno)};
  return fd;
}

// For writing where a failure must not disturb the caller: errors are dropped, and a partial line
// may remain.
void append_quietly(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write_all(fd, bytes);
  ::close(fd);
}

}  // namespace zentill::launcher
