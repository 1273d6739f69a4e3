#include "framework/http/spool.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zentill::http {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

BodySpool::BodySpool() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/zentill-body-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a temporary answer file");
    ::unlink(path.c_str());
  }
}

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
}

void BodySpool::write(std::string_view bytes) {
  if (fd_ < 0) throw std::logic_error("the answer file is already finished");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write the temporary answer file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

std::shared_ptr<const FileBody> BodySpool::finish() {
  auto body = std::make_shared<const FileBody>(fd_, size_);
  fd_ = -1;
  return body;
}

}  // namespace zentill::http
