// A WebSocket session: the route's check before the handshake, the handshake, the reads handed to
// the route's callbacks, and the sends, queued per session and written one at a time.
#include "framework/http/websocket_session_detail.hpp"

#include "framework/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace zentill::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;

namespace {

class WsSession : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TlsStream stream, const WebSocketHandlers& handlers, std::uint64_t id, Server::Impl& server)
      : ws_(std::move(stream)), handlers_(handlers), id_(id), server_(server) {}

  void send_text(std::string message) override {
    if (!open_ || close_requested_) return;
    if (queued_bytes_ + message.size() > server_.config.websocket_queue_limit) {
      // A peer that stops reading must not grow the queue without bound.
      cut_off();
      return;
    }
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    start_writer();
  }

  void close(std::uint16_t code, std::string reason) override {
    if (!open_ || close_requested_) return;
    close_requested_ = true;
    close_reason_ = ws::close_reason(static_cast<ws::close_code>(code), reason);
    start_writer();
  }

  [[nodiscard]] bool is_open() const override { return open_ && !close_requested_; }
  [[nodiscard]] std::uint64_t id() const override { return id_; }

  // The route's check before the handshake: 0 admits the connection, else the refusing status.
  // The check may answer later (its database work queued elsewhere); the loop goes on meanwhile.
  net::awaitable<int> admit(Request& request) {
    int status = 0;
    if (handlers_.before_accept) {
      auto decision = std::make_shared<std::optional<int>>();
      auto wake = std::make_shared<net::steady_timer>(ws_.get_executor(), net::steady_timer::time_point::max());
      try {
        handlers_.before_accept(shared_from_this(), request, [decision, wake](int answer) {
          if (*decision) return;
          *decision = answer;
          wake->cancel();
        });
      } catch (const std::exception& e) {
        log::error(std::string("websocket upgrade check failed: ") + e.what());
        if (!*decision) *decision = 500;
      }
      if (!*decision) {
        auto [ec] = co_await wake->async_wait(nothrow_awaitable);
        (void)ec;
      }
      status = decision->value_or(503);
    }
    if (status != 0) {
      open_ = false;
      queue_.clear();
      queued_bytes_ = 0;
      co_return status;
    }
    admitted_ = true;
    server_.sockets[id_] = shared_from_this();
    co_return 0;
  }

  TlsStream& tls_stream() { return ws_.next_layer(); }

  net::awaitable<void> run(bhttp::request<bhttp::string_body> upgrade, Request request) {
    auto self = shared_from_this();
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) refuse_close_code();
    });
    auto [ec] = co_await ws_.async_accept(upgrade, nothrow_awaitable);
    if (!ec && open_) {
      accepted_ = true;
      if (!queue_.empty() || close_requested_) start_writer();
      if (handlers_.on_open) handlers_.on_open(self, request);
      beast::flat_buffer buffer;
      while (open_) {
        auto [rec, n] = co_await ws_.async_read(buffer, nothrow_awaitable);
        if (rec) break;
        // Frames that arrive after a close was asked for are not handed on.
        if (open_ && !close_requested_) {
          const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
          if (!ws_.got_binary()) {
            if (handlers_.on_message) handlers_.on_message(self, data);
          } else if (handlers_.on_binary) {
            handlers_.on_binary(self, data);
          } else {
            close(static_cast<std::uint16_t>(ws::close_code::unknown_data), {});
          }
        }
        buffer.consume(n);
      }
    }
    // Whatever ended the reads ends the connection, so a write still waiting on the peer fails.
    cut_off();
    server_.sockets.erase(id_);
    if (admitted_ && handlers_.on_close) handlers_.on_close(self);
  }

 private:
  // Ends the connection without a closing handshake: the pending read and write fail at once.
  void cut_off() {
    open_ = false;
    queue_.clear();
    queued_bytes_ = 0;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  // A close code that may not be sent on the wire (RFC 6455 section 7.4) fails the connection
  // with 1002. Beast does so itself for the reserved codes below 5000 but echoes 5000 and up;
  // this runs before its answer is written, so our close goes first and Beast sends none.
  void refuse_close_code() {
    if (ws_.reason().code < 5000 || close_sent_) return;
    close_requested_ = close_sent_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    ws_.async_close(ws::close_code::protocol_error, [self = shared_from_this()](const boost::system::error_code&) {});
  }

  void start_writer() {
    if (writing_ || !accepted_) return;
    writing_ = true;
    auto self = shared_from_this();
    net::co_spawn(ws_.get_executor(), [self]() { return self->write_loop(); }, net::detached);
  }

  net::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (open_ && !queue_.empty()) {
      // Owned here while it is written: clearing the queue never frees a buffer in flight.
      std::string current = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(net::buffer(current), nothrow_awaitable);
      (void)n;
      queued_bytes_ -= std::min(queued_bytes_, current.size());
      if (ec) {
        cut_off();
        break;
      }
    }
    if (open_ && close_requested_ && !close_sent_) {
      close_sent_ = true;
      auto [ec] = co_await ws_.async_close(close_reason_, nothrow_awaitable);
      (void)ec;
    }
    writing_ = false;
  }

  ws::stream<TlsStream> ws_;
  const WebSocketHandlers& handlers_;
  std::uint64_t id_;
  Server::Impl& server_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // queued and in flight
  bool writing_ = false;
  bool open_ = true;
  bool admitted_ = false;
  bool accepted_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;  // our close frame is written or on its way
  ws::close_reason close_reason_;
};

}  // namespace

net::awaitable<void> run_websocket(Server::Impl& server, TlsStream stream, Watchdog& watchdog, std::string& head,
                                   const WebSocketHandlers& handlers, bhttp::request<bhttp::string_body> upgrade,
                                   Request request) {
  auto session = std::make_shared<WsSession>(std::move(stream), handlers, server.next_socket_id++, server);
  const int refused = co_await session->admit(request);
  if (refused) {
    server.access_log(request, refused, "its upgrade check refused it");
    Response r = error_response(refused, std::string(reason_phrase(refused)));
    serialize_head(r, false, true, head);
    TlsStream& tls_stream = session->tls_stream();
    watchdog.arm(server.config.request_timeout);
    auto wec = co_await write_answer(tls_stream, head, r, true);
    if (!wec) co_await linger_close(tls_stream, watchdog, server.linger_bytes());
    co_return;
  }
  server.access_log(request, 101);
  watchdog.disarm();  // the WebSocket keeps its own time-outs
  co_await session->run(std::move(upgrade), std::move(request));
}

}  // namespace zentill::http::detail
