#pragma once
// A live WebSocket connection as route code sees it. Sends are queued per connection, so any
// number of messages may be sent without waiting for the previous one.
#include <cstdint>
#include <string>

namespace zentill::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void send_text(std::string message) = 0;
  // Closes after the queued messages have been sent.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
  [[nodiscard]] virtual std::uint64_t id() const = 0;
};

}  // namespace zentill::http
