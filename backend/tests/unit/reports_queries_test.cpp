// The report statements: a fixed number per request whatever the users and days, and range
// reads that search the created_at and line indexes instead of scanning sales.
#include "store/database.hpp"
#include "store/schema_upgrade.hpp"
#include "services/reports/report_queries.hpp"
#include "services/reports/reports_analytics_service.hpp"
#include "services/reports/reports_service.hpp"
#include "framework/time/zone.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <set>
#include <stdexcept>

namespace zentill {
namespace {

using report_queries::Query;
using testing::utc;
namespace ra = reports_analytics_service;
namespace reports_svc = reports_service;

// A shop of `users` cashiers who each sell one invoice a day, with one return a day, from
// 2024-01-01 on.
struct Fixture {
  testing::TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};

  Fixture(int users, int days) {
    schema_upgrade::prepare_database(engine, true);
    db::Session s = engine.session();
    testing::ShopRows rows{s};
    const auto category = rows.category("C");
    const auto product = rows.product("P", category, "3", "5", utc("2024-01-05 00:00:00"));
    for (int u = 0; u < users; ++u) {
      const auto user = rows.user("u" + std::to_string(u));
      rows.session(user, true, utc("2024-01-01 06:00:00"), utc("2024-01-01 07:00:00"));
      for (int d = 0; d < days; ++d) {
        const auto day = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::days{d};
        const auto at = time::format_storage(time::Timestamp{day} + std::chrono::hours{9});
        const auto invoice = rows.invoice({at, "12.50", user, d % 2 ? "card" : "cash"});
        const auto item = rows.line(invoice, product, "2", "12.50");
        rows.refund_line(rows.refund(invoice, at, "6.25", user), item, product, "1", "6.25");
      }
    }
    s.commit();
  }
};

const ra::DashboardPeriod year_period() { return ra::resolve_dashboard_period("custom", "2024-01-01", "2024-12-31"); }

// Every statement that the reports run, with each filter of the dashboard.
std::vector<Query> all_statements() {
  const auto day = tz::local_day_range("2024-03-05");
  const auto month = tz::local_month_range("2024-03");
  std::vector<Query> out;
  const auto add = [&out](std::vector<Query> qs) { out.insert(out.end(), qs.begin(), qs.end()); };
  const auto period = year_period();
  add(ra::dashboard_queries(period, ra::dashboard_filters(std::nullopt, std::nullopt, std::nullopt)));
  add(ra::dashboard_queries(period, ra::dashboard_filters(2, std::nullopt, std::nullopt)));
  add(ra::dashboard_queries(period, ra::dashboard_filters(std::nullopt, 1, std::nullopt)));
  add(ra::dashboard_queries(period, ra::dashboard_filters(std::nullopt, std::nullopt, "card")));
  add(ra::dashboard_queries(period, ra::dashboard_filters(2, 1, "card")));
  add(reports_svc::daily_queries(day));
  add(reports_svc::returns_summary_queries(day, month));
  add(reports_svc::cashiers_queries(day, month));
  add(reports_svc::sales_insights_queries(day, month));
  add(reports_svc::inventory_queries());
  add(reports_svc::expiry_queries(tz::utc_now(), 7));
  add(reports_svc::employee_activity_queries());
  return out;
}

TEST(ReportQueries, SumsOfPricesTimesQuantitiesNarrowOnlyWhenTheyFit) {
  using report_queries::Wide;
  const Wide max_cents = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Wide units;  // 0.00001
    std::int64_t cents;
  } cases[] = {{1234500, 1234},  {1235500, 1236},  {-1234500, -1234}, {1234501, 1235},
               {max_cents * 1000, std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) {
    EXPECT_EQ(report_queries::cents_half_even(c.units), c.cents);
    EXPECT_EQ(report_queries::money_of_units(c.units), report_queries::money(c.cents));
  }
  // One cent more than 64 bits hold: refused, never wrapped to a negative figure.
  for (const Wide units : {(max_cents + 1) * 1000, -(max_cents + 2) * 1000}) {
    EXPECT_THROW(report_queries::cents_half_even(units), std::overflow_error);
    EXPECT_NEAR(report_queries::money_of_units(units), static_cast<double>(units) / 1e5, 1e3);
  }
  // 10 000 products at 99999999.99 with 99999.999 in stock.
  const Wide one = Wide{9999999999} * Wide{99999999};
  EXPECT_NEAR(report_queries::money_of_units(one * 10000) / 9.999999899e16, 1.0, 1e-12);
}

TEST(ReportQueries, RangeReadsSearchIndexesAndNeverScanSales) {
  tz::ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  Fixture shop(3, 20);
  db::Session s = shop.engine.session();
  const std::set<std::string> sales = {"i", "ii", "r", "ri", "invoices", "invoice_items", "invoice_returns",
                                       "invoice_return_items"};
  const auto scans_sales = [&sales](const std::string& detail) {
    if (detail.rfind("SCAN ", 0) != 0) return false;
    return sales.count(detail.substr(5, detail.find(' ', 5) - 5)) > 0;
  };
  for (const Query& q : all_statements()) {
    Query plan = q;
    plan.sql = "EXPLAIN QUERY PLAN " + q.sql;
    std::string details;
    report_queries::each_row(s, plan, [&](const db::Row& row) {
      const std::string detail = row.get<std::string>(3);
      details += detail + "\n";
      EXPECT_FALSE(scans_sales(detail)) << detail << "\n in: " << q.sql;
    });
    if (q.sql.find("created_at") != std::string::npos) {
      const bool searched = details.find("USING INDEX idx_") != std::string::npos ||
                            details.find("USING COVERING INDEX idx_") != std::string::npos;
      EXPECT_TRUE(searched) << details << q.sql;
    }
  }
}

int run_counted(db::Session& s, const std::function<void(db::Session&)>& report) {
  int statements = 0;
  sqlite3* handle = s.connection().handle();
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* counter, void*, void*) {
        ++*static_cast<int*>(counter);
        return 0;
      },
      &statements);
  report(s);
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  s.close();
  return statements;
}

std::vector<int> statements_per_report(const Fixture& shop) {
  const auto range = reports_svc::day_and_month("2024-03-05", "2024-03");
  const std::vector<std::function<void(db::Session&)>> reports = {
      [](db::Session& s) { ra::build_reports_dashboard(s, "month", "2024-03", {}, {}, {}, {}); },
      [](db::Session& s) { ra::build_reports_dashboard(s, "custom", "2024-01-01", "2024-12-31", {}, {}, {}); },
      [](db::Session& s) { ra::build_reports_dashboard(s, "custom", "2024-01-01", "2024-12-31", {}, 1, {}); },
      [](db::Session& s) { ra::build_reports_dashboard(s, "custom", "2024-01-01", "2024-12-31", 2, {}, "card"); },
      [range](db::Session& s) { reports_svc::daily_report(s, range.day); },
      [range](db::Session& s) { reports_svc::returns_summary(s, range.day, range.month); },
      [range](db::Session& s) { reports_svc::cashier_figures(s, range); },
      [range](db::Session& s) { reports_svc::sales_insights(s, range, 10); },
      [](db::Session& s) { reports_svc::inventory_report(s, false); },
      [](db::Session& s) { reports_svc::expiry_report(s, 7); },
      [](db::Session& s) { reports_svc::employee_activity(s); },
  };
  std::vector<int> counts;
  for (const auto& report : reports) {
    db::Session s = shop.engine.session();
    counts.push_back(run_counted(s, report));
  }
  return counts;
}

TEST(ReportQueries, StatementsPerRequestDoNotGrowWithUsersOrDays) {
  tz::ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  const Fixture small(1, 1);
  const Fixture big(50, 365);
  const auto few = statements_per_report(small);
  const auto many = statements_per_report(big);
  EXPECT_EQ(few, many);
  // The dashboard is its handful of aggregates (plus BEGIN), not a read per row.
  EXPECT_LE(few[0], 8);
}

}  // namespace
}  // namespace zentill
