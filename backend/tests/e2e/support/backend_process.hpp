#pragma once
// Starts the real zentill-backend on a loopback port it binds itself (PORT=0; the port is read
// from its start-up line) with a temporary data folder, waits until it accepts connections, and talks HTTPS to it, verifying the server's chain against the
// root certificate the backend generated (as a phone that installed it would).
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::local_ssl_service {
struct SslEnvironment;
}  // namespace zentill::local_ssl_service

namespace zentill::e2e {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
  [[nodiscard]] std::vector<std::string> headers_named(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using TempDir = zentill::testing::TempDir;

// Puts the root certificate authority that the backends of this build share into the data folder
// `app_data_dir` (its ssl/ files), unless it has one: its 4096-bit key takes seconds to make.
void give_shared_root_ca(const std::filesystem::path& app_data_dir);
// The same with a server pair for loopback alone, made once from that root as ensure_local_ssl
// makes it for `env`, unless the folder has TLS files: for servers run in this process, which
// test nothing of the making of their own pair.
void give_shared_loopback_tls(const std::filesystem::path& app_data_dir, const local_ssl_service::SslEnvironment& env);

// The login form of a user as one request.
inline HttpCall login_call(const std::string& username, const std::string& password) {
  return {"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
          "username=" + username + "&password=" + password};
}

// A port that was free a moment ago: another process may take it before it is used. A backend
// started by BackendProcess binds its own (PORT=0).
unsigned short free_loopback_port();

// The SECRET_KEY a BackendProcess gets unless the test sets another: a test that signs tokens of
// its own signs them with this.
inline constexpr const char* kTestSecretKey = "e2e-test-secret-0123456789abcdef0123456789abcdef";
// Unix seconds a day from now: an "exp" that has not passed.
std::int64_t in_a_day();

class BackendProcess {
 public:
  // Environment for the child: a clean base (PATH, HOME, LANG) plus what the test sets.
  // Defaults: SECRET_KEY (a test value), PORT 0 (the backend binds a free one), HOST 127.0.0.1, ZENTILL_APP_DATA_DIR and
  // DATABASE_URL inside the data folder, ENABLE_TELEGRAM_POLLING false.
  explicit BackendProcess(std::map<std::string, std::string> env_overrides = {},
                          std::filesystem::path data_dir = {});
  // The defaults alone, on `data_dir` (as an InProcessBackend is built).
  explicit BackendProcess(std::filesystem::path data_dir) : BackendProcess({}, std::move(data_dir)) {}
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Spawns the child, reads the port it bound from its start-up line, and returns once that port
  // accepts a TCP connection (true) or the child has exited / the wait ran out (false). A second
  // start asks for the port the first one bound.
  bool start(std::chrono::seconds wait = std::chrono::seconds(90));
  // SIGTERM, then waits; answers the exit code (or 128 + signal).
  int stop();
  // SIGKILL, as a power cut would end it, and waits until the child is gone; start() runs it
  // again on the same data folder and port.
  void kill();
  // Waits for the child to exit on its own (start-up failures); nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::seconds wait);

  // The port bound (0 before the first start has read it).
  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] int pid() const { return pid_; }
  // True while the child runs (not yet exited, nor a zombie).
  [[nodiscard]] bool running() const;
  // The child's resident memory (VmRSS) in KiB; 0 when it cannot be read.
  [[nodiscard]] std::size_t resident_kib() const;
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] std::filesystem::path root_ca() const { return data_dir_ / "ssl" / "root_ca.pem"; }
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;
  std::map<std::string, std::string>& env() { return env_; }
  // A program that runs the backend in its place (it must exec it, keeping the process id),
  // e.g. {"/usr/bin/prlimit", "--nofile=64:64", "--"}.
  std::vector<std::string> launch_prefix;
  // The program itself, when not this build's (an installed copy of it).
  std::filesystem::path program;
  // A new data folder gets the root certificate authority that the backends of this build share
  // (its key is slow to make); true lets the backend make one of its own.
  bool own_root_ca = false;

  // One HTTPS request on a new connection (verifying against root_ca()).
  HttpReply request(const HttpCall& call) const;
  HttpReply get(const std::string& target) const { return request({"GET", target, {}, {}}); }
  // The same from another loopback source address (127.0.0.x), as another client on the network.
  HttpReply request_from(const HttpCall& call, const std::string& source) const;

 private:
  std::optional<TempDir> owned_dir_;
  std::filesystem::path data_dir_;
  std::map<std::string, std::string> env_;
  std::atomic<unsigned short> port_{0};  // read by client threads while start() runs again
  int pid_ = -1;
  std::optional<int> exit_code_;
};

// HTTPS to 127.0.0.1:port, verifying the chain against `ca_file` and the address 127.0.0.1.
// Throws std::runtime_error on TLS or connection failure.
HttpReply https_request(unsigned short port, const std::filesystem::path& ca_file, const HttpCall& call);

// The same from a local source address of the caller's choice (another 127.0.0.x).
HttpReply https_request_from(unsigned short port, const std::filesystem::path& ca_file, const HttpCall& call,
                             const std::string& source);

// The same over exactly one TLS version: 12 for TLS 1.2, 13 for TLS 1.3.
HttpReply https_request_over(unsigned short port, const std::filesystem::path& ca_file, const HttpCall& call,
                             int tls_version);

// One request whose answer is read `chunk` bytes at a time with `pause` before each read, as a
// slow phone would; optionally over TLS 1.2 at most.
HttpReply https_request_slowly(unsigned short port, const std::filesystem::path& ca_file, const HttpCall& call,
                               std::size_t chunk, std::chrono::milliseconds pause, bool tls12_only = false);

// Several requests on one kept-alive connection; answers in order.
std::vector<HttpReply> https_requests_keepalive(unsigned short port, const std::filesystem::path& ca_file,
                                                const std::vector<HttpCall>& calls);

// A plain TCP connection to 127.0.0.1:port that sends nothing, from `source` (another 127.0.0.x,
// as another client of the network; empty: the kernel's choice): its descriptor, which the
// caller closes, or -1 when it could not be opened.
int quiet_tcp_connection(unsigned short port, const std::string& source = {});
// True when the server has ended the plain connection `fd` within `wait`.
bool ended_by_server(int fd, std::chrono::milliseconds wait);

// Sends raw bytes over plain TCP (no TLS) and answers what came back before the peer closed
// or `wait` ran out; `peer_closed` tells which of the two ended it.
std::string raw_tcp_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds wait,
                             bool* peer_closed = nullptr);

// Sends raw bytes inside a verified TLS connection; answers what came back until close/time-out.
// `sent_whole` tells whether every byte was written (a reset while sending fails the write).
std::string raw_tls_exchange(unsigned short port, const std::filesystem::path& ca_file, const std::string& bytes,
                             std::chrono::milliseconds wait, bool* peer_closed = nullptr, bool* sent_whole = nullptr);
// The same with each string sent as a write (and so a TLS record) of its own.
std::string raw_tls_records_exchange(unsigned short port, const std::filesystem::path& ca_file,
                                     const std::vector<std::string>& records, std::chrono::milliseconds wait,
                                     bool* peer_closed = nullptr, bool* sent_whole = nullptr);

// One verified TLS connection kept alive from one request to the next, as a desk's page keeps
// its own: a request's time is then the server's answer, not a new handshake. Opened (and
// handshaken) when built; request() throws once the server has ended the connection.
class KeptAliveConnection {
 public:
  KeptAliveConnection(unsigned short port, const std::filesystem::path& ca_file);
  ~KeptAliveConnection();
  KeptAliveConnection(const KeptAliveConnection&) = delete;
  KeptAliveConnection& operator=(const KeptAliveConnection&) = delete;
  HttpReply request(const HttpCall& call) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A verified TLS connection driven a step at a time, as a client that waits on the server
// between its own writes (an interim answer before it sends a body).
class TlsConversation {
 public:
  // From `source` (another 127.0.0.x) when given, as another client on the network.
  TlsConversation(unsigned short port, const std::filesystem::path& ca_file, const std::string& source = {});
  ~TlsConversation();
  TlsConversation(const TlsConversation&) = delete;
  TlsConversation& operator=(const TlsConversation&) = delete;
  // False when the server had already ended the connection.
  bool send(const std::string& bytes);
  // What came since the last read, up to and including the first `until` (the rest waits for the
  // next read); everything that came when the peer closed or `wait` ran out first.
  std::string read_until(const std::string& until, std::chrono::milliseconds wait);
  [[nodiscard]] bool peer_closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TLS 1.2 handshake offering only `cipher_list` (OpenSSL's notation, in the client's order):
// the cipher the server chose, or nullopt when the handshake failed.
std::optional<std::string> tls12_negotiated_cipher(unsigned short port, const std::filesystem::path& ca_file,
                                                   const std::string& cipher_list);

}  // namespace zentill::e2e
