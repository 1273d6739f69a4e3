#pragma once
// The server's insides, shared by its sources: the listener and the server's lifetime
// (server.cpp), one connection's road (connection.cpp), the writes of an answer
// (answer_writer.cpp), the turns of the bodies (body_turns.cpp) and the WebSocket session
// (websocket_session.cpp). Only those include it.
#include "framework/http/body_turns_detail.hpp"
#include "framework/http/send_progress.hpp"
#include "framework/http/server.hpp"
#include "framework/http/tls_stream.hpp"
#include "framework/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zentill::http {

namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Our own TLS stream on the socket (see tls_stream.hpp for why). Beast's TLS stream must not
// come back: its flattening layer, given an emptied first buffer before one over 16 KiB, writes
// nothing, which the composed write takes for the end (large answers lost their body).
using TlsStream = tls::Stream;

inline constexpr auto nothrow_awaitable = net::as_tuple(net::use_awaitable);

// File bodies are read and sent in chunks of this size; input read only to be dropped is read in
// pieces of it too.
inline constexpr std::size_t kFileChunk = 64 * 1024;

// Ends a connection whose current step takes too long: the socket is shut down and its pending
// wait cancelled. The descriptor stays open, and ours, until the stream itself ends.
// Arming only moves a deadline: the one timer wait is restarted when it would fire too late, so
// the steps of a request cost no timer operations.
class Watchdog {
 public:
  using Clock = net::steady_timer::clock_type;

  Watchdog(net::io_context& ioc, tcp::socket& socket) : state_(std::make_shared<State>(ioc, &socket)) {}
  ~Watchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    state_->deadline = Clock::now() + limit;
    if (!state_->waiting || state_->deadline < state_->timer.expiry()) wait(state_);
  }
  void disarm() { state_->deadline = Clock::time_point::max(); }
  // While an answer goes out: a deadline that passes while its reader still takes bytes (at
  // least `floor` acknowledged since the last look) moves on by `window` instead of ending the
  // connection. The time a write waits is no measure: a send buffer of megabytes drains for
  // minutes to a slow reader before it takes more.
  void watch_output(std::chrono::steady_clock::duration window, std::uint64_t floor) {
    State& s = *state_;
    s.output_window = window;
    s.output_floor = floor;
    s.acknowledged = s.socket ? bytes_acknowledged(s.socket->native_handle()).value_or(0) : 0;
    s.watching_output = true;
  }
  void unwatch_output() { state_->watching_output = false; }

 private:
  struct State {
    State(net::io_context& ioc, tcp::socket* s) : timer(ioc), socket(s) {}
    net::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait under way; an older one that fires is stale
    bool waiting = false;
    bool watching_output = false;
    Clock::duration output_window{};
    std::uint64_t output_floor = 0;
    std::uint64_t acknowledged = 0;  // at the last look
  };

  static bool output_moved(State& s) {
    if (!s.watching_output) return false;
    const auto now = bytes_acknowledged(s.socket->native_handle());
    if (!now || *now < s.acknowledged + s.output_floor) return false;
    s.acknowledged = *now;
    return true;
  }

  static void wait(const std::shared_ptr<State>& state) {
    const std::uint64_t generation = ++state->generation;
    state->waiting = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state, generation](const boost::system::error_code& ec) {
      if (state->generation != generation) return;
      state->waiting = false;
      if (ec || !state->socket || state->deadline == Clock::time_point::max()) return;
      if (Clock::now() < state->deadline) return wait(state);  // moved later meanwhile
      if (output_moved(*state)) {
        state->deadline = Clock::now() + state->output_window;
        return wait(state);
      }
      boost::system::error_code ignored;
      state->socket->shutdown(tcp::socket::shutdown_both, ignored);
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The writes of an answer (answer_writer.cpp), for the connection and for a refused WebSocket
// upgrade.
//
// The status line and header block of an answer, into `out`.
void serialize_head(const Response& r, bool keep_alive, bool with_length, std::string& out);
// Writes the head and the body of one answer; small answers in one buffer. The time limit is on
// progress: each piece of a long body must go out within `piece_time`.
net::awaitable<boost::system::error_code> write_answer(TlsStream& stream, std::string& head, const Response& r,
                                                       bool with_body, Watchdog* watchdog = nullptr,
                                                       std::chrono::seconds piece_time = std::chrono::seconds(30));
// After a refusal that ends the connection: close_notify, our write side closed, and input read
// and dropped until the client closes, for at most a bounded time and `most` bytes
// (connection.cpp).
net::awaitable<void> linger_close(TlsStream& stream, Watchdog& watchdog, std::size_t most);

}  // namespace detail

struct Server::Impl {
  Impl(ServerConfig c, const App& a) : config(std::move(c)), app(a) {}
  // The waiters' timers go before the loop they belong to; the connections' own frames go with
  // the loop, and give their turns back to a server that wakes nobody any more.
  ~Impl() {
    stopping = true;
    finished = true;
    body_turns.end();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ServerConfig config;
  const App& app;
  // How work elsewhere reaches the loop (Server::loop): open while the loop runs. Shared with the
  // callables handed out, which may outlive the server.
  struct Gate {
    std::mutex mutex;
    detail::net::io_context* ioc = nullptr;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  void open_gate(bool open) {
    std::lock_guard lock(gate->mutex);
    gate->ioc = open ? &ioc : nullptr;
  }
  // The turns to read the bodies, and the room of those held at once (body_turns.cpp). Declared
  // before the loop, which outlives them otherwise (see ~Impl); the loop is bound here, not used.
  detail::BodyTurns body_turns{ioc, config};
  bool stopping = false;   // SIGTERM or stop(): no new connection, no new request
  bool finished = false;   // the loop is told to end
  using SocketList = std::unordered_map<std::uint64_t, detail::tcp::socket*>;
  // The connections between two requests (waiting for a head), which a stop ends at once, and
  // the requests read and not yet answered, which it waits for.
  SocketList awaiting_head;
  // The connections whose request's body is arriving, which a stop answers at once (503).
  SocketList receiving_body;
  std::unordered_map<std::string, std::size_t> connections_by_address;
  std::uint64_t next_connection_id = 1;
  std::size_t in_flight = 0;
  detail::net::io_context ioc{1};
  detail::net::ssl::context tls{detail::net::ssl::context::tls_server};
  detail::tcp::acceptor acceptor{ioc};
  detail::net::signal_set signals{ioc};
  detail::net::steady_timer drain_timer{ioc};
  std::atomic<unsigned short> port{0};
  // The live WebSocket sessions (websocket_session.cpp), which a stop closes.
  std::uint64_t next_socket_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<WebSocketConnection>> sockets;
  std::size_t open_connections = 0;
  std::size_t max_connections = 1024;
  detail::net::steady_timer trim_timer{ioc};
  bool trim_scheduled = false;
  std::uint64_t activity = 0;       // requests and closes so far
  std::uint64_t trim_seen = 0;      // `activity` when the trim timer was armed

  void setup_tls();
  void connection_ended();
  void note_activity();
  [[nodiscard]] std::size_t linger_bytes() const { return config.header_limit + config.body_limit + 64 * 1024; }
  void raise_descriptor_limit();
  [[nodiscard]] unsigned short bind();
  void listen();
  [[noreturn]] void fail_to_listen(const boost::system::error_code& why) const;
  void begin_stop();
  void end_drain();
  void finish_stop();
  detail::net::awaitable<void> accept_loop();
  // One connection, from its handshake to its end (connection.cpp).
  detail::net::awaitable<void> serve(detail::tcp::socket socket, std::string peer_address, unsigned short peer_port);
  // Every answer passes here once: its access log line, and for a status of 500 or more an error
  // line with the route and the cause, whatever the access log's setting.
  void access_log(const Request& req, int status, std::string_view cause = {});
  bool log_flush_posted = false;

  // How many connections this address may hold.
  [[nodiscard]] std::size_t connection_cap(const std::string& address) const;

  // The bytes of the answers in memory while they are written.
  std::uint64_t answer_bytes_held = 0;
  class HeldAnswer {
   public:
    HeldAnswer(Impl& server, std::uint64_t bytes) : server_(server), bytes_(bytes) { server_.answer_bytes_held += bytes_; }
    ~HeldAnswer() { server_.answer_bytes_held -= bytes_; }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

   private:
    Impl& server_;
    std::uint64_t bytes_;
  };
  // Moves an answer's body into a temporary file, on the slow workers (the loop never writes to
  // disk); kept in memory when the file cannot be written.
  // Past the spill's own bounds (see spool.hpp) the answer becomes their 503.
  detail::net::awaitable<void> spill_to_file(Response& response, const std::string& caller);

  // A request read and not yet answered: a stop waits for it.
  class InFlight {
   public:
    explicit InFlight(Impl& server) : server_(server) { ++server_.in_flight; }
    ~InFlight() {
      if (--server_.in_flight == 0 && server_.stopping) server_.finish_stop();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Impl& server_;
  };

  // A connection kept in one of the lists a stop goes through for as long as it is in that state:
  // `awaiting_head` (between requests, which a stop ends) or `receiving_body` (reading a body,
  // which a stop answers).
  class Listed {
   public:
    Listed(Impl& server, SocketList& list, detail::tcp::socket& socket) : list_(list), id_(server.next_connection_id++) {
      list_.emplace(id_, &socket);
    }
    ~Listed() { list_.erase(id_); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

   private:
    SocketList& list_;
    std::uint64_t id_;
  };
};

}  // namespace zentill::http
