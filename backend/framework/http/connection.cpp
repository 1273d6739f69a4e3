// One connection's road: its TLS handshake, then request after request: read the request (or
// an answer its head alone decides), run it, write its answer; then the connection's end.
#include "framework/http/server_detail.hpp"

#include "framework/http/spool.hpp"
#include "framework/http/websocket_session_detail.hpp"
#include "framework/text/text.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace zentill::http {

namespace detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

// A connection's read buffer larger than this is given back between requests.
constexpr std::size_t kKeptReadBuffer = 8 * 1024;
// What the log line of the stop's refusal says.
constexpr char kStoppingCause[] = "the server is stopping";
// After a refusal that ends the connection, input is read and dropped for at most this long (and
// at most one whole request), so the answer is not lost to a reset (see linger_close).
constexpr std::chrono::seconds kLingerTime{2};

// "chunked" alone is the only transfer coding read here; anything else must not be taken as a
// request without a body (its bytes would be read as the next request).
// The comma-separated members of every line of one header, blanks around them dropped, in
// lower case.
std::vector<std::string> list_members(const Parser& parser, bhttp::field name) {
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

int refuse_transfer_coding(const Parser& parser) {
  if (parser.get().count(bhttp::field::transfer_encoding) == 0) return 0;
  const std::vector<std::string> codings = list_members(parser, bhttp::field::transfer_encoding);
  if (codings.size() == 1 && codings.front() == "chunked") return 0;
  if (!codings.empty() && codings.back() == "chunked") return 501;  // a coding we do not decode
  return 400;  // the body's end cannot be known
}

// What the head alone refuses (RFC 9112 section 3.2, RFC 6455 section 4.2.1): an HTTP/1.1
// request without exactly one Host, and a WebSocket upgrade whose Sec-WebSocket-Key is not
// 16 bytes in base64 (22 letters of the alphabet and "==").
int refuse_head(const Parser& parser) {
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
bool expects_continue(const Parser& parser) {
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

// Input read only to be dropped goes to one buffer of the loop's, whatever the connections (thousands,
// under a flood of strangers): it is written only on the loop's one thread, and never read.
char* dropped_input() {
  static thread_local const std::unique_ptr<char[]> sink = std::make_unique<char[]>(kFileChunk);
  return sink.get();
}

// A body's bytes as they come, against its time limit, which is on progress, not on the whole:
// each window of `config.body_window` must bring `config.body_window_bytes` (or the rest of the
// body), so a large upload on a weak link arrives however long it takes, and a trickle is cut.
class BodyProgress {
 public:
  BodyProgress(Watchdog& watchdog, const ServerConfig& config, std::uint64_t remaining)
      : watchdog_(watchdog), config_(config), remaining_(remaining), need_(window_need()) {
    watchdog_.arm(config_.body_window);
  }
  // A window that has brought its bytes opens the next.
  void came(std::uint64_t n) {
    got_ += n;
    remaining_ -= std::min(n, remaining_);
    if (got_ < need_) return;
    got_ = 0;
    need_ = window_need();
    watchdog_.arm(config_.body_window);
  }
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  [[nodiscard]] std::uint64_t window_need() const {
    return std::min<std::uint64_t>(config_.body_window_bytes, remaining_);
  }
  Watchdog& watchdog_;
  const ServerConfig& config_;
  std::uint64_t remaining_;
  std::uint64_t need_;
  std::uint64_t got_ = 0;
};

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

// The request as its head tells it, for a route's head check and the log of an answer made before
// the request ran; filled when first asked for.
class EarlyRequest {
 public:
  // False when its target does not parse: the router answers that after the body.
  bool fill(const Parser& parser, const std::string& peer_address, unsigned short peer_port) {
    if (filled_) return target_ok_;
    filled_ = true;
    fill_head(request, parser.get(), peer_address, peer_port);
    try {
      request.set_target(std::string(parser.get().target()));
      target_ok_ = true;
    } catch (const HttpError&) {
      request.target = std::string(parser.get().target());
    }
    return target_ok_;
  }
  Request request;

 private:
  bool filled_ = false;
  bool target_ok_ = false;
};

// A request as far as it came (Connection::read_request).
//
// No answer: the client closed, timed out or reset before its head, or did not take the
// 100 Continue; or the server stops between requests.
struct Gone {};
// Refused from its bytes alone (a head or body past its limit, no HTTP, a transfer coding we do
// not read, no Host): a plain answer, then the connection ends.
struct Malformed {
  int status;
};
// Answered before it ran: a refusal its head decided, or the stop's.
struct Decided {
  Response answer;
  Request request;  // as far as its head tells, for the log
  // The body to drop before the next request: the connection goes on.
  std::optional<std::uint64_t> drop_after;
  bool read_whole = false;  // nothing of it is left unread
};
// Read whole (in its parser): it runs. Its body's turn or room is held until it is answered.
struct Whole {
  HeldBody held;
};
// Its body was cut short (closed, reset, timed out, past its limit, or cancelled by the stop):
// the stop answers it, else the error does. Only inside read_request.
struct Cut {
  boost::system::error_code ec;
};
using Arrival = std::variant<Gone, Malformed, Decided, Whole, Cut>;

// What a failed read answers: a head or body past its limit, or bytes that are no HTTP, a plain
// refusal; a connection closed, timed out or reset, nothing.
Arrival unreadable(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Malformed{431};
  if (ec == bhttp::error::body_limit) return Malformed{413};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return Malformed{400};
  return Gone{};
}

// How a connection goes on after a request.
enum class Next {
  request,   // it takes the next one
  shutdown,  // it ends: close_notify both ways, within a short time
  linger,    // it ends after a refusal that may leave input unread (see linger_close)
  gone,      // nothing more is sent: the WebSocket took the stream, or the server stopped
};

class Connection {
 public:
  Connection(Server::Impl& server, tcp::socket socket, std::string peer_address, unsigned short peer_port)
      : server_(server),
        peer_address_(std::move(peer_address)),
        peer_port_(peer_port),
        counted_(server, peer_address_),
        stream_(std::move(socket), server.tls.native_handle()),
        watchdog_(server.ioc, stream_.next_layer()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  net::awaitable<void> serve();

 private:
  [[nodiscard]] const ServerConfig& config() const { return server_.config; }

  // Reading a request.
  net::awaitable<Arrival> read_request(Parser& parser, std::chrono::seconds head_wait);
  net::awaitable<Arrival> read_body_of(Parser& parser, EarlyRequest& early);
  Decided refuse_stopping(const Parser& parser, EarlyRequest& early, bool read_whole);
  net::awaitable<boost::system::error_code> read_body(Parser& parser, std::optional<std::uint64_t> length);
  net::awaitable<boost::system::error_code> drain_body(std::uint64_t length);
  // Running it.
  net::awaitable<Next> respond(Parser& parser, HeldBody held);
  net::awaitable<std::optional<Response>> run(Request& request, std::string& body);
  // Writing its answer.
  net::awaitable<Next> write_response(const Request& request, Response& response, bool keep_alive);
  net::awaitable<Next> answer_early(Decided& decided);
  net::awaitable<Next> refuse_malformed(int status);
  net::awaitable<void> end(Next how);

  Server::Impl& server_;
  const std::string peer_address_;
  const unsigned short peer_port_;
  ConnectionCount counted_;
  TlsStream stream_;
  Watchdog watchdog_;
  beast::flat_buffer buffer_;
  std::string head_;  // the head of the answer being written
  // Held from the head of a request whose body is awaited or read (or that the stop refuses)
  // until it is read whole, and through the write and the linger of its refusal: a stop answers
  // such a request before the loop ends.
  std::unique_ptr<Server::Impl::InFlight> received_;
};

net::awaitable<void> Connection::serve() {
  watchdog_.arm(config().handshake_timeout);
  {
    auto [ec] = co_await stream_.async_handshake(nothrow_awaitable);
    if (ec) co_return;  // plain HTTP, garbage or a stalled client: drop it
  }
  Next next = Next::request;
  for (auto head_wait = config().head_timeout; next == Next::request; head_wait = config().idle_timeout) {
    Parser parser;
    Arrival arrival = co_await read_request(parser, head_wait);
    if (auto* whole = std::get_if<Whole>(&arrival)) {
      next = co_await respond(parser, std::move(whole->held));
    } else if (auto* decided = std::get_if<Decided>(&arrival)) {
      next = co_await answer_early(*decided);
    } else if (auto* malformed = std::get_if<Malformed>(&arrival)) {
      next = co_await refuse_malformed(malformed->status);
    } else {
      next = Next::shutdown;
    }
  }
  co_await end(next);
}

// The head, what it alone refuses, then the body if one is unread; and the stop's refusal of a
// request that came while it went on.
net::awaitable<Arrival> Connection::read_request(Parser& parser, std::chrono::seconds head_wait) {
  if (server_.stopping) co_return Gone{};
  parser.header_limit(static_cast<std::uint32_t>(config().header_limit));
  parser.body_limit(config().body_limit);
  watchdog_.arm(head_wait);
  boost::system::error_code ec;
  {
    Server::Impl::Listed between(server_, server_.awaiting_head, stream_.next_layer());
    auto [hec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, nothrow_awaitable);
    (void)n;
    ec = hec;
  }
  if (ec) co_return unreadable(ec);
  // Each step from here arms its own time: the wait for a turn has its own limit.
  watchdog_.disarm();
  if (const int status = refuse_transfer_coding(parser)) co_return Malformed{status};
  if (const int status = refuse_head(parser)) co_return Malformed{status};

  const bool body_unread = !parser.is_done();
  if (server_.stopping || body_unread) received_ = std::make_unique<Server::Impl::InFlight>(server_);
  EarlyRequest early;
  Arrival arrival = Cut{};  // the server stops: cut at its head
  // (No co_await inside a conditional expression here or below: GCC 12 mishandles the
  // temporaries of one.)
  if (!server_.stopping && body_unread) {
    arrival = co_await read_body_of(parser, early);
  } else if (!server_.stopping) {
    arrival = Whole{};
  }
  // The one place a stop refuses a request: its head has come, and it has not begun, so the
  // client may safely send it again.
  if (server_.stopping && !std::holds_alternative<Gone>(arrival))
    co_return refuse_stopping(parser, early, std::holds_alternative<Whole>(arrival));
  if (auto* cut = std::get_if<Cut>(&arrival)) co_return unreadable(cut->ec);
  if (auto* decided = std::get_if<Decided>(&arrival)) decided->request = std::move(early.request);
  co_return arrival;
}

// What the head of a body past the smallest sizes decides (body_turns.cpp: the route's verdict,
// then a turn or room for the body), the 100 Continue the client may wait for, then the body.
net::awaitable<Arrival> Connection::read_body_of(Parser& parser, EarlyRequest& early) {
  const App& app = server_.app;
  BodyHead body;
  if (auto given = parser.content_length()) body.length = *given;
  body.large = parser.chunked() || (body.length && *body.length >= app.large_body_bytes);
  HeldBody held;
  if (body.large || (body.length && *body.length > server_.body_turns.free_bytes())) {
    body.past_short = parser.chunked() || (body.length && *body.length > app.small_body_bytes);
    body.may_drop = !body.large && !expects_continue(parser) && parser.get().keep_alive();
    App::BeforeBody verdict;
    if (early.fill(parser, peer_address_, peer_port_)) verdict = app.before_body(early.request);
    BodyAdmission admission = co_await server_.body_turns.admit(body, verdict, peer_address_);
    if (admission.refusal) {
      Decided refused;
      refused.answer = std::move(*admission.refusal);
      refused.drop_after = admission.drop_after;
      co_return refused;
    }
    if (admission.body_limit) parser.body_limit(admission.body_limit);
    held = std::move(admission.held);
  }
  // The head has passed what it alone decides: the client may send the body. Whether a route's
  // guard admits the caller needs the database, so that answer follows the body.
  if (expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    watchdog_.arm(config().request_timeout);
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), nothrow_awaitable);
    (void)n;
    if (ec) co_return Gone{};
  }
  boost::system::error_code ec;
  {
    Server::Impl::Listed reading(server_, server_.receiving_body, stream_.next_layer());
    ec = co_await read_body(parser, body.length);
  }
  if (ec) co_return Cut{ec};
  co_return Whole{std::move(held)};
}

Decided Connection::refuse_stopping(const Parser& parser, EarlyRequest& early, bool read_whole) {
  Decided out;
  out.answer = error_response(503, kStoppingDetail);
  out.answer.cause = kStoppingCause;
  out.read_whole = read_whole;
  if (read_whole) {
    // Logged by its raw target, as a request read whole is until its target is parsed.
    fill_head(out.request, parser.get(), peer_address_, peer_port_);
    out.request.target = std::string(parser.get().target());
  } else {
    early.fill(parser, peer_address_, peer_port_);
    out.request = std::move(early.request);
  }
  return out;
}

// Reads the rest of a request's body, its time limit on progress (BodyProgress); a stop reads it
// no further.
net::awaitable<boost::system::error_code> Connection::read_body(Parser& parser, std::optional<std::uint64_t> length) {
  BodyProgress progress(watchdog_, config(), length.value_or(std::numeric_limits<std::uint64_t>::max()));
  while (!parser.is_done()) {
    if (server_.stopping) co_return make_error_code(net::error::operation_aborted);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, nothrow_awaitable);
    if (ec) co_return ec;
    progress.came(n);
  }
  co_return boost::system::error_code();
}

// Reads and drops the body of a request answered from its head, so that the connection takes the
// next request and the body is never held; its time limit is on progress, as a body's is.
net::awaitable<boost::system::error_code> Connection::drain_body(std::uint64_t length) {
  const std::uint64_t buffered = std::min<std::uint64_t>(buffer_.size(), length);
  buffer_.consume(static_cast<std::size_t>(buffered));  // what came with the head
  BodyProgress progress(watchdog_, config(), length - buffered);
  while (progress.remaining() > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, progress.remaining()));
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(dropped_input(), want), nothrow_awaitable);
    if (ec) co_return ec;
    progress.came(n);
  }
  watchdog_.disarm();
  co_return boost::system::error_code();
}

// A request read whole: its WebSocket upgrade, or its route; then its answer.
net::awaitable<Next> Connection::respond(Parser& parser, [[maybe_unused]] HeldBody held) {
  bhttp::request<bhttp::string_body> raw = parser.release();
  const bool keep_alive = raw.keep_alive();
  Request request;
  fill_head(request, raw, peer_address_, peer_port_);
  received_.reset();  // read whole: from here it is begun (`answering` below)
  std::optional<Response> refusal;  // the answer of a request that reaches no route
  try {
    request.set_target(std::string(raw.target()));
  } catch (const HttpError& e) {
    refusal = error_response(e.status, e.detail);
    request.target = std::string(raw.target());
  }
  if (!refusal && ws::is_upgrade(raw)) {
    if (const WebSocketHandlers* handlers = server_.app.router.find_websocket(request)) {
      co_await run_websocket(server_, std::move(stream_), watchdog_, head_, *handlers, std::move(raw), std::move(request));
      co_return Next::gone;
    }
    refusal = error_response(404, "Not Found");
  }
  // From here the request is begun: a stop waits for its answer.
  Server::Impl::InFlight answering(server_);
  std::optional<Response> response = std::move(refusal);
  if (!response) {
    response = co_await run(request, raw.body());
    if (!response) co_return Next::gone;
  }
  co_return co_await write_response(request, *response, keep_alive);
}

// The route, on the loop and then wherever its placements send its work, which comes back to the
// loop; none when the server stops while the work is away.
net::awaitable<std::optional<Response>> Connection::run(Request& request, std::string& body) {
  request.body = std::move(body);
  // The request is read: the time-outs guard the client, not the handler's own work.
  watchdog_.disarm();
  Response response = server_.app.handle(request);
  while (auto off_loop = response.take<Response::OffLoop>()) {
    // Wait on the loop for the work off it; the resume call may also come at once.
    auto timer = std::make_shared<net::steady_timer>(server_.ioc, net::steady_timer::time_point::max());
    auto next = std::make_shared<Response::Continuation>();
    off_loop->start([timer, next](Response::Continuation c) {
      *next = std::move(c);
      timer->cancel();
    });
    if (!*next) {
      auto [ec] = co_await timer->async_wait(nothrow_awaitable);
      (void)ec;
    }
    if (!*next) co_return std::nullopt;  // the server is stopping
    response = server_.app.resume(request, *next);
  }
  co_return std::move(response);
}

// A request's answer: a long one past the memory budget from a temporary file; its time limit on
// progress (its reader must keep taking bytes). The connection goes on when both ends keep it
// alive.
net::awaitable<Next> Connection::write_response(const Request& request, Response& response, bool keep_alive) {
  const ServerConfig& config = server_.config;
  const auto no_body_status = [&response] {
    return response.status == 304 || response.status == 204 || response.status < 200;
  };
  // Large answers held in memory for their readers stay within a budget; past it they go to a
  // temporary file, so many slow readers of a long list hold disk, not memory.
  if (!(response.head_only || no_body_status()) && !response.file && response.body_size() >= config.large_answer_bytes &&
      server_.answer_bytes_held + response.body_size() > config.answer_memory_budget) {
    co_await server_.spill_to_file(response, request.peer_address);
  }
  server_.access_log(request, response.status, response.cause);
  const bool with_body = !(response.head_only || no_body_status());
  Server::Impl::HeldAnswer held(server_, with_body && !response.file ? response.body_size() : 0);
  watchdog_.arm(config.answer_window);
  keep_alive = keep_alive && !server_.stopping;
  serialize_head(response, keep_alive, !no_body_status(), head_);
  watchdog_.watch_output(config.answer_window, config.answer_window_bytes);
  auto ec = co_await write_answer(stream_, head_, response, with_body, &watchdog_, config.answer_window);
  watchdog_.unwatch_output();
  server_.note_activity();
  if (ec || !keep_alive) co_return Next::shutdown;
  // Between requests an idle connection keeps no large buffers (small ones stay: freeing and
  // taking them again on every request is churn for nothing).
  if (head_.capacity() > 2048) std::string().swap(head_);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
  co_return Next::request;
}

// An answer made before its request ran, sent whole. A refusal from the head of a body under the
// large mark may go on: the body is dropped as it comes, so a client refused this way need not
// connect again; any other ends the connection.
net::awaitable<Next> Connection::answer_early(Decided& decided) {
  server_.access_log(decided.request, decided.answer.status, decided.answer.cause);
  const bool goes_on = decided.drop_after && !server_.stopping;
  serialize_head(decided.answer, goes_on, true, head_);
  watchdog_.arm(config().request_timeout);
  auto ec = co_await write_answer(stream_, head_, decided.answer, true);
  server_.note_activity();
  if (ec) co_return Next::shutdown;
  if (goes_on) {
    const boost::system::error_code drained = co_await drain_body(*decided.drop_after);
    co_return drained ? Next::shutdown : Next::request;
  }
  co_return decided.read_whole ? Next::shutdown : Next::linger;
}

// A request refused from its bytes alone: a plain answer, then the connection ends.
net::awaitable<Next> Connection::refuse_malformed(int status) {
  Response r = text_response(std::string(reason_phrase(status)), status);
  serialize_head(r, false, true, head_);
  watchdog_.arm(config().request_timeout);
  auto ec = co_await write_answer(stream_, head_, r, true);
  co_return ec ? Next::shutdown : Next::linger;
}

net::awaitable<void> Connection::end(Next how) {
  if (how == Next::linger) {
    co_await linger_close(stream_, watchdog_, server_.linger_bytes());
    co_return;
  }
  if (how != Next::shutdown) co_return;
  received_.reset();
  watchdog_.arm(std::chrono::seconds(5));
  co_await stream_.async_shutdown(nothrow_awaitable);
}

}  // namespace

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

}  // namespace detail

detail::net::awaitable<void> Server::Impl::serve(detail::tcp::socket socket, std::string peer_address,
                                                unsigned short peer_port) {
  detail::Connection connection(*this, std::move(socket), std::move(peer_address), peer_port);
  co_await connection.serve();
}

}  // namespace zentill::http
