// The road of a request through the app, in the order of this file:
// - `handle`: the router finds the route (or answers itself), and `first_step` runs the route's
//   first step where its placement says: on a pool (`on_runner`), or for a write its checks on a
//   worker and only what passes them on the writer (`checked_write`); without pools, here.
// - `run_on_runner`: a step on its pool's thread. Its answer says where the road goes next: alone
//   on the writer, into the writer's shared commit (`run_on_grouped_writer`), to a pool again,
//   or back to the loop.
// - `run_on_grouped_writer`: the step inside the transaction the writer shares between the
//   writes queued together; then, once its commit is known, the loop takes its answer or its
//   next step (`Response::AfterCommit`).
// - `resume` and `next_from_loop`: back on the loop. An answer made there hands a writer's step
//   on (with no writer, runs it here), and a made answer is finished: its cross-origin headers,
//   its database session closed.
// Around the road: `run_guarded` (every step's refusals and failures as answers), the runners,
// and `before_body`, which the server asks from the head of a large body.
#include "framework/http/app.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/log/log.hpp"
#include "framework/records/errors.hpp"
#include "framework/rules/refusal.hpp"

#include <exception>

namespace zentill::http {

namespace {

void close_logged(Request& request) {
  try {
    request.close_db();
  } catch (const std::exception& e) {
    log::error(std::string("closing the request's database session failed: ") + e.what());
  }
}

// A failure's answer: the server logs its cause with the route (see Server's access log).
Response failure(std::string cause) {
  Response r = text_response("Internal Server Error", 500);
  r.cause = std::move(cause);
  return r;
}

// What the log says of an answer that does not fit its record: where, never the values, which
// are the answer's own data.
std::string misfit_cause(const records::ResponseError& e) {
  std::string out = "the answer does not fit " + e.record;
  const char* sep = ": ";
  for (const auto& entry : e.detail) {
    if (!entry.is_object()) continue;
    out += sep;
    sep = ", ";
    if (auto type = entry.find("type"); type != entry.end() && type->is_string()) out += type->get<std::string>();
    if (auto loc = entry.find("loc"); loc != entry.end()) out += " at " + loc->dump();
  }
  return out;
}

}  // namespace

Response App::handle(Request& request) const {
  request.set_app(this);
  if (session_factory) request.set_session_factory(session_factory);
  if (cors) {
    if (auto preflight = cors->preflight(request)) return std::move(*preflight);
  }
  Router::Resolved found;
  Response response = run_guarded(request, [&] {
    found = router.resolve(request);
    return std::move(found.answer);
  });
  if (!found.handler) return next_from_loop(request, std::move(response));
  return first_step(request, found.handler, found.placement);
}

// Reads on the readers (a long one on its own pool), checks on the check workers, a write's
// checks on a worker and its rest on the writer; a route placed on the loop, and every route of
// an app without pools, runs here.
Response App::first_step(Request& request, const Handler* handler, Placement placement) const {
  Response::Continuation step = [handler, &request] { return handler->run(request); };
  switch (placement) {
    case Placement::long_reading:
      if (long_readers) return on_runner(request, checking_runner(request, long_readers), std::move(step));
      [[fallthrough]];
    case Placement::reading:
      if (readers) return on_runner(request, checking_runner(request, readers), std::move(step));
      break;
    case Placement::checking:
      if (const Runner& checker = checks ? checks : readers) {
        return on_runner(request, checking_runner(request, checker), std::move(step));
      }
      break;
    case Placement::writing:
    case Placement::grouped_writing: {
      const bool grouped = placement == Placement::grouped_writing && grouped_writer;
      if (writer || grouped) return checked_write(request, handler, grouped);
      if (handler->check) {
        step = [handler, &request] {
          handler->check(request);
          request.close_db();
          return handler->run(request);
        };
      }
      break;
    }
    case Placement::loop:
      break;
  }
  return next_from_loop(request, run_guarded(request, step));
}

// The guard and the reading of the body happen on a worker; only what passes them reaches the
// writer.
Response App::checked_write(Request& request, const Handler* handler, bool grouped) const {
  Response::Continuation check = [handler, &request, grouped] {
    if (handler->check) handler->check(request);
    if (request.checked_input.has_value()) {
      request.drop_body();  // what the route needs of it is its checked input now
    } else {
      request.read_json_ahead();
    }
    request.close_db();
    Response::Continuation rest = [handler, &request] { return handler->run(request); };
    return grouped ? in_shared_write(std::move(rest)) : on_writer(std::move(rest));
  };
  const Runner& checker = checks ? checks : readers ? readers : writer;
  if (checker) return on_runner(request, checking_runner(request, checker), std::move(check));
  return next_from_loop(request, run_guarded(request, check));
}

// The answer whose next step runs `step` on `runner`, off the loop.
Response App::on_runner(Request& request, const Runner& runner, Response::Continuation step,
                        Response::Continuation when_closed) const {
  Response r;
  r.next = Response::OffLoop{[this, &request, &runner, step = std::move(step),
                              when_closed = std::move(when_closed)](Response::Resume resume) {
    run_on_runner(request, runner, step, std::move(resume), when_closed);
  }};
  return r;
}

// The handler (or the continuation of its own slow work) runs on the runner's thread; its answer
// is handed back to the loop, already closed on the database side.
void App::run_on_runner(Request& request, const Runner& runner, Response::Continuation step, Response::Resume resume,
                        Response::Continuation when_closed) const {
  auto result = std::make_shared<Response>();
  const bool on_the_writer = writer && &runner == &writer;
  runner(
      [this, &request, step = std::move(step), when_closed = std::move(when_closed), result, on_the_writer] {
        if (auto refused = on_the_writer ? refused_write() : std::nullopt) {
          // What was done outside stands: it is answered, and nothing more is written.
          *result = when_closed ? run_guarded(request, when_closed) : std::move(*refused);
        } else {
          *result = run_guarded(request, step);
        }
        if (!result->goes_on<Response::OffLoop>()) close_logged(request);
        // An answer made here is final: the body's memory goes back here, not on the loop.
        if (result->made() || result->goes_on<Response::AfterCommit>()) request.drop_body();
      },
      [this, &request, &runner, result, resume = std::move(resume)] {
        if (auto shared = result->take<Response::SharedWrite>()) {
          if (grouped_writer) {
            run_on_grouped_writer(request, std::move(*shared), resume);
          } else {
            run_on_runner(request, writer ? writer : runner, std::move(shared->step), resume);
          }
          return;
        }
        if (auto alone = result->take<Response::OnWriter>()) {
          run_on_runner(request, writer ? writer : runner, std::move(alone->step), resume,
                        std::move(alone->when_closed));
          return;
        }
        if (auto off_loop = result->take<Response::OffLoop>()) {
          off_loop->start([this, &request, &runner, resume](Response::Continuation next) {
            run_on_runner(request, runner, std::move(next), resume);
          });
          return;
        }
        resume([result] { return std::move(*result); });
      });
}

// The answer whose next step runs `write` in the writer's shared commit.
Response App::on_grouped_writer(Request& request, Response::SharedWrite write) const {
  Response r;
  r.next = Response::OffLoop{[this, &request, write = std::move(write)](Response::Resume resume) {
    run_on_grouped_writer(request, write, std::move(resume));
  }};
  return r;
}

void App::run_on_grouped_writer(Request& request, Response::SharedWrite write, Response::Resume resume) const {
  auto result = std::make_shared<Response>();
  // Set when the step was not run (the server stops): the group's outcome is then none of its own.
  auto not_run = std::make_shared<bool>(false);
  const bool ends_at_stop = static_cast<bool>(write.when_stopping);
  grouped_writer(
      [this, &request, step = std::move(write.step), result, not_run, ends_at_stop](db::Connection& connection) {
        if (ends_at_stop && stopping_->load()) {
          *not_run = true;
          return;
        }
        if (auto refused = refused_write()) {
          *result = std::move(*refused);
          *not_run = true;
          return;
        }
        // Every session the handler opens is a savepoint in the shared transaction.
        SessionFactory own = request.session_factory();
        request.close_db();
        request.set_session_factory(
            [&connection] { return std::make_shared<db::Session>(db::Session::nested(connection)); });
        *result = run_guarded(request, step);
        close_logged(request);
        request.set_session_factory(std::move(own));
        // An answer that goes on off the loop (its slow part away from the writer) does so only
        // after the shared commit.
        if (result->goes_on<Response::SharedWrite>() || result->goes_on<Response::OnWriter>()) {
          *result = failure("a grouped write route handed on its write");
        }
      },
      [result, not_run, when_stopping = std::move(write.when_stopping), resume = std::move(resume)](bool committed) {
        if (*not_run) {
          if (when_stopping) {
            resume(when_stopping);
          } else {
            resume([result] { return std::move(*result); });
          }
          return;
        }
        if (auto after = result->take<Response::AfterCommit>()) {
          resume([step = std::move(after->step), committed] { return step(committed); });
          return;
        }
        if (!committed) *result = failure("the shared write transaction did not commit");
        resume([result] { return std::move(*result); });
      });
}

// The server's call, on the loop, when the work an answer sent off the loop is back.
Response App::resume(Request& request, const Response::Continuation& next) const {
  return next_from_loop(request, run_guarded(request, next));
}

// An answer computed on the loop that hands its rest on to the writer. Without a writer (unit
// tests) the writer's steps run here, each in the route's own transaction.
Response App::next_from_loop(Request& request, Response response) const {
  for (;;) {
    if (auto shared = response.take<Response::SharedWrite>()) {
      if (grouped_writer) return on_grouped_writer(request, std::move(*shared));
      close_logged(request);
      response = run_guarded(request, shared->step);
    } else if (auto alone = response.take<Response::OnWriter>()) {
      if (writer) return on_runner(request, writer, std::move(alone->step), std::move(alone->when_closed));
      close_logged(request);
      response = run_guarded(request, alone->step);
    } else if (auto after = response.take<Response::AfterCommit>()) {
      // Its write ran here, not in a shared transaction, and committed if it threw nothing.
      response = run_guarded(request, [&after] { return after->step(true); });
    } else {
      break;
    }
  }
  if (response.made()) finish(request, response);
  return response;
}

Response App::run_guarded(Request&, const std::function<Response()>& step) const {
  try {
    return step();
  } catch (const HttpError& e) {
    Response r = error_response(e.status, e.detail, e.headers);
    if (e.status >= 500) r.cause = e.what();
    return r;
  } catch (const rules::Refusal& e) {
    Response r = error_response(e.status, e.what());
    if (e.status >= 500) r.cause = e.cause.empty() ? std::string(e.what()) : e.cause;
    return r;
  } catch (const records::ValidationError& e) {
    // Never logged: the entries may echo the request body, passwords included.
    return error_response(422, e.detail);
  } catch (const records::ResponseError& e) {
    return failure(misfit_cause(e));
  } catch (const nlohmann::json::parse_error& e) {
    // Its text quotes the bytes it read, which may be a body.
    return failure("a JSON text did not parse, at byte " + std::to_string(e.byte));
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("an exception of no known kind");
  }
}

std::optional<Response> App::refused_write() const {
  if (!writes_closed_->load()) return std::nullopt;
  Response r = error_response(503, kStoppingDetail);
  r.cause = "the server is stopping: writes are closed";
  return r;
}

void App::finish(Request& request, Response& response) const {
  if (cors) cors->decorate(request, response);
  // Whatever the handler did not commit is rolled back here, before the answer leaves.
  close_logged(request);
}

// The work of a request of a large body goes to its own workers (see App::large_bodies).
const Runner& App::checking_runner(const Request& request, const Runner& fallback) const {
  if (large_bodies && request.body.size() >= large_body_bytes) return large_bodies;
  return fallback;
}

const Runner* App::runner_for(Pool pool) const {
  const Runner* runner = nullptr;
  switch (pool) {
    case Pool::slow:
      runner = &slow;
      break;
    case Pool::long_reads:
      runner = long_readers ? &long_readers : &readers;
      break;
    case Pool::write_reads:
      runner = checks ? &checks : &readers;
      break;
    case Pool::hashing:
      runner = hashing ? &hashing : &slow;
      break;
  }
  return runner && *runner ? runner : nullptr;
}

void run_on(const Request& request, Pool pool, std::function<void()> work, std::function<void()> done) {
  const Runner* runner = request.app() ? request.app()->runner_for(pool) : nullptr;
  if (!runner) {
    work();
    done();
    return;
  }
  (*runner)(std::move(work), std::move(done));
}

App::BeforeBody App::before_body(Request& request) const {
  BeforeBody out;
  if (cors && request.method == "OPTIONS" && cors->preflight(request)) return out;
  const Handler* handler = nullptr;
  try {
    handler = router.resolve(request).handler;
  } catch (...) {
    return out;  // the router's own answer (a bad path parameter) follows the body, as before
  }
  if (!handler) return out;
  out.body_limit = handler->body_limit;
  if (!handler->head_check) return out;
  bool passed = false;
  Response refusal = run_guarded(request, [&] {
    out.caller = handler->head_check(request);
    passed = true;
    return Response();
  });
  if (passed) {
    out.vouched = true;
    return out;
  }
  if (cors) cors->decorate(request, refusal);
  out.refusal = std::move(refusal);
  return out;
}

}  // namespace zentill::http
