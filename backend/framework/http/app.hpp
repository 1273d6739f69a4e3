#pragma once
// The application object: routes, cross-origin rules, the database of the requests and the
// lifespan hooks. `handle` is the whole HTTP behaviour without any socket.
#include "framework/http/cors.hpp"
#include "framework/http/router.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>

namespace zentill::db {
class Connection;
}

namespace zentill::http {

// The event loop as work elsewhere reaches it (Server::loop; the start-up hands it to the pools
// and the app). Unset, `post` runs the function here and now; once the loop has ended it lets the
// function go (nobody is left to continue it). Either way `after` then schedules nothing.
struct Loop {
  // Runs the function on the loop, from any thread.
  std::function<void(std::function<void()>)> post;
  // Runs the function on the loop once the delay has passed; calling the answer on the loop
  // before then cancels it.
  std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)> after;
};
// Runs `work` inside a write transaction shared with other grouped work (open on the connection
// it is given), then `done(committed)` on the event loop after the shared commit.
using GroupedRunner =
    std::function<void(std::function<void(db::Connection&)> work, std::function<void(bool committed)> done)>;

struct App {
  Router router;
  std::optional<CorsPolicy> cors;
  SessionFactory session_factory;
  std::function<void(unsigned short port)> on_start;  // on the port bound, before the first request
  // When the stop begins, on the loop: what waits for a turn is answered (as stopping) now rather
  // than held until the end of the stop.
  std::function<void()> on_stopping;
  std::function<void()> on_stop;   // after the last
  Loop loop;  // the server's, for the lifespan's own timers
  // Where handlers run by their route's placement (Handler::placement); an unset runner runs them
  // on the caller's thread (unit tests call `handle` with none set).
  Runner readers;
  Runner long_readers;  // unset: the readers
  // The checks of the writes (guard, body, record: every method but GET and HEAD) and a write's
  // own short reads, apart from the readers, so that a sale never queues behind other clients'
  // long reads. Unset: the readers.
  Runner checks;
  Runner writer;
  GroupedRunner grouped_writer;
  // The work of a request whose body is large (its parse, its checks, a read route's whole run):
  // apart from the readers, so that short requests never wait behind it, and few such bodies are
  // held as parsed documents at once. Unset: the readers.
  Runner large_bodies;
  std::size_t large_body_bytes = 256 * 1024;
  // Slow work handlers defer (PDF, key generation, address detection) and password hashing.
  Runner slow;
  Runner hashing;
  // The runner of a pool a handler hands its slow part to (after_off_loop): App::slow,
  // long_readers, checks, hashing, each falling back as the placements do. Null: none.
  [[nodiscard]] const Runner* runner_for(Pool pool) const;

  // What the head of a request of a large body decides before its body is read: the refusal of
  // its route's head check (the same answer the route gives after the body), or whether the
  // check passed, which vouches for the caller (the server keeps turns to read large bodies for
  // such callers). A head whose route has no head check, or that the router or the cross-origin
  // preflight answers, is neither refused nor vouched for. Runs on the event loop.
  struct BeforeBody {
    std::optional<Response> refusal;
    bool vouched = false;
    std::string caller;  // whom the head check admitted, when it vouched
    std::size_t body_limit = 0;  // the route's own (Handler::body_limit), 0 for the server's
  };
  BeforeBody before_body(Request& request) const;
  // Bodies up to this size are read without asking the route first (no route's own limit is
  // smaller).
  std::size_t small_body_bytes = kShortBodyLimit;

  // The server has begun to stop: a long write ends at its next step with what it has stored
  // (Response::SharedWrite::when_stopping). Thread-safe.
  void begin_stop() const { stopping_->store(true); }
  // From here on, a request's work that reaches the writer is not begun: it answers 503 "the
  // server is stopping" (see Server's stop). Thread-safe.
  void close_writes() const {
    stopping_->store(true);
    writes_closed_->store(true);
  }

  // Answers one request; never throws. The request's database session is closed before return,
  // unless the answer goes on off the loop (Response::OffLoop): then `resume` takes its next step.
  Response handle(Request& request) const;
  Response resume(Request& request, const Response::Continuation& next) const;

 private:
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> writes_closed_ = std::make_shared<std::atomic<bool>>(false);
  // The answer of a write that came to the writer after close_writes, or nothing.
  [[nodiscard]] std::optional<Response> refused_write() const;
  Response run_guarded(Request& request, const std::function<Response()>& step) const;
  void finish(Request& request, Response& response) const;
  const Runner& checking_runner(const Request& request, const Runner& fallback) const;
  // The road of a request, in the order app.cpp defines and describes it.
  Response first_step(Request& request, const Handler* handler, Placement placement) const;
  Response checked_write(Request& request, const Handler* handler, bool grouped) const;
  Response on_runner(Request& request, const Runner& runner, Response::Continuation step,
                     Response::Continuation when_closed = {}) const;
  // `when_closed`: a writer's step whose answer stands once the writes are closed (OnWriter).
  void run_on_runner(Request& request, const Runner& runner, Response::Continuation step, Response::Resume resume,
                     Response::Continuation when_closed = {}) const;
  Response on_grouped_writer(Request& request, Response::SharedWrite write) const;
  void run_on_grouped_writer(Request& request, Response::SharedWrite write, Response::Resume resume) const;
  Response next_from_loop(Request& request, Response response) const;
};

}  // namespace zentill::http
