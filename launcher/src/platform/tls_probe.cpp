/*
 * Connects to a host, optionally completes a TLS handshake and fetches one path, and reports what
 * it saw. The socket is non-blocking from the start, so waiting for the connection and for TLS
 * goes through poll with a time limit. Connection and handshake problems end the look with a
 * failure, while a fetch that goes wrong merely leaves the body unset. OpenSSL's error queue and
 * errno carry the reason from a failed step to the text, so both are kept clear of old errors.
 */
#include "platform/tls_probe.hpp"

#include "platform/files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace zentill::launcher {

namespace {

constexpr std::size_t kBodyLimit = 256 * 1024;

// A host that closes while we write must not end the launcher: SIGPIPE is held for this thread
// during the look and one raised meanwhile is taken off again.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    // The zero timeout makes this a check without waiting. It must come before the old mask
    // returns, since a SIGPIPE still pending would be delivered at the moment it is unblocked.
    timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
    // Restores the saved mask rather than just unblocking, so a thread that already blocked
    // SIGPIPE keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

ProbeFailure failure(ProbeFailure::Kind kind, std::string text) { return ProbeFailure{kind, std::move(text)}; }

// Only a refused connection has its own kind; a timeout or a missing route counts as unreachable.
ProbeFailure::Kind kind_of(int err) {
  return err == ECONNREFUSED ? ProbeFailure::Kind::refused : ProbeFailure::Kind::unreachable;
}

// One address after the other until one connects; the failure of the last otherwise.
std::optional<ProbeFailure> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                       Fd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return failure(ProbeFailure::Kind::unreachable, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  ProbeFailure last = failure(ProbeFailure::Kind::unreachable, "no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll bounds the wait; tls_step later
    // relies on the same mode.
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.get() < 0) {
      last = failure(kind_of(errno), io_error_text(errno));
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = failure(kind_of(errno), io_error_text(errno));
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (ready == 0) {
        last = failure(ProbeFailure::Kind::unreachable, io_error_text(ETIMEDOUT));
        continue;
      }
      // A writable socket only means that the attempt has ended, also when it was refused.
      // SO_ERROR holds the outcome, with 0 for connected.
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0) err = errno;
      else ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = failure(kind_of(err), io_error_text(err));
        continue;
      }
    }
    out = std::move(fd);
    return std::nullopt;
  }
  return last;
}

using Clock = std::chrono::steady_clock;

// Runs one TLS step on the non-blocking socket until it completes, fails or `deadline` passes,
// so no host can hold the look longer than that, however slowly it sends.
template <class Step>
int tls_step(SSL* ssl, int fd, Clock::time_point deadline, Step step) {
  for (;;) {
    // OpenSSL wants an interrupted call repeated with the same arguments, so `step` must use the
    // same buffer and length on each round.
    int rc = step();
    if (rc > 0) return rc;
    int wanted = SSL_get_error(ssl, rc);
    // What to wait for comes from OpenSSL, not from the kind of step: a write may have to read
    // first. Any other error gives 0 and goes back to the caller, with its reason still queued.
    short events = wanted == SSL_ERROR_WANT_READ ? POLLIN : wanted == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return rc;
    // Worked out anew each round, so many small arrivals share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Leaves a reason for tls_error_text, which falls back to errno when OpenSSL queued nothing.
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

std::string tls_error_text(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  } else if (errno != 0) {
    text += ": " + io_error_text(errno);
  }
  // Later entries are dropped too: a leftover would make SSL_get_error misjudge the next TLS call
  // on this thread.
  ERR_clear_error();
  return text;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by size before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The body of a 200 answer read to the end of the connection (the request asks it to close),
// given up at `deadline`.
std::optional<std::string> read_body(SSL* ssl, int fd, Clock::time_point deadline) {
  std::string raw;
  char buf[16384];
  // One buffer beyond the body limit leaves room for the head. The loop stops once raw exceeds
  // 278528 bytes, so the last read can take it to 294912 at most.
  while (raw.size() <= kBodyLimit + 16384) {
    int n = tls_step(ssl, fd, deadline, [&] { return SSL_read(ssl, buf, sizeof buf); });
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  std::string head = raw.substr(0, head_end);
  // Header names may come in any case. Only this copy of the head is lowered; the body keeps its
  // bytes.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding:") != std::string::npos) return std::nullopt;  // not ours
  std::string body = raw.substr(head_end + 4);
  // The leading line break ties the match to the start of a header line, so "x-content-length:" is
  // not taken for it. The 17 below is the length of this search text.
  auto at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    // A body shorter than announced was cut off and is refused. After this check resize can only
    // shorten, dropping bytes past the announced length.
    if (length > kBodyLimit || body.size() < length) return std::nullopt;
    body.resize(length);
  }
  if (body.size() > kBodyLimit) return std::nullopt;
  return body;
}

}  // namespace

ProbeResult probe_host(const std::string& host, std::uint16_t port, bool tls, const std::string& fetch_path,
                       std::chrono::milliseconds limit) {
  // Declared first and so destroyed last: SIGPIPE stays blocked until the TLS objects and the
  // socket are gone.
  SigpipeHeld held;
  ProbeResult result;
  Fd fd;
  if (auto failed = connect_to(host, port, limit, fd)) {
    result.failure = std::move(failed);
    return result;
  }
  if (!tls) return result;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    result.failure = failure(ProbeFailure::Kind::tls, tls_error_text("TLS set-up failed"));
    return result;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The chain is checked by the caller against the root this PC keeps for the host.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  // The server name extension takes DNS names only, so an address is not sent in it.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // Connecting can leave EINPROGRESS in errno, which would otherwise show up as the reason for a
  // failed handshake.
  errno = 0;
  // Starts after the connection stands, so time spent connecting does not shorten the handshake.
  const auto deadline = Clock::now() + limit;
  if (tls_step(ssl.get(), fd.get(), deadline, [&] { return SSL_connect(ssl.get()); }) != 1) {
    result.failure = failure(ProbeFailure::Kind::tls, tls_error_text("TLS handshake failed"));
    return result;
  }
  // Borrowed from the SSL object and not freed here; the PEM copies outlive it.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());  // the server's own first
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) result.peer.chain_pem.push_back(pem_of(sk_X509_value(chain, i)));
  if (result.peer.chain_pem.empty()) {
    result.failure = failure(ProbeFailure::Kind::tls, "the host presented no certificate");
    return result;
  }
  if (!fetch_path.empty()) {
    // An IPv6 address needs brackets to part it from the port: "::1" with port 8443 becomes
    // "[::1]:8443".
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string request = "GET " + fetch_path + " HTTP/1.1\r\nHost: " + authority + ":" + std::to_string(port) +
                          "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // One deadline covers both sending the request and reading the answer.
    const auto answer_deadline = Clock::now() + 2 * limit;
    int sent = tls_step(ssl.get(), fd.get(), answer_deadline,
                        [&] { return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())); });
    if (sent == static_cast<int>(request.size())) result.peer.body = read_body(ssl.get(), fd.get(), answer_deadline);
  }
  SSL_shutdown(ssl.get());  // non-blocking: one try, never waited for
  ERR_clear_error();
  return result;
}

}  // namespace zentill::launcher
