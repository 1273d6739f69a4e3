/*
 * Holds the dashboard answer as plain structs, from the root ReportsDashboardOut down to single
 * chart rows, together with the body of a report message request. Each struct declares a static
 * record() that maps its members to JSON, so a new member must be added to that table as well
 * before it is read or written. Optional members may be null in the answer, whereas the others
 * always hold a value. Row types are shared between the chart and table sections, so changing one
 * affects both.
 */
#pragma once

// Answer records of the analytics dashboard. The dashboard service builds a JSON document and
// passes it through ReportsDashboardOut: declared order, defaults for what it leaves out, each
// value in its field's kind (whole quantities still written as 5.0, counts as integers).

#include "framework/records/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::schemas {

// The longest custom period of the dashboard, which holds one point per day: any ten calendar
// years (3650 days and at most three leap days), refused past that on `date_to`.
inline constexpr std::int64_t kDashboardMaxDays = 3653;
// The limit is written out inside this text, in years and in days, so it has to be changed
// together with kDashboardMaxDays.
inline constexpr const char* kDashboardPeriodTooLong = "لا يمكن أن تتجاوز الفترة المخصصة عشر سنوات (3653 يومًا)";

// The dates are strings, so code that needs to calculate with them must parse them first.
struct ReportsDashboardPeriodOut {
  std::string preset;
  std::string date_from;
  std::string date_to;
  std::string label;
  std::int64_t day_count = 0;
  static const records::Record<ReportsDashboardPeriodOut>& record();
};

// The initialisers agree with the defaults in record(), so a struct made in code and one read from
// an empty object hold the same values. Keep the two in step.
struct ReportsDashboardKpiOut {
  double gross_sales = 0.0;
  double net_sales = 0.0;
  double total_returns = 0.0;
  std::int64_t return_count = 0;
  std::int64_t invoice_count = 0;
  double average_invoice_value = 0.0;
  std::int64_t low_stock_products_count = 0;
  std::int64_t near_expiry_products_count = 0;
  // None means there is no figure to show, while 0.0 is a real margin of zero.
  std::optional<double> estimated_inventory_margin;
  std::optional<std::string> top_selling_product_name;
  std::optional<double> top_selling_product_qty;
  static const records::Record<ReportsDashboardKpiOut>& record();
};

// Carries sales and returns side by side, which lets the same type serve both sales_over_time and
// returns_vs_sales.
struct ReportsDashboardTimeSeriesPointOut {
  std::string key;
  std::string label;
  double gross_sales = 0.0;
  double net_sales = 0.0;
  double returns = 0.0;
  static const records::Record<ReportsDashboardTimeSeriesPointOut>& record();
};

// Quantities are doubles so that fractions such as 1.25 fit. Sold, returned and net are separate
// members, and nothing here keeps them consistent with each other.
struct ReportsDashboardProductSeriesPointOut {
  std::int64_t product_id = 0;
  std::string name;
  std::optional<std::string> barcode;
  std::optional<std::string> category_name;
  double sold_qty = 0.0;
  double returned_qty = 0.0;
  double net_qty = 0.0;
  double gross_revenue = 0.0;
  double returned_revenue = 0.0;
  double net_revenue = 0.0;
  std::optional<double> stock;
  std::optional<double> min_stock;
  static const records::Record<ReportsDashboardProductSeriesPointOut>& record();
};

// A row may have no category id, so code that matches rows by id has to handle none.
struct ReportsDashboardCategorySeriesPointOut {
  std::optional<std::int64_t> category_id;
  std::string category_name;
  double sold_qty = 0.0;
  double returned_qty = 0.0;
  double net_qty = 0.0;
  double gross_revenue = 0.0;
  double returned_revenue = 0.0;
  double net_revenue = 0.0;
  static const records::Record<ReportsDashboardCategorySeriesPointOut>& record();
};

// The count of invoices is an integer and the sales a double, matching the number kinds in its
// table.
struct ReportsDashboardHourlySeriesPointOut {
  std::int64_t hour = 0;
  std::string label;
  std::int64_t invoices = 0;
  double gross_sales = 0.0;
  static const records::Record<ReportsDashboardHourlySeriesPointOut>& record();
};

// The zero initialisers serve structs made in code; a document still has to give count and amount.
struct ReportsDashboardPaymentMethodPointOut {
  std::string payment_method;
  std::string label;
  std::int64_t count = 0;
  double amount = 0.0;
  static const records::Record<ReportsDashboardPaymentMethodPointOut>& record();
};

// Used for low stock and near expiry alike, so check the optional members before reading them:
// which ones are filled may differ between the lists.
struct ReportsDashboardAlertItemOut {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> barcode;
  std::optional<double> stock;
  std::optional<double> min_stock;
  std::optional<std::string> expiry_date;
  std::optional<std::int64_t> days_left;
  std::string status;
  static const records::Record<ReportsDashboardAlertItemOut>& record();
};

// The counts are independent of the vectors: a low_stock_count of 12 beside five listed rows is a
// valid state, so take totals from the counts and not from the list sizes.
struct ReportsDashboardAlertsOut {
  std::int64_t low_stock_count = 0;
  std::int64_t out_of_stock_count = 0;
  std::int64_t near_expiry_count = 0;
  std::vector<ReportsDashboardAlertItemOut> low_stock;
  std::vector<ReportsDashboardAlertItemOut> near_expiry;
  static const records::Record<ReportsDashboardAlertsOut>& record();
};

// The id is text here, whereas an alert row has an integer id.
struct ReportsDashboardInsightOut {
  std::string id;
  std::string type;
  std::string tone;
  std::string title;
  std::string body;
  std::string basis;
  static const records::Record<ReportsDashboardInsightOut>& record();
};

// Repeats three row types of the chart section, but as separate vectors, so the two sections may
// hold different rows.
struct ReportsDashboardTablesOut {
  std::vector<ReportsDashboardProductSeriesPointOut> top_products;
  std::vector<ReportsDashboardCategorySeriesPointOut> category_performance;
  std::vector<ReportsDashboardPaymentMethodPointOut> payment_methods;
  static const records::Record<ReportsDashboardTablesOut>& record();
};

// An empty vector stands for a chart without data; there is no null state for these members.
struct ReportsDashboardSeriesOut {
  std::vector<ReportsDashboardTimeSeriesPointOut> sales_over_time;
  std::vector<ReportsDashboardTimeSeriesPointOut> returns_vs_sales;
  std::vector<ReportsDashboardProductSeriesPointOut> top_products;
  std::vector<ReportsDashboardCategorySeriesPointOut> category_performance;
  std::vector<ReportsDashboardHourlySeriesPointOut> hourly_sales;
  std::vector<ReportsDashboardPaymentMethodPointOut> payment_methods;
  static const records::Record<ReportsDashboardSeriesOut>& record();
};

// Holds its sections by value, so they must be declared above it, and a copy of the root copies
// every row.
struct ReportsDashboardOut {
  ReportsDashboardPeriodOut period;
  ReportsDashboardKpiOut kpis;
  ReportsDashboardSeriesOut series;
  std::vector<ReportsDashboardInsightOut> insights;
  ReportsDashboardAlertsOut alerts;
  ReportsDashboardTablesOut tables;
  static const records::Record<ReportsDashboardOut>& record();
};

}  // namespace zentill::schemas

namespace zentill::schemas {

// Body of POST /reports/send-telegram: any JSON object; only `message` is read.
struct ReportMessageIn {
  // May hold any JSON type, null included, so its type has to be checked before use.
  records::Json message;
  static const records::Record<ReportMessageIn>& record();
};

}  // namespace zentill::schemas
