/*
 * Reads and checks the query parameters of each report, then hands them to the report services and
 * wraps the result as JSON, ready-made JSON text or CSV. Parameter faults are gathered in an
 * Issues list and raised together, before the database session is used. Day and month texts are
 * resolved twice: once inside check_range to catch bad input, and again after raise_if_any to get
 * the real range. The Telegram route is the exception: it closes its session and sends off the
 * event loop, then turns the outcome into a reply.
 */
#include "routers/reports.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/reports_schemas.hpp"
#include "services/reports/reports_analytics_service.hpp"
#include "services/reports/reports_service.hpp"
#include "framework/time/zone.hpp"

#include <stdexcept>

namespace zentill::routers {

namespace {

using http::Json;
using records::Issues;

constexpr const char* kEmptyMessage = "الرسالة فارغة";
// Goes out with the 503 when send_report_text returns false without throwing; it asks the user, in
// Arabic, to check the two named settings.
constexpr const char* kNotSent = "تعذر الإرسال — تحقق من TELEGRAM_BOT_TOKEN و TELEGRAM_CHAT_ID في ملف .env";


// A missing parameter comes back as nullopt. Callers must run raise_if_any() before acting on the
// value, because faults are collected in `issues`.
std::optional<std::string> text_param(http::Request& req, Issues& issues, std::string_view name) {
  return deps::query_if_given(req, issues, name, records::text());
}

std::optional<std::int64_t> integer_param(http::Request& req, Issues& issues, std::string_view name) {
  return deps::query_if_given(req, issues, name, records::integer());
}

// A day or month text that the range helpers refuse is the client's fault, named by its parameter.
template <class F>
void check_range(Issues& issues, std::string_view name, const std::optional<std::string>& text, F&& resolve) {
  try {
    // The resolver is called for its exception alone; the range it computes is dropped. A missing
    // text is passed on as nullopt, not skipped.
    resolve(text ? std::optional<std::string_view>(*text) : std::nullopt);
  } catch (const tz::DateTextError& e) {
    // The fault is located as ["query", name], for example ["query", "month"], with the offending
    // text beside it. Only DateTextError is turned into an issue; other exceptions pass through to
    // the caller.
    issues.value_error(Json::array({"query", name}), e.what(), json::or_null(text));
  }
}

// Owns the parameter texts, because resolve() and view() hand out string_views that point into
// them. Keep the object alive until the last such view has been used.
struct DateAndMonth {
  std::optional<std::string> date, month;
  reports_service::DayAndMonth range;
};

// Checks both texts without stopping at the first bad one, so a request with a wrong date and a
// wrong month gets both faults in one reply.
DateAndMonth read_date_and_month(http::Request& req, Issues& issues) {
  DateAndMonth out;
  out.date = text_param(req, issues, "date");
  out.month = text_param(req, issues, "month");
  check_range(issues, "date", out.date, [](auto t) { tz::local_day_range(t); });
  check_range(issues, "month", out.month, [](auto t) { tz::local_month_range(t); });
  return out;
}

// Call this after raise_if_any(): the texts are parsed again here without a catch, so a bad one
// would leave the handler as a raw DateTextError instead of a parameter fault.
reports_service::DayAndMonth resolve(const DateAndMonth& in) {
  return reports_service::day_and_month(in.date ? std::optional<std::string_view>(*in.date) : std::nullopt,
                                        in.month ? std::optional<std::string_view>(*in.month) : std::nullopt);
}

// The result borrows from `s`. Pass a named optional that outlives the use, not a temporary.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The message as the back office sent it: a text unchanged, any other non-empty value as its JSON text.
std::string message_text(const Json& message) {
  if (message.is_string()) return message.get<std::string>();
  // Null, false, 0, [] and {} all become the empty text, which the send route refuses. Values such
  // as 42 or true fall through to dump() and become "42" and "true".
  if (message.is_null() || message == false || message == 0 || (message.is_structured() && message.empty())) return {};
  return message.dump();
}

}  // namespace

void register_reports_routes(http::Router& router, const telegram_alerts::Runtime& telegram) {
  using deps::guarded;
  using deps::report;
  using deps::require_manager;

  router.get("/reports/dashboard", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               auto preset = text_param(req, issues, "preset");
               auto date_from = text_param(req, issues, "date_from");
               auto date_to = text_param(req, issues, "date_to");
               auto cashier_id = integer_param(req, issues, "cashier_id");
               auto category_id = integer_param(req, issues, "category_id");
               auto payment_method = text_param(req, issues, "payment_method");
               issues.raise_if_any();
               db::Session& session = req.db();
               // The views point into the optionals above, which live until the handler returns.
               // Unlike the routes below, no check_range runs here, so preset and dates reach the
               // builder as the client wrote them.
               return http::json_response(reports_analytics_service::build_reports_dashboard(
                   session, view(preset), view(date_from), view(date_to), cashier_id, category_id,
                   view(payment_method)));
             }));

  router.get("/reports/daily", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const auto date = text_param(req, issues, "date");
               check_range(issues, "date", date, [](auto t) { tz::local_day_range(t); });
               issues.raise_if_any();
               // Parses the date a second time, now to keep the range; a text that check_range
               // refused never gets this far.
               const tz::TimeRange day = tz::local_day_range(view(date));
               db::Session& session = req.db();
               return http::json_response(reports_service::daily_report(session, day));
             }));

  router.get("/reports/returns-summary", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const DateAndMonth in = read_date_and_month(req, issues);
               issues.raise_if_any();
               const auto range = resolve(in);
               db::Session& session = req.db();
               return http::json_response(reports_service::returns_summary(session, range.day, range.month));
             }));

  router.get("/reports/cashiers", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const DateAndMonth in = read_date_and_month(req, issues);
               issues.raise_if_any();
               const auto range = resolve(in);
               db::Session& session = req.db();
               return http::json_response(
                   reports_service::cashiers_report(reports_service::cashier_figures(session, range), range));
             }));

  router.get("/reports/cashiers/export/csv", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const DateAndMonth in = read_date_and_month(req, issues);
               issues.raise_if_any();
               const auto range = resolve(in);
               // The date has passed the day reader, so only date characters reach the header.
               const std::string filename = reports_service::cashiers_csv_filename(view(in.date));
               db::Session& session = req.db();
               // Built from the same cashier_figures call as the JSON route, so both formats draw
               // on one calculation for a given date and month.
               http::Response r = http::text_response(
                   reports_service::cashiers_csv(reports_service::cashier_figures(session, range)), 200,
                   "text/csv; charset=utf-8-sig");
               r.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
               return r;
             }));

  router.get("/reports/sales-insights", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const DateAndMonth in = read_date_and_month(req, issues);
               // Without top_n the report uses 10. The fallback cannot hide a refused value, since
               // raise_if_any() runs before top_n is used.
               const std::int64_t top_n = integer_param(req, issues, "top_n").value_or(10);
               issues.raise_if_any();
               const auto range = resolve(in);
               db::Session& session = req.db();
               return http::json_response(reports_service::sales_insights(session, range, top_n));
             }));

  router.get("/reports/inventory", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               // Without the parameter the whole stock list is returned. The optional is unwrapped
               // only after raise_if_any().
               const auto low_only = deps::query(req, issues, "low_stock_only", records::boolean(), false);
               issues.raise_if_any();
               db::Session& session = req.db();
               reports_service::StockList list = reports_service::inventory_report(session, *low_only);
               // The service returns finished JSON text in two pieces. It goes out as text with a
               // JSON content type, since json_response would encode the string once more; the
               // pieces are moved because the list can be large.
               http::Response r = http::text_response(std::move(list.items), 200, "application/json");
               r.body_front = std::move(list.front);
               return r;
             }));

  router.get("/reports/expiry", report(require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               // Without the parameter the report looks at 7 days.
               const std::int64_t days = integer_param(req, issues, "days").value_or(7);
               issues.raise_if_any();
               db::Session& session = req.db();
               return http::text_response(reports_service::expiry_report(session, days), 200, "application/json");
             }));

  // It sends what it reads and stores nothing.
  router.post("/reports/send-telegram", http::placed(http::Placement::checking, guarded(require_manager, [&telegram](http::Request& req, const models::User&) {
                const auto in = records::parse_body(schemas::ReportMessageIn::record(), req.json());
                const std::string text = message_text(in.message);
                // Refused here, before any work is handed off, so an empty message never reaches
                // Telegram.
                if (text.empty()) throw http::HttpError(400, kEmptyMessage);
                // The guard has finished reading the user by now. Closing first keeps the session
                // from staying open for as long as the network call takes.
                req.close_db();
                // Carries the result from the worker to the reply step. There are three cases:
                // sent, failed with an exception text, or not sent without an exception.
                struct Outcome {
                  bool sent = false;
                  std::optional<std::string> failure;
                };
                // The worker gets its own copy of the text, while `telegram` is held by reference
                // and so must outlive the send.
                return http::after_off_loop<Outcome>(req, 
                    [&telegram, text] {
                      // An exception is kept as data, so that the reply step can raise the HTTP
                      // error with its text.
                      try {
                        return Outcome{reports_service::send_report_text(telegram, text), std::nullopt};
                      } catch (const std::exception& e) {
                        return Outcome{false, std::string(e.what())};
                      }
                    },
                    [](Outcome outcome) {
                      // Tested before `sent`, because a failed outcome also has sent == false and
                      // would otherwise be answered with the 503 settings hint instead of a 500.
                      if (outcome.failure) throw http::HttpError(500, "خطأ: " + *outcome.failure);
                      if (!outcome.sent) throw http::HttpError(503, kNotSent);
                      return http::json_response({{"ok", true}});
                    });
              })));

  router.get("/reports/employee-activity", report(require_manager, [](http::Request& req, const models::User&) {
               db::Session& session = req.db();
               return http::json_response(reports_service::employee_activity(session));
             }));
}

}  // namespace zentill::routers
