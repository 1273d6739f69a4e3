#pragma once
// A look at a host of the shop's network before the web view talks to it: whether it answers
// at all, and over HTTPS which certificates it presents. The certificates are taken, never
// trusted here; whoever asks checks them (commands/host_trust).
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::launcher {

struct ProbeFailure {
  enum class Kind { refused, unreachable, tls };
  Kind kind;
  std::string text;  // the system's or the TLS library's own words
};

struct TlsPeer {
  std::vector<std::string> chain_pem;  // as sent: the server's own certificate first
  std::optional<std::string> body;     // the answer to `fetch_path` when it was 200
};

struct ProbeResult {
  std::optional<ProbeFailure> failure;
  TlsPeer peer;  // empty for a plain connection or a failure
};

// Connects to host:port within `limit`; with `tls`, completes within `limit` a handshake that
// checks nothing and keeps the presented chain, then (with `fetch_path`) sends one GET over that
// same connection and keeps a 200 answer's body of at most 256 KiB read within 2 × `limit`.
ProbeResult probe_host(const std::string& host, std::uint16_t port, bool tls, const std::string& fetch_path,
                       std::chrono::milliseconds limit);

}  // namespace zentill::launcher
