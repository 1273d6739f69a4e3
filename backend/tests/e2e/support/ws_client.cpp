/*
 * Drives a TLS WebSocket connection from blocking calls by starting asynchronous operations and
 * running the event loop until they finish or a deadline passes. The loop runs only inside those
 * calls, so nothing is received between them. At most one read is in flight; it survives a
 * timed-out wait and is picked up by the next call that reads. Reads also bring in pongs and the
 * end of the connection, which is why sending raw bytes keeps one running.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509v3.h>

namespace zentill::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Everything is touched only from the thread calling the client, so no locking is needed. ioc and
// ctx come before stream so that they outlive it.
struct WsClient::Impl {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::optional<ws::stream<beast::ssl_stream<tcp::socket>>> stream;
  beast::flat_buffer buffer;
  bool reading = false;   // a read is under way (it may outlive one wait)
  // Stays true after a result is taken, until start_read begins the next read.
  bool read_done = false;
  beast::error_code read_ec;
  bool closed = false;
  int close_code = 0;

  // Runs the loop until `done` or the deadline; false on time-out.
  template <class Pred>
  bool run_until(Pred done, Clock::time_point deadline) {
    // The condition is tested before the clock, so a result that is already there counts even when
    // no time is left.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // The loop stops itself when it runs out of work, and a stopped loop would return at once
      // without running handlers started since.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(deadline - now);
    }
    return true;
  }

  // text selects a text or a binary message. A pending read can make progress in the same loop
  // while the write is under way.
  void write(const std::string& data, bool text) {
    if (closed) throw WsClosed(close_code);
    stream->text(text);
    bool done = false;
    beast::error_code ec;
    stream->async_write(net::buffer(data), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; }, Clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("websocket write timed out");
    }
    if (ec) throw std::runtime_error("websocket write failed: " + ec.message());
  }

  // Counts every pong since the connection was made; nothing resets it.
  std::size_t pongs = 0;

  void start_read() {
    // The stream allows one read at a time. A finished read whose message was not taken yet also
    // counts, so that message is not overwritten.
    if (reading) return;
    reading = true;
    read_done = false;
    stream->async_read(buffer, [this](beast::error_code e, std::size_t) {
      read_ec = e;
      read_done = true;
    });
  }

  std::optional<std::string> read_for(std::chrono::milliseconds wait) {
    if (closed) throw WsClosed(close_code);
    start_read();
    // On time-out the read stays pending and reading stays true, so the next call waits for the
    // same message and nothing is lost.
    if (!run_until([&] { return read_done; }, Clock::now() + wait)) return std::nullopt;
    reading = false;
    if (read_ec) {
      closed = true;
      close_code = stream->reason().code;  // none (0) when no close frame came
      throw WsClosed(close_code);
    }
    std::string out = beast::buffers_to_string(buffer.data());
    // The next read appends to the buffer, so this message has to be removed first.
    buffer.consume(buffer.size());
    return out;
  }
};

// The first byte marks a final frame with its opcode, the second sets the mask bit beside the
// length. Opcode 9 with "hi" gives 0x89 0x82, the four mask bytes, then 0x7a 0x5d. Lengths above
// 125 would need the longer length encoding.
std::string client_frame(unsigned char opcode, const std::string& payload) {
  if (payload.size() > 125) throw std::invalid_argument("a short frame holds at most 125 bytes");
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

WsClient::WsClient(unsigned short port, const std::filesystem::path& ca_file, const std::string& target,
                   std::optional<int> receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.ctx.load_verify_file(ca_file.string());
  s.ctx.set_verify_mode(net::ssl::verify_peer);
  s.stream.emplace(s.ioc, s.ctx);
  // Chain verification alone would accept any certificate under this root; this also requires it
  // to be issued for the address 127.0.0.1. It must be set before the TLS handshake.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.stream->next_layer().native_handle()), "127.0.0.1");
  auto& socket = beast::get_lowest_layer(*s.stream);
  socket.open(tcp::v4());
  // Set between open and connect because TCP agrees its window scaling while connecting.
  if (receive_buffer) socket.set_option(net::socket_base::receive_buffer_size(*receive_buffer));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  s.stream->next_layer().handshake(net::ssl::stream_base::client);
  // The callback runs only while a read is being processed. It refers to the Impl on the heap,
  // which stays in place for the client's lifetime.
  s.stream->control_callback([&s](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) ++s.pongs;
  });
  ws::response_type answer;
  beast::error_code ec;
  s.stream->handshake(answer, "127.0.0.1", target, ec);
  if (ec) {
    const int status = static_cast<int>(answer.result_int());
    // A 403 answer, for instance, becomes WsRefused(403). A 101 that still fails is no refusal and
    // is reported as a general error.
    if (status != 0 && status != 101) throw WsRefused(status);
    throw std::runtime_error("websocket handshake failed: " + ec.message());
  }
}

WsClient::~WsClient() = default;

void WsClient::send_text(const std::string& text) { impl_->write(text, true); }

void WsClient::send_binary(const std::string& bytes) { impl_->write(bytes, false); }

std::optional<std::string> WsClient::try_read(std::chrono::milliseconds wait) { return impl_->read_for(wait); }

std::string WsClient::read(std::chrono::milliseconds wait) {
  auto message = impl_->read_for(wait);
  if (!message) throw std::runtime_error("no websocket message within the wait");
  return *message;
}

// An end seen by an earlier read is reported at once with its stored code, because read_for throws
// again on a closed connection.
std::optional<int> WsClient::wait_closed(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  try {
    while (Clock::now() < deadline) {
      impl_->read_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
  } catch (const WsClosed& e) {
    return e.code;
  }
  return std::nullopt;
}

void WsClient::close() {
  Impl& s = *impl_;
  if (s.closed) return;
  bool done = false;
  s.stream->async_close(ws::close_code::normal, [&](beast::error_code) { done = true; });
  s.run_until([&] { return done; }, Clock::now() + std::chrono::seconds(10));
  // Let the pending read see the server's answer to the close.
  s.run_until([&] { return !s.reading || s.read_done; }, Clock::now() + std::chrono::seconds(10));
  // Set even if the waits ran out. From here reads and message writes throw WsClosed, and send_raw
  // returns false.
  s.closed = true;
}

// An end noticed here does not set closed; the next read_for turns it into WsClosed with the
// server's code.
bool WsClient::send_raw(const std::string& bytes) {
  Impl& s = *impl_;
  if (s.closed) return false;
  // Keeps taking in the server's answers during a long write, so they do not pile up unread and
  // pongs are counted.
  s.start_read();
  bool done = false;
  beast::error_code ec;
  net::async_write(s.stream->next_layer(), net::buffer(bytes), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!s.run_until([&] { return done; }, Clock::now() + std::chrono::seconds(60))) {
    throw std::runtime_error("raw websocket write timed out");
  }
  return !ec && !(s.read_done && s.read_ec);
}

std::size_t WsClient::pongs() const { return impl_->pongs; }

// The second half covers an end that arrived during send_raw and was not yet taken by a read.
bool WsClient::ended() const { return impl_->closed || (impl_->read_done && impl_->read_ec); }

// count is a total since connecting, not a number of further pongs. Messages that arrive meanwhile
// are dropped.
bool WsClient::wait_pongs(std::size_t count, std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + wait;
  while (!s.closed && s.pongs < count) {
    s.start_read();
    // Either event ends the wait. If the pongs come first, the read stays pending for the next
    // caller.
    if (!s.run_until([&] { return s.read_done || s.pongs >= count; }, deadline)) break;
    if (s.read_done) {
      s.reading = false;
      if (s.read_ec) {
        s.closed = true;
        s.close_code = s.stream->reason().code;
        break;
      }
      s.buffer.consume(s.buffer.size());  // a message: not what is awaited here
    }
  }
  return s.pongs >= count;
}

}  // namespace zentill::e2e
