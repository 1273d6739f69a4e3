#include "framework/http/send_progress.hpp"

// The kernel's own tcp_info: the C library's copy stops before the byte counters. Kept out of
// the unity batches, where <netinet/tcp.h> would meet it.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace zentill::http {

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace zentill::http
