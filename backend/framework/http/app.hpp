#pragma once
// The application object: routes, cross-origin rules, the database of the requests and the
// lifespan hooks. `handle` is the whole HTTP behaviour without any socket.
#include "framework/http/cors.hpp"
#include "framework/http/router.hpp"

#include <functional>
#include <optional>

namespace zentill::http {

struct App {
  Router router;
  std::optional<CorsPolicy> cors;
  SessionFactory session_factory;
  std::function<void()> on_start;  // before the first request
  std::function<void()> on_stop;   // after the last

  // Answers one request; never throws. The request's database session is closed before return,
  // unless the answer is deferred: then `resume` finishes it.
  Response handle(Request& request) const;
  Response resume(Request& request, const Response::Continuation& next) const;

 private:
  Response run_guarded(Request& request, const std::function<Response()>& step) const;
  void finish(Request& request, Response& response) const;
};

}  // namespace zentill::http
