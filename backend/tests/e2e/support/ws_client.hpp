#pragma once
// A WebSocket client over TLS verified against the backend's root certificate, as a phone or a
// desk screen would connect. Every wait has a time limit, so a test never hangs on a socket.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zentill::e2e {

// The server answered the upgrade with an HTTP status instead of switching protocols.
struct WsRefused : std::runtime_error {
  explicit WsRefused(int status) : std::runtime_error("upgrade refused with " + std::to_string(status)), status(status) {}
  int status;
};

// The server ended the connection while a message was awaited.
struct WsClosed : std::runtime_error {
  explicit WsClosed(int code) : std::runtime_error("closed by the server (" + std::to_string(code) + ")"), code(code) {}
  int code;  // the close code the server sent, 0 when it sent no close frame
};

// A client frame (masked, as RFC 6455 asks of clients) of one opcode and a payload of at most
// 125 bytes, for WsClient::send_raw.
std::string client_frame(unsigned char opcode, const std::string& payload);

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades on `target`. receive_buffer sets the socket's
  // receive buffer before connecting (a client that reads slowly). Throws WsRefused, or
  // std::runtime_error on any other failure.
  WsClient(unsigned short port, const std::filesystem::path& ca_file, const std::string& target,
           std::optional<int> receive_buffer = std::nullopt);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next message, nullopt when none came within `wait`; throws WsClosed when the server ended.
  std::optional<std::string> try_read(std::chrono::milliseconds wait);
  // The next message; throws std::runtime_error when none came within `wait`.
  std::string read(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Reads (and drops) messages until the server ends the connection: its close code, or nullopt
  // when it was still open after `wait`. 0 for a connection cut without a closing handshake.
  std::optional<int> wait_closed(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Closing handshake from this side.
  void close();
  // Writes bytes straight into the TLS stream, past the framing (frames a hostile peer built),
  // while a read takes in what the server sends back; false when the server ended the
  // connection first.
  bool send_raw(const std::string& bytes);
  // True once the server ended the connection (seen by a read).
  [[nodiscard]] bool ended() const;
  // Pongs received so far (read while a message is awaited or raw bytes go out).
  [[nodiscard]] std::size_t pongs() const;
  // Reads until `count` pongs have come or the connection ended (false) or `wait` ran out.
  bool wait_pongs(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(60));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentill::e2e
