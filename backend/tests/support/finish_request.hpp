#pragma once
// Runs a request to its final answer in the test's own thread: each step the server would run off
// the event loop is done in place and its continuation resumed.
#include "framework/http/app.hpp"

#include <optional>
#include <utility>

namespace zentill::testing {

inline http::Response finish_request(const http::App& app, http::Request& req, http::Response r) {
  while (auto off_loop = r.take<http::Response::OffLoop>()) {
    std::optional<http::Response::Continuation> next;
    off_loop->start([&next](http::Response::Continuation c) { next = std::move(c); });
    r = app.resume(req, *next);
  }
  return r;
}

}  // namespace zentill::testing
