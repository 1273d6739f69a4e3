/*
 * Describes the JSON answer of the dashboard field by field, and the one small request body that
 * carries a report message. Each record() pairs a struct's members with their JSON names, value
 * kinds and defaults, and keeps the table in a function-local static. The tables form a tree:
 * ReportsDashboardOut nests the sections, and these list the row types through list_of. Nothing is
 * calculated here; totals, nets and counts are taken as the producer supplies them. A field
 * without a default has to be present in the document.
 */
#include "schemas/reports_schemas.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// Kind for a list whose elements follow T's own table, so T needs a static record(). Calling it
// while a parent table is being built also builds the child table if needed, which makes the order
// of the functions below irrelevant. A type must not list itself, directly or through a child:
// that would re-enter a static still being initialised, which is undefined behaviour.
template <class T>
Kind<std::vector<T>> list_of() {
  return list(nested(T::record()));
}

}  // namespace

// None of the five fields has a default, so the period must be described in full. The dates are
// plain text here, passed on in whatever format the producer chose.
const Record<ReportsDashboardPeriodOut>& ReportsDashboardPeriodOut::record() {
  using R = ReportsDashboardPeriodOut;
  // Initialisation of a local static is thread-safe, so several first requests at once still build
  // a single table. The same holds for each record() below.
  static const auto r = Record<R>("ReportsDashboardPeriodOut")
                            .field("preset", &R::preset, text())
                            .field("date_from", &R::date_from, text())
                            .field("date_to", &R::date_to, text())
                            .field("label", &R::label, text())
                            .field("day_count", &R::day_count, integer());
  return r;
}

// Plain figures fall back to zero, while the margin and the top product fall back to null, which
// keeps "not known" apart from a real 0. A document holding only gross_sales 120 gives net_sales
// 0.0, return_count 0 and a null margin.
const Record<ReportsDashboardKpiOut>& ReportsDashboardKpiOut::record() {
  using R = ReportsDashboardKpiOut;
  static const auto r =
      Record<R>("ReportsDashboardKpiOut")
          .field("gross_sales", &R::gross_sales, number(), 0.0)
          .field("net_sales", &R::net_sales, number(), 0.0)
          .field("total_returns", &R::total_returns, number(), 0.0)
          .field("return_count", &R::return_count, integer(), 0)
          .field("invoice_count", &R::invoice_count, integer(), 0)
          .field("average_invoice_value", &R::average_invoice_value, number(), 0.0)
          .field("low_stock_products_count", &R::low_stock_products_count, integer(), 0)
          .field("near_expiry_products_count", &R::near_expiry_products_count, integer(), 0)
          .field("estimated_inventory_margin", &R::estimated_inventory_margin, nullable(number()), std::nullopt)
          .field("top_selling_product_name", &R::top_selling_product_name, nullable(text()), std::nullopt)
          .field("top_selling_product_qty", &R::top_selling_product_qty, nullable(number()), std::nullopt);
  return r;
}

// Only key and label are required, so a point without any sales can leave out its three amounts
// and still appear on the chart with 0.0.
const Record<ReportsDashboardTimeSeriesPointOut>& ReportsDashboardTimeSeriesPointOut::record() {
  using R = ReportsDashboardTimeSeriesPointOut;
  static const auto r = Record<R>("ReportsDashboardTimeSeriesPointOut")
                            .field("key", &R::key, text())
                            .field("label", &R::label, text())
                            .field("gross_sales", &R::gross_sales, number(), 0.0)
                            .field("net_sales", &R::net_sales, number(), 0.0)
                            .field("returns", &R::returns, number(), 0.0);
  return r;
}

// Stock and minimum stock default to null rather than 0, since 0 would read as sold out. The net
// fields are not derived from the others: sold_qty 5 and returned_qty 2 without net_qty gives a
// net of 0.0, not 3, so the producer must set it.
const Record<ReportsDashboardProductSeriesPointOut>& ReportsDashboardProductSeriesPointOut::record() {
  using R = ReportsDashboardProductSeriesPointOut;
  static const auto r = Record<R>("ReportsDashboardProductSeriesPointOut")
                            .field("product_id", &R::product_id, integer())
                            .field("name", &R::name, text())
                            .field("barcode", &R::barcode, nullable(text()), std::nullopt)
                            .field("category_name", &R::category_name, nullable(text()), std::nullopt)
                            .field("sold_qty", &R::sold_qty, number(), 0.0)
                            .field("returned_qty", &R::returned_qty, number(), 0.0)
                            .field("net_qty", &R::net_qty, number(), 0.0)
                            .field("gross_revenue", &R::gross_revenue, number(), 0.0)
                            .field("returned_revenue", &R::returned_revenue, number(), 0.0)
                            .field("net_revenue", &R::net_revenue, number(), 0.0)
                            .field("stock", &R::stock, nullable(number()), std::nullopt)
                            .field("min_stock", &R::min_stock, nullable(number()), std::nullopt);
  return r;
}

// The id may be null but the name may not, so a row for goods without a category still needs a
// name to show. The net figures again come from the producer.
const Record<ReportsDashboardCategorySeriesPointOut>& ReportsDashboardCategorySeriesPointOut::record() {
  using R = ReportsDashboardCategorySeriesPointOut;
  static const auto r = Record<R>("ReportsDashboardCategorySeriesPointOut")
                            .field("category_id", &R::category_id, nullable(integer()), std::nullopt)
                            .field("category_name", &R::category_name, text())
                            .field("sold_qty", &R::sold_qty, number(), 0.0)
                            .field("returned_qty", &R::returned_qty, number(), 0.0)
                            .field("net_qty", &R::net_qty, number(), 0.0)
                            .field("gross_revenue", &R::gross_revenue, number(), 0.0)
                            .field("returned_revenue", &R::returned_revenue, number(), 0.0)
                            .field("net_revenue", &R::net_revenue, number(), 0.0);
  return r;
}

// An hour without invoices may be sent with just hour and label; its count and amount then become
// 0 and 0.0.
const Record<ReportsDashboardHourlySeriesPointOut>& ReportsDashboardHourlySeriesPointOut::record() {
  using R = ReportsDashboardHourlySeriesPointOut;
  static const auto r = Record<R>("ReportsDashboardHourlySeriesPointOut")
                            .field("hour", &R::hour, integer())
                            .field("label", &R::label, text())
                            .field("invoices", &R::invoices, integer(), 0)
                            .field("gross_sales", &R::gross_sales, number(), 0.0);
  return r;
}

// Unlike the other chart rows, count and amount have no default: a row that omits either is
// incomplete and is not read as zero.
const Record<ReportsDashboardPaymentMethodPointOut>& ReportsDashboardPaymentMethodPointOut::record() {
  using R = ReportsDashboardPaymentMethodPointOut;
  static const auto r = Record<R>("ReportsDashboardPaymentMethodPointOut")
                            .field("payment_method", &R::payment_method, text())
                            .field("label", &R::label, text())
                            .field("count", &R::count, integer())
                            .field("amount", &R::amount, number());
  return r;
}

// One row shape serves both the low stock and the near expiry list, so the stock pair and the
// expiry pair are nullable and a row may leave out what does not concern it. A days_left of 0 is a
// real value, distinct from null. The status must be given on both kinds of row.
const Record<ReportsDashboardAlertItemOut>& ReportsDashboardAlertItemOut::record() {
  using R = ReportsDashboardAlertItemOut;
  static const auto r = Record<R>("ReportsDashboardAlertItemOut")
                            .field("id", &R::id, integer())
                            .field("name", &R::name, text())
                            .field("barcode", &R::barcode, nullable(text()), std::nullopt)
                            .field("stock", &R::stock, nullable(number()), std::nullopt)
                            .field("min_stock", &R::min_stock, nullable(number()), std::nullopt)
                            .field("expiry_date", &R::expiry_date, nullable(text()), std::nullopt)
                            .field("days_left", &R::days_left, nullable(integer()), std::nullopt)
                            .field("status", &R::status, text());
  return r;
}

// The three counts are required and stand apart from the lists; nothing here compares them with
// the list lengths, so a list may hold fewer rows than its count. Out-of-stock products have a
// count but no list of their own.
const Record<ReportsDashboardAlertsOut>& ReportsDashboardAlertsOut::record() {
  using R = ReportsDashboardAlertsOut;
  static const auto r = Record<R>("ReportsDashboardAlertsOut")
                            .field("low_stock_count", &R::low_stock_count, integer())
                            .field("out_of_stock_count", &R::out_of_stock_count, integer())
                            .field("near_expiry_count", &R::near_expiry_count, integer())
                            .field("low_stock", &R::low_stock, list_of<ReportsDashboardAlertItemOut>(), {})
                            .field("near_expiry", &R::near_expiry, list_of<ReportsDashboardAlertItemOut>(), {});
  return r;
}

// All six texts are required. Type and tone are not limited to a set of words, so a new one needs
// no change here, but whoever displays the insights must know it.
const Record<ReportsDashboardInsightOut>& ReportsDashboardInsightOut::record() {
  using R = ReportsDashboardInsightOut;
  static const auto r = Record<R>("ReportsDashboardInsightOut")
                            .field("id", &R::id, text())
                            .field("type", &R::type, text())
                            .field("tone", &R::tone, text())
                            .field("title", &R::title, text())
                            .field("body", &R::body, text())
                            .field("basis", &R::basis, text());
  return r;
}

// These rows have the same types as the matching chart lists in ReportsDashboardSeriesOut, so a
// field added to one of those row tables appears in both places.
const Record<ReportsDashboardTablesOut>& ReportsDashboardTablesOut::record() {
  using R = ReportsDashboardTablesOut;
  static const auto r =
      Record<R>("ReportsDashboardTablesOut")
          .field("top_products", &R::top_products, list_of<ReportsDashboardProductSeriesPointOut>(), {})
          .field("category_performance", &R::category_performance,
                 list_of<ReportsDashboardCategorySeriesPointOut>(), {})
          .field("payment_methods", &R::payment_methods, list_of<ReportsDashboardPaymentMethodPointOut>(), {});
  return r;
}

// Each list defaults to empty, so a chart without data reaches the client as [] and not as null or
// a missing name. Sales over time and returns against sales share one point type, and each point
// holds both figures.
const Record<ReportsDashboardSeriesOut>& ReportsDashboardSeriesOut::record() {
  using R = ReportsDashboardSeriesOut;
  static const auto r =
      Record<R>("ReportsDashboardSeriesOut")
          .field("sales_over_time", &R::sales_over_time, list_of<ReportsDashboardTimeSeriesPointOut>(), {})
          .field("returns_vs_sales", &R::returns_vs_sales, list_of<ReportsDashboardTimeSeriesPointOut>(), {})
          .field("top_products", &R::top_products, list_of<ReportsDashboardProductSeriesPointOut>(), {})
          .field("category_performance", &R::category_performance,
                 list_of<ReportsDashboardCategorySeriesPointOut>(), {})
          .field("hourly_sales", &R::hourly_sales, list_of<ReportsDashboardHourlySeriesPointOut>(), {})
          .field("payment_methods", &R::payment_methods, list_of<ReportsDashboardPaymentMethodPointOut>(), {});
  return r;
}

// Root of the answer. Only insights may be left out; the five nested sections must be present. An
// empty object is enough for kpis, series and tables, whose fields all have defaults, but period
// and alerts also have required fields of their own.
const Record<ReportsDashboardOut>& ReportsDashboardOut::record() {
  using R = ReportsDashboardOut;
  // The first call builds the whole tree, as each nested kind asks its child type for its table;
  // later calls only return the reference.
  static const auto r =
      Record<R>("ReportsDashboardOut")
          .field("period", &R::period, nested(ReportsDashboardPeriodOut::record()))
          .field("kpis", &R::kpis, nested(ReportsDashboardKpiOut::record()))
          .field("series", &R::series, nested(ReportsDashboardSeriesOut::record()))
          .field("insights", &R::insights, list_of<ReportsDashboardInsightOut>(), {})
          .field("alerts", &R::alerts, nested(ReportsDashboardAlertsOut::record()))
          .field("tables", &R::tables, nested(ReportsDashboardTablesOut::record()));
  return r;
}

}  // namespace zentill::schemas

namespace zentill::schemas {

// The message is kept as raw JSON, so text, a number or an object all get through, and a missing
// message ends up as null just like an explicit one. Code using it has to check the type before
// treating it as text.
const records::Record<ReportMessageIn>& ReportMessageIn::record() {
  static const auto r = records::Record<ReportMessageIn>("ReportMessageIn")
                            .field("message", &ReportMessageIn::message, records::json_value(), nullptr);
  return r;
}

}  // namespace zentill::schemas
