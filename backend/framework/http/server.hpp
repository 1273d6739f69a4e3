#pragma once
// HTTPS + WebSocket server on one port: one event-loop thread, TLS 1.2 or newer, HTTP/1.1
// keep-alive, bounded headers and bodies, time-outs for slow clients.
//
// What runs where:
// - the event loop: TLS, HTTP and WebSocket I/O, routing, the WebSocket callbacks and the routes
//   placed on the loop (no database, no disk, never a wait for another thread);
// - the read workers (App::readers): GET and HEAD handlers, each with its own session;
// - the check workers (App::checks): the checks of the writes (guard, body, record) before the
//   writer sees them, and a sale's answer after its commit;
// - the large-body workers (App::large_bodies): the same for a request whose body is large, so
//   short requests never queue behind its parse;
// - the one writer (App::writer, async::Writer): the rest of every other handler, one at a time
//   in arrival order, the grouped ones sharing a commit; answers go back to the loop;
// - the slow workers (App::slow): slow work a handler defers (PDF, key generation);
// - the hashing workers (App::hashing): bcrypt, so a burst of logins delays only logins;
// - the report and Telegram pools are their own.
// Each route says where it runs (Handler::placement); the start-up code builds every pool and
// hands it to the App. An App without them runs its handlers (and their slow work) on the loop.
#include "framework/http/app.hpp"
#include "framework/http/body_budget.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zentill::http {

struct ServerConfig {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 16 * 1024 * 1024;
  std::chrono::seconds handshake_timeout{10};
  std::chrono::seconds head_timeout{10};     // a new connection's first head
  // Connections one address may hold at once (a shop's PC opens far fewer); more are closed at
  // once.
  std::size_t connections_per_address = 256;
  // The host PC's own addresses (127.0.0.1, ::1), whose desks, launcher and other programs share
  // one address and never stand for a stranger on the network: a cap of their own, at most half
  // of the descriptors the connections may take.
  std::size_t loopback_connections = 4096;
  std::chrono::seconds request_timeout{30};  // a request's head, and a refusal's writing
  // An answer's limit is on progress: each window its reader must take (acknowledge) so many
  // bytes, however long the whole takes; a reader that stops is cut.
  std::chrono::seconds answer_window{30};
  std::uint64_t answer_window_bytes = 16 * 1024;
  // A body's limit is on progress: each window must bring so many bytes (or the body's rest).
  std::chrono::seconds body_window{10};
  std::size_t body_window_bytes = 64 * 1024;
  // The longest wait for a turn to send a large body; then 503, to be sent again.
  std::chrono::seconds body_turn_wait{20};
  // After SIGTERM or stop(): the requests already read are answered; writes not begun within
  // `drain_time` are refused, and the loop ends `drain_grace` later whatever is still going out.
  std::chrono::seconds drain_time{10};
  std::chrono::seconds drain_grace{3};
  std::chrono::seconds idle_timeout{60};     // between requests on a kept-alive connection
  bool access_log = true;
  // Answers of this size or more count against a budget while they wait on their readers; past
  // it, an answer is sent from a temporary file.
  std::size_t large_answer_bytes = 1024 * 1024;
  std::uint64_t answer_memory_budget = 64 * 1024 * 1024;
  // The bytes all temporary answer files may hold together, and one caller's (address's) share;
  // past them a new long answer is refused with 503 and Retry-After.
  std::uint64_t spill_bytes = 512ull * 1024 * 1024;
  std::uint64_t spill_bytes_per_caller = 128ull * 1024 * 1024;
  // A WebSocket connection whose queued, unsent bytes would pass this is cut off.
  std::size_t websocket_queue_limit = 1024 * 1024;
  // The bytes of the bodies under the large-body mark held at once, and by whom (see BodyBudget);
  // a body past them waits for room, unread, at most `body_room_wait`, then 503.
  BodyBudgetLimits body_budget;
  std::chrono::seconds body_room_wait{20};
  // Requests whose body is large (App::large_body_bytes or more, or chunked) held at once; more
  // wait, unread, so memory under a flood of them stays bounded.
  std::size_t large_bodies_at_once = 4;
  // Of those, how many may belong to requests whose route's head check did not vouch for the
  // caller (see App::before_body): callers without a credential never hold every turn.
  std::size_t unvouched_large_bodies_at_once = 2;
};

class Server {
 public:
  Server(ServerConfig config, const App& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (throws on failure), runs the app's start hook, serves until stop() or
  // SIGINT/SIGTERM (when the app's first stop hook runs) and the answers of the requests already
  // read, then runs the stop hook.
  void run();
  // Thread-safe.
  void stop();
  // The loop as the pools and the app's lifespan reach it: open from just before the start hook
  // until the loop is told to end (closed, `post` lets the function go and `after` schedules
  // nothing).
  [[nodiscard]] Loop loop() const;
  // The port actually bound (useful with port 0).
  [[nodiscard]] unsigned short bound_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentill::http
