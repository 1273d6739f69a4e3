// The listener and the server's lifetime: TLS, the bound port, the accepted connections (each
// served by connection.cpp), the stop, the access log and the memory given back when quiet.
// Asio and Beast are instantiated for the server here and in the other sources of its insides
// (server_detail.hpp), and nowhere else.
#include "framework/http/server.hpp"

#include "framework/http/server_detail.hpp"
#include "framework/http/spool.hpp"
#include "framework/log/log.hpp"
#include "framework/tls/server_ciphers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <utility>

namespace zentill::http {

using namespace detail;

namespace {

// Descriptors kept free of connections: the database, its journal, certificates, logs.
constexpr std::size_t kDescriptorReserve = 32;
// Freed memory goes back to the system once the server has been this long without a request.
constexpr std::chrono::seconds kQuietBeforeTrim{1};

// A stranger on the network never arrives from the host's own addresses: there the desks of the
// PC, its launcher and its other programs share one address.
bool host_own_address(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace

std::size_t Server::Impl::connection_cap(const std::string& address) const {
  if (!host_own_address(address)) return config.connections_per_address;
  return std::max(config.connections_per_address, std::min(config.loopback_connections, max_connections / 2));
}

Loop Server::loop() const {
  Loop loop;
  // Closed, the function is let go (it goes as this call returns, outside the lock): whatever it
  // would have continued belongs to a loop that is over, and running it here, on a pool's thread,
  // would reach what the loop's end has begun to take down.
  loop.post = [gate = impl_->gate](std::function<void()> fn) {
    std::lock_guard lock(gate->mutex);
    if (gate->ioc) net::post(*gate->ioc, std::move(fn));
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
  if (app.on_stopping) {
    try {
      app.on_stopping();
    } catch (const std::exception& e) {
      log::error(std::string("the stop's first hook failed: ") + e.what());
    }
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  trim_timer.cancel();
  for (auto& [id, weak] : sockets)
    if (auto s = weak.lock()) s->close(1001, "");
  body_turns.stop();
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
  // From here on what the pools hand back is let go: the loop runs no more handlers.
  open_gate(false);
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
