/*
 * Runs the backend binary as a child process and talks to it over loopback, from whole HTTPS
 * requests down to raw TCP and TLS bytes. A start puts a shared root authority into the data
 * folder, spawns the binary with its output going to log files and learns the port from the log;
 * requests then verify the server against that root. The HTTPS helpers build on TlsClient, which
 * connects and completes the handshake in its constructor. The process id, port and exit code are
 * shared by start, wait_exit, stop and kill: once an exit code is set, the child has been reaped
 * and its id must not be used again.
 */
#include "support/backend_process.hpp"
#include "services/store/local_ssl_service.hpp"
#include "support/files.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zentill::e2e {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

// Names are compared as they stand, so the caller passes lower case, the form to_reply stores. Of
// a repeated header this gives the first value.
std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

// For headers that may come more than once, such as Set-Cookie; the list is empty when there is
// none.
std::vector<std::string> HttpReply::headers_named(const std::string& lower_name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == lower_name) out.push_back(v);
  return out;
}

// Unix time in seconds, 24 * 60 * 60 = 86,400 ahead of the system clock.
std::int64_t in_a_day() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         86'400;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is not reserved: another program can take it
// before the caller binds it.
unsigned short free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Makes a real connection and drops it at once, so the server sees a client that sends nothing.
bool port_accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The socket inodes listening on `port` (IPv4 and IPv6), from the kernel's tables.
std::vector<std::string> listening_inodes(unsigned short port) {
  std::vector<std::string> inodes;
  char wanted[8];
  // The kernel's tables print a port as four upper case hex digits: 8443 is looked for as "20FB".
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The local field is address:port in hex, so the port follows the last colon. State 0A is a
      // listening socket; connections already accepted on the same port have other states and are
      // passed over.
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted) inodes.push_back(inode);
    }
  }
  return inodes;
}

// True when the listener on `port` is a descriptor of process `pid`: a port taken by another
// program meanwhile (tests of other trees run beside ours) must not pass for our child.
bool process_listens(int pid, unsigned short port) {
  const std::vector<std::string> inodes = listening_inodes(port);
  // Decided before the descriptors are looked at, so that a folder which cannot be read does not
  // count as a listener where there is none.
  if (inodes.empty()) return false;
  std::error_code ec;
  fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return true;  // not ours to look into: the port alone has to do
  for (const auto& entry : fds) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // Descriptors may close while the folder is walked; their links fail to read and are skipped.
    // A socket's link looks like "socket:[12345]": 8 characters of prefix, and 14 - 9 = 5
    // characters of inode up to the bracket.
    if (link_ec || !target.starts_with("socket:[")) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// The port of the start-up line ("... mode active on port N; ...") written after `offset`,
// printed once the port is bound and before it listens.
std::optional<unsigned short> bound_port_in_log(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  // A log that is not there yet is no error: start asks again on its next round.
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::string_view kLine = "local HTTPS/WSS mode active on port ";
  const auto at = text.find(kLine);
  if (at == std::string::npos) return std::nullopt;
  const auto digits = at + kLine.size();
  const auto end = text.find(';', digits);
  if (end == std::string::npos) return std::nullopt;  // the line is not whole yet
  unsigned int port = 0;
  const auto [last, ec] = std::from_chars(text.data() + digits, text.data() + end, port);
  // The digits must fill the whole span up to the semicolon: "8443;" gives 8443, "84x3;" stops at
  // the x and gives nothing. With 0 and values above 65535 turned away, the cast below cannot cut
  // the number.
  if (ec != std::errc() || last != text.data() + end || port == 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

fs::path backend_binary() {
  // Another build of the program may stand in (to compare two builds under the same tests).
  const char* other = std::getenv("ZENTILL_TEST_BACKEND_BIN");
  // A variable set to nothing counts as unset, and the path fixed at build time is used.
  return other && *other ? fs::path(other) : fs::path(ZENTILL_BACKEND_BIN);
}

}  // namespace

namespace {

// Runs `use` on the folder of the TLS files that the tests of this build share, under a lock
// (test programs run side by side): its root authority is made the first time, and the folders
// of older builds are removed. Not run when the build cannot be dated.
void with_shared_tls_folder(const std::function<void(const local_ssl_service::SslPaths& shared)>& use) {
  // The binary's write time names the folder, so a rebuilt binary gets a new folder and a new
  // authority.
  std::error_code ec;
  const auto built = fs::last_write_time(backend_binary(), ec).time_since_epoch().count();
  if (ec) return;
  const fs::path folders = fs::path(ZENTILL_BACKEND_BIN).parent_path() / "e2e-root-ca";
  const fs::path shared = folders / std::to_string(built);
  const local_ssl_service::SslPaths from = local_ssl_service::paths_for(shared);
  fs::create_directories(folders);
  struct Lock {
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);  // releases it
    }
  } lock{::open((folders / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  // Waits until the other test programs let go. If the lock cannot be had, `use` is not run and
  // the caller's folder stays as it was.
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return;
  // Looked at only under the lock, so that the first program makes the authority and those waiting
  // find it finished. The lock file lies beside the folders and is no directory, so the clearing
  // leaves it in place.
  if (!fs::exists(from.root_ca_path)) {
    for (const auto& entry : fs::directory_iterator(folders))
      if (entry.is_directory() && entry.path() != shared) fs::remove_all(entry.path(), ec);
    local_ssl_service::ensure_local_ssl(shared);
  }
  use(from);
}

// copy_file throws when its target exists, so callers check for the files first. Just the key's
// folder is created; the certificate has to go into that folder or one that exists.
void copy_pair(const fs::path& key_from, const fs::path& cert_from, const fs::path& key_to, const fs::path& cert_to) {
  fs::create_directories(key_to.parent_path());
  fs::copy_file(key_from, key_to);
  fs::copy_file(cert_from, cert_to);
}

}  // namespace

// Each backend still makes its server certificate and its state itself.
void give_shared_root_ca(const fs::path& app_data_dir) {
  const local_ssl_service::SslPaths to = local_ssl_service::paths_for(app_data_dir);
  // One of the two files is enough to leave the folder alone: a test may have put its own there,
  // and copying over it would throw.
  if (fs::exists(to.root_ca_path) || fs::exists(to.root_ca_key_path)) return;
  with_shared_tls_folder([&](const local_ssl_service::SslPaths& from) {
    copy_pair(from.root_ca_key_path, from.root_ca_path, to.root_ca_key_path, to.root_ca_path);
  });
}

// Fills a new folder with the root and a server certificate already signed by it, while
// give_shared_root_ca brings the root alone. An ssl_dir that exists, even an empty one, is left as
// it is. The shared certificate is made for the `env` of the first caller and handed to later ones
// whatever they pass, so callers have to agree on it.
void give_shared_loopback_tls(const fs::path& app_data_dir, const local_ssl_service::SslEnvironment& env) {
  const local_ssl_service::SslPaths to = local_ssl_service::paths_for(app_data_dir);
  if (fs::exists(to.ssl_dir)) return;
  with_shared_tls_folder([&](const local_ssl_service::SslPaths& from) {
    // Made once from the shared root, as ensure_local_ssl makes it for `env`.
    const local_ssl_service::SslPaths loopback = local_ssl_service::paths_for(from.ssl_dir.parent_path() / "loopback");
    // Still under the lock of with_shared_tls_folder. The root is checked apart from the
    // certificate, so that a run broken off between the two can be taken up again: copying the
    // root a second time would throw.
    if (!fs::exists(loopback.server_cert_path)) {
      if (!fs::exists(loopback.root_ca_path)) {
        copy_pair(from.root_ca_key_path, from.root_ca_path, loopback.root_ca_key_path, loopback.root_ca_path);
      }
      local_ssl_service::ensure_local_ssl(loopback.ssl_dir.parent_path(), env);
    }
    copy_pair(loopback.root_ca_key_path, loopback.root_ca_path, to.root_ca_key_path, to.root_ca_path);
    copy_pair(loopback.server_key_path, loopback.server_cert_path, to.server_key_path, to.server_cert_path);
  });
}

namespace {

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. The
// limit holds for a single recv or send of the kernel, not for an exchange as a whole, and 0 means
// no limit.
void set_socket_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Outside the anonymous namespace: TlsConversation::Impl, declared in the header, holds one.
struct TlsClient {
  // Members are destroyed in reverse order, so the stream goes before the context and the
  // io_context it was built on. Keep this order.
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  // Made late, because a stream takes over the context's settings at its creation and the
  // constructor has to set those first.
  std::optional<beast::ssl_stream<tcp::socket>> stream;

  // Throws when the connection, the certificate check or the handshake fails, so a client that
  // exists is ready to carry requests. An `exact_version` of 0 leaves the version open, and an
  // empty `source` leaves the local address to the kernel.
  TlsClient(unsigned short port, const fs::path& ca_file, bool tls12_only = false, int exact_version = 0,
            const std::string& source = {}) {
    ctx.load_verify_file(ca_file.string());
    if (tls12_only) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (exact_version != 0) {
      // Lowest and highest set alike leave one version to negotiate: a server without it fails the
      // handshake instead of settling on another.
      SSL_CTX_set_min_proto_version(ctx.native_handle(), exact_version);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), exact_version);
    }
    ctx.set_verify_mode(net::ssl::verify_peer);
    stream.emplace(ioc, ctx);
    X509_VERIFY_PARAM* param = SSL_get0_param(stream->native_handle());
    X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
    if (!source.empty()) {
      // Another loopback address: the server sees another client.
      stream->next_layer().open(tcp::v4());
      // Port 0 lets the kernel choose the local port. The bind must come before the connect, which
      // would otherwise fix the address itself.
      stream->next_layer().bind(tcp::endpoint(net::ip::make_address(source), 0));
    }
    stream->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    set_socket_timeouts(stream->next_layer().native_handle(), std::chrono::seconds(60));
    stream->handshake(net::ssl::stream_base::client);
  }
};

namespace {

// Headers are inserted, not set, so a call can send the same name twice; a Host among them goes
// out beside the one set here.
bhttp::request<bhttp::string_body> make_request(const HttpCall& call, bool keep_alive) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  req.body() = call.body;
  // Takes the length from the body, so the body must be in place by now, and replaces a
  // Content-Length given among the headers. An empty POST still goes out with Content-Length: 0,
  // while a GET without a body gets none.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") req.prepare_payload();
  // In HTTP/1.1 a connection is kept by default, so false is what adds "Connection: close".
  req.keep_alive(keep_alive);
  return req;
}

// Moves the body out of `res`, which is not to be read afterwards.
HttpReply to_reply(bhttp::response<bhttp::string_body>& res) {
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Lower case is what HttpReply::header and headers_named compare with. The cast matters
    // because tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  r.body = std::move(res.body());
  return r;
}

// A Connection header that names "close", in any case.
bool names_close(std::string value) {
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A search within the value also finds it in a list, such as "Upgrade, Close".
  return value.find("close") != std::string::npos;
}

// Reading may bring bytes beyond this answer, and they stay in `buffer`; a caller that reads
// several answers from one connection must pass the same buffer each time.
HttpReply read_reply(beast::ssl_stream<tcp::socket>& stream, beast::flat_buffer& buffer, bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises Beast's own limit for answers to 64 MiB, so that large ones are read whole.
  parser.body_limit(64 * 1024 * 1024);
  // The answer to a HEAD may state a length though no body follows; without the skip the parser
  // would wait for that body.
  parser.skip(head);
  bhttp::read(stream, buffer, parser);
  auto res = parser.release();
  return to_reply(res);
}

}  // namespace

namespace {

// Asks the server to close after the answer, as the client is used once. The error of the shutdown
// is dropped: the answer is whole by then, and a server that has already gone makes the shutdown
// fail.
HttpReply one_request(TlsClient& client, const HttpCall& call) {
  auto req = make_request(call, false);
  bhttp::write(*client.stream, req);
  beast::flat_buffer buffer;
  HttpReply reply = read_reply(*client.stream, buffer, call.method == "HEAD");
  beast::error_code ec;
  client.stream->shutdown(ec);
  return reply;
}

}  // namespace

// Each call has its own connection and handshake, so nothing carries over from one request to the
// next.
HttpReply https_request(unsigned short port, const fs::path& ca_file, const HttpCall& call) {
  TlsClient client(port, ca_file);
  return one_request(client, call);
}

HttpReply https_request_from(unsigned short port, const fs::path& ca_file, const HttpCall& call,
                             const std::string& source) {
  TlsClient client(port, ca_file, false, 0, source);
  return one_request(client, call);
}

HttpReply https_request_over(unsigned short port, const fs::path& ca_file, const HttpCall& call, int tls_version) {
  if (tls_version != 12 && tls_version != 13) throw std::invalid_argument("TLS version 12 or 13");
  TlsClient client(port, ca_file, false, tls_version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  // Looks at what the handshake really settled on, so that a test naming one version cannot pass
  // over the other.
  if (SSL_version(client.stream->native_handle()) != (tls_version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION))
    throw std::runtime_error("another TLS version was negotiated");
  return one_request(client, call);
}

// Sends the request whole, then takes at most `chunk` bytes after each pause, so that the answer
// backs up on the server's side. With chunks of 10,000 bytes and pauses of 50 ms, an answer of
// 1,000,000 bytes needs at least 100 reads and so 5 s. `chunk` must be above 0, or no read would
// bring anything.
HttpReply https_request_slowly(unsigned short port, const fs::path& ca_file, const HttpCall& call,
                               std::size_t chunk, std::chrono::milliseconds pause, bool tls12_only) {
  TlsClient client(port, ca_file, tls12_only);
  auto req = make_request(call, false);
  bhttp::write(*client.stream, req);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  std::vector<char> buf(chunk);
  std::string pending;
  beast::error_code ec;
  while (!parser.is_done()) {
    std::this_thread::sleep_for(pause);
    const std::size_t n = client.stream->read_some(net::buffer(buf), ec);
    // An end of the connection counts as a failure too, so the answer has to mark its own end by a
    // length or by chunks.
    if (ec) throw std::runtime_error("connection ended before the whole answer: " + ec.message());
    pending.append(buf.data(), n);
    // The parser takes what it can; the rest waits for more bytes.
    while (!pending.empty() && !parser.is_done()) {
      beast::error_code pec;
      // The parser takes the header and the body in separate calls, hence the inner loop.
      // need_more just says that a piece is cut off here: its bytes stay in `pending` until the
      // next read completes it.
      const std::size_t used = parser.put(net::buffer(pending), pec);
      if (pec == bhttp::error::need_more) break;
      if (pec) throw std::runtime_error("bad answer: " + pec.message());
      pending.erase(0, used);
      // No progress without an error: read more instead of turning in place.
      if (used == 0) break;
    }
  }
  auto res = parser.release();
  return to_reply(res);
}

// Sends the next call only after the answer to the one before has been read, so requests are never
// pipelined. If the server ends the connection midway this throws, and the answers gathered so far
// are lost.
std::vector<HttpReply> https_requests_keepalive(unsigned short port, const fs::path& ca_file,
                                                const std::vector<HttpCall>& calls) {
  TlsClient client(port, ca_file);
  // One buffer for all the calls, since it may hold the start of the next answer.
  beast::flat_buffer buffer;
  std::vector<HttpReply> out;
  for (const auto& call : calls) {
    auto req = make_request(call, true);
    bhttp::write(*client.stream, req);
    out.push_back(read_reply(*client.stream, buffer, call.method == "HEAD"));
  }
  beast::error_code ec;
  client.stream->shutdown(ec);
  return out;
}

// Connects and sends nothing. The caller owns the descriptor and closes it; any failure gives -1
// with nothing left open. Close-on-exec keeps a backend spawned later from inheriting the socket
// and holding the connection open.
int quiet_tcp_connection(unsigned short port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True for an orderly end (recv gives 0) and for a reset (below 0). Silence for the whole wait, or
// data, means the connection is still open; in the case of data one byte of it is used up.
bool ended_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Gathers what arrives until the server ends the connection or `wait` is over; `peer_closed` tells
// the two apart. With empty `bytes` it only listens.
std::string raw_tcp_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds wait,
                             bool* peer_closed) {
  if (peer_closed) *peer_closed = false;
  const int fd = quiet_tcp_connection(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  // A server that has already closed would otherwise raise SIGPIPE, which ends the whole test
  // program.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline can pass between the loop's check and this line. A negative time would make
    // poll wait without end, so it is held at 1 ms or more.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (peer_closed) *peer_closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string raw_tls_exchange(unsigned short port, const fs::path& ca_file, const std::string& bytes,
                             std::chrono::milliseconds wait, bool* peer_closed, bool* sent_whole) {
  return raw_tls_records_exchange(port, ca_file, {bytes}, wait, peer_closed, sent_whole);
}

// Each string is written by itself and so starts a TLS record of its own; one longer than the 16
// KiB a record can hold spans several. Reading begins only when the writing is over.
std::string raw_tls_records_exchange(unsigned short port, const fs::path& ca_file,
                                     const std::vector<std::string>& records, std::chrono::milliseconds wait,
                                     bool* peer_closed, bool* sent_whole) {
  if (peer_closed) *peer_closed = false;
  TlsClient client(port, ca_file);
  set_socket_timeouts(client.stream->next_layer().native_handle(), wait);
  beast::error_code ec;
  if (sent_whole) *sent_whole = true;
  for (const auto& record : records) {
    const std::size_t sent = net::write(*client.stream, net::buffer(record), ec);
    // A failed write stops the sending but not the exchange: an answer the server gave before it
    // stopped reading may still arrive below.
    if (ec || sent != record.size()) {
      if (sent_whole) *sent_whole = false;
      break;
    }
  }
  std::string got;
  char buf[4096];
  while (true) {
    std::size_t n = client.stream->read_some(net::buffer(buf), ec);
    if (ec) {
      // Our own time-out shows as "try again"; anything else means the server ended it.
      if (peer_closed) *peer_closed = ec != net::error::would_block && ec != net::error::try_again;
      break;
    }
    got.append(buf, n);
  }
  return got;
}

struct KeptAliveConnection::Impl {
  Impl(unsigned short port, const fs::path& ca_file) : client(port, ca_file) {}
  TlsClient client;
  beast::flat_buffer buffer;  // what came past the last answer
  bool closed = false;
};

// Connects and completes the handshake here, so a server that is not reachable throws at once and
// not at the first request.
KeptAliveConnection::KeptAliveConnection(unsigned short port, const fs::path& ca_file)
    : impl_(std::make_unique<Impl>(port, ca_file)) {}

// The error code form keeps shutdown from throwing out of a destructor. After an answer that named
// "close" there is no one to say goodbye to.
KeptAliveConnection::~KeptAliveConnection() {
  beast::error_code ec;
  if (!impl_->closed) impl_->client.stream->shutdown(ec);
}

// Const for the caller, though it moves the connection's state on through `impl_`. The answer that
// announces the end is still returned; it is the following call that throws, before anything is
// written.
HttpReply KeptAliveConnection::request(const HttpCall& call) const {
  Impl& s = *impl_;
  if (s.closed) throw std::runtime_error("the server ended the kept-alive connection");
  auto req = make_request(call, true);
  bhttp::write(*s.client.stream, req);
  HttpReply reply = read_reply(*s.client.stream, s.buffer, call.method == "HEAD");
  if (const auto connection = reply.header("connection"); connection && names_close(*connection)) s.closed = true;
  return reply;
}

struct TlsConversation::Impl {
  Impl(unsigned short port, const fs::path& ca_file, const std::string& source)
      : client(port, ca_file, false, 0, source) {}
  TlsClient client;
  std::string pending;  // read past the last `until`
  bool closed = false;
};

TlsConversation::TlsConversation(unsigned short port, const fs::path& ca_file, const std::string& source)
    : impl_(std::make_unique<Impl>(port, ca_file, source)) {}

// Defined here because deleting Impl needs its full definition, which the header does not have.
// The socket is closed without a TLS goodbye.
TlsConversation::~TlsConversation() = default;

// Blocks until all is written; false means that some of the bytes may still have gone out.
bool TlsConversation::send(const std::string& bytes) {
  beast::error_code ec;
  const std::size_t sent = net::write(*impl_->client.stream, net::buffer(bytes), ec);
  return !ec && sent == bytes.size();
}

// Returns the text up to and including `until` and keeps the rest: of "ab\r\ncd" with "\r\n" asked
// for, "ab\r\n" is returned and "cd" waits for the next call. At a time-out or the end of the
// connection it returns all that came, so the caller has to look whether `until` is in it.
std::string TlsConversation::read_until(const std::string& until, std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  // Waiting on the socket, never inside a blocking TLS read: a read cut short by a time-out would
  // leave the TLS state unusable for the next step, and a record without data (a session ticket)
  // must not hold the read until the time-out.
  tcp::socket& socket = s.client.stream->next_layer();
  socket.non_blocking(true);
  // What an earlier call left over is searched first, so a match already there needs no read.
  while (s.pending.find(until) == std::string::npos && !s.closed) {
    beast::error_code ec;
    const std::size_t n = s.client.stream->read_some(net::buffer(buf), ec);
    s.pending.append(buf, n);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket.native_handle(), POLLIN, 0};
      // A negative time would make poll wait for ever, so time used up must end the loop before
      // it.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      continue;
    }
    // An end and a reset count alike; without an error this stays false and the loop reads on.
    s.closed = static_cast<bool>(ec);
  }
  // Back to blocking, which send counts on to write its bytes whole.
  socket.non_blocking(false);
  const auto at = s.pending.find(until);
  const std::size_t end = at == std::string::npos ? s.pending.size() : at + until.size();
  std::string out = s.pending.substr(0, end);
  s.pending.erase(0, end);
  return out;
}

// Tells what read_until met, without looking at the socket: an end not yet read is not noticed.
bool TlsConversation::peer_closed() const { return impl_->closed; }

// TLS 1.2 is the highest version offered because the cipher list does not govern the suites of TLS
// 1.3. A handshake that fails for whatever reason, the certificate included, gives nullopt; a
// refused connection throws.
std::optional<std::string> tls12_negotiated_cipher(unsigned short port, const fs::path& ca_file,
                                                   const std::string& cipher_list) {
  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(ca_file.string());
  ctx.set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // Fails when the list names no cipher this client knows. Thrown, so that it is not taken for a
  // refusal by the server.
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), cipher_list.c_str()) != 1) {
    throw std::runtime_error("cipher list refused by the client: " + cipher_list);
  }
  beast::ssl_stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  set_socket_timeouts(stream.next_layer().native_handle(), std::chrono::seconds(10));
  beast::error_code ec;
  stream.handshake(net::ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  return std::string(SSL_get_cipher_name(stream.native_handle()));
}

// Only prepares the folder and the environment; start makes the process. The environment is built
// up from nothing, so settings in the shell that runs the tests do not reach the backend, apart
// from the few names passed on here.
BackendProcess::BackendProcess(std::map<std::string, std::string> env_overrides, fs::path data_dir) {
  if (data_dir.empty()) {
    owned_dir_.emplace();
    data_dir_ = owned_dir_->path();
  } else {
    data_dir_ = std::move(data_dir);
  }
  for (const char* keep : {"PATH", "HOME", "LANG", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env_[keep] = v;
  env_["SECRET_KEY"] = kTestSecretKey;
  // Port 0 lets the kernel choose, so that backends side by side do not collide; start reads the
  // chosen one from the log.
  env_["PORT"] = "0";
  env_["HOST"] = "127.0.0.1";
  env_["ZENTILL_APP_DATA_DIR"] = data_dir_.string();
  env_["DATABASE_URL"] = "sqlite:///" + (data_dir_ / "zentill.db").string();
  env_["ENABLE_TELEGRAM_POLLING"] = "false";
  // Last, so that a test's values win over the ones above.
  for (auto& [k, v] : env_overrides) env_[k] = v;
}

// The exit code is checked because an id already reaped may belong to another process by now. The
// wait after the kill keeps a zombie from being left behind.
BackendProcess::~BackendProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// True once the child accepts connections. False means that it exited, with the exit code then
// set, or that time ran out, with the child still running. An earlier child must have ended before
// another start, since its id is overwritten.
bool BackendProcess::start(std::chrono::seconds wait) {
  fs::create_directories(data_dir_);
  if (!own_root_ca) {
    const auto home = env_.find("ZENTILL_APP_DATA_DIR");
    try {
      // An override may send the backend to a folder other than `data_dir_`, and the root has to
      // lie where the backend looks for it.
      give_shared_root_ca(home != env_.end() && !home->second.empty() ? fs::path(home->second) : data_dir_);
    } catch (const std::exception&) {
      // A folder the test made unusable: the backend meets it as it is.
    }
  }
  // Again on the port it had, so that clients holding it reach it; it was this child's until now.
  if (port_ != 0) env_["PORT"] = std::to_string(port_);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
  // Pointers are taken only when `env_strings` has stopped growing, as growth moves the strings
  // and leaves pointers to them dangling. The null marks the end of the list.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out_path = (data_dir_ / "backend.stdout.log").string();
  std::string err_path = (data_dir_ / "backend.stderr.log").string();
  // The log is appended to across starts: this start's line comes after what is there now.
  std::error_code size_ec;
  const std::uintmax_t log_start = fs::exists(out_path) ? fs::file_size(out_path, size_ec) : 0;
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they are added: with the logs opened first, a relative log path is
  // still taken from the test's own folder.
  posix_spawn_file_actions_addchdir_np(&actions, data_dir_.c_str());
  // With a prefix such as prlimit and its options, the prefix's first word is what gets spawned
  // and the binary becomes one of its arguments. It has to be a path, as posix_spawn does not
  // search PATH, and has to turn into the backend by exec, so that `pid_` is the backend's own.
  std::vector<std::string> args = launch_prefix;
  args.emplace_back((program.empty() ? backend_binary() : program).string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string bin = args.front();
  exit_code_.reset();
  int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);

  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Asked first in each round, so that a backend which fails at start-up ends the wait at once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is told as shells do it: signal 11 gives 128 + 11 = 139.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    // Until the line appears a first start has port 0 and tries no connection; a restart goes on
    // with the port it had.
    if (const auto bound = bound_port_in_log(out_path, log_start)) port_ = *bound;
    // Ours, with the root certificate a client verifies against already written.
    if (port_ != 0 && port_accepts(port_) && process_listens(pid_, port_) && fs::exists(root_ca())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls, because waitpid has no time limit of its own. Gives nullopt for a child never started or
// still running; with a `wait` of 0 the kernel is not asked at all.
std::optional<int> BackendProcess::wait_exit(std::chrono::seconds wait) {
  // A child can be reaped only once, so a code already known is the only source for it.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::size_t BackendProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   51200 kB" the text after the 6 characters is parsed: stoul skips the blanks
    // and stops before the unit, giving 51200. A process that is gone has no such line, which ends
    // in the 0 below.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Asks for an orderly end and allows 30 s for it, then kills. Further calls return the same code,
// and a backend never started gives -1.
int BackendProcess::stop() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (auto code = wait_exit(std::chrono::seconds(30))) return *code;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // 128 + 9 = 137, so a test that expects 0 notices a backend that did not end when asked.
  exit_code_ = 128 + SIGKILL;
  return *exit_code_;
}

// Ends the backend as a crash would: none of its shutdown code runs. The folder and port remain,
// so start can be called again.
void BackendProcess::kill() {
  if (exit_code_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = 128 + SIGKILL;
}

// Reaps nothing, which leaves the exit code for stop or wait_exit to collect. A child that has
// died but is not reaped still has its entry in /proc, with state Z, and counts as not running.
bool BackendProcess::running() const {
  if (pid_ <= 0 || exit_code_) return false;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may hold some itself, so the last one is sought:
  // in "12 (a) b) S 1" the state S is two places after it.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// start appends to the logs, so the text also holds the output of earlier starts in the same
// folder.
std::string BackendProcess::stdout_text() const { return testing::read_file(data_dir_ / "backend.stdout.log"); }
std::string BackendProcess::stderr_text() const { return testing::read_file(data_dir_ / "backend.stderr.log"); }

// Needs a start before it, which finds the port and waits for the root certificate.
HttpReply BackendProcess::request(const HttpCall& call) const { return https_request(port_, root_ca(), call); }

HttpReply BackendProcess::request_from(const HttpCall& call, const std::string& source) const {
  return https_request_from(port_, root_ca(), call, source);
}

}  // namespace zentill::e2e
