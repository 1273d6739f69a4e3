/*
 * Builds the shop's reports on daily sales, returns, cashiers, best and worst sellers, stock,
 * expiry dates and staff sessions. The functions ending in _queries hold the SQL and its bound
 * values; a matching report function steps through the rows and folds them into an answer. Columns
 * are read by position, so a select list and its reader must change together. Amounts are summed
 * as whole cents, or finer whole units for stock values, and turned into decimals at the end. Most
 * reports build a JSON tree, while the stock and expiry lists are written straight into text.
 * Cashier rows are computed once by cashier_figures and then rendered as JSON or CSV.
 */
#include "services/reports/reports_service.hpp"

#include "store/models.hpp"
#include "telegram/alerts.hpp"

#include "framework/csv/csv.hpp"
#include "framework/db/codec.hpp"
#include "framework/json/json_writer.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/timestamp.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>

namespace zentill::reports_service {

namespace {

using namespace std::chrono;
using report_queries::bound;
using report_queries::cents;
using report_queries::money;
using report_queries::Query;
using report_queries::quantity;
using report_queries::thousandths;

// Shown for a product whose own unit reads as empty; the stock list relies on it so that its unit
// member is never blank.
constexpr const char* kDefaultUnit = "بند";
// Taken from the session model's own limit, so the idle status here moves along with it.
constexpr std::int64_t kIdleSeconds = models::kSessionStaleSeconds;

// The statement must name :start and :end, and treat the range as half-open: start included, end
// excluded. A row stamped exactly at midnight then falls into one day and not into two.
Query range_query(std::string sql, const tz::TimeRange& r) {
  return Query{std::move(sql), {{":start", bound(r.start)}, {":end", bound(r.end)}}};
}

// SUM over no rows yields NULL rather than 0, so a day without sales reaches the reports through
// this as a plain zero.
std::int64_t int_or_zero(const db::Row& row, int i) { return row.get<std::optional<std::int64_t>>(i).value_or(0); }

// Keeps NULL apart from an empty text, so that a missing barcode is written as null. The result is
// a view into the cell and not a copy: use it up while the row is still current.
std::optional<std::string_view> text_or_none(const db::Cell& c) {
  return c.is_null() ? std::nullopt : std::optional<std::string_view>(c.text());
}

// A stored number as the tree writes its real (NULL as 0.0); one stored as an integer is written
// from the integer, without the double's digit search.
json::Room& stored_number(json::Room& r, const db::Cell& c) {
  // Zero decimals are asked for here, so an integer 5 goes out as a whole number.
  return c.is_integer() ? r.scaled(c.integer(), 0) : r.number(c.real());
}

// For columns where a missing value must stay visible, such as a stock never entered;
// stored_number alone would show it as zero.
json::Room& stored_number_or_null(json::Room& r, const db::Cell& c) { return c.is_null() ? r.null() : stored_number(r, c); }

// Money in units of 0.00001, to the cent as money_of_units gives it.
json::Room& money_of(json::Room& r, report_queries::Wide units) {
  // The optional is empty when the amount can't be given as whole cents, and the slower
  // floating-point path then writes it.
  const auto cents = report_queries::cents_of_units(units);
  return cents ? r.scaled(*cents, 2) : r.number(report_queries::money_of_units(units));
}

// Refunds are taken from returns of the range against invoices that are not cancelled, whatever
// day the invoice itself was sold.
const std::string& refunds_of_range() {
  // The text is built once, on the first call, and shared from then on. CROSS JOIN makes SQLite
  // keep the written table order, so the date range on the returns is applied first and their
  // invoices are looked up from there.
  static const std::string sql = "SELECT SUM(" + cents("r.total_refunded") +
                                 ") FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id"
                                 " WHERE r.created_at >= :start AND r.created_at < :end AND i.is_cancelled = 0";
  return sql;
}

// Reads the columns of sales_insights_queries: id, name, barcode, quantity in thousandths, revenue
// in cents. The sixth column, first_line, serves the ordering alone and is not read.
Json seller_row(const db::Row& row) {
  return Json{{"product_id", row.get<std::int64_t>(0)},
              {"name", row.get<std::optional<std::string>>(1).value_or("")},
              {"barcode", json::or_null(row.get<std::optional<std::string>>(2))},
              {"qty_sold", quantity(int_or_zero(row, 3))},
              {"revenue", money(int_or_zero(row, 4))}};
}

// Best and worst sellers of one range. Rows come best first; `top` is the first top_n of them and
// `bottom` the last top_n in reverse, only when there are more than top_n rows. A negative top_n of
// -k keeps all but the k least sold in `top` and all but the k best sold in `bottom`.
Json sellers_of(db::Session& session, const Query& query, std::int64_t top_n) {
  // Works in one pass without knowing the row count beforehand. With rows A to E and top_n 2, top
  // takes A and B, held ends as D and E, and bottom becomes E, D. With top_n -2, bottom collects
  // C, D, E and is reversed to E, D, C, while A, B and C leave held for top.
  Json top = Json::array(), bottom = Json::array();
  report_queries::Wide revenue = 0;  // cents: each row's SUM takes up to 64 bits
  std::int64_t count = 0;
  std::deque<Json> held;  // the last top_n rows (top_n >= 0), or the rows not yet known to be top (top_n < 0)
  const std::size_t k = top_n < 0 ? static_cast<std::size_t>(-top_n) : static_cast<std::size_t>(top_n);
  report_queries::each_row(session, query, [&](const db::Row& row) {
    // Added for every row, also those that end up in neither list, so total_revenue covers the
    // whole range whatever top_n is.
    revenue += int_or_zero(row, 4);
    ++count;
    Json item = seller_row(row);
    if (top_n >= 0) {
      if (top.size() < k) top.push_back(item);
      // With top_n 0 nothing needs holding, and both lists stay empty while the revenue is still
      // summed.
      if (k > 0) {
        held.push_back(std::move(item));
        if (held.size() > k) held.pop_front();
      }
    } else {
      // The first k rows are the best sold and must stay out of bottom; from row k + 1 on, every
      // row belongs to it.
      if (static_cast<std::size_t>(count) > k) bottom.push_back(item);
      held.push_back(std::move(item));
      // A row is known not to be among the last k once k further rows have followed it, so the
      // oldest held row moves to top at that point. What is left in held at the end is the k least
      // sold, which are dropped.
      if (held.size() > k) {
        top.push_back(std::move(held.front()));
        held.pop_front();
      }
    }
  });
  if (top_n >= 0) {
    // With exactly top_n rows or fewer, top already shows them all and a bottom list would only
    // repeat them.
    if (count > top_n) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) bottom.push_back(std::move(*it));
    }
  } else {
    std::reverse(bottom.begin(), bottom.end());
  }
  return Json{{"total_revenue", money(revenue)}, {"top", std::move(top)}, {"bottom", std::move(bottom)}};
}

}  // namespace

// The shift to local time comes before the date is taken, since the two calendars can differ: in a
// zone three hours ahead, 22:00 UTC on the 4th is already 01:00 on the 5th.
std::string local_date_of(tz::Timestamp utc) { return report_queries::date_text(tz::to_local(utc).date()); }

// Pairs the two UTC ranges with the labels the reports print. A given text is repeated as the
// label unchanged; a missing or empty one is replaced by the local date at the start of the range,
// cut to its first seven characters for the month, so 2024-03-01 becomes 2024-03.
DayAndMonth day_and_month(std::optional<std::string_view> date, std::optional<std::string_view> month) {
  DayAndMonth r;
  r.day = tz::local_day_range(date);
  r.month = tz::local_month_range(month);
  r.day_label = date && !date->empty() ? std::string(*date) : local_date_of(r.day.start);
  r.month_label = month && !month->empty() ? std::string(*month) : local_date_of(r.month.start).substr(0, 7);
  return r;
}

// --- statements ----------------------------------------------------------------------------------

std::vector<Query> daily_queries(const tz::TimeRange& day) {
  // An invoice counts as unpaid whenever is_paid is anything but 1, NULL included, so the paid and
  // unpaid sums add up to the gross. SUM skips the NULLs that the CASE branches leave. Refunds
  // come from a second statement because they go by the day of the return, not of the sale.
  const std::string c = cents("i.final_total");
  return {range_query("SELECT COUNT(*), SUM(" + c + "), SUM(CASE WHEN i.is_paid = 1 THEN " + c +
                          " END), SUM(CASE WHEN i.is_paid = 1 THEN NULL ELSE " + c +
                          " END) FROM invoices i WHERE i.is_cancelled = 0 AND i.created_at >= :start AND i.created_at < :end",
                      day),
          range_query(refunds_of_range(), day)};
}

std::vector<Query> returns_summary_queries(const tz::TimeRange& day, const tz::TimeRange& month) {
  // Every return of the range, cancelled invoice or not; each return's quantities are cut to a
  // whole number before they are added up.
  const std::string sql = "SELECT COUNT(*), SUM(t.refunded), SUM(t.items / 1000) FROM (SELECT " +
                          cents("r.total_refunded") + " AS refunded, (SELECT COALESCE(SUM(" +
                          thousandths("ri.quantity") +
                          "), 0) FROM invoice_return_items ri WHERE ri.return_id = r.id) AS items"
                          " FROM invoice_returns r WHERE r.created_at >= :start AND r.created_at < :end) t";
  // Cutting before adding matters: two returns of 1.5 items are 1500 thousandths apiece and count
  // 1 + 1 = 2, not 3. The COALESCE makes a return without lines count as 0 items.
  return {range_query(sql, day), range_query(sql, month)};
}

// Sales and refunds are grouped per cashier before they are joined. Joining the raw rows instead
// would pair every invoice of a cashier with every refund and multiply the sums. The LEFT JOINs
// keep active users who sold nothing, while sales of inactive users don't appear, so the rows may
// add up to less than the daily report.
std::vector<Query> cashiers_queries(const tz::TimeRange& day, const tz::TimeRange& month) {
  const auto sales = [](const char* s, const char* e) {
    return "(SELECT i.cashier_id AS uid, COUNT(*) AS n, SUM(" + cents("i.final_total") +
           ") AS total FROM invoices i WHERE i.is_cancelled = 0 AND i.created_at >= " + s + " AND i.created_at < " +
           e + " GROUP BY i.cashier_id)";
  };
  // Returns belong to the cashier of the invoice they were made against.
  const auto refunds = [](const char* s, const char* e) {
    return "(SELECT i.cashier_id AS uid, SUM(" + cents("r.total_refunded") +
           ") AS total FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id"
           " WHERE r.created_at >= " + s + " AND r.created_at < " + e +
           " AND i.is_cancelled = 0 GROUP BY i.cashier_id)";
  };
  std::string sql =
      "SELECT u.id, u.name, u.username, u.cashier_number, u.role,"
      " COALESCE(ds.n, 0), COALESCE(ds.total, 0), COALESCE(dr.total, 0),"
      " COALESCE(ms.n, 0), COALESCE(ms.total, 0), COALESCE(mr.total, 0)"
      " FROM users u LEFT JOIN " + sales(":ds", ":de") + " ds ON ds.uid = u.id LEFT JOIN " + refunds(":ds", ":de") +
      " dr ON dr.uid = u.id LEFT JOIN " + sales(":ms", ":me") + " ms ON ms.uid = u.id LEFT JOIN " +
      refunds(":ms", ":me") + " mr ON mr.uid = u.id WHERE u.is_active = 1 ORDER BY u.id";
  return {Query{std::move(sql),
                {{":ds", bound(day.start)}, {":de", bound(day.end)}, {":ms", bound(month.start)}, {":me", bound(month.end)}}}};
}

// The order is part of the contract: sellers_of takes its rows as best first. Products sold in
// equal quantity are ranked by the smallest line id they have in the range, which keeps ties
// repeatable. The join to products drops lines whose product row doesn't exist, from the revenue
// too.
std::vector<Query> sales_insights_queries(const tz::TimeRange& day, const tz::TimeRange& month) {
  const std::string sql = "SELECT p.id, p.name, p.barcode, SUM(" + thousandths("ii.quantity") + ") AS qty, SUM(" +
                          cents("ii.subtotal") +
                          "), MIN(ii.id) AS first_line FROM invoices i CROSS JOIN invoice_items ii ON ii.invoice_id = i.id"
                          " CROSS JOIN products p ON p.id = ii.product_id"
                          " WHERE i.is_cancelled = 0 AND i.created_at >= :start AND i.created_at < :end"
                          " GROUP BY p.id ORDER BY qty DESC, first_line";
  return {range_query(sql, day), range_query(sql, month)};
}

// Prices and stock are selected twice: as stored, to be shown unchanged, and as whole cents and
// thousandths, to be compared and multiplied exactly.
std::vector<Query> inventory_queries() {
  return {Query{"SELECT id, name, barcode, stock, min_stock, unit, buy_price, price, " + cents("buy_price") + ", " +
                    cents("price") + ", " + thousandths("stock") + ", " + thousandths("min_stock") +
                    " FROM products WHERE is_active = 1 ORDER BY id",
                {}}};
}

std::vector<Query> expiry_queries(tz::Timestamp now, std::int64_t days_ahead) {
  // Far beyond the years a stored time can hold: every dated product, or none.
  constexpr std::int64_t kReach = 4'000'000;
  // The reach is checked before the addition, so a huge days_ahead can't overflow the time
  // arithmetic. Within it, the sum may still leave the years that the text form can hold, hence
  // the second check. The comparison in SQL is one of texts, so the threshold must have the same
  // format as the stored dates.
  std::string threshold;
  if (days_ahead > kReach) {
    threshold = "9999-12-31 23:59:59.999999";
  } else if (days_ahead < -kReach) {
    threshold = "";
  } else {
    const tz::Timestamp t = now + days{days_ahead};
    if (time::in_text_range(t)) {
      threshold = bound(t);
    } else {
      threshold = days_ahead > 0 ? "9999-12-31 23:59:59.999999" : "";
    }
  }
  return {Query{"SELECT id, barcode, name, stock, expiry_date FROM products WHERE is_active = 1"
                " AND expiry_date IS NOT NULL AND expiry_date <= :threshold ORDER BY expiry_date, id",
                {{":threshold", threshold}}}};
}

// The condition pick = 1 stands in the join and not in WHERE, so a user without any session still
// gives a row, with NULL in the session columns. An active session opened on Monday wins over a
// closed one opened on Tuesday.
std::vector<Query> employee_activity_queries() {
  // One session per user: an active one before any closed one, then the newest.
  return {Query{"SELECT u.id, u.name, u.username, u.role, s.id, s.is_active, s.opened_at, s.closed_at,"
                " s.last_activity_at, s.invoices_count, s.total_sales FROM users u LEFT JOIN ("
                "SELECT s.*, ROW_NUMBER() OVER (PARTITION BY s.user_id ORDER BY s.is_active DESC, s.opened_at DESC,"
                " s.id DESC) AS pick FROM sessions s) s ON s.user_id = u.id AND s.pick = 1"
                " WHERE u.is_active = 1 ORDER BY u.id",
                {}}};
}

// --- reports -------------------------------------------------------------------------------------

Json daily_report(db::Session& session, const tz::TimeRange& day) {
  const auto q = daily_queries(day);
  // The zeros stand in for sums that come back NULL when the range has no invoices or returns.
  std::int64_t count = 0, gross = 0, paid = 0, unpaid = 0, refunded = 0;
  report_queries::each_row(session, q[0], [&](const db::Row& row) {
    count = int_or_zero(row, 0);
    gross = int_or_zero(row, 1);
    paid = int_or_zero(row, 2);
    unpaid = int_or_zero(row, 3);
  });
  report_queries::each_row(session, q[1], [&](const db::Row& row) { refunded = int_or_zero(row, 0); });
  // Net of refunds, and below zero when more is given back than sold in the day. The paid and
  // unpaid totals stay before refunds. With a gross of 100.00, refunds of 10.00 and 4 invoices,
  // the total is 90.00 and the average 22.50; without invoices the average is a plain 0, which
  // avoids the division.
  const report_queries::Wide total = report_queries::Wide{gross} - refunded;
  return Json{{"date", local_date_of(day.start)},
              {"gross_sales", money(gross)},
              {"total_sales", money(total)},
              {"paid_total", money(paid)},
              {"unpaid_total", money(unpaid)},
              {"returned_total", money(refunded)},
              {"invoice_count", count},
              {"average", count > 0 ? Json(report_queries::round2(money(total) / static_cast<double>(count))) : Json(0)}};
}

Json returns_summary(db::Session& session, const tz::TimeRange& day, const tz::TimeRange& month) {
  const auto q = returns_summary_queries(day, month);
  // An aggregate without GROUP BY gives exactly one row even for an empty range, so the object is
  // filled with zeros rather than left null.
  const auto one = [&session](const Query& query) {
    Json out;
    report_queries::each_row(session, query, [&](const db::Row& row) {
      out = Json{{"total_refunded", money(int_or_zero(row, 1))},
                 {"return_count", int_or_zero(row, 0)},
                 {"items_count", int_or_zero(row, 2)}};
    });
    return out;
  };
  return Json{{"day", one(q[0])}, {"month", one(q[1])}};
}

// Totals are net of refunds, which count on the day of the return. A cashier who sold nothing
// today but whose sale of last week is refunded for 50.00 today therefore has a day total of
// -50.00 and sorts below those at zero.
std::vector<CashierFigures> cashier_figures(db::Session& session, const DayAndMonth& range) {
  std::vector<CashierFigures> rows;
  report_queries::each_row(session, cashiers_queries(range.day, range.month)[0], [&](const db::Row& row) {
    CashierFigures f;
    f.id = row.get<std::int64_t>(0);
    f.name = row.get<std::optional<std::string>>(1).value_or("");
    f.username = row.get<std::optional<std::string>>(2).value_or("");
    f.cashier_number = row.get<std::optional<std::int64_t>>(3);
    f.role = row.get<std::optional<std::string>>(4);
    // Subtracted here: in SQL a difference past 64 bits would turn into a rounded real.
    f.day_count = int_or_zero(row, 5);
    f.day_total = report_queries::Wide{int_or_zero(row, 6)} - int_or_zero(row, 7);
    f.month_count = int_or_zero(row, 8);
    f.month_total = report_queries::Wide{int_or_zero(row, 9)} - int_or_zero(row, 10);
    rows.push_back(std::move(f));
  });
  // The statement delivers rows by user id and the stable sort keeps that order among equal day
  // totals, so cashiers without sales don't change places between calls.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CashierFigures& a, const CashierFigures& b) { return a.day_total > b.day_total; });
  return rows;
}

// The range supplies nothing but labels here; pass the same one that cashier_figures was given, or
// the figures will stand under the wrong date.
Json cashiers_report(const std::vector<CashierFigures>& rows, const DayAndMonth& range) {
  Json list = Json::array();
  for (const CashierFigures& f : rows) {
    list.push_back(Json{{"id", f.id},
                        {"name", f.name},
                        {"username", f.username},
                        {"cashier_number", json::or_null(f.cashier_number)},
                        {"role", json::or_null(f.role)},
                        {"day", {{"date", range.day_label}, {"count", f.day_count}, {"total", money(f.day_total)}}},
                        {"month",
                         {{"month", range.month_label}, {"count", f.month_count}, {"total", money(f.month_total)}}}});
  }
  return list;
}

std::string cashiers_csv(const std::vector<CashierFigures>& rows) {
  // The byte order mark goes first so that spreadsheet programs recognise the text as UTF-8;
  // without it the Arabic headings may come out garbled.
  std::string out(csv::kByteOrderMark);
  csv::Row(out)
      .field("الكاشير")
      .field("الدور")
      .field("فواتير اليوم")
      .field("مبيعات اليوم")
      .field("فواتير الشهر")
      .field("مبيعات الشهر")
      .end();
  // The fields follow the order of the headings above, and a new column has to be added in both
  // places. Anything typed by users belongs in text(), as the name and role do, not in field().
  for (const CashierFigures& f : rows) {
    // The name and the role are the users' own text.
    csv::Row(out)
        .text(f.name)
        .text(f.role.value_or(""))
        .field(std::to_string(f.day_count))
        .field(report_queries::money_text(f.day_total))
        .field(std::to_string(f.month_count))
        .field(report_queries::money_text(f.month_total))
        .end();
  }
  return out;
}

// The label is the date asked for, or the word today; the stamp is the UTC day on which the file
// is made. Without a date, a file made on 5 March 2024 is named cashiers_today_20240305.csv.
std::string cashiers_csv_filename(std::optional<std::string_view> date) {
  const year_month_day today{floor<days>(tz::utc_now())};
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", static_cast<int>(today.year()),
                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  const std::string label = date && !date->empty() ? std::string(*date) : std::string("today");
  return "cashiers_" + label + "_" + stamp + ".csv";
}

// Day and month are ranked by separate passes, since the best sellers of a month can't be derived
// from those of one day.
Json sales_insights(db::Session& session, const DayAndMonth& range, std::int64_t top_n) {
  const auto q = sales_insights_queries(range.day, range.month);
  Json day = sellers_of(session, q[0], top_n);
  Json month = sellers_of(session, q[1], top_n);
  return Json{{"day",
               {{"date", range.day_label}, {"total_revenue", day["total_revenue"]}, {"top", day["top"]}, {"bottom", day["bottom"]}}},
              {"month",
               {{"month", range.month_label},
                {"total_revenue", month["total_revenue"]},
                {"top", month["top"]},
                {"bottom", month["bottom"]}}}};
}

// Returns the answer in two pieces that form one JSON document when front is followed directly by
// items. The summary must stand first but is known last, and two pieces spare copying a long list
// behind it.
StockList inventory_report(db::Session& session, bool low_stock_only) {
  static const json::Members item{"id", "name", "barcode", "stock", "min_stock", "unit", "buy_price",
                                  "price", "buy_value", "sell_value", "status", "is_low"};
  // The three endings of an item: its status and low flag.
  static const std::string_view kEnd[] = {R"(,"status":"out","is_low":true})", R"(,"status":"low","is_low":true})",
                                          R"(,"status":"ok","is_low":false})"};
  // The list is about as long as the last one: taken at once instead of grown a doubling at a time.
  static std::atomic<std::size_t> last_size{0};
  std::int64_t total = 0, low = 0, out = 0;
  report_queries::Wide buy_sum = 0, sell_sum = 0;
  // The items are written as they are stepped; the summary, which comes first, once all are read.
  std::string items;
  // The remembered size is merely a hint for the reservation. A stale value from another thread
  // costs at most some memory or a reallocation, so relaxed ordering is enough.
  items.reserve(last_size.load(std::memory_order_relaxed) + 4096);
  json::Writer w(items);
  // The most an item takes besides its three texts: keys, ending, id and six numbers.
  static const std::size_t kFixed = item.bytes() + 32 + json::kIntegerRoom + 6 * json::kNumberRoom;
  w.begin_array();
  report_queries::each_row(session, inventory_queries()[0], [&](const db::Row& row) {
    // The three counts are taken before the filter and cover all active products, while the value
    // sums further down cover just the products listed. With low_stock_only set, the summary
    // therefore mixes both scopes.
    ++total;
    const std::int64_t stock = row.integer(10);  // NULL reads as 0
    const std::int64_t min_stock = row.integer(11);
    // Out takes precedence over low, so a product is counted under one of them at most. With a
    // minimum of 5, a stock of 5 is low and a stock of 0 is out; a negative stock is out as well.
    const bool is_out = stock <= 0;
    const bool is_low = !is_out && stock <= min_stock;
    if (is_out) ++out;
    if (is_low) ++low;
    if (low_stock_only && !is_out && !is_low) return;
    // Cents times thousandths gives units of 0.00001: a price of 2.50 and a stock of 1.5 make 250
    // * 1500 = 375000 units, or 3.75. A negative stock gives a negative value and lowers the sums.
    const report_queries::Wide buy = static_cast<report_queries::Wide>(row.integer(8)) * stock;
    const report_queries::Wide sell = static_cast<report_queries::Wide>(row.integer(9)) * stock;
    // A product of two stored values takes up to 126 bits: their sum may pass 128.
    buy_sum = report_queries::checked_add(buy_sum, buy);
    sell_sum = report_queries::checked_add(sell_sum, sell);
    std::string_view unit = row.cell(5).text();
    if (unit.empty()) unit = kDefaultUnit;
    const std::string_view name = row.cell(1).text();
    const std::optional<std::string_view> barcode = text_or_none(row.cell(2));
    // The room is asked for once per item, from the lengths of its texts, and the members are then
    // written into it. A new member or a longer ending needs kFixed to grow with it.
    json::Room r = w.room(kFixed + json::string_room(name.size()) + json::string_room(barcode.value_or("").size()) +
                          json::string_room(unit.size()));
    r.member(item, 0).integer(row.integer(0));
    r.member(item, 1).string(name);
    r.member(item, 2).string_or_null(barcode);
    stored_number_or_null(r.member(item, 3), row.cell(3));
    stored_number_or_null(r.member(item, 4), row.cell(4));
    r.member(item, 5).string(unit);
    stored_number(r.member(item, 6), row.cell(6));
    stored_number(r.member(item, 7), row.cell(7));
    money_of(r.member(item, 8), buy);
    money_of(r.member(item, 9), sell);
    // The ending spells out its own keys, leading comma and closing brace, which is why the last
    // two names of the member list are not written through member().
    r.raw(kEnd[is_out ? 0 : is_low ? 1 : 2]);
  });
  w.end_array();
  // Closes the outer object that front opens below and leaves open after the items key.
  items += '}';  // the answer's own
  last_size.store(items.size(), std::memory_order_relaxed);
  std::string front;
  json::Writer d(front);
  d.begin_object().key("summary").begin_object();
  d.key("total_products").integer(total);
  d.key("low_stock_count").integer(low);
  d.key("out_of_stock").integer(out);
  d.key("total_buy_value").number(report_queries::money_of_units(buy_sum));
  d.key("total_sell_value").number(report_queries::money_of_units(sell_sum));
  d.key("potential_profit").number(report_queries::money_of_units(report_queries::checked_subtract(sell_sum, buy_sum)));
  d.end_object().key("items");
  return {std::move(front), std::move(items)};
}

std::string expiry_report(db::Session& session, std::int64_t days_ahead) {
  const tz::Timestamp now = tz::utc_now();
  std::int64_t expired = 0, critical = 0, warning = 0, total = 0;
  static std::atomic<std::size_t> last_size{0};  // as for the stock list
  std::string items;
  items.reserve(last_size.load(std::memory_order_relaxed) + 1024);
  json::Writer w(items);
  w.begin_array();
  static const json::Members item{"id", "barcode", "name", "stock", "expiry_date", "days_left", "status"};
  // The most an item takes besides its three texts: keys, two integers, a number, the status.
  static const std::size_t kFixed = item.bytes() + 2 * json::kIntegerRoom + json::kNumberRoom + 20;
  report_queries::each_row(session, expiry_queries(now, days_ahead)[0], [&](const db::Row& row) {
    // A stored date that can't be parsed is passed over before any counter moves, so total matches
    // the number of items written.
    const auto expiry = time::parse_timestamp(row.cell(4).text());
    if (!expiry) return;
    // Rounding goes down, not towards zero: an expiry one hour ago gives -1 and reads as expired,
    // while one 23 hours ahead gives 0 and reads as expires_today.
    const std::int64_t days_left = floor<days>(*expiry - now).count();
    // The status with the item's end, as whole pieces.
    static constexpr std::string_view kStatusEnd[] = {R"("expired"})", R"("expires_today"})", R"("critical"})",
                                                      R"("warning"})"};
    const std::size_t status = days_left < 0 ? 0 : days_left == 0 ? 1 : days_left <= 3 ? 2 : 3;
    // The three counters always add up to total, because the last branch takes whatever the first
    // two leave: day 0 as well as everything beyond day 3.
    if (days_left < 0) ++expired;
    else if (days_left >= 1 && days_left <= 3) ++critical;
    else ++warning;
    ++total;
    const std::optional<std::string_view> barcode = text_or_none(row.cell(1));
    const std::string_view name = row.cell(2).text();
    // Digits and separators only: nothing in it needs escaping.
    char expiry_text[time::kIsoRoom + 2];
    expiry_text[0] = '"';
    char* end = time::put_iso(expiry_text + 1, *expiry);
    *end++ = '"';
    json::Room r = w.room(kFixed + json::string_room(barcode.value_or("").size()) + json::string_room(name.size()) +
                          sizeof expiry_text);
    r.member(item, 0).integer(row.integer(0));
    r.member(item, 1).string_or_null(barcode);
    r.member(item, 2).string(name);
    stored_number_or_null(r.member(item, 3), row.cell(3));
    r.member(item, 4).raw({expiry_text, static_cast<std::size_t>(end - expiry_text)});
    r.member(item, 5).integer(days_left);
    r.member(item, 6).raw(kStatusEnd[status]);
  });
  w.end_array();
  last_size.store(items.size(), std::memory_order_relaxed);
  std::string doc;
  // The list is finished before the document starts, as the counts precede it; the extra 128 bytes
  // are for those leading members.
  doc.reserve(items.size() + 128);
  json::Writer d(doc);
  d.begin_object().key("threshold_days").integer(days_ahead).key("total").integer(total);
  d.key("expired").integer(expired).key("critical").integer(critical).key("warning").integer(warning);
  d.key("items").raw(items).end_object();
  return doc;
}

Json employee_activity(db::Session& session) {
  const tz::Timestamp now = tz::utc_now();
  // The difference is counted in microseconds, of which an hour has 3.6e9; a session of 90 minutes
  // gives 1.5.
  const auto hours_between = [](tz::Timestamp from, tz::Timestamp to) {
    return report_queries::round2(static_cast<double>((to - from).count()) / 3.6e9);
  };
  Json list = Json::array();
  report_queries::each_row(session, employee_activity_queries()[0], [&](const db::Row& row) {
    // These defaults are the full answer for a user who never opened a session; the block below
    // replaces them when there is one.
    Json entry{{"id", row.get<std::int64_t>(0)},
               {"name", row.get<std::optional<std::string>>(1).value_or("")},
               {"username", row.get<std::optional<std::string>>(2).value_or("")},
               {"role", json::or_null(row.get<std::optional<std::string>>(3))},
               {"status", "offline"},
               {"last_activity", nullptr},
               {"opened_at", nullptr},
               {"working_hours", 0.0},
               {"invoices_count", 0},
               {"total_sales", 0.0}};
    if (!row.is_null(4)) {
      const bool active = row.get<std::optional<bool>>(5).value_or(false);
      const auto opened = db::get_optional_timestamp(row, 6);
      const auto closed = db::get_optional_timestamp(row, 7);
      // A session with no recorded activity is judged by its opening time.
      const auto last_seen = db::get_optional_timestamp(row, 8) ? db::get_optional_timestamp(row, 8) : opened;
      if (active) {
        // An active session turns idle when its silence is longer than the limit; at exactly the
        // limit it is still online. With neither an activity nor an opening time there is nothing
        // to measure, and it counts as online.
        entry["status"] = last_seen && now - *last_seen > seconds{kIdleSeconds} ? "idle" : "online";
        if (opened) entry["working_hours"] = hours_between(*opened, now);
      } else if (closed && opened) {
        // A closed session keeps the offline status and shows its full length; if either end is
        // missing, the hours stay at 0.
        entry["working_hours"] = hours_between(*opened, *closed);
      }
      entry["last_activity"] = last_seen ? Json(tz::local_iso(*last_seen)) : Json(nullptr);
      entry["opened_at"] = opened ? Json(tz::local_iso(*opened)) : Json(nullptr);
      entry["invoices_count"] = int_or_zero(row, 9);
      entry["total_sales"] = row.get<std::optional<double>>(10).value_or(0.0);
    }
    list.push_back(std::move(entry));
  });
  return list;
}

// Hands back the sender's own result. Nothing is escaped on the way, so names or other outside
// text must be HTML-escaped before they are put into the message.
bool send_report_text(const telegram_alerts::Runtime& telegram, const std::string& text) {
  // The manager's chat in HTML parse mode; the text is the back office's own markup, sent as is.
  return telegram_alerts::send_alert_sync(telegram, text);
}

}  // namespace zentill::reports_service
