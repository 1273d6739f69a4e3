#include "framework/http/app.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/log/log.hpp"
#include "framework/records/errors.hpp"
#include "framework/rules/refusal.hpp"

#include <exception>

namespace zentill::http {

Response App::run_guarded(Request& request, const std::function<Response()>& step) const {
  try {
    return step();
  } catch (const HttpError& e) {
    return error_response(e.status, e.detail, e.headers);
  } catch (const rules::Refusal& e) {
    return error_response(e.status, e.what());
  } catch (const records::ValidationError& e) {
    // Never logged: the entries may echo the request body, passwords included.
    return error_response(422, e.detail);
  } catch (const std::exception& e) {
    log::error(std::string("Exception in ") + request.method + " " + request.path + ": " + e.what());
  } catch (...) {
    log::error("Unknown exception in " + request.method + " " + request.path);
  }
  return text_response("Internal Server Error", 500);
}

void App::finish(Request& request, Response& response) const {
  if (cors) cors->decorate(request, response);
  // Whatever the handler did not commit is rolled back here, before the answer leaves.
  try {
    request.close_db();
  } catch (const std::exception& e) {
    log::error(std::string("closing the request's database session failed: ") + e.what());
  }
}

namespace {

void close_logged(Request& request) {
  try {
    request.close_db();
  } catch (const std::exception& e) {
    log::error(std::string("closing the request's database session failed: ") + e.what());
  }
}

}  // namespace

Response App::handle(Request& request) const {
  if (session_factory) request.set_session_factory(session_factory);
  if (cors) {
    if (auto preflight = cors->preflight(request)) return std::move(*preflight);
  }
  Router::Resolved found;
  Response response = run_guarded(request, [&] {
    found = router.resolve(request);
    return std::move(found.answer);
  });
  if (found.handler) {
    const Handler* handler = found.handler;
    Response::Continuation step = [handler, &request] { return (*handler)(request); };
    switch (found.placement) {
      case Placement::long_read:
        if (long_readers) return placed(request, long_readers, std::move(step));
        [[fallthrough]];
      case Placement::read:
        if (readers) return placed(request, readers, std::move(step));
        break;
      case Placement::write_grouped:
        if (grouped_writer) return grouped(request, std::move(step));
        [[fallthrough]];
      case Placement::write:
        if (writer) return placed(request, writer, std::move(step));
        break;
      case Placement::loop:
        break;
    }
    response = run_guarded(request, step);
  }
  if (response.shared_write) {
    Response::Continuation rest = std::move(response.shared_write);
    if (grouped_writer) return grouped(request, std::move(rest));
    close_logged(request);
    response = run_guarded(request, rest);
  }
  if (!response.deferred) finish(request, response);
  return response;
}

Response App::placed(Request& request, const Runner& runner, Response::Continuation step) const {
  Response r;
  r.deferred = [this, &request, &runner, step = std::move(step)](std::function<void(Response::Continuation)> resume) {
    run_placed(request, runner, step, std::move(resume));
  };
  return r;
}

// The handler (or the continuation of its own slow work) runs on the runner's thread; its answer
// is handed back to the loop, already closed on the database side.
void App::run_placed(Request& request, const Runner& runner, Response::Continuation step,
                     std::function<void(Response::Continuation)> resume) const {
  auto result = std::make_shared<Response>();
  runner(
      [this, &request, step = std::move(step), result] {
        *result = run_guarded(request, step);
        if (!result->deferred) close_logged(request);
      },
      [this, &request, &runner, result, resume = std::move(resume)] {
        if (result->shared_write) {
          Response::Continuation rest = std::move(result->shared_write);
          if (grouped_writer) {
            run_grouped(request, std::move(rest), resume);
          } else {
            run_placed(request, writer ? writer : runner, std::move(rest), resume);
          }
          return;
        }
        if (result->deferred) {
          auto deferred = std::move(result->deferred);
          result->deferred = nullptr;
          deferred([this, &request, &runner, resume](Response::Continuation next) {
            run_placed(request, runner, std::move(next), resume);
          });
          return;
        }
        resume([result] { return std::move(*result); });
      });
}

Response App::grouped(Request& request, Response::Continuation step) const {
  Response r;
  r.deferred = [this, &request, step = std::move(step)](std::function<void(Response::Continuation)> resume) {
    run_grouped(request, step, std::move(resume));
  };
  return r;
}

void App::run_grouped(Request& request, Response::Continuation step,
                      std::function<void(Response::Continuation)> resume) const {
  auto result = std::make_shared<Response>();
  grouped_writer(
      [this, &request, step = std::move(step), result](db::Connection& connection) {
        // Every session the handler opens is a savepoint in the shared transaction.
        SessionFactory own = request.session_factory();
        request.close_db();
        request.set_session_factory(
            [&connection] { return std::make_shared<db::Session>(db::Session::nested(connection)); });
        *result = run_guarded(request, step);
        close_logged(request);
        request.set_session_factory(std::move(own));
        // A deferred answer (its slow part off the writer) runs only after the shared commit.
        if (result->shared_write) {
          log::error("a grouped write route handed on its write: " + request.method + " " + request.path);
          *result = text_response("Internal Server Error", 500);
        }
      },
      [result, resume = std::move(resume)](bool committed) {
        if (!committed) *result = text_response("Internal Server Error", 500);
        resume([result] { return std::move(*result); });
      });
}

Response App::resume(Request& request, const Response::Continuation& next) const {
  Response response = run_guarded(request, next);
  if (!response.deferred) finish(request, response);
  return response;
}

}  // namespace zentill::http
