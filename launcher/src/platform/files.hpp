#pragma once
// File operations of the launcher (POSIX). Failures carry `io_error_text`.
#include "platform/result.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zentill::launcher {

// A descriptor closed with its scope; moved, the new owner closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The system's message for `err` followed by " (os error N)".
std::string io_error_text(int err);

// Creates `dir` and every missing parent with `mode`; an existing folder is no failure.
Done make_dirs(const std::filesystem::path& dir, mode_t mode = 0700);
// Takes group and other rights off an existing folder of ours.
Done tighten_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Whether anything (any kind of entry) exists at `path`.
bool path_exists(const std::filesystem::path& path);
// A regular file that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// The whole file; nullopt (no failure) when nothing exists at `path`.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// What lies at `relative` beneath the folder `root`, read whole, with no symbolic link followed
// at any step (`root`'s own last component included). `missing` when nothing is there; `refused`
// for a link, anything but a folder on the way or a regular file at the end, a file with other
// names (a hard link), or one of more than `limit` bytes (judged before it is read); a failure
// only for the system's own errors.
struct FileBeneath {
  enum class Kind { missing, refused, file } kind = Kind::missing;
  std::string bytes;
};
Result<FileBeneath> read_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                      std::size_t limit);

// A hidden name beside `target` for a file or folder that becomes it: "." + its name + `tail`,
// the part taken from its name shortened (and marked with a hash of it, so two long names
// still differ) where the whole would not fit the folder's longest name.
std::string hidden_name_beside(const std::filesystem::path& target, const std::string& tail);
// Whether `write_file_atomic` can put a file at `target`, told before anything is written: the
// target and the temporary file beside it can be named in its folder (each name within the
// folder's longest name, each path within the system's longest path), and no folder lies at the
// target; the system's text otherwise ("File name too long (os error 36)").
Done can_put_file_at(const std::filesystem::path& target);

// Replaces `path` whole: a new temporary file beside it (never following a link), synced, then
// renamed over it, so a reader sees the old content or the new one, never a part.
Done write_file_atomic(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);

// A new file beside `target` (created exclusively, never through a link) that becomes `target`
// only by `commit`; dropped unfinished, it is removed.
class TempFile {
 public:
  static Result<TempFile> beside(const std::filesystem::path& target, mode_t mode = 0600);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_; }
  Done write(const char* data, std::size_t size);
  // Copies what is left of `source` from where its reader stands (or the next `limit` bytes)
  // after what the file holds; the holes of a sparse regular file stay holes.
  Done copy_from(int source, std::optional<std::uintmax_t> limit = std::nullopt);
  // Flushes the content to the disk and closes the descriptor.
  Done sync();
  // Renames the synced file over `target` and makes the rename itself durable.
  Done commit(const std::filesystem::path& target);
  // Removes the temporary files in `dir` (theirs and SQLite's side files) that a run that was
  // killed left, those untouched for `age` (only those whose name holds `marked`, when given).
  static void remove_stale_in(const std::filesystem::path& dir, std::chrono::seconds age,
                              std::string_view marked = {});

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Locks of single bytes of a lock file, held by its open file description: let go when the last
// descriptor of it closes or its process ends, however it ends, and never shared with a child.
// The file is made when missing (mode 0600) and never opened through a link.
Result<Fd> open_lock_file(const std::filesystem::path& path);
// Takes the byte when no other description holds it; false when one does.
Result<bool> try_lock_byte(int fd, off_t byte);
// Takes the byte, waiting while another description holds it.
Done lock_byte(int fd, off_t byte);
// Whether another description holds the byte.
Result<bool> byte_locked_elsewhere(int fd, off_t byte);

// The bytes that this user may still write in the file system of `dir`.
Result<std::uintmax_t> free_bytes(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename or an unlink in it) to the disk; failures are dropped.
void sync_dir(const std::filesystem::path& dir);

// Deletes the entry at `path` when there is one (a link itself, never what it names).
Done remove_file_if_exists(const std::filesystem::path& path);
// Deletes every entry inside `dir` (folders with their content), never following a link.
Done remove_dir_entries(const std::filesystem::path& dir);

// Opens `path` for appending (created when missing), close-on-exec; the descriptor or the failure.
Result<int> open_append(const std::filesystem::path& path);

// Appends `bytes` to `path` without creating its folder; failures are dropped.
void append_quietly(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zentill::launcher
