/*
 * Turns a preset, two date texts and three optional filters into the JSON document of the reports
 * dashboard. The texts become a half-open UTC period aligned to local days, and period and filters
 * become a positional list of statements. The sales passes run first, because they fill the sums
 * and the sold products that the inventory step and, under a category filter, the return totals
 * read afterwards. Figures stay whole cents and thousandths through all the sums and turn into
 * doubles only when a JSON point is written. Input that gives no usable period is refused before a
 * dashboard statement is prepared.
 */
#include "services/reports/reports_analytics_service.hpp"

#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "schemas/reports_schemas.hpp"
#include "services/reports/dashboard_insights.hpp"
#include "services/reports/dashboard_inventory.hpp"
#include "services/reports/dashboard_sales.hpp"
#include "services/reports/report_folds.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zentill::reports_analytics_service {

namespace {

using namespace std::chrono;
using report_queries::cents;
using report_queries::money;
using report_queries::Query;
using report_queries::quantity;
using report_queries::thousandths;
using dashboard_inventory::CategoryEntry;
using dashboard_inventory::ProductEntry;

constexpr const char* kLabelToday = "اليوم";
constexpr const char* kLabelWeek = "هذا الأسبوع";
constexpr const char* kLabelCustom = "فترة مخصصة";
constexpr const char* kCustomNeedsBoth = "يجب تحديد تاريخ البداية والنهاية للفترة المخصصة.";
constexpr const char* kCustomEndBeforeStart = "تاريخ النهاية يجب أن يكون بعد تاريخ البداية.";
// Both caps cut the same ordered category list: the chart series shows its first 8 entries, the
// table its first 10.
constexpr std::size_t kSeriesCategories = 8;
constexpr std::size_t kTableCategories = 10;

// Trimmed of Unicode white space, and lower-cased when asked.
std::string clean(std::string_view text, bool lower_case) {
  std::string out(text);
  records::steps::trim(out);
  if (lower_case) records::steps::lower(out);
  return out;
}

// The day is a calendar day of the local zone, so its midnight has to go through the zone to
// become an instant. `text` serves the refusal message only. The range check comes first because
// the result is later bound to the statements as text.
tz::Timestamp local_midnight_utc(local_days day, std::string_view text) {
  const tz::Timestamp t = tz::local_timezone().to_utc(tz::WallTime{day.time_since_epoch()});
  if (!time::in_text_range(t)) throw rules::Refusal(422, "Date out of range: '" + std::string(text) + "'");
  return t;
}

// --- statements --------------------------------------------------------------------------------

std::string invoice_conditions(const DashboardFilters& f) {
  // The end is exclusive, so an invoice stamped exactly at midnight belongs to the day that begins
  // there and is not counted in two adjoining periods. Values stay named placeholders here;
  // with_params binds those that the finished text contains.
  std::string s = "i.is_cancelled = 0 AND i.created_at >= :start AND i.created_at < :end";
  if (f.cashier_id) s += " AND i.cashier_id = :cashier";
  if (f.payment_method) s += " AND i.payment_method = :payment";
  return s;
}

// Returns of the period against invoices that are not cancelled, whatever the invoice's own date.
std::string return_conditions(const DashboardFilters& f) {
  // The cashier and payment filters test the original invoice (alias i), not the return, so a
  // statement using these conditions has to join both r and i.
  std::string s = "r.created_at >= :start AND r.created_at < :end AND i.is_cancelled = 0";
  if (f.cashier_id) s += " AND i.cashier_id = :cashier";
  if (f.payment_method) s += " AND i.payment_method = :payment";
  return s;
}

// Starts with " AND" so that it can be appended to a finished condition, and needs products joined
// as p. Without a category it is empty and the statement covers the products of all categories.
std::string category_condition(const DashboardFilters& f) {
  return f.category_id ? " AND p.category_id = :category" : "";
}

// CROSS JOIN keeps the period's range read outermost: the created_at indexes drive every statement.
constexpr const char* kSaleLines =
    " FROM invoices i CROSS JOIN invoice_items ii ON ii.invoice_id = i.id"
    " CROSS JOIN products p ON p.id = ii.product_id";
// Goes from the return to its original invoice, whose columns the filters test, and then to the
// returned lines and their products. The period is a range on r.created_at, so the returns stand
// first.
constexpr const char* kReturnLines =
    " FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id"
    " CROSS JOIN invoice_return_items ri ON ri.return_id = r.id CROSS JOIN products p ON p.id = ri.product_id";

// Binds only the placeholders that the text mentions: with just a cashier filter, the inventory
// statement has no :cashier and gets no parameters at all. The test is a plain substring search,
// so a new placeholder must not begin with the name of an existing one (":end_day" would also
// count as ":end"). The :fold argument is not bound here; it is left to the code that runs the
// fold.
Query with_params(std::string sql, const DashboardPeriod& period, const DashboardFilters& f) {
  Query q{std::move(sql), {}};
  const auto uses = [&q](std::string_view name) { return q.sql.find(name) != std::string::npos; };
  if (uses(":start")) q.params.emplace_back(":start", report_queries::bound(period.start));
  if (uses(":end")) q.params.emplace_back(":end", report_queries::bound(period.end));
  if (f.cashier_id && uses(":cashier")) q.params.emplace_back(":cashier", *f.cashier_id);
  if (f.payment_method && uses(":payment")) q.params.emplace_back(":payment", *f.payment_method);
  if (f.category_id && uses(":category")) q.params.emplace_back(":category", *f.category_id);
  return q;
}

// kReturnTotals and kLinePass are there without a category only; with one, the pass carries the lines.
enum QueryIndex : std::size_t { kSalePass, kReturnPass, kProducts, kInventory, kReturnTotals, kLinePass };


// Counts are thousandths and amounts are cents up to this point: a sold count of 1500 is written
// as 1.5, and a gross of 1250 as 12.5. The net figures are subtracted as whole numbers first, so
// no binary rounding gets into the difference.
Json product_point(const ProductEntry& e) {
  return Json{{"product_id", e.id},
              {"name", e.name},
              {"barcode", json::or_null(e.barcode)},
              {"category_name", json::or_null(e.category_name)},
              {"sold_qty", quantity(e.sold)},
              {"returned_qty", quantity(e.returned)},
              {"net_qty", quantity(e.net_qty())},
              {"gross_revenue", money(e.gross)},
              {"returned_revenue", money(e.refunded)},
              {"net_revenue", money(e.net_revenue())},
              {"stock", quantity(e.stock)},
              {"min_stock", quantity(e.min_stock)}};
}

// An entry may have no id, in which case category_id is written as null while the name is still
// given.
Json category_point(const CategoryEntry& e) {
  return Json{{"category_id", json::or_null(e.id)},
              {"category_name", e.name},
              {"sold_qty", quantity(e.sold)},
              {"returned_qty", quantity(e.returned)},
              {"net_qty", quantity(e.sold - e.returned)},
              {"gross_revenue", money(e.gross)},
              {"returned_revenue", money(e.refunded)},
              {"net_revenue", money(e.net_revenue())}};
}

// An absent, blank or unknown preset falls back to "month" and is not refused; " Week " is
// accepted as "week". Callers can therefore rely on one of exactly four values.
std::string _normalize_preset(std::optional<std::string_view> preset) {
  const std::string p = clean(preset.value_or(""), true);
  if (p == "today" || p == "week" || p == "month" || p == "custom") return p;
  return "month";
}

// ISO date or date and time as local wall-clock time (an offset is converted to the local zone).
// Refuses (422) a text that is no date.
tz::WallTime _localize_date(std::string_view text) {
  // Accepts a bare date as well as a date with a time, in the dashed or the basic form.
  const auto parsed = time::parse_iso(text, time::IsoForms{.date_only = true, .basic_date = true});
  if (!parsed) throw rules::Refusal(422, "Invalid date: '" + std::string(text) + "'");
  // An offset can move the calendar day: 2024-05-01T23:30+00:00 is already 2 May in a zone two
  // hours ahead of UTC. The range is checked on the UTC instant before the conversion.
  if (parsed->offset) {
    if (!time::in_text_range(parsed->utc())) throw rules::Refusal(422, "Date out of range: '" + std::string(text) + "'");
    return tz::to_local(*parsed).wall;
  }
  // Without an offset the text is taken as local wall-clock time already.
  return parsed->fields;
}

// The zone's day or month of a text, its unreadable text refused (422).
tz::TimeRange day_or_month_range(tz::TimeRange (*range)(std::optional<std::string_view>),
                                 std::optional<std::string_view> text) {
  try {
    return range(text);
  } catch (const tz::DateTextError& e) {
    throw rules::Refusal(422, e.what());
  }
}

// "2024-05-01" gives "01/05", the day before the month. A shorter key is returned unchanged, since
// substr would throw for a start beyond the end of the text.
std::string _local_day_label(std::string_view key) {
  if (key.size() < 10) return std::string(key);
  return std::string(key.substr(8, 2)) + "/" + std::string(key.substr(5, 2));
}

// The comparison is exact, so the keys have to be in lower case. A method not listed here is shown
// under its own key.
std::string _payment_label(std::string_view method) {
  if (method == "cash") return "نقدًا";
  if (method == "card") return "بطاقة";
  if (method == "digital") return "تحويل / رقمي";
  return std::string(method);
}


// --- the dashboard's steps -----------------------------------------------------------------------

// Folds the period's sales into `sums` and `sold`. Hour buckets fold cleanly in whole-hour zones;
// elsewhere, or when a bucket straddles a clock change that is not on the hour, the fold groups by
// quarter hours.
void fold_period_sales(db::Session& session, const std::vector<Query>& queries, const DashboardPeriod& period,
                       bool category_mode, dashboard_sales::TimeSums& sums, report_folds::SoldProducts& sold) {
  // A zone at +05:30 has an offset of 19800 seconds, which leaves 1800 after whole hours, so local
  // hours do not line up with UTC hours and quarter hours are needed. Both ends of the period are
  // tested because the offset may change within it. The end is exclusive, hence the step back of
  // one microsecond to the last instant that belongs to the period.
  const tz::LocalZone& zone = tz::local_timezone();
  const auto whole = [&zone](tz::Timestamp t) { return zone.offset_at(t) % hours{1} == seconds{0}; };
  const bool quarter_hours = !whole(period.start) || !whole(period.end - microseconds{1});
  // With a category the list has no entry at kLinePass, so that index must not be read; the null
  // pointer says that the sale pass carries the lines itself.
  const dashboard_sales::Passes passes{queries[kSalePass], category_mode ? nullptr : &queries[kLinePass],
                                       queries[kReturnPass]};
  const local_days first_day = tz::local_day(period.start);
  // A false result from the hour buckets leads to a second run by quarter hours. `sums` and `sold`
  // are handed to both runs without being cleared here, so fold_sales itself has to see that
  // nothing of the first run is counted twice.
  if (!dashboard_sales::fold_sales(session, passes, first_day, period.day_count, quarter_hours, sums, sold) &&
      !quarter_hours) {
    dashboard_sales::fold_sales(session, passes, first_day, period.day_count, true, sums, sold);
  }
}

struct ReturnTotals {
  report_queries::Wide amount = 0;  // cents
  std::int64_t count = 0;
};

// The returns' own totals, folded into 128 bits: a SUM in SQL would fail past 64.
struct RefundRows final : db::RowFold {
  // Refers to the caller's totals, which must outlive the fold.
  ReturnTotals& totals;
  explicit RefundRows(ReturnTotals& t) : totals(t) {}
  void add(const db::FoldRow& row) override {
    // Each row counts as one return, even when its refund is NULL, which adds 0 to the amount. A
    // stored 12.5 is read as 1250 cents.
    ++totals.count;
    totals.amount += report_queries::scaled(row.cell(0), 100).value_or(0);
  }
};

// With a category the return pass has summed the category's return lines; without one, the
// returns' own totals are read.
ReturnTotals period_returns(db::Session& session, const std::vector<Query>& queries, bool category_mode,
                            const dashboard_sales::TimeSums& sums) {
  ReturnTotals totals;
  // This branch must come before the statement is prepared: with a category, kReturnTotals is past
  // the end of the list. It also relies on the sales passes having filled `sums` already.
  if (category_mode) {
    totals.amount = sums.return_lines;
    totals.count = sums.return_count;
    return totals;
  }
  RefundRows rows(totals);
  db::Statement statement = report_queries::prepare(session, queries[kReturnTotals]);
  db::fold_rows(statement, ":fold", rows);
  return totals;
}

// One point per local day of the period.
Json day_points(const DashboardPeriod& period, const dashboard_sales::TimeSums& sums) {
  // Days are added on the local calendar, not as 24-hour steps, so a day of 23 or 25 hours still
  // gives one point. The index d is the day's distance from the first day, and the day sums must
  // hold day_count entries.
  const local_days first_day = tz::local_day(period.start);
  Json points = Json::array();
  for (std::int64_t d = 0; d < period.day_count; ++d) {
    const std::string key = report_queries::date_text(year_month_day{first_day + days{d}});
    const auto i = static_cast<std::size_t>(d);
    // Returns count on their own date, so a day with refunds of 50.00 and sales of 20.00 shows a
    // net of -30.00.
    points.push_back(Json{{"key", key},
                          {"label", _local_day_label(key)},
                          {"gross_sales", money(sums.day_gross[i])},
                          {"net_sales", money(sums.day_gross[i] - sums.day_returns[i])},
                          {"returns", money(sums.day_returns[i])}});
  }
  return points;
}

// Carries the JSON points together with the two figures that the insights need, so the hours are
// walked only once.
struct HourSeries {
  Json points = Json::array();
  std::int64_t invoices = 0;  // over the 24 hours
  int peak = 0;               // most invoices, then most sales, then the earliest hour
};

HourSeries hour_points(const dashboard_sales::TimeSums& sums) {
  HourSeries series;
  for (int h = 0; h < 24; ++h) {
    const auto i = static_cast<std::size_t>(h);
    series.invoices += sums.hour_invoices[i];
    const auto p = static_cast<std::size_t>(series.peak);
    // Both comparisons are strict, so a full tie keeps the earlier hour. If 9 and 14 both have 5
    // invoices, 14 wins only with the larger sales. With nothing sold in the period the peak stays
    // at hour 0, so it means something only together with its invoice count.
    if (sums.hour_invoices[i] > sums.hour_invoices[p] ||
        (sums.hour_invoices[i] == sums.hour_invoices[p] && sums.hour_gross[i] > sums.hour_gross[p])) {
      series.peak = h;
    }
    series.points.push_back(Json{{"hour", h},
                                 {"label", dashboard_insights::hour_label(h)},
                                 {"invoices", sums.hour_invoices[i]},
                                 {"gross_sales", money(sums.hour_gross[i])}});
  }
  return series;
}

// Largest amount first; among equal amounts, the method met first.
Json payment_points(std::vector<report_folds::PaymentEntry>& payments) {
  // Sorts the caller's vector in place. Amounts are compared as whole cents, so equal sums really
  // are equal and fall through to the first id.
  std::stable_sort(payments.begin(), payments.end(), [](const report_folds::PaymentEntry& a,
                                                        const report_folds::PaymentEntry& b) {
    if (a.amount != b.amount) return a.amount > b.amount;
    return a.first_id < b.first_id;
  });
  Json points = Json::array();
  for (const report_folds::PaymentEntry& e : payments) {
    points.push_back(
        Json{{"payment_method", e.key}, {"label", _payment_label(e.key)}, {"count", e.count}, {"amount", money(e.amount)}});
  }
  return points;
}

Json product_points(const std::vector<ProductEntry>& ranked) {
  Json points = Json::array();
  for (const ProductEntry& p : ranked) points.push_back(product_point(p));
  return points;
}

// The first `cap` categories, in their order.
Json category_points(const std::vector<CategoryEntry>& categories, std::size_t cap) {
  Json points = Json::array();
  for (std::size_t i = 0; i < categories.size() && i < cap; ++i) points.push_back(category_point(categories[i]));
  return points;
}

// What the insights are drawn from; the leading category is the first with a positive net revenue.
dashboard_insights::Facts insight_facts(const dashboard_sales::TimeSums& sums, const ReturnTotals& returns,
                                        const dashboard_inventory::Inventory& inv, const HourSeries& hourly,
                                        const ProductEntry* top) {
  dashboard_insights::Facts facts;
  facts.gross = sums.gross;
  facts.total_returns = returns.amount;
  facts.return_count = returns.count;
  facts.low = inv.low;
  facts.out = inv.out;
  facts.hourly_invoices = hourly.invoices;
  facts.peak_hour = hourly.peak;
  facts.peak_invoices = sums.hour_invoices[static_cast<std::size_t>(hourly.peak)];
  // The figures of the named facts differ in unit: a net quantity in thousandths for the product,
  // a net revenue in cents for the category. A null `top` leaves the product fact unset.
  if (top) facts.top_product = dashboard_insights::Facts::Named{top->name, top->net_qty()};
  // Takes the first match, so "leading" depends on the order in which the inventory delivers its
  // categories. If no category has a positive net, the fact stays unset.
  const auto leading = std::find_if(inv.categories.begin(), inv.categories.end(),
                                    [](const CategoryEntry& c) { return c.net_revenue() > 0; });
  if (leading != inv.categories.end()) {
    facts.leading_category = dashboard_insights::Facts::Named{leading->name, leading->net_revenue()};
  }
  if (inv.slow) facts.slow_product = inv.slow->name;
  return facts;
}

}  // namespace

// Each branch sets start, end and label; the date texts and the day count are then derived from
// the range in one place, so they agree with it for every preset. Only the custom period reads
// date_to.
DashboardPeriod resolve_dashboard_period(std::optional<std::string_view> preset,
                                         std::optional<std::string_view> date_from,
                                         std::optional<std::string_view> date_to) {
  DashboardPeriod period;
  period.preset = _normalize_preset(preset);
  const std::string_view from = date_from.value_or("");
  const std::string_view to = date_to.value_or("");
  // The day is taken from date_from, so this preset can cover another day than the current one,
  // with the label unchanged.
  if (period.preset == "today") {
    const tz::TimeRange r = day_or_month_range(&tz::local_day_range, from);
    period.start = r.start;
    period.end = r.end;
    period.label = kLabelToday;
  } else if (period.preset == "month") {
    // Trimming has to come before the cut to seven characters: " 2024-05-17" gives "2024-05",
    // while cutting first would leave " 2024-0". `m` is a view into `trimmed`, which must
    // therefore live until the range has been read. A blank text is passed on as no month at all.
    const std::string trimmed = clean(from, false);
    std::string_view m = trimmed;
    if (m.size() > 7) m = m.substr(0, 7);
    const tz::TimeRange r =
        day_or_month_range(&tz::local_month_range, m.empty() ? std::nullopt : std::optional<std::string_view>(m));
    period.start = r.start;
    period.end = r.end;
    // The start is a UTC instant and has to be turned back to local time before its month is read:
    // east of UTC, local midnight of 1 May still falls on 30 April in UTC.
    const year_month_day first = tz::to_local(r.start).date();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%04d", static_cast<unsigned>(first.month()), static_cast<int>(first.year()));
    period.label = std::string("شهر ") + buf;
  } else if (period.preset == "week") {
    const tz::WallTime anchor = from.empty() ? tz::local_now().wall : _localize_date(from);
    const local_days day = floor<days>(anchor);
    // The difference of two weekdays in chrono is always 0 to 6 days, so this never moves forward.
    // Sunday 2024-05-05 lies 6 days after Monday and gives 2024-04-29.
    const local_days monday = day - (weekday{day} - Monday);
    period.start = local_midnight_utc(monday, from);
    // Seven calendar days are added before the conversion to UTC, so a week with a clock change
    // still ends at a local midnight.
    period.end = local_midnight_utc(monday + days{7}, from);
    period.label = kLabelWeek;
  } else {
    if (from.empty() || to.empty()) throw rules::Refusal(422, kCustomNeedsBoth);
    // A time of day in either text is dropped; a custom period consists of whole local days.
    const local_days first = floor<days>(_localize_date(from));
    const local_days last = floor<days>(_localize_date(to));
    // Both ends count: 1 May to 7 May is 7 - 1 + 1 = 7 days. Reversed dates give zero or less,
    // pass this limit and are refused by the comparison of start and end below.
    if ((last - first).count() + 1 > schemas::kDashboardMaxDays) {
      // Refused on the record's terms, before any statement or day point is made.
      records::Issues issues;
      issues.value_error(Json::array({"query", "date_to"}), schemas::kDashboardPeriodTooLong, std::string(to));
      issues.raise();
    }
    period.start = local_midnight_utc(first, from);
    // The end is the midnight after the last day, so that day is included in full and equal dates
    // make a period of one day.
    period.end = local_midnight_utc(last + days{1}, to);
    if (period.end <= period.start) throw rules::Refusal(422, kCustomEndBeforeStart);
    period.label = kLabelCustom;
  }
  const local_days first_day = tz::local_day(period.start);
  // The end itself already belongs to the next day; one second earlier lies in the last day. An
  // end at local midnight of 8 May gives 7 May.
  const local_days last_day = tz::local_day(period.end - seconds{1});
  period.date_from = report_queries::date_text(year_month_day{first_day});
  period.date_to = report_queries::date_text(year_month_day{last_day});
  period.day_count = std::max<std::int64_t>(1, (last_day - first_day).count() + 1);
  return period;
}

DashboardFilters dashboard_filters(std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                                   std::optional<std::string_view> payment_method) {
  // The ids are tested for presence, not for value, so an id of 0 still filters. A payment method
  // of " Cash " becomes "cash", and a blank one leaves the filter unset and adds no condition.
  DashboardFilters f;
  f.cashier_id = cashier_id;
  f.category_id = category_id;
  const std::string pm = clean(payment_method.value_or(""), true);
  if (!pm.empty()) f.payment_method = pm;
  return f;
}

// The position of each statement has to match QueryIndex, so the order of the push_back calls is
// part of the contract. Four statements are there in both modes; the last two follow only without
// a category, and their indexes may be read only then.
std::vector<Query> dashboard_queries(const DashboardPeriod& period, const DashboardFilters& f) {
  const std::string inv = invoice_conditions(f);
  const std::string ret = return_conditions(f);
  const std::string cat = category_condition(f);
  std::vector<Query> q;
  // Passes over the period's rows, each in the order of its range index and folded inside its
  // statement (fold_rows) into every figure, in bare columns (money and methods are read as cents
  // and lower case in C++). Without a category the invoices and their lines are two passes, so a
  // line hands over four values; with one, an invoice counts only through the category's lines,
  // so the lines come with their invoice's columns.
  const std::string invoice_columns = "SELECT fold_rows(:fold, i.id, i.created_at, i.payment_method";
  // Ends with the parenthesis that closes fold_rows(, so it must come last in the column list
  // wherever it is used.
  const std::string line_columns = "ii.id, ii.product_id, ii.quantity, ii.subtotal)";
  if (f.category_id) {
    q.push_back(with_params(invoice_columns + ", " + line_columns + kSaleLines + " WHERE " + inv + cat, period, f));
  } else {
    q.push_back(with_params(invoice_columns + ", i.final_total) FROM invoices i WHERE " + inv, period, f));
  }
  q.push_back(with_params("SELECT fold_rows(:fold, r.id, r.created_at, ri.id, ri.product_id, ri.quantity, ri.subtotal)" +
                              std::string(kReturnLines) + " WHERE " + ret + cat,
                          period, f));
  // The products that the passes met and the inventory pass did not list, by id (a JSON array,
  // bound once they are known).
  q.push_back(Query{"SELECT p.id, p.name, p.barcode, c.id, c.name, " + thousandths("p.stock") + ", " +
                        thousandths("p.min_stock") +
                        " FROM products p LEFT JOIN categories c ON c.id = p.category_id"
                        " WHERE p.id IN (SELECT value FROM json_each(:ids))",
                    {{":ids", std::string("[]")}}});
  // The active products with their category, which also make the entries of those that were sold.
  q.push_back(with_params("SELECT p.id, p.name, p.barcode, " + cents("p.price") + ", " + cents("p.buy_price") + ", " +
                              thousandths("p.stock") + ", " + thousandths("p.min_stock") +
                              ", p.expiry_date, c.id, c.name FROM products p LEFT JOIN categories c ON c.id = p.category_id"
                              " WHERE p.is_active = 1" + cat + " ORDER BY p.id",
                          period, f));
  // These two statements do not join products, so the category condition could not be applied to
  // them. The totals use the refund stored on each return and not the sum of its lines.
  if (!f.category_id) {
    q.push_back(with_params("SELECT fold_rows(:fold, r.total_refunded)"
                            " FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id WHERE " + ret,
                            period, f));
    q.push_back(with_params("SELECT fold_rows(:fold, " + line_columns +
                                " FROM invoices i CROSS JOIN invoice_items ii ON ii.invoice_id = i.id WHERE " + inv,
                            period, f));
  }
  return q;
}

Json build_reports_dashboard(db::Session& session, std::optional<std::string_view> preset,
                             std::optional<std::string_view> date_from, std::optional<std::string_view> date_to,
                             std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                             std::optional<std::string_view> payment_method) {
  // A refusal is thrown here, before the session is used.
  const DashboardPeriod period = resolve_dashboard_period(preset, date_from, date_to);
  const DashboardFilters filters = dashboard_filters(cashier_id, category_id, payment_method);
  const bool category_mode = filters.category_id.has_value();
  const auto queries = dashboard_queries(period, filters);

  dashboard_sales::TimeSums sums;
  report_folds::SoldProducts sold;
  // Has to run before the two steps below: read_inventory takes `sold`, and period_returns takes
  // `sums` when a category is set.
  fold_period_sales(session, queries, period, category_mode, sums, sold);
  // Inventory and alerts, stepped in id order; the entries of the products sold on the way.
  dashboard_inventory::Inventory inv =
      dashboard_inventory::read_inventory(session, queries[kInventory], queries[kProducts], sold, period.day_count >= 14);
  const ReturnTotals returns = period_returns(session, queries, category_mode, sums);

  const report_queries::Wide gross = sums.gross;
  // Can be negative, since returns are counted by their own date while their sales may lie in an
  // earlier period.
  const report_queries::Wide net = gross - returns.amount;
  // The average is net, not gross: 100.00 over 3 invoices gives 33.33. The test for zero invoices
  // keeps a period with returns but no sales from dividing by zero.
  const double average = sums.invoice_count > 0 ? report_queries::round2(money(net) / static_cast<double>(sums.invoice_count)) : 0.0;
  // The ranking puts the largest net quantity first.
  const ProductEntry* top = !inv.ranked.empty() && inv.ranked.front().net_qty() > 0 ? &inv.ranked.front() : nullptr;

  const Json days_json = day_points(period, sums);
  const HourSeries hourly = hour_points(sums);
  // Not const, because it is copied into the series and then moved into the tables, its last use.
  Json payments = payment_points(sums.payments);
  const Json top_products = product_points(inv.ranked);
  // `top` points into inv.ranked, so that list must stay unchanged until the document has been
  // filled.
  const dashboard_insights::Facts facts = insight_facts(sums, returns, inv, hourly, top);

  Json doc;
  doc["period"] = Json{{"preset", period.preset},
                       {"date_from", period.date_from},
                       {"date_to", period.date_to},
                       {"label", period.label},
                       {"day_count", period.day_count}};
  // The low-stock figure here adds the products that are out of stock: 3 low and 2 out give 5,
  // while the alerts list the two counts apart. The margin is kept in units of 0.00001 and rounded
  // to the cent on output, so 123456 units become 1.23.
  doc["kpis"] = Json{{"gross_sales", money(gross)},
                     {"net_sales", money(net)},
                     {"total_returns", money(returns.amount)},
                     {"return_count", returns.count},
                     {"invoice_count", sums.invoice_count},
                     {"average_invoice_value", average},
                     {"low_stock_products_count", inv.low + inv.out},
                     {"near_expiry_products_count", inv.near_expiry},
                     {"estimated_inventory_margin", report_queries::money_of_units(inv.margin)},
                     {"top_selling_product_name", top ? Json(top->name) : Json(nullptr)},
                     {"top_selling_product_qty", top ? Json(quantity(top->net_qty())) : Json(nullptr)}};
  // Two series deliberately share the same day points, which already carry gross, net and returns.
  doc["series"] = Json{{"sales_over_time", days_json},
                       {"returns_vs_sales", days_json},
                       {"top_products", top_products},
                       {"category_performance", category_points(inv.categories, kSeriesCategories)},
                       {"hourly_sales", hourly.points},
                       {"payment_methods", payments}};
  doc["insights"] = dashboard_insights::insights(facts);
  // Moves only the two alert lists out of `inv`; its categories are still read for the tables
  // below.
  doc["alerts"] = Json{{"low_stock_count", inv.low},
                       {"out_of_stock_count", inv.out},
                       {"near_expiry_count", inv.near_expiry},
                       {"low_stock", std::move(inv.low_items)},
                       {"near_expiry", std::move(inv.expiry_items)}};
  doc["tables"] = Json{{"top_products", top_products},
                       {"category_performance", category_points(inv.categories, kTableCategories)},
                       {"payment_methods", std::move(payments)}};
  return records::shape(schemas::ReportsDashboardOut::record(), doc);
}

}  // namespace zentill::reports_analytics_service
