#pragma once
// A live WebSocket connection as route code sees it. Sends are queued per connection, so any
// number of messages may be sent without waiting for the previous one; a connection whose
// unsent bytes pass the server's limit, or whose write fails, is cut off and ends (on_close).
#include <cstdint>
#include <string>

namespace zentill::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queued; sent once the handshake is done. Ignored once the connection is closing.
  virtual void send_text(std::string message) = 0;
  // Closes after the queued messages have been sent.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // False once the connection is closing, cut off or ended.
  [[nodiscard]] virtual bool is_open() const = 0;
  [[nodiscard]] virtual std::uint64_t id() const = 0;
};

}  // namespace zentill::http
