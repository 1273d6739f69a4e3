#pragma once
// A TLS stream for the server: OpenSSL reads and writes the socket itself, through a small BIO,
// instead of through the two 17 KiB staging buffers and the 34 KiB BIO pair that Asio's stream
// keeps for every connection. With SSL_MODE_RELEASE_BUFFERS an idle connection then holds little
// more than OpenSSL's session state. Included by the server's own translation unit only.
//
// One operation of each direction may be pending at a time (as for any Asio stream); a read and
// a write may be pending together (WebSocket). Time-outs are the owner's: it shuts the socket
// down and cancels it, which ends a pending operation with operation_aborted.
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace zentill::http::tls {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;

namespace detail {

// The BIO's data is the socket object, so a closed socket reads as a bad descriptor rather than
// whatever descriptor took its number.
inline int bio_write(BIO* bio, const char* data, int size) {
  auto* socket = static_cast<tcp::socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socket->native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

inline int bio_read(BIO* bio, char* data, int size) {
  auto* socket = static_cast<tcp::socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket->native_handle(), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

inline long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

inline int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

inline BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zentill-socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

struct Core {
  Core(tcp::socket s, SSL_CTX* ctx) : socket(std::move(s)), ssl(SSL_new(ctx)) {
    if (!ssl) throw std::runtime_error("SSL_new failed");
    BIO* bio = BIO_new(socket_method());
    if (!bio) {
      SSL_free(ssl);
      throw std::runtime_error("BIO_new failed");
    }
    BIO_set_data(bio, &socket);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    error_code ec;
    socket.non_blocking(true, ec);
  }
  ~Core() { SSL_free(ssl); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  tcp::socket socket;
  SSL* ssl;
};

// What an OpenSSL call's failure means for the operation: wait for the socket, or end with an
// error. `done` is false while the caller must wait (`wait` then says which way).
struct Outcome {
  bool done = true;
  tcp::socket::wait_type wait = tcp::socket::wait_read;
  error_code ec;
};

inline Outcome classify(SSL* ssl, int result) {
  const int reason = SSL_get_error(ssl, result);
  Outcome out;
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      out.done = false;
      out.wait = tcp::socket::wait_read;
      return out;
    case SSL_ERROR_WANT_WRITE:
      out.done = false;
      out.wait = tcp::socket::wait_write;
      return out;
    case SSL_ERROR_ZERO_RETURN:
      out.ec = net::error::eof;
      return out;
    case SSL_ERROR_SYSCALL: {
      const unsigned long queued = ERR_get_error();
      if (queued != 0) {
        out.ec = error_code(static_cast<int>(queued), net::error::get_ssl_category());
      } else if (errno != 0) {
        out.ec = error_code(errno, boost::system::system_category());
      } else {
        out.ec = net::ssl::error::stream_truncated;  // the peer went away without close_notify
      }
      return out;
    }
    default: {
      const unsigned long queued = ERR_get_error();
      out.ec = error_code(static_cast<int>(queued != 0 ? queued : static_cast<unsigned long>(reason)),
                          net::error::get_ssl_category());
      return out;
    }
  }
}

}  // namespace detail

class Stream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  Stream(tcp::socket socket, SSL_CTX* ctx) : core_(std::make_unique<detail::Core>(std::move(socket), ctx)) {}

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  next_layer_type& next_layer() noexcept { return core_->socket; }
  SSL* native_handle() noexcept { return core_->ssl; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run<void(error_code)>(
        [](SSL* ssl, int& result, std::size_t&) { return (result = SSL_do_handshake(ssl)) == 1; },
        [](auto& self, std::size_t) { self.complete(error_code()); }, [](auto& self, error_code ec) { self.complete(ec); },
        std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's, so that closing the socket next cannot reset a
  // connection whose close_notify is still unread (the owner's time-out bounds the wait).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<void(error_code)>(
        [](SSL* ssl, int& result, std::size_t&) {
          result = SSL_shutdown(ssl);
          if (result == 0) result = SSL_shutdown(ssl);  // ours is out: now read theirs
          return result == 1;
        },
        [](auto& self, std::size_t) { self.complete(error_code()); }, [](auto& self, error_code ec) { self.complete(ec); },
        std::forward<Token>(token));
  }

  // Sends close_notify without waiting for the peer's (best effort: a full socket drops it).
  void send_close_notify() noexcept {
    ERR_clear_error();
    if (SSL_shutdown(core_->ssl) < 0) ERR_clear_error();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const net::mutable_buffer first = first_buffer<net::mutable_buffer>(buffers);
    return run<void(error_code, std::size_t)>(
        [first](SSL* ssl, int& result, std::size_t& moved) {
          if (first.size() == 0) return true;
          result = SSL_read_ex(ssl, first.data(), first.size(), &moved);
          return result == 1;
        },
        [](auto& self, std::size_t moved) { self.complete(error_code(), moved); },
        [](auto& self, error_code ec) { self.complete(ec, 0); }, std::forward<Token>(token));
  }

  // Several small buffers (a frame's header and payload) go out as one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    net::const_buffer first = first_buffer<net::const_buffer>(buffers);
    std::shared_ptr<std::string> joined;
    const std::size_t total = net::buffer_size(buffers);
    if (total > first.size() && total <= kJoinLimit) {
      joined = std::make_shared<std::string>(total, '\0');
      net::buffer_copy(net::buffer(*joined), buffers);
      first = net::buffer(*joined);
    }
    return run<void(error_code, std::size_t)>(
        [first, joined](SSL* ssl, int& result, std::size_t& moved) {
          if (first.size() == 0) return true;
          result = SSL_write_ex(ssl, first.data(), first.size(), &moved);
          return result == 1;
        },
        [](auto& self, std::size_t moved) { self.complete(error_code(), moved); },
        [](auto& self, error_code ec) { self.complete(ec, 0); }, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kJoinLimit = 16 * 1024;

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers), end = net::buffer_sequence_end(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Calls `attempt` until it succeeds, waiting on the socket whenever OpenSSL asks to. An
  // operation that ends without waiting completes through the executor, never inside the call
  // that started it: a caller that starts the next read from its handler (a body read in a loop,
  // a flood of WebSocket pings) would otherwise grow the stack with every record the peer sends.
  template <class Signature, class Attempt, class Succeed, class Fail, class Token>
  auto run(Attempt attempt, Succeed succeed, Fail fail, Token&& token) {
    enum class Step { fresh, waited, posted };
    detail::Core* core = core_.get();
    return net::async_compose<Token, Signature>(
        [core, attempt, succeed, fail, step = Step::fresh, moved = std::size_t{0}, failure = error_code()](
            auto& self, error_code waited = {}) mutable {
          if (step == Step::posted) return failure ? fail(self, failure) : succeed(self, moved);
          if (step == Step::waited && waited) return fail(self, waited);
          // SSL_get_error needs an empty error queue; clearing one that is empty is not free.
          if (ERR_peek_error() != 0) ERR_clear_error();
          errno = 0;
          int result = 0;
          moved = 0;
          const bool ok = attempt(core->ssl, result, moved);
          if (!ok) {
            const detail::Outcome out = detail::classify(core->ssl, result);
            if (!out.done) {
              step = Step::waited;
              return core->socket.async_wait(out.wait, std::move(self));
            }
            failure = out.ec;
          }
          if (step == Step::fresh) {
            step = Step::posted;
            return net::post(std::move(self));
          }
          return ok ? succeed(self, moved) : fail(self, failure);
        },
        token, core->socket);
  }

  std::unique_ptr<detail::Core> core_;
};

// The WebSocket's closing handshake ends with our close_notify.
inline void teardown(boost::beast::role_type, Stream& stream, error_code& ec) {
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace zentill::http::tls
