#include "framework/http/app.hpp"

#include "framework/log/log.hpp"
#include "framework/records/errors.hpp"

#include <exception>

namespace zentill::http {

Response App::run_guarded(Request& request, const std::function<Response()>& step) const {
  try {
    return step();
  } catch (const HttpError& e) {
    return error_response(e.status, e.detail, e.headers);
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

Response App::handle(Request& request) const {
  if (session_factory) request.set_session_factory(session_factory);
  if (cors) {
    if (auto preflight = cors->preflight(request)) return std::move(*preflight);
  }
  Response response = run_guarded(request, [&] { return router.dispatch(request); });
  if (!response.deferred) finish(request, response);
  return response;
}

Response App::resume(Request& request, const Response::Continuation& next) const {
  Response response = run_guarded(request, next);
  if (!response.deferred) finish(request, response);
  return response;
}

}  // namespace zentill::http
