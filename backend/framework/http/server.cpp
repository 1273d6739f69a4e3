// The only translation unit that instantiates Asio and Beast for the server.
#include "framework/http/server.hpp"

#include "framework/http/send_progress.hpp"
#include "framework/http/spool.hpp"
#include "framework/http/tls_stream.hpp"
#include "framework/http/websocket.hpp"
#include "framework/log/log.hpp"
#include "framework/text/text.hpp"
#include "framework/tls/server_ciphers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <csignal>
#include <ctime>
#include <deque>
#include <iterator>
#include <limits>
#include <utility>
#include <optional>
#include <mutex>
#include <unordered_map>

namespace zentill::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
// Our own TLS stream on the socket (see tls_stream.hpp for why). Beast's TLS stream must not
// come back: its flattening layer, given an emptied first buffer before one over 16 KiB, writes
// nothing, which the composed write takes for the end (large answers lost their body).
using TlsStream = tls::Stream;

namespace {

constexpr auto nothrow_awaitable = net::as_tuple(net::use_awaitable);

const std::string& http_date_now() {
  // One formatting per second is enough; the loop is single-threaded.
  static thread_local std::time_t cached_second = 0;
  static thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

class WsSession;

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

// Answers up to this size go out as one buffer: one TLS record, one socket write.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
// File bodies are read and sent in chunks of this size, long bodies in memory in pieces of this.
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kAnswerPiece = 256 * 1024;
// Descriptors kept free of connections: the database, its journal, certificates, logs.
constexpr std::size_t kDescriptorReserve = 32;
// A connection's read buffer larger than this is given back between requests.
constexpr std::size_t kKeptReadBuffer = 8 * 1024;
// Freed memory goes back to the system once the server has been this long without a request.
constexpr std::chrono::seconds kQuietBeforeTrim{1};
// A request that comes while the server stops, or that waited too long for a turn to send its
// large body: neither was begun, so the client may send it again.
constexpr char kBusyDetail[] = "الخادم مشغول باستلام ملفات كبيرة، أعد المحاولة بعد قليل";
// A body that waited too long for room (see BodyBudget): the server holds as many as it may.
constexpr char kCrowdedDetail[] = "الخادم مشغول باستلام طلبات كثيرة، أعد المحاولة بعد قليل";
// What a refusal for crowding tells the client to wait, in seconds.
constexpr char kCrowdedRetryAfter[] = "5";
constexpr char kSpillFailedDetail[] = "تعذر تجهيز الرد الكبير، أعد المحاولة بعد قليل";
// What the log line of each of those answers says.
constexpr char kStoppingCause[] = "the server is stopping";
constexpr char kBusyCause[] = "no turn to read a large body came in time";
constexpr char kCrowdedCause[] = "no room for the body came in time";
// After a refusal that ends the connection, input is read and dropped for at most this long (and
// at most one whole request), so the answer is not lost to a reset (see linger_close).
constexpr std::chrono::seconds kLingerTime{2};

}  // namespace

struct Server::Impl {
  Impl(ServerConfig c, const App& a) : config(std::move(c)), app(a) {}
  // The waiters' timers go before the loop they belong to; the connections' own frames go with
  // the loop, and give their turns back to a server that wakes nobody any more.
  ~Impl() {
    stopping = true;
    finished = true;
    turn_waiters.clear();
    body_budget.refuse_all();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ServerConfig config;
  const App& app;
  // How work elsewhere reaches the loop (Server::loop): open while the loop runs. Shared with the
  // callables handed out, which may outlive the server.
  struct Gate {
    std::mutex mutex;
    net::io_context* ioc = nullptr;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  void open_gate(bool open) {
    std::lock_guard lock(gate->mutex);
    gate->ioc = open ? &ioc : nullptr;
  }
  // A connection waiting for its turn to read a large body: who it is (the user its head check
  // admitted, and its address) and whether that check vouched for it.
  struct TurnWaiter {
    TurnWaiter(net::io_context& ioc, bool v, std::string k)
        : wake(ioc, net::steady_timer::time_point::max()), vouched(v), key(std::move(k)) {}
    net::steady_timer wake;
    bool vouched;
    std::string key;  // turn_key
    bool granted = false;
  };
  // Requests with a large body held in memory (being read, handled or answered), those of them
  // nobody vouched for, the turns each turn key holds (none: no entry), and the connections waiting for
  // a turn, in arrival order. Declared before the loop, which outlives them otherwise (see ~Impl).
  std::size_t large_bodies = 0;
  std::size_t unvouched_bodies = 0;
  std::unordered_map<std::string, std::size_t> turns_held;
  std::deque<std::shared_ptr<TurnWaiter>> turn_waiters;
  // The bodies under the large-body mark held at once, and the connections waiting for room.
  BodyBudget body_budget{config.body_budget};
  bool stopping = false;   // SIGTERM or stop(): no new connection, no new request
  bool finished = false;   // the loop is told to end
  // The connections between two requests (waiting for a head), which a stop ends at once, and
  // the requests read and not yet answered, which it waits for.
  std::unordered_map<std::uint64_t, tcp::socket*> awaiting_head;
  // The connections whose request's body is arriving, which a stop answers at once (503).
  std::unordered_map<std::uint64_t, tcp::socket*> receiving_body;
  std::unordered_map<std::string, std::size_t> connections_by_address;
  std::uint64_t next_connection_id = 1;
  std::size_t in_flight = 0;
  net::io_context ioc{1};
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer drain_timer{ioc};
  std::atomic<unsigned short> port{0};
  std::uint64_t next_socket_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<WsSession>> sockets;
  std::size_t open_connections = 0;
  std::size_t max_connections = 1024;
  net::steady_timer trim_timer{ioc};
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
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket socket, std::string peer_address, unsigned short peer_port);
  // Every answer passes here once: its access log line, and for a status of 500 or more an error
  // line with the route and the cause, whatever the access log's setting.
  void access_log(const Request& req, int status, std::string_view cause = {});
  bool log_flush_posted = false;

  // Whose turns are counted together: the user a head check admitted, else the address (the
  // desks of one PC, the launcher beside a desk, share theirs).
  [[nodiscard]] static std::string turn_key(const std::string& caller, const std::string& address) {
    return caller.empty() ? "@" + address : caller;
  }
  [[nodiscard]] bool holds_turn(const TurnWaiter& w) const { return turns_held.count(w.key) != 0; }
  [[nodiscard]] bool may_take_turn(const TurnWaiter& w) const;
  void hand_out_turns();
  // True once the request holds a turn; false when it waited past `config.body_turn_wait` or
  // the server began to stop.
  net::awaitable<bool> take_body_turn(bool vouched, std::string key);
  void give_body_turn(bool vouched, const std::string& key);
  // True once the body has its room (or needs none); false when it waited past
  // `config.body_room_wait`, can never fit, or the server began to stop.
  net::awaitable<bool> take_body_room(const BodyBudget::Claim& claim);
  // Gives the room back when the request is over.
  class BodyRoom {
   public:
    BodyRoom() = default;
    BodyRoom(Impl& server, BodyBudget::Claim claim) : server_(&server), claim_(std::move(claim)) {}
    BodyRoom(BodyRoom&& other) noexcept : server_(std::exchange(other.server_, nullptr)), claim_(std::move(other.claim_)) {}
    BodyRoom& operator=(BodyRoom&& other) noexcept {
      if (this != &other) {
        release();
        server_ = std::exchange(other.server_, nullptr);
        claim_ = std::move(other.claim_);
      }
      return *this;
    }
    ~BodyRoom() { release(); }

   private:
    void release() {
      if (server_) std::exchange(server_, nullptr)->body_budget.give(claim_);
    }
    Impl* server_ = nullptr;
    BodyBudget::Claim claim_;
  };
  // How many connections this address may hold.
  [[nodiscard]] std::size_t connection_cap(const std::string& address) const;
  // Gives its turn back when the request is over.
  class BodySlot {
   public:
    BodySlot() = default;
    BodySlot(Impl& server, bool vouched, std::string key) : server_(&server), vouched_(vouched), key_(std::move(key)) {}
    BodySlot(BodySlot&& other) noexcept
        : server_(std::exchange(other.server_, nullptr)), vouched_(other.vouched_), key_(std::move(other.key_)) {}
    BodySlot& operator=(BodySlot&& other) noexcept {
      if (this != &other) {
        release();
        server_ = std::exchange(other.server_, nullptr);
        vouched_ = other.vouched_;
        key_ = std::move(other.key_);
      }
      return *this;
    }
    ~BodySlot() { release(); }

   private:
    void release() {
      if (server_) std::exchange(server_, nullptr)->give_body_turn(vouched_, key_);
    }
    Impl* server_ = nullptr;
    bool vouched_ = false;
    std::string key_;
  };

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
  net::awaitable<void> spill_to_file(Response& response, const std::string& caller);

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

  using SocketList = std::unordered_map<std::uint64_t, tcp::socket*>;
  // A connection kept in one of the lists a stop goes through for as long as it is in that state:
  // `awaiting_head` (between requests, which a stop ends) or `receiving_body` (reading a body,
  // which a stop answers).
  class Listed {
   public:
    Listed(Impl& server, SocketList& list, tcp::socket& socket) : list_(list), id_(server.next_connection_id++) {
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

// The last free turn is kept for a caller that holds none, so one caller's bodies (however many
// connections it opens) never stand between another desk and its turn; callers nobody vouched
// for hold only their share.
bool Server::Impl::may_take_turn(const TurnWaiter& w) const {
  if (large_bodies >= config.large_bodies_at_once) return false;
  if (!w.vouched && unvouched_bodies >= config.unvouched_large_bodies_at_once) return false;
  return !holds_turn(w) || config.large_bodies_at_once - large_bodies >= 2;
}

// Free turns go to the waiters in arrival order, those vouched for and those holding no turn
// first.
void Server::Impl::hand_out_turns() {
  while (large_bodies < config.large_bodies_at_once && !turn_waiters.empty()) {
    auto best = turn_waiters.end();
    int best_rank = 4;
    for (auto it = turn_waiters.begin(); it != turn_waiters.end(); ++it) {
      const TurnWaiter& w = **it;
      if (!may_take_turn(w)) continue;
      const int rank = (holds_turn(w) ? 2 : 0) + (w.vouched ? 0 : 1);
      if (rank < best_rank) {
        best_rank = rank;
        best = it;
        if (rank == 0) break;
      }
    }
    if (best == turn_waiters.end()) return;
    auto waiter = std::move(*best);
    turn_waiters.erase(best);
    waiter->granted = true;
    ++large_bodies;
    if (!waiter->vouched) ++unvouched_bodies;
    ++turns_held[waiter->key];
    waiter->wake.cancel();
  }
}

net::awaitable<bool> Server::Impl::take_body_turn(bool vouched, std::string key) {
  if (stopping) co_return false;
  auto waiter = std::make_shared<TurnWaiter>(ioc, vouched, std::move(key));
  turn_waiters.push_back(waiter);
  hand_out_turns();
  if (!waiter->granted) {
    waiter->wake.expires_after(config.body_turn_wait);
    auto [ec] = co_await waiter->wake.async_wait(nothrow_awaitable);
    (void)ec;
  }
  if (!waiter->granted) {
    auto it = std::find(turn_waiters.begin(), turn_waiters.end(), waiter);
    if (it != turn_waiters.end()) turn_waiters.erase(it);
  }
  co_return waiter->granted;
}

void Server::Impl::give_body_turn(bool vouched, const std::string& key) {
  if (large_bodies > 0) --large_bodies;
  if (!vouched && unvouched_bodies > 0) --unvouched_bodies;
  if (auto it = turns_held.find(key); it != turns_held.end() && --it->second == 0)
    turns_held.erase(it);
  if (stopping) return;  // nobody is given a turn any more
  hand_out_turns();
}

net::awaitable<bool> Server::Impl::take_body_room(const BodyBudget::Claim& claim) {
  if (!body_budget.counted(claim)) co_return true;
  if (stopping || !body_budget.ever_fits(claim)) co_return false;
  auto wake = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
  auto granted = std::make_shared<bool>(false);
  const auto ticket = body_budget.ask(claim, [wake, granted](bool yes) {
    *granted = yes;
    wake->cancel();
  });
  if (!ticket || *granted) co_return true;
  wake->expires_after(config.body_room_wait);
  auto [ec] = co_await wake->async_wait(nothrow_awaitable);
  (void)ec;
  if (!*granted) body_budget.withdraw(*ticket);
  co_return *granted;
}

// A stranger on the network never arrives from the host's own addresses: there the desks of the
// PC, its launcher and its other programs share one address.
static bool host_own_address(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

std::size_t Server::Impl::connection_cap(const std::string& address) const {
  if (!host_own_address(address)) return config.connections_per_address;
  return std::max(config.connections_per_address, std::min(config.loopback_connections, max_connections / 2));
}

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

// Header values must not be able to start a new header line.
void append_header(std::string& out, std::string_view name, std::string_view value) {
  using namespace std::string_view_literals;
  out.append(name).append(": "sv);
  const std::size_t start = out.size();
  out.append(value);
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(start); it != out.end(); ++it)
    if (*it == '\r' || *it == '\n') *it = ' ';
  out.append("\r\n"sv);
}

// The status line and header block of an answer, written straight into one buffer: the answer
// path is the server's hottest code.
void serialize_head(const Response& r, bool keep_alive, bool with_length, std::string& out) {
  using namespace std::string_view_literals;
  char number[24];
  out.clear();
  out.append("HTTP/1.1 "sv);
  auto [end, ec] = std::to_chars(number, number + sizeof number, r.status);
  (void)ec;
  out.append(number, end);
  auto phrase = reason_phrase(r.status);
  out.push_back(' ');
  out.append(phrase);
  out.append("\r\n"sv);
  for (const auto& [k, v] : r.headers) append_header(out, k, v);
  if (!r.content_type.empty()) append_header(out, "Content-Type"sv, r.content_type);
  // Our own values from here on: nothing to clean.
  out.append("Date: "sv).append(http_date_now()).append("\r\n"sv);
  if (with_length) {
    auto [len_end, len_ec] = std::to_chars(number, number + sizeof number, r.body_size());
    (void)len_ec;
    out.append("Content-Length: "sv).append(number, len_end).append("\r\n"sv);
  }
  if (!keep_alive) out.append("Connection: close\r\n"sv);
  out.append("\r\n"sv);
}

}  // namespace

Loop Server::loop() const {
  Loop loop;
  loop.post = [gate = impl_->gate](std::function<void()> fn) {
    std::unique_lock lock(gate->mutex);
    if (!gate->ioc) {
      lock.unlock();
      fn();
      return;
    }
    net::post(*gate->ioc, std::move(fn));
  };
  loop.after = [gate = impl_->gate](std::chrono::milliseconds delay, std::function<void()> fn) -> std::function<void()> {
    std::lock_guard lock(gate->mutex);
    if (!gate->ioc) return [] {};
    auto timer = std::make_shared<net::steady_timer>(*gate->ioc, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
    return [weak = std::weak_ptr<net::steady_timer>(timer)] {
      if (auto t = weak.lock()) t->cancel();
    };
  };
  return loop;
}

net::awaitable<void> Server::Impl::spill_to_file(Response& response, const std::string& caller) {
  auto file = std::make_shared<std::shared_ptr<const FileBody>>();
  auto refusal = std::make_shared<std::optional<Response>>();
  auto wake = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
  auto done = std::make_shared<bool>(false);
  auto work = [&response, &caller, file, refusal] {
    try {
      BodySpool spool(caller);
      spool.write(response.body_front);
      spool.write(response.body);
      *file = spool.finish();
    } catch (const HttpError& e) {
      *refusal = error_response(e.status, e.detail, e.headers);
      (*refusal)->cause = "a long answer had no room to be spilled";
    } catch (const std::exception& e) {
      *refusal = error_response(503, std::string(kSpillFailedDetail), {{"Retry-After", std::to_string(spill::kRetryAfterSeconds)}});
      (*refusal)->cause = std::string("a long answer could not be spilled: ") + e.what();
    }
  };
  auto back = [wake, done] {
    *done = true;
    wake->cancel();
  };
  if (app.slow) {
    app.slow(work, back);
  } else {
    work();
    back();
  }
  if (!*done) {
    auto [ec] = co_await wake->async_wait(nothrow_awaitable);
    (void)ec;
  }
  if (*file) {
    response.file = std::move(*file);
    std::string().swap(response.body);
    std::string().swap(response.body_front);
  } else if (*refusal) {
    const bool head_only = response.head_only;
    response = std::move(**refusal);
    response.head_only = head_only;
  }
}

void Server::Impl::setup_tls() {
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                  net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Idle connections give their record buffers back. Reading ahead fills the record buffer in one
  // receive instead of one for the header and one for the rest of each record; the buffer is
  // still released once it holds nothing unread.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(tls.native_handle(), 1);
  zentill::tls::restrict_server_ciphers(tls.native_handle());
  tls.use_certificate_chain_file(config.cert_file.string());
  tls.use_private_key_file(config.key_file.string(), net::ssl::context::pem);
}

void Server::Impl::connection_ended() {
  --open_connections;
  spill::set_connections(open_connections);
  note_activity();
}

// Freed buffers stay with the allocator while requests come (giving them back and taking them
// again costs a system call and a TLB flush per request); once the server has been quiet for a
// while they go back to the system in one trim. Under load the timer only re-arms.
void Server::Impl::note_activity() {
  ++activity;
  if (trim_scheduled || stopping) return;
  trim_scheduled = true;
  trim_seen = activity;
  trim_timer.expires_after(kQuietBeforeTrim);
  trim_timer.async_wait([this](const boost::system::error_code& ec) {
    trim_scheduled = false;
    if (ec) return;
    if (activity != trim_seen) return note_activity();
    ::malloc_trim(0);
  });
}

void Server::Impl::raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const auto soft = static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur);
    max_connections = soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : std::max<std::size_t>(soft / 2, 1);
  }
  // Spilled answers hold a descriptor each: they share the connections' room.
  spill::set_descriptor_room(max_connections);
}

void Server::Impl::fail_to_listen(const boost::system::error_code& why) const {
  throw std::runtime_error("cannot listen on HOST=" + config.host + " PORT=" + std::to_string(config.port) + ": " +
                           why.message());
}

unsigned short Server::Impl::bind() {
  boost::system::error_code ec;
  auto address = net::ip::make_address(config.host, ec);
  if (ec) fail_to_listen(ec);
  tcp::endpoint endpoint(address, config.port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail_to_listen(ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) fail_to_listen(ec);
  return acceptor.local_endpoint().port();
}

void Server::Impl::listen() {
  boost::system::error_code ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail_to_listen(ec);
}

// A stop as mature servers do it: no new connection or request; every request already read is
// finished and answered, so a write is either answered or never begun. Writes not begun within
// the drain time are refused (App::close_writes), and the answers still going out get a last
// grace before the loop ends regardless.
void Server::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  app.begin_stop();
  boost::system::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  trim_timer.cancel();
  for (auto& [id, weak] : sockets)
    if (auto s = weak.lock()) s->close(1001, "");
  // Waiting for a turn is waiting for a request not yet read: they are answered as stopping.
  for (auto& waiter : turn_waiters) waiter->wake.cancel();
  body_budget.refuse_all();
  // Connections between requests end now; the one that sends a head meanwhile is refused.
  for (auto& [id, socket] : awaiting_head) {
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->cancel(ec);
  }
  // A body still arriving is read no further: its request is answered as stopping (not begun).
  for (auto& [id, socket] : receiving_body) socket->cancel(ec);
  if (in_flight == 0) return finish_stop();
  drain_timer.expires_after(config.drain_time);
  drain_timer.async_wait([this](const boost::system::error_code& wec) {
    if (!wec) end_drain();
  });
}

void Server::Impl::end_drain() {
  if (finished) return;
  log::warning("requests still unanswered after " + std::to_string(config.drain_time.count()) +
               " s of stopping: writes not yet begun are refused");
  app.close_writes();
  drain_timer.expires_after(config.drain_grace);
  drain_timer.async_wait([this](const boost::system::error_code& wec) {
    if (!wec) finish_stop();
  });
}

void Server::Impl::finish_stop() {
  if (finished) return;
  finished = true;
  boost::system::error_code ec;
  drain_timer.cancel();
  app.close_writes();  // whatever reaches the writer from here on is never begun
  if (app.on_stop) {
    try {
      app.on_stop();
    } catch (const std::exception& e) {
      log::error(std::string("shutdown failed: ") + e.what());
    }
  }
  ioc.stop();
}

net::awaitable<void> Server::Impl::accept_loop() {
  constexpr std::chrono::milliseconds kFirstPause{50};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  net::steady_timer timer(ioc);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow_awaitable);
    if (ec) {
      if (stopping || ec == net::error::operation_aborted) co_return;
      // Out of descriptors (or memory): retrying at once would spin; wait for connections to end.
      timer.expires_after(pause);
      auto [tec] = co_await timer.async_wait(nothrow_awaitable);
      (void)tec;
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    if (open_connections + spill::open_files() >= max_connections) {
      socket.close(ec);  // full: refuse at once rather than starve the database of descriptors
      continue;
    }
    std::string peer_address;
    unsigned short peer_port = 0;
    if (auto remote = socket.remote_endpoint(ec); !ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      peer_address = addr.to_string();
      peer_port = remote.port();
    }
    // One address never holds more than its share, so others still get in.
    if (auto it = connections_by_address.find(peer_address);
        it != connections_by_address.end() && it->second >= connection_cap(peer_address)) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    net::co_spawn(ioc, serve(std::move(socket), std::move(peer_address), peer_port), net::detached);
  }
}

void Server::Impl::access_log(const Request& req, int status, std::string_view cause) {
  if (status >= 500) {
    log::error(req.method + " " + app.router.route_of(req) + " answered " + std::to_string(status) + ": " +
               std::string(cause.empty() ? std::string_view("no cause given") : cause));
  }
  if (!config.access_log) return;
  // One reused buffer: this runs for every request.
  static thread_local std::string text;
  text.clear();
  char number[16];
  if (req.peer_address.empty()) {
    text.push_back('-');
  } else {
    bool v6 = req.peer_address.find(':') != std::string::npos;
    if (v6) text.push_back('[');
    text.append(req.peer_address);
    if (v6) text.push_back(']');
    text.push_back(':');
    auto [e, ec] = std::to_chars(number, number + sizeof number, req.peer_port);
    (void)ec;
    text.append(number, e);
  }
  text.append(" - \"").append(req.method).push_back(' ');
  text.append(app.router.log_target(req)).append(" HTTP/1.1\" ");
  auto [e, ec] = std::to_chars(number, number + sizeof number, status);
  (void)ec;
  text.append(number, e);
  auto phrase = reason_phrase(status);
  if (!phrase.empty()) text.append(" ").append(phrase);
  // The lines of one turn of the loop go out together, after the handlers already queued.
  log::hold(text);
  if (!log_flush_posted) {
    log_flush_posted = true;
    net::post(ioc, [this] {
      log_flush_posted = false;
      log::flush_held();
    });
  }
}

namespace {

struct ConnectionCount {
  ConnectionCount(Server::Impl& server, std::string address) : server(server), address(std::move(address)) {
    ++server.open_connections;
    spill::set_connections(server.open_connections);
    ++server.connections_by_address[this->address];
  }
  ~ConnectionCount() {
    if (auto it = server.connections_by_address.find(address); it != server.connections_by_address.end() && --it->second == 0)
      server.connections_by_address.erase(it);
    server.connection_ended();
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  Server::Impl& server;
  std::string address;
};

// "chunked" alone is the only transfer coding read here; anything else must not be taken as a
// request without a body (its bytes would be read as the next request).
// The comma-separated members of every line of one header, blanks around them dropped, in
// lower case.
std::vector<std::string> list_members(const bhttp::request_parser<bhttp::string_body>& parser, bhttp::field name) {
  std::vector<std::string> members;
  const auto range = parser.get().equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      members.push_back(text::ascii_lower(text::trim_ascii(value.substr(0, comma))));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return members;
}

int refuse_transfer_coding(const bhttp::request_parser<bhttp::string_body>& parser) {
  if (parser.get().count(bhttp::field::transfer_encoding) == 0) return 0;
  const std::vector<std::string> codings = list_members(parser, bhttp::field::transfer_encoding);
  if (codings.size() == 1 && codings.front() == "chunked") return 0;
  if (!codings.empty() && codings.back() == "chunked") return 501;  // a coding we do not decode
  return 400;  // the body's end cannot be known
}

// What the head alone refuses (RFC 9112 section 3.2, RFC 6455 section 4.2.1): an HTTP/1.1
// request without exactly one Host, and a WebSocket upgrade whose Sec-WebSocket-Key is not
// 16 bytes in base64 (22 letters of the alphabet and "==").
int refuse_head(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  if (head.version() >= 11 && head.count(bhttp::field::host) != 1) return 400;
  if (!ws::is_upgrade(head)) return 0;
  if (head.count(bhttp::field::sec_websocket_key) != 1) return 400;
  const std::string_view key = head[bhttp::field::sec_websocket_key];
  const auto is_letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (key.size() != 24 || key.substr(22) != "==" || !std::all_of(key.begin(), key.begin() + 22, is_letter)) return 400;
  return 0;
}

// An HTTP/1.1 request that waits for "100 Continue" before it sends its body (an HTTP/1.0
// client's expectation is ignored, as RFC 9110 section 10.1.1 asks).
bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
  if (parser.get().version() < 11) return false;
  const std::vector<std::string> expected = list_members(parser, bhttp::field::expect);
  return std::find(expected.begin(), expected.end(), "100-continue") != expected.end();
}

// The method, the peer and the header fields of a request as the handlers see them.
template <class Head>
void fill_head(Request& request, const Head& raw, const std::string& peer_address, unsigned short peer_port) {
  request.method = std::string(raw.method_string());
  request.peer_address = peer_address;
  request.peer_port = peer_port;
  request.headers.reserve(static_cast<std::size_t>(std::distance(raw.begin(), raw.end())));
  for (const auto& field : raw) request.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));
}

// Writes the head and the body of one answer; small answers in one buffer. The time limit is on
// progress: each piece of a long body must go out within the request's time.
net::awaitable<boost::system::error_code> write_answer(TlsStream& stream, std::string& head, const Response& r,
                                                       bool with_body, Watchdog* watchdog = nullptr,
                                                       std::chrono::seconds piece_time = std::chrono::seconds(30)) {
  if (with_body && !r.file) {
    head.append(r.body_front);  // short: it goes out with the head
    if (head.size() + r.body.size() <= kCoalesceLimit) {
      head.append(r.body);
      with_body = false;
    }
  }
  auto [ec, n] = co_await net::async_write(stream, net::buffer(head), nothrow_awaitable);
  (void)n;
  if (ec || !with_body) co_return ec;
  if (!r.file) {
    std::string_view rest = r.body;
    while (!rest.empty()) {
      const std::size_t piece = std::min(rest.size(), kAnswerPiece);
      if (watchdog) watchdog->arm(piece_time);
      auto [bec, bn] = co_await net::async_write(stream, net::buffer(rest.data(), piece), nothrow_awaitable);
      (void)bn;
      if (bec) co_return bec;
      rest.remove_prefix(piece);
    }
    co_return boost::system::error_code();
  }
  const std::uint64_t size = r.file->size;
  auto chunk = std::make_unique<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, size)));
  std::uint64_t sent = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, size - sent));
    const ssize_t got = ::pread(r.file->fd, chunk.get(), want, static_cast<off_t>(sent));
    // A file that shrank under us cannot match the length already sent: end the connection.
    if (got <= 0) co_return make_error_code(boost::system::errc::io_error);
    if (watchdog) watchdog->arm(piece_time);
    auto [fec, fn] = co_await net::async_write(stream, net::buffer(chunk.get(), static_cast<std::size_t>(got)),
                                               nothrow_awaitable);
    (void)fn;
    if (fec) co_return fec;
    sent += static_cast<std::uint64_t>(got);
  }
  co_return boost::system::error_code();
}

// Input read only to be dropped goes to one buffer of the loop's, whatever the connections (thousands,
// under a flood of strangers): it is written only on the loop's one thread, and never read.
char* dropped_input() {
  static thread_local const std::unique_ptr<char[]> sink = std::make_unique<char[]>(kFileChunk);
  return sink.get();
}

// Reads the rest of a request's body. Its time limit is on progress, not on the whole: each
// window of `config.body_window` must bring `config.body_window_bytes` (or the rest of the body),
// so a large upload on a weak link arrives however long it takes, and a trickle is cut.
net::awaitable<boost::system::error_code> read_body(TlsStream& stream, beast::flat_buffer& buffer,
                                                    bhttp::request_parser<bhttp::string_body>& parser,
                                                    Watchdog& watchdog, const ServerConfig& config,
                                                    std::optional<std::uint64_t> length, const bool& stopping) {
  std::uint64_t remaining = length.value_or(std::numeric_limits<std::uint64_t>::max());
  const auto window_need = [&] { return std::min<std::uint64_t>(config.body_window_bytes, remaining); };
  std::uint64_t need = window_need();
  std::uint64_t got = 0;
  watchdog.arm(config.body_window);
  while (!parser.is_done()) {
    if (stopping) co_return make_error_code(net::error::operation_aborted);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, nothrow_awaitable);
    if (ec) co_return ec;
    got += n;
    remaining -= std::min<std::uint64_t>(n, remaining);
    if (got >= need) {
      got = 0;
      need = window_need();
      watchdog.arm(config.body_window);
    }
  }
  co_return boost::system::error_code();
}

// Reads and drops the body of a request answered from its head, so that the connection takes the
// next request and the body is never held; its time limit is on progress, as a body's is.
net::awaitable<boost::system::error_code> drain_body(TlsStream& stream, beast::flat_buffer& buffer, Watchdog& watchdog,
                                                     const ServerConfig& config, std::uint64_t length) {
  std::uint64_t remaining = length;
  const std::uint64_t buffered = std::min<std::uint64_t>(buffer.size(), remaining);
  buffer.consume(static_cast<std::size_t>(buffered));  // what came with the head
  remaining -= buffered;
  const auto window_need = [&] { return std::min<std::uint64_t>(config.body_window_bytes, remaining); };
  std::uint64_t need = window_need();
  std::uint64_t got = 0;
  watchdog.arm(config.body_window);
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, remaining));
    auto [ec, n] = co_await stream.async_read_some(net::buffer(dropped_input(), want), nothrow_awaitable);
    if (ec) co_return ec;
    got += n;
    remaining -= std::min<std::uint64_t>(n, remaining);
    if (got >= need) {
      got = 0;
      need = window_need();
      watchdog.arm(config.body_window);
    }
  }
  watchdog.disarm();
  co_return boost::system::error_code();
}

// After a refusal that ends the connection the client may still be sending its head or body.
// Closing with its bytes unread makes the kernel reset the connection, and the client then loses
// the answer it has not read yet. So: close_notify, close our write side, and read and drop
// input until the client closes, or for a bounded time and amount.
net::awaitable<void> linger_close(TlsStream& stream, Watchdog& watchdog, std::size_t most) {
  stream.send_close_notify();
  tcp::socket& socket = stream.next_layer();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  watchdog.arm(kLingerTime);
  std::size_t dropped = 0;
  while (dropped < most) {
    const ssize_t n = ::recv(socket.native_handle(), dropped_input(), kFileChunk, 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow_awaitable);
    if (wec) break;  // the watchdog's time is up
  }
  watchdog.disarm();
}

}  // namespace

net::awaitable<void> Server::Impl::serve(tcp::socket socket, std::string peer_address, unsigned short peer_port) {
  ConnectionCount counted(*this, peer_address);

  TlsStream stream(std::move(socket), tls.native_handle());
  Watchdog watchdog(ioc, stream.next_layer());
  watchdog.arm(config.handshake_timeout);
  {
    auto [hec] = co_await stream.async_handshake(nothrow_awaitable);
    if (hec) co_return;  // plain HTTP, garbage or a stalled client: drop it
  }

  beast::flat_buffer buffer;
  std::string head;
  bool first = true;
  bool refused = false;
  // Held while a request's body is awaited or read, and through the linger after its refusal:
  // a stop answers such a request before the loop ends.
  std::unique_ptr<InFlight> receiving;
  for (;;) {
    if (stopping) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(config.header_limit));
    parser.body_limit(config.body_limit);

    watchdog.arm(first ? config.head_timeout : config.idle_timeout);
    boost::system::error_code rec;
    {
      Listed between(*this, awaiting_head, stream.next_layer());
      auto [hec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow_awaitable);
      (void)rn;
      rec = hec;
    }
    // Each step from here arms its own time: the wait for a turn has its own limit.
    if (!rec) watchdog.disarm();
    int refuse = 0;
    if (!rec) refuse = refuse_transfer_coding(parser);
    if (!rec && !refuse) refuse = refuse_head(parser);
    BodySlot body_slot;
    BodyRoom body_room;
    // A refusal from the head of a body under the large mark, sent whole: the body is dropped as
    // it comes and the connection goes on, so a client refused this way need not connect again.
    std::optional<std::uint64_t> drop_after;
    // An answer the head decides while its body (if any) is still unread: the connection ends.
    std::optional<Response> from_head;
    Request early;
    const auto read_early = [&] {
      fill_head(early, parser.get(), peer_address, peer_port);
      try {
        early.set_target(std::string(parser.get().target()));
        return true;
      } catch (const HttpError&) {
        early.target = std::string(parser.get().target());
        return false;  // answered after the body, as before
      }
    };
    if (!rec && !refuse && stopping) {
      receiving = std::make_unique<InFlight>(*this);
      read_early();
      from_head = error_response(503, kStoppingDetail);
      from_head->cause = kStoppingCause;
    }
    if (!rec && !refuse && !from_head && !parser.is_done()) {
      receiving = std::make_unique<InFlight>(*this);
      std::optional<std::uint64_t> length;
      if (auto given = parser.content_length()) length = *given;
      const bool large = parser.chunked() || (length && *length >= app.large_body_bytes);
      const bool past_short = parser.chunked() || (length && *length > app.small_body_bytes);
      // Past the smallest sizes, the route decides from the head: its own body limit (routes that
      // read their body before any credential take only short ones), and past the short limit its
      // head check, whose refusal ends the connection with the body unread. A large body waits
      // for one of the few turns (one caller's bodies never hold every turn while another waits,
      // see may_take_turn), any other for room in the budget of the bodies held at once; both
      // wait unread.
      if (large || (length && *length > body_budget.limits().free_bytes)) {
        App::BeforeBody verdict;
        if (read_early()) verdict = app.before_body(early);
        const std::string key = turn_key(verdict.vouched ? verdict.caller : std::string(), peer_address);
        if (verdict.body_limit && length && *length > verdict.body_limit) {
          from_head = text_response(std::string(reason_phrase(413)), 413);
        } else if (past_short && verdict.refusal) {
          from_head = std::move(*verdict.refusal);
          if (!large && !expects_continue(parser) && parser.get().keep_alive()) drop_after = *length;
        } else {
          if (verdict.body_limit) parser.body_limit(verdict.body_limit);
          if (large) {
            if (co_await take_body_turn(verdict.vouched, key)) {
              body_slot = BodySlot(*this, verdict.vouched, key);
            } else {
              from_head = error_response(503, stopping ? kStoppingDetail : kBusyDetail);
              from_head->cause = stopping ? kStoppingCause : kBusyCause;
            }
          } else {
            BodyBudget::Claim claim{key, verdict.vouched, *length};
            if (co_await take_body_room(claim)) {
              body_room = BodyRoom(*this, std::move(claim));
            } else if (stopping) {
              from_head = error_response(503, kStoppingDetail);
              from_head->cause = kStoppingCause;
            } else {
              from_head = error_response(503, kCrowdedDetail, {{"Retry-After", kCrowdedRetryAfter}});
              from_head->cause = kCrowdedCause;
            }
          }
        }
      }
      if (!from_head) {
        // The head has passed what it alone decides: the client may send the body. Whether a
        // route's guard admits the caller needs the database, so that answer follows the body.
        if (expects_continue(parser)) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          watchdog.arm(config.request_timeout);
          auto [cec, cn] = co_await net::async_write(stream, net::buffer(kContinue), nothrow_awaitable);
          (void)cn;
          if (cec) break;
        }
        {
          Listed reading(*this, receiving_body, stream.next_layer());
          rec = co_await read_body(stream, buffer, parser, watchdog, config, length, stopping);
        }
        if (rec && stopping) {
          if (early.method.empty()) read_early();
          from_head = error_response(503, kStoppingDetail);
          from_head->cause = kStoppingCause;
        }
      }
    }
    if (from_head) {
      access_log(early, from_head->status, from_head->cause);
      const bool goes_on = drop_after && !stopping;
      serialize_head(*from_head, goes_on, true, head);
      watchdog.arm(config.request_timeout);
      auto wec = co_await write_answer(stream, head, *from_head, true);
      note_activity();
      if (goes_on && !wec) {
        if (co_await drain_body(stream, buffer, watchdog, config, *drop_after)) break;
        first = false;
        continue;
      }
      refused = !wec;
      break;
    }
    first = false;
    if (rec) {
      if (rec == bhttp::error::header_limit) refuse = 431;
      else if (rec == bhttp::error::body_limit) refuse = 413;
      else if (rec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message)
        refuse = 400;
      if (!refuse) break;  // closed, timed out or reset
    }

    if (refuse) {
      Response r = text_response(std::string(reason_phrase(refuse)), refuse);
      serialize_head(r, false, true, head);
      watchdog.arm(config.request_timeout);
      auto wec = co_await write_answer(stream, head, r, true);
      refused = !wec;
      break;
    }

    bhttp::request<bhttp::string_body> raw = parser.release();
    bool keep_alive = raw.keep_alive();

    Request request;
    fill_head(request, raw, peer_address, peer_port);
    if (stopping) {
      // Read while the server stops: not begun, so the client may safely send it again.
      request.target = std::string(raw.target());
      Response r = error_response(503, kStoppingDetail);
      r.cause = kStoppingCause;
      access_log(request, r.status, r.cause);
      serialize_head(r, false, true, head);
      watchdog.arm(config.request_timeout);
      co_await write_answer(stream, head, r, true);
      note_activity();
      break;
    }
    receiving.reset();  // read whole: from here it is begun (InFlight below)

    Response response;
    bool target_ok = true;
    try {
      request.set_target(std::string(raw.target()));
    } catch (const HttpError& e) {
      target_ok = false;
      response = error_response(e.status, e.detail);
      request.target = std::string(raw.target());
    }

    if (target_ok && ws::is_upgrade(raw)) {
      if (const WebSocketHandlers* handlers = app.router.find_websocket(request)) {
        auto session = std::make_shared<WsSession>(std::move(stream), *handlers, next_socket_id++, *this);
        const int refused = co_await session->admit(request);
        if (refused) {
          access_log(request, refused, "its upgrade check refused it");
          Response r = error_response(refused, std::string(reason_phrase(refused)));
          serialize_head(r, false, true, head);
          TlsStream& tls_stream = session->tls_stream();
          watchdog.arm(config.request_timeout);
          auto wec = co_await write_answer(tls_stream, head, r, true);
          if (!wec) co_await linger_close(tls_stream, watchdog, linger_bytes());
          co_return;
        }
        access_log(request, 101);
        watchdog.disarm();  // the WebSocket keeps its own time-outs
        co_await session->run(std::move(raw), std::move(request));
        co_return;
      }
      response = error_response(404, "Not Found");
    }
    // From here the request is begun: a stop waits for its answer.
    InFlight answering(*this);
    if (target_ok && !ws::is_upgrade(raw)) {
      request.body = std::move(raw.body());
      // The request is read: the time-outs guard the client, not the handler's own work.
      watchdog.disarm();
      response = app.handle(request);
      while (auto off_loop = response.take<Response::OffLoop>()) {
        // Wait on the loop for the work off it; the resume call may also come at once.
        auto timer = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
        auto next = std::make_shared<Response::Continuation>();
        off_loop->start([timer, next](Response::Continuation c) {
          *next = std::move(c);
          timer->cancel();
        });
        if (!*next) {
          auto [tec] = co_await timer->async_wait(nothrow_awaitable);
          (void)tec;
        }
        if (!*next) co_return;  // the server is stopping
        response = app.resume(request, *next);
      }
    }

    bool no_body_status = response.status == 304 || response.status == 204 || response.status < 200;
    // Large answers held in memory for their readers stay within a budget; past it they go to a
    // temporary file, so many slow readers of a long list hold disk, not memory.
    if (!(response.head_only || no_body_status) && !response.file && response.body_size() >= config.large_answer_bytes &&
        answer_bytes_held + response.body_size() > config.answer_memory_budget) {
      co_await spill_to_file(response, request.peer_address);
      no_body_status = response.status == 304 || response.status == 204 || response.status < 200;
    }
    access_log(request, response.status, response.cause);
    const bool with_body = !(response.head_only || no_body_status);
    HeldAnswer held(*this, with_body && !response.file ? response.body_size() : 0);
    watchdog.arm(config.answer_window);
    keep_alive = keep_alive && !stopping;
    serialize_head(response, keep_alive, !no_body_status, head);
    watchdog.watch_output(config.answer_window, config.answer_window_bytes);
    auto wec = co_await write_answer(stream, head, response, with_body, &watchdog, config.answer_window);
    watchdog.unwatch_output();
    note_activity();
    if (wec || !keep_alive) break;
    // Between requests an idle connection keeps no large buffers (small ones stay: freeing and
    // taking them again on every request is churn for nothing).
    if (head.capacity() > 2048) std::string().swap(head);
    if (buffer.size() == 0 && buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  }

  if (refused) {
    co_await linger_close(stream, watchdog, linger_bytes());
    co_return;
  }
  receiving.reset();
  watchdog.arm(std::chrono::seconds(5));
  co_await stream.async_shutdown(nothrow_awaitable);
}

Server::Server(ServerConfig config, const App& app) : impl_(std::make_unique<Impl>(std::move(config), app)) {}

Server::~Server() { impl_->open_gate(false); }

void Server::run() {
  Impl& s = *impl_;
  // Fixed thresholds: glibc's adaptive ones would hand the top of the heap back (brk) and map
  // and unmap large bodies on every request; the quiet-time trim above gives memory back.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  s.setup_tls();
  s.raise_descriptor_limit();
  spill::set_limits({s.config.spill_bytes, s.config.spill_bytes_per_caller});
  (void)spill::folder();  // picked now, and said in the log
  // Work that the lifespan start hands to the loop waits there until the loop runs.
  s.open_gate(true);
  // Bound first, so that the start hook knows the port (PORT=0 takes a free one), but listening
  // only after it, and bound_port() set then: an accepted connection means "ready".
  const unsigned short bound = s.bind();
  if (s.app.on_start) s.app.on_start(bound);
  s.listen();
  s.port = bound;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](const boost::system::error_code& ec, int) {
    if (!ec) s.begin_stop();
  });
  net::co_spawn(s.ioc, s.accept_loop(), net::detached);
  s.ioc.run();
  log::flush();
  s.open_gate(false);
}

void Server::stop() {
  net::post(impl_->ioc, [s = impl_.get()] { s->begin_stop(); });
}

unsigned short Server::bound_port() const { return impl_->port; }

}  // namespace zentill::http
