#pragma once
// An answer body written in pieces to an unlinked temporary file and then sent from it in chunks,
// so a body of megabytes (an export of every invoice) never sits whole in memory.
#include "framework/http/response.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zentill::http {

class BodySpool {
 public:
  // In $TMPDIR (else /tmp); nothing of it stays on disk once it is closed. Throws std::system_error.
  BodySpool();
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  void write(std::string_view bytes);  // throws std::system_error
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The whole body, to be sent from its start; the spool takes no more writes.
  std::shared_ptr<const FileBody> finish();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zentill::http
