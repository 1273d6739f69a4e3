#pragma once
// A route that waits for a Bot API call answers through a deferred answer, so the loop never
// blocks:
//
//   return after_telegram<bool>(
//       telegram,
//       [&telegram, pdf] { return telegram_alerts::send_document_sync(telegram, "report.pdf", pdf, "caption"); },
//       [](bool sent) { if (!sent) throw rules::Refusal(503, "..."); return http::json_response(...); });
#include "framework/http/response.hpp"
#include "telegram/alerts.hpp"

#include <functional>
#include <utility>

namespace zentill::routers {

// `work` on the pool of `telegram` (the runtime the routes were registered with, which outlives
// them), `then` on the loop with the request alive.
template <class Result>
http::Response after_telegram(const telegram_alerts::Runtime& telegram, std::function<Result()> work,
                              std::function<http::Response(Result)> then) {
  return http::after_off_loop<Result>(std::move(work), std::move(then),
                                      [&telegram](std::function<void()> w, std::function<void()> d) {
                                        telegram_alerts::run_on_telegram_pool(telegram, std::move(w), std::move(d));
                                      });
}

}  // namespace zentill::routers
