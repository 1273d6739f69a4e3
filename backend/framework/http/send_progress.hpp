#pragma once
// How far a TCP socket's output has got: the bytes its peer has acknowledged. A send buffer of
// megabytes drains for minutes to a slow reader, so the time a write waits says nothing of
// whether the reader is still taking bytes; this does.
#include <cstdint>
#include <optional>

namespace zentill::http {

// The bytes of `fd`'s output the peer has acknowledged since the connection began; nullopt where
// the system does not tell.
std::optional<std::uint64_t> bytes_acknowledged(int fd);

}  // namespace zentill::http
