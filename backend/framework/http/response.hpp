#pragma once
// What a handler answers; the server turns it into HTTP/1.1 bytes.
#include "framework/http/http_error.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zentill::http {

// An open file sent as the body in chunks, so a large file never sits whole in memory.
struct FileBody {
  FileBody(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd;
  std::uint64_t size;
};

struct Response {
  int status = 200;
  HeaderList headers;  // besides Content-Type / Content-Length, which the server writes
  std::string content_type = "application/json";
  std::string body;
  // The body's first bytes, sent before `body`: for a long answer whose beginning is known only
  // once the rest is written (a summary of the rows that follow it), so the rest is not copied.
  std::string body_front;
  // When set, the body is this file instead of `body` (and `body_front`).
  std::shared_ptr<const FileBody> file;
  // A HEAD request answers the headers of the GET answer without its body.
  bool head_only = false;
  // Why an answer of 500 or more was given, for the server's log line of it (never sent; never
  // the request's body, a password or a token).
  std::string cause;
  // An answer not made yet holds its next step and where that step runs (`next`); a made answer
  // holds none. The server knows only OffLoop; the app turns the writer's steps into it.
  using Continuation = std::function<Response()>;
  using Resume = std::function<void(Continuation)>;
  // `start(resume)` runs work off the loop (a pool, a worker, the writer), then calls `resume` on
  // the loop with the step that goes on. The request stays alive until then.
  struct OffLoop {
    std::function<void(Resume)> start;
  };
  // `step` alone on the one writer: what a handler hands on once its checks and the reading of
  // the request are done elsewhere.
  struct OnWriter {
    Continuation step;
    // For a step that records something outside already done and not to be undone (a document
    // sent): once the writes are closed, this answers instead of `step`, so the caller hears what
    // happened rather than "not begun, send again". Unset: 503 (not begun).
    Continuation when_closed;
  };
  // `step` on the one writer inside the write transaction it shares with the writes queued
  // beside it: a handler parses and checks off the writer, then hands this over.
  struct SharedWrite {
    Continuation step;
    // For a later step of a long write (see AfterCommit): once the server has begun to stop,
    // this answers instead of `step`, on the loop, so the write ends with what its earlier steps
    // stored. Unset: the step runs until the writes close, then answers 503 (not begun).
    Continuation when_stopping;
  };
  // The answer of a shared write's step: `step` runs on the loop once the shared transaction has
  // committed (true) or failed (false), and its answer goes on as a handler's would (another
  // shared write among them), so a long write can be many short ones with other writers' turns
  // between them.
  struct AfterCommit {
    std::function<Response(bool committed)> step;
  };
  std::variant<std::monostate, OffLoop, OnWriter, SharedWrite, AfterCommit> next;

  [[nodiscard]] bool made() const { return std::holds_alternative<std::monostate>(next); }
  template <class Step>
  [[nodiscard]] bool goes_on() const {
    return std::holds_alternative<Step>(next);
  }
  // Takes the next step out when it is of that kind (the answer is then made, until the step's
  // own answer replaces it).
  template <class Step>
  std::optional<Step> take() {
    Step* step = std::get_if<Step>(&next);
    if (!step) return std::nullopt;
    std::optional<Step> taken(std::move(*step));
    next = std::monostate{};
    return taken;
  }

  [[nodiscard]] std::uint64_t body_size() const { return file ? file->size : body_front.size() + body.size(); }
  // The whole body as bytes, reading the file when it is one (for callers that are not the server).
  [[nodiscard]] std::string body_bytes() const;
  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Appends a token to a comma-separated header (e.g. Vary), unless present.
  void add_vary(std::string_view token);
};

class Request;

// The pools a handler hands its slow part to: slow work (PDF, key generation, address detection),
// long reads (the reports'), the writes' own short reads (the check workers: a sale's answer never
// queues behind slow work or other clients' reads), password hashing (a burst of logins waits
// only for logins).
enum class Pool { slow, long_reads, write_reads, hashing };

// Runs `work` on that pool of the request's app, then `done` on the event loop; with no app or no
// such pool (unit tests calling routes directly), both here and now.
void run_on(const Request& request, Pool pool, std::function<void()> work, std::function<void()> done);
// Where slow work runs when it is none of the app's pools (the Telegram pool): `done` on the loop.
using OffLoopRunner = std::function<void(std::function<void()> work, std::function<void()> done)>;

// Answers after `work` has run on `runner`; `then` runs back on the event loop with the request
// still alive. Exceptions from either end the request as the handler's would.
template <class Result>
Response after_off_loop(std::function<Result()> work, std::function<Response(Result)> then, OffLoopRunner runner);
// The same on one of the request's app's pools.
template <class Result>
Response after_off_loop(const Request& request, std::function<Result()> work, std::function<Response(Result)> then,
                        Pool pool = Pool::slow) {
  return after_off_loop<Result>(std::move(work), std::move(then),
                                [&request, pool](std::function<void()> w, std::function<void()> d) {
                                  run_on(request, pool, std::move(w), std::move(d));
                                });
}

// Answers with `rest`, run as shared write work (see Response::SharedWrite).
Response in_shared_write(Response::Continuation rest, Response::Continuation when_stopping = {});
// Answers with `rest`, run alone on the writer (see Response::OnWriter).
Response on_writer(Response::Continuation rest, Response::Continuation when_closed = {});
// A shared write's answer: `then` once its commit is known (see Response::AfterCommit).
Response after_commit(std::function<Response(bool committed)> then);

Response json_response(const Json& value, int status = 200);
Response text_response(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
Response html_response(std::string html, int status = 200);
Response error_response(int status, const Json& detail, const HeaderList& headers = {});
// The detail of the 503 that refuses a request or a write while the server stops: it was not
// begun, so it may safely be sent again.
inline constexpr char kStoppingDetail[] = "الخادم يتوقف، أعد المحاولة";

// "200 OK" style reason phrase for the access log and the status line.
std::string_view reason_phrase(int status);

template <class Result>
Response after_off_loop(std::function<Result()> work, std::function<Response(Result)> then, OffLoopRunner runner) {
  Response r;
  r.next = Response::OffLoop{[work = std::move(work), then = std::move(then), runner](Response::Resume resume) {
    auto result = std::make_shared<std::optional<Result>>();
    auto failure = std::make_shared<std::exception_ptr>();
    runner(
        [work, result, failure] {
          try {
            result->emplace(work());
          } catch (...) {
            *failure = std::current_exception();
          }
        },
        [then, result, failure, resume] {
          resume([then, result, failure]() -> Response {
            if (*failure) std::rethrow_exception(*failure);
            return then(std::move(**result));
          });
        });
  }};
  return r;
}

}  // namespace zentill::http
