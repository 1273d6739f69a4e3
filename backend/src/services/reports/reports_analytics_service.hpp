#pragma once
// The analytics dashboard of one period: key figures, day and hour series, payment methods, best
// products and categories, stock alerts and rule-based insights. A fixed handful of
// statements, whatever the length of the period or the number of users and products: each reads
// its rows once and every figure is folded here while SQLite passes over them (UTC hours into
// local days and hours, lines into products and categories).
#include "framework/db/sqlite.hpp"
#include "services/reports/report_queries.hpp"
#include "framework/time/zone.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::reports_analytics_service {

using Json = nlohmann::ordered_json;

struct DashboardPeriod {
  std::string preset;
  tz::Timestamp start;
  tz::Timestamp end;
  std::string date_from;
  std::string date_to;
  std::string label;
  std::int64_t day_count = 1;
};

struct DashboardFilters {
  std::optional<std::int64_t> cashier_id;
  std::optional<std::int64_t> category_id;
  std::optional<std::string> payment_method;  // trimmed and lower-cased; empty means none
};

// A period that cannot be formed, or a text that is no date, is refused (rules::Refusal 422).
DashboardPeriod resolve_dashboard_period(std::optional<std::string_view> preset,
                                         std::optional<std::string_view> date_from,
                                         std::optional<std::string_view> date_to);

DashboardFilters dashboard_filters(std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                                   std::optional<std::string_view> payment_method);

// The statements of one dashboard: passes over the period's invoices, lines and return lines,
// the products they met, the stock and the refunds. The benchmark runs the same list.
std::vector<report_queries::Query> dashboard_queries(const DashboardPeriod& period, const DashboardFilters& filters);

// The whole document, passed through ReportsDashboardOut. Runs in `session` (a read snapshot).
Json build_reports_dashboard(db::Session& session, std::optional<std::string_view> preset,
                             std::optional<std::string_view> date_from, std::optional<std::string_view> date_to,
                             std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                             std::optional<std::string_view> payment_method);

}  // namespace zentill::reports_analytics_service
