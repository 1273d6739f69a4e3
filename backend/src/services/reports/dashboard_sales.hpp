#pragma once
// The dashboard's sales folds: the period's invoices, their lines and the return lines, each pass
// folded inside its statement into the totals, the local day and hour series, the payment
// methods and the products' tallies.
#include "framework/db/sqlite.hpp"
#include "services/reports/report_folds.hpp"
#include "services/reports/report_queries.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zentill::dashboard_sales {

// Amounts in cents, in 128 bits (see report_queries::Wide).
struct TimeSums {
  std::vector<report_queries::Wide> day_gross, day_returns;
  std::array<std::int64_t, 24> hour_invoices{};
  std::array<report_queries::Wide, 24> hour_gross{};
  std::vector<report_folds::PaymentEntry> payments;
  report_queries::Wide gross = 0;
  std::int64_t invoice_count = 0;
  report_queries::Wide return_lines = 0;  // over the return lines
  std::int64_t return_count = 0;
};

// The passes, as the dashboard plans them. Without a category, `sales` hands over each invoice
// (id, created_at, payment_method, final_total) and `lines` its lines (id, product, quantity,
// subtotal); with one, `lines` is null and `sales` hands over the category's lines with their
// invoice's first three columns. `returns` hands over return id, created_at and the line.
struct Passes {
  const report_queries::Query& sales;
  const report_queries::Query* lines;
  const report_queries::Query& returns;
};

// Folds the passes over the days from `first_day`. False when an hour bucket could not be placed
// cleanly (a clock change or a part-hour offset inside it): the caller folds again by quarter
// hours.
bool fold_sales(db::Session& session, const Passes& passes, std::chrono::local_days first_day, std::int64_t day_count,
                bool quarter_hours, TimeSums& sums, report_folds::SoldProducts& sold);

}  // namespace zentill::dashboard_sales
