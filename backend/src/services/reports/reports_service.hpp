#pragma once
// The operational reports of the back office: sales of a day, returns of a day and a month, sales
// per user (and its CSV), best and worst sellers, the stock list, products near expiry and who
// works now. Each is a fixed number of aggregate statements, whatever the number of users, days or
// products; every route only reads.
#include "framework/db/sqlite.hpp"
#include "services/reports/report_queries.hpp"
#include "framework/time/zone.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::reports_service {

using Json = nlohmann::ordered_json;

// A local day and a local month with the labels the answers show.
struct DayAndMonth {
  tz::TimeRange day;
  tz::TimeRange month;
  std::string day_label;    // the date as sent, else the local date of the day's start
  std::string month_label;  // the month as sent, else the local "%Y-%m" of the month's start
};
// Throws tz::DateTextError (the router names the parameter).
DayAndMonth day_and_month(std::optional<std::string_view> date, std::optional<std::string_view> month);
// "2024-05-01": the local date of a range's start.
std::string local_date_of(tz::Timestamp utc);

// The statements of each report, in the order they run.
std::vector<report_queries::Query> daily_queries(const tz::TimeRange& day);
std::vector<report_queries::Query> returns_summary_queries(const tz::TimeRange& day, const tz::TimeRange& month);
std::vector<report_queries::Query> cashiers_queries(const tz::TimeRange& day, const tz::TimeRange& month);
std::vector<report_queries::Query> sales_insights_queries(const tz::TimeRange& day, const tz::TimeRange& month);
std::vector<report_queries::Query> inventory_queries();
std::vector<report_queries::Query> expiry_queries(tz::Timestamp now, std::int64_t days);
std::vector<report_queries::Query> employee_activity_queries();

Json daily_report(db::Session& session, const tz::TimeRange& day);
Json returns_summary(db::Session& session, const tz::TimeRange& day, const tz::TimeRange& month);

struct CashierFigures {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::optional<std::int64_t> cashier_number;
  std::optional<std::string> role;
  // Totals in cents: sales less refunds, each sum within 64 bits, the difference in 128.
  std::int64_t day_count = 0;
  report_queries::Wide day_total = 0;
  std::int64_t month_count = 0;
  report_queries::Wide month_total = 0;
};
// Every active user, sorted by the day's total, highest first (ties in id order).
std::vector<CashierFigures> cashier_figures(db::Session& session, const DayAndMonth& range);
Json cashiers_report(const std::vector<CashierFigures>& rows, const DayAndMonth& range);
// UTF-8 with a byte-order mark, comma separated, CR LF rows.
std::string cashiers_csv(const std::vector<CashierFigures>& rows);
// "cashiers_<date or today>_<UTC date as YYYYMMDD>.csv".
std::string cashiers_csv_filename(std::optional<std::string_view> date);

Json sales_insights(db::Session& session, const DayAndMonth& range, std::int64_t top_n);
// The answer's JSON text, written row by row (stock lists run to megabytes): the summary that
// opens it, known once the rows are read, and the items after it, kept apart so that the
// megabyte is not copied behind the summary.
struct StockList {
  std::string front, items;
  [[nodiscard]] std::string text() const { return front + items; }
};
StockList inventory_report(db::Session& session, bool low_stock_only);
// A `days` so far out that the threshold leaves the timestamp range takes every dated product (or none).
// The answer's JSON text, written row by row.
std::string expiry_report(db::Session& session, std::int64_t days);
Json employee_activity(db::Session& session);

// Sends a text from the back office to the manager's chat through the Telegram alerts (the store's
// chat read through `telegram`); false when it could not be delivered. Slow: call it off the
// event loop.
bool send_report_text(const telegram_alerts::Runtime& telegram, const std::string& text);

}  // namespace zentill::reports_service
