#pragma once
// Runs a request to its final answer in the test's own thread: each deferred step (work that the
// server runs off the event loop) is done in place and its continuation resumed.
#include "framework/http/app.hpp"

#include <optional>
#include <utility>

namespace zentill::testing {

inline http::Response finish_request(const http::App& app, http::Request& req, http::Response r) {
  while (r.deferred) {
    std::optional<http::Response::Continuation> next;
    auto deferred = std::move(r.deferred);
    deferred([&next](http::Response::Continuation c) { next = std::move(c); });
    r = app.resume(req, *next);
  }
  return r;
}

}  // namespace zentill::testing
