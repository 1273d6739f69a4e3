// The report statements: a fixed number per request whatever the users and days, and range
// reads that search the created_at and line indexes instead of scanning sales.
#include "store/database.hpp"
#include "store/schema_upgrade.hpp"
#include "framework/decimal/decimal.hpp"
#include "services/reports/report_queries.hpp"
#include "services/reports/reports_analytics_service.hpp"
#include "services/reports/reports_service.hpp"
#include "framework/time/zone.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <optional>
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

  // The rows come to users times days: Fixture(3, 20) holds 60 invoices, each with one line and
  // one return. The 365 days of the largest shop end on 2024-12-30, because 2024 is a leap year,
  // so year_period covers them all.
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
        // Nine o'clock UTC is 11:00 or 12:00 in Asia/Jerusalem, the zone both tests set, so a sale
        // has the same calendar day in either clock.
        const auto at = time::format_storage(time::Timestamp{day} + std::chrono::hours{9});
        // Even days are paid in cash and odd days by card, so a "card" filter keeps about half of
        // a long run, and nothing of a shop with a single day.
        const auto invoice = rows.invoice({at, "12.50", user, d % 2 ? "card" : "cash"});
        const auto item = rows.line(invoice, product, "2", "12.50");
        // The return takes back one of the two pieces and half the money, 6.25 of 12.50, at the
        // very moment of the sale, so both fall in the same range.
        rows.refund_line(rows.refund(invoice, at, "6.25", user), item, product, "1", "6.25");
      }
    }
    // The tests read through sessions of their own, which see these rows only once they are
    // committed.
    s.commit();
  }
};

const ra::DashboardPeriod year_period() { return ra::resolve_dashboard_period("custom", "2024-01-01", "2024-12-31"); }

// Every statement that the reports run, with each filter of the dashboard.
std::vector<Query> all_statements() {
  // The statements are only built here, not run. A report added to the services is checked by the
  // plan test only when its builder is added to this list as well.
  const auto day = tz::local_day_range("2024-03-05");
  const auto month = tz::local_month_range("2024-03");
  std::vector<Query> out;
  const auto add = [&out](std::vector<Query> qs) { out.insert(out.end(), qs.begin(), qs.end()); };
  const auto period = year_period();
  // A filter can change the text of a statement and with it the plan, so the dashboard goes in
  // five times: unfiltered, with each filter alone, and with all three together.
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
  // This builder takes the real clock. The outcome does not hang on the date, since the test reads
  // the plans and not the rows.
  add(reports_svc::expiry_queries(tz::utc_now(), 7));
  add(reports_svc::employee_activity_queries());
  return out;
}

// A price in cents times a quantity in thousandths gives units of 0.00001, so 1000 units make a
// cent. 1234500 units are 1234.5 cents, a tie that goes to the even 1234; 1235500 goes up to 1236;
// 1234501 is past the tie and gives 1235.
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
    // The figure as a double must agree with the one made from the rounded cents, or the same sum
    // could show two values.
    EXPECT_EQ(report_queries::money_of_units(c.units), report_queries::money(c.cents));
  }
  // One cent more than 64 bits hold: refused, never wrapped to a negative figure.
  for (const Wide units : {(max_cents + 1) * 1000, -(max_cents + 2) * 1000}) {
    // The second value is -(max + 2) cents, one below the lowest 64-bit number, because the
    // negative side reaches one further than the positive.
    EXPECT_THROW(report_queries::cents_half_even(units), std::overflow_error);
    // money_of_units has no such limit and still answers. Near 9.2e16 neighbouring doubles lie 16
    // apart, hence the wide tolerance.
    EXPECT_NEAR(report_queries::money_of_units(units), static_cast<double>(units) / 1e5, 1e3);
  }
  // 10 000 products at 99999999.99 with 99999.999 in stock.
  const Wide one = Wide{9999999999} * Wide{99999999};
  // One product is about 9.999999899e17 units, which 64 bits hold; ten thousand of them are
  // 9.999999899e21, which they do not. Divided by 100000 that is the 9.999999899e16 expected here.
  EXPECT_NEAR(report_queries::money_of_units(one * 10000) / 9.999999899e16, 1.0, 1e-12);
}

TEST(ReportQueries, RangeReadsSearchIndexesAndNeverScanSales) {
  // The zone must be set before all_statements runs, as the local day and month ranges are worked
  // out there.
  tz::ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  Fixture shop(3, 20);
  db::Session s = shop.engine.session();
  // SQLite's plan names a table by its alias when the statement gives it one, so the aliases stand
  // beside the table names. A statement that reads sales under a new alias needs that alias added
  // here, or its scans go unnoticed.
  const std::set<std::string> sales = {"i", "ii", "r", "ri", "invoices", "invoice_items", "invoice_returns",
                                       "invoice_return_items"};
  const auto scans_sales = [&sales](const std::string& detail) {
    if (detail.rfind("SCAN ", 0) != 0) return false;
    // The word after "SCAN " is the table: "SCAN ii USING INDEX x" gives "ii". When nothing
    // follows the name, find returns npos and substr simply takes the rest. A walk through a whole
    // index also begins with SCAN and counts as one.
    return sales.count(detail.substr(5, detail.find(' ', 5) - 5)) > 0;
  };
  for (const Query& q : all_statements()) {
    // The copy keeps the bound parameters, and q.sql stays as it was for the failure messages.
    Query plan = q;
    plan.sql = "EXPLAIN QUERY PLAN " + q.sql;
    std::string details;
    report_queries::each_row(s, plan, [&](const db::Row& row) {
      // The rows of EXPLAIN QUERY PLAN are id, parent, an unused column and the detail text, hence
      // column 3.
      const std::string detail = row.get<std::string>(3);
      details += detail + "\n";
      EXPECT_FALSE(scans_sales(detail)) << detail << "\n in: " << q.sql;
    });
    if (q.sql.find("created_at") != std::string::npos) {
      // At least one step must use an index named idx_. The indexes SQLite makes itself, for a
      // unique constraint or for one query, carry other names and do not satisfy this.
      const bool searched = details.find("USING INDEX idx_") != std::string::npos ||
                            details.find("USING COVERING INDEX idx_") != std::string::npos;
      EXPECT_TRUE(searched) << details << q.sql;
    }
  }
}

// Counts the statements by SQLite's own trace, which calls back as each one starts, so it includes
// those that the session issues by itself, such as BEGIN.
int run_counted(db::Session& s, const std::function<void(db::Session&)>& report) {
  int statements = 0;
  sqlite3* handle = s.connection().handle();
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* counter, void*, void*) {
        // The callback is a plain C function and can capture nothing; the counter reaches it as
        // the context pointer given last to sqlite3_trace_v2.
        ++*static_cast<int*>(counter);
        return 0;
      },
      &statements);
  report(s);
  // Tracing ends before the session closes: what closing runs is not counted, and the connection
  // keeps no pointer to the local counter.
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  s.close();
  return statements;
}

// The counts stand in the order of the reports list, and the test relies on the month's dashboard
// being first.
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
    // Each report gets a new session, because run_counted closes the one it is given, and so each
    // count starts from the same state.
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
  // The shops hold 1 and 18250 invoices. A single query per user would add 49 to the larger shop's
  // count, and one per day far more.
  EXPECT_EQ(few, many);
  // The dashboard is its handful of aggregates (plus BEGIN), not a read per row.
  EXPECT_LE(few[0], 8);
}

// The checked steps at the edges of 64 and 128 bits, both signs: the result when 128 bits hold
// it, std::overflow_error when not (never a wrapped figure).
TEST(ReportArithmetic, CheckedStepsGiveTheResultOrRefuseAtTheEdges) {
  using report_queries::Wide;
  const Wide min64 = std::numeric_limits<std::int64_t>::min(), max64 = std::numeric_limits<std::int64_t>::max();
  // Shifting 1 by 127 would overflow the signed type, so the maximum is built as (2^126 - 1) * 2 +
  // 1 = 2^127 - 1, and the minimum from it.
  const Wide max128 = ((Wide{1} << 126) - 1) * 2 + 1, min128 = -max128 - 1;
  // The order matters: the trace below uses the value as an index into "+-*".
  enum Op { kAdd, kSubtract, kMultiply };
  // The limits are not symmetric: 2^64 * 2^63 is 2^127, one too many, while the same product
  // negated is exactly the minimum. For the same reason the minimum times -1 is refused and the
  // maximum times -1 is not.
  struct Case {
    Op op;
    Wide a, b;
    std::optional<Wide> result;  // none: refused
  } cases[] = {
      {kAdd, max64, max64, 2 * max64},
      {kAdd, min64, min64, 2 * min64},
      {kAdd, min64, max64, -1},
      {kAdd, max128, 0, max128},
      {kAdd, max128, 1, std::nullopt},
      {kAdd, min128, -1, std::nullopt},
      {kAdd, min128, max128, -1},
      {kSubtract, min64, max64, min64 - max64},
      {kSubtract, max64, min64, max64 - min64},
      {kSubtract, 0, max128, -max128},
      {kSubtract, 0, min128, std::nullopt},
      {kSubtract, min128, 1, std::nullopt},
      {kSubtract, -1, max128, min128},
      {kMultiply, min64, min64, Wide{1} << 126},
      {kMultiply, max64, min64, -(max64 << 63)},
      // (price - buying price) times stock, all at their ends: the dashboard's margin of one product.
      {kMultiply, min64 - max64, max64, (min64 - max64) * max64},
      {kMultiply, max64 - min64, min64, (max64 - min64) * min64},
      {kMultiply, Wide{1} << 64, Wide{1} << 63, std::nullopt},
      {kMultiply, -(Wide{1} << 64), Wide{1} << 63, min128},
      {kMultiply, min128, -1, std::nullopt},
      {kMultiply, max128, -1, -max128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(report_queries::whole_text(c.a) + " " + "+-*"[c.op] + " " + report_queries::whole_text(c.b));
    // Wrapped in a lambda so that a refusal is thrown inside EXPECT_THROW and not before it.
    const auto step = [&] {
      return c.op == kAdd ? report_queries::checked_add(c.a, c.b)
             : c.op == kSubtract ? report_queries::checked_subtract(c.a, c.b)
                                 : report_queries::checked_multiply(c.a, c.b);
    };
    if (c.result) {
      EXPECT_TRUE(step() == *c.result) << report_queries::whole_text(step());
    } else {
      EXPECT_THROW(step(), std::overflow_error);
    }
  }
}

// Texts of figures past 64 bits: what Decimal writes while they fit, and the same digits beyond.
TEST(ReportArithmetic, TextsOfWideFiguresAreTheirExactDigits) {
  using report_queries::Wide;
  const Wide min64 = std::numeric_limits<std::int64_t>::min(), max64 = std::numeric_limits<std::int64_t>::max();
  const Wide max128 = ((Wide{1} << 126) - 1) * 2 + 1, min128 = -max128 - 1;
  // Decimal holds every 64-bit count but the lowest.
  for (const std::int64_t v : {std::int64_t{0}, std::int64_t{5}, std::int64_t{-5}, std::int64_t{-120}, std::int64_t{1234},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min() + 1}) {
    // -5 is the telling value: five cents below zero have a whole part of 0, so the sign cannot be
    // taken from the whole part.
    EXPECT_EQ(report_queries::money_text(v), decimal::Decimal::from_units(v, 2).to_string()) << v;
    EXPECT_EQ(report_queries::whole_text(v), std::to_string(v));
  }
  struct Case {
    Wide value;
    const char* money;
    const char* whole;
  } cases[] = {
      {min64, "-92233720368547758.08", "-9223372036854775808"},
      {max64 + 1, "92233720368547758.08", "9223372036854775808"},
      {min64 - 1, "-92233720368547758.09", "-9223372036854775809"},
      {2 * max64, "184467440737095516.14", "18446744073709551614"},
      {max128, "1701411834604692317316873037158841057.27", "170141183460469231731687303715884105727"},
      {min128, "-1701411834604692317316873037158841057.28", "-170141183460469231731687303715884105728"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_queries::money_text(c.value), c.money);
    EXPECT_EQ(report_queries::whole_text(c.value), c.whole);
    // The nearest double to the same digits.
    EXPECT_EQ(report_queries::money(c.value), std::strtod(c.money, nullptr)) << c.money;
  }
  // Thousandths to whole numbers, ties to even, past 64 bits.
  EXPECT_TRUE(report_queries::whole_half_even(max64 * 1000 + 500) == max64 + 1);  // max64 is odd
  EXPECT_TRUE(report_queries::whole_half_even(min64 * 1000 - 500) == min64);      // min64 is even
  // The lowest value has no positive counterpart in 128 bits, so a division that began by dropping
  // the sign would overflow here.
  EXPECT_TRUE(report_queries::whole_half_even(min128) == decimal::divide_half_even<Wide>(min128, 1000));
  EXPECT_EQ(report_queries::whole_text(report_queries::whole_half_even(2500)), "2");
  // -3.5 lies between -4 and -3 and goes to the even -4, as 2.5 above goes to 2.
  EXPECT_EQ(report_queries::whole_text(report_queries::whole_half_even(-3500)), "-4");
}

// SQLite's SUM past 64 bits is refused as the report's refusal (std::overflow_error); a sum that
// comes back within them answers, and any other failure stays the database's.
TEST(ReportArithmetic, SumsPastSixtyFourBitsInSqlAreRefused) {
  // No schema is prepared, since the sums run over literal values alone.
  testing::TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  db::Session s = engine.session();
  const auto sum = [&](const std::string& values) {
    std::optional<std::int64_t> out;
    report_queries::each_row(s, Query{"SELECT SUM(x) FROM (" + values + ")", {}},
                             [&](const db::Row& row) { out = row.get<std::optional<std::int64_t>>(0); });
    return out;
  };
  EXPECT_EQ(sum("SELECT 9223372036854775807 AS x UNION ALL SELECT -1"), 9223372036854775806);
  // The lowest number is written as a subtraction so that each literal in it fits 64 bits.
  EXPECT_EQ(sum("SELECT -9223372036854775807 - 1 AS x UNION ALL SELECT 0"), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(sum("SELECT 9223372036854775807 AS x UNION ALL SELECT 1"), std::overflow_error);
  EXPECT_THROW(sum("SELECT -9223372036854775807 - 1 AS x UNION ALL SELECT -1"), std::overflow_error);
  // Malformed JSON fails while the row is read, just as an overflow does, but it must keep its own
  // type: only the overflow is translated.
  EXPECT_THROW(sum("SELECT json('not json') AS x"), db::Error);
}

}  // namespace
}  // namespace zentill
