#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace zentill::launcher {

namespace fs = std::filesystem;

std::string io_error_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form: answers the text to use
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Done make_dirs(const fs::path& dir, mode_t mode) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(so_far.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Failure{io_error_text(err == EEXIST ? ENOTDIR : err)};
  }
  return done();
}

Done tighten_dir(const fs::path& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Failure{io_error_text(errno)};
  if ((st.st_mode & 07777 & ~mode) == 0) return done();
  if (::chmod(dir.c_str(), st.st_mode & 07777 & mode) != 0) return Failure{io_error_text(errno)};
  return done();
}

bool path_exists(const fs::path& path) {
  struct stat st{};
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

}  // namespace

Done write_file_atomic(const fs::path& path, const std::string& bytes, mode_t mode) {
  fs::path dir = path.parent_path();
  std::random_device rd;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(rd()));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Failure{io_error_text(errno)};
  }
  if (fd < 0) return Failure{io_error_text(EEXIST)};
  int err = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Failure{io_error_text(err)};
  }
  // The rename itself must survive a power cut as well.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return done();
}

Result<int> open_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{io_error_text(errno)};
  return fd;
}

void append_quietly(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write_all(fd, bytes);
  ::close(fd);
}

}  // namespace zentill::launcher
