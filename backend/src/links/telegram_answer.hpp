#pragma once
// A route that waits for a Bot API call answers through a deferred answer, so the loop never
// blocks:
//
//   return after_telegram<bool>(
//       [pdf] { return telegram_alerts::send_document_sync("report.pdf", pdf, "caption"); },
//       [](bool sent) { if (!sent) throw rules::Refusal(503, "..."); return http::json_response(...); });
#include "framework/http/response.hpp"
#include "telegram/alerts.hpp"

#include <functional>
#include <utility>

namespace zentill::routers {

// `work` on the Telegram pool, `then` on the loop with the request alive.
template <class Result>
http::Response after_telegram(std::function<Result()> work, std::function<http::Response(Result)> then) {
  return http::after_off_loop<Result>(std::move(work), std::move(then), &telegram_alerts::run_on_telegram_pool);
}

}  // namespace zentill::routers
