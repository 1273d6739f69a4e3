#pragma once
// An answer body written in pieces to an unlinked temporary file and then sent from it in chunks,
// so a body of megabytes (an export of every invoice) never sits whole in memory.
//
// The files are bounded together: their bytes (a total, and a share per caller), and their
// descriptors, which count with the server's connections against the process's limit. Past a
// bound, or with no folder that takes a file, a spool refuses with 503 and Retry-After
// (HttpError), which the caller answers as it is: nothing was begun.
#include "framework/http/response.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zentill::http {

namespace spill {

struct Limits {
  std::uint64_t total_bytes = 512ull * 1024 * 1024;
  std::uint64_t per_caller_bytes = 128ull * 1024 * 1024;
};
void set_limits(Limits limits);
[[nodiscard]] Limits limits();

// The folder the files go to: $TMPDIR when a file can be made there, else /tmp; none when
// neither takes one. The first call picks it and says so in the log (once at start); a spool
// that later fails to make its file looks again.
std::filesystem::path folder();

// The descriptors spilled files and the server's connections may hold together; the server
// keeps its count of connections here so that a spool made on any thread sees it.
void set_descriptor_room(std::size_t descriptors);
void set_connections(std::size_t open);
[[nodiscard]] std::size_t open_files();
[[nodiscard]] std::uint64_t bytes_held();

// Seconds a refused caller is told to wait.
inline constexpr int kRetryAfterSeconds = 10;

}  // namespace spill

class BodySpool {
 public:
  // `caller` is whose share the bytes count against (the client's address; the host PC's own
  // loopback address has none, only the total). Throws HttpError 503.
  explicit BodySpool(std::string caller);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  void write(std::string_view bytes);  // throws HttpError 503
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The whole body, to be sent from its start; the spool takes no more writes. The file's bytes
  // and descriptor stay counted until the body is gone.
  std::shared_ptr<const FileBody> finish();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string caller_;
};

}  // namespace zentill::http
