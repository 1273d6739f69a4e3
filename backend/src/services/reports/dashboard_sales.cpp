#include "services/reports/dashboard_sales.hpp"

#include "framework/time/zone.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentill::dashboard_sales {

namespace {

using report_folds::HourFolder;
using report_folds::PaymentEntry;
using report_folds::Place;
using report_folds::SoldProducts;

// A fold reads its values by position: a statement that hands over another number is a mistake.
void expect_values(db::FoldRow row, int expected) {
  if (row.size() != expected) throw std::logic_error("fold_rows got " + std::to_string(row.size()) + " values");
}

// Every sales figure as the period's rows are folded: the totals, the day and hour series, the
// payment methods and the products. Invoices come one by one; a line belongs to the invoice
// started last when its pass carries the invoice's columns.
struct SaleFold {
  HourFolder& folder;
  TimeSums& sums;
  SoldProducts& sold;
  bool quarter_hours;
  // In category mode an invoice counts once however many of its lines belong to the category,
  // and its amount is the sum of those lines; otherwise it is the invoice's final total.
  bool line_amounts;

  std::optional<std::int64_t> invoice;  // the invoice whose rows are being read
  report_folds::PaymentIndex methods{sums.payments};
  PaymentEntry* payment = nullptr;  // of `invoice`; valid until the next invoice is started
  report_queries::Wide* day_gross = nullptr;
  report_queries::Wide* hour_gross = nullptr;
  report_folds::PlaceCache places;

  void add_amount(std::int64_t amount) {
    sums.gross += amount;
    payment->amount += amount;
    if (day_gross) *day_gross += amount;
    if (hour_gross) *hour_gross += amount;
  }

  void start_invoice(std::int64_t id, db::Cell created_at, db::Cell payment_method) {
    invoice = id;
    ++sums.invoice_count;
    // NULL reads as the empty text, which is no bucket either.
    const std::optional<Place> place = places.of(folder, created_at.text(), quarter_hours);
    day_gross = place && place->day_index >= 0 ? &sums.day_gross[static_cast<std::size_t>(place->day_index)] : nullptr;
    hour_gross = place ? &sums.hour_gross[static_cast<std::size_t>(place->hour)] : nullptr;
    if (place) ++sums.hour_invoices[static_cast<std::size_t>(place->hour)];
    // NULL reads as the empty text: both are "unknown".
    payment = &methods.of(payment_method.text(), id);
    ++payment->count;
    payment->first_id = std::min(payment->first_id, id);
  }

  // One line from value `at` on: id, product, quantity, subtotal.
  void add_line(db::FoldRow row, int at) {
    if (row.cell(at + 1).is_null()) return;  // a line without a product
    const auto qty = report_queries::scaled(row.cell(at + 2), 1000).value_or(0);
    const auto amount = report_queries::scaled(row.cell(at + 3), 100).value_or(0);
    if (line_amounts) add_amount(amount);
    sold.sale(row.integer(at + 1)).add(row.integer(at), qty, amount);
  }
};

// The period's invoices: id, created_at, payment_method, final_total.
// Each fold copies the row's view (two words) first: a copy stays in registers across the calls
// into SQLite, where the caller's object would be read again after each.
struct InvoiceRows final : db::RowFold {
  SaleFold& f;
  explicit InvoiceRows(SaleFold& fold) : f(fold) {}
  void add(const db::FoldRow& values) override {
    const db::FoldRow row = values;
    expect_values(row, 4);
    f.start_invoice(row.integer(0), row.cell(1), row.cell(2));
    f.add_amount(report_queries::scaled(row.cell(3), 100).value_or(0));
  }
};

// The period's lines alone: id, product, quantity, subtotal.
struct LineRows final : db::RowFold {
  SaleFold& f;
  explicit LineRows(SaleFold& fold) : f(fold) {}
  void add(const db::FoldRow& values) override {
    const db::FoldRow row = values;
    expect_values(row, 4);
    f.add_line(row, 0);
  }
};

// The category's lines with their invoice: invoice id, created_at, payment_method, then the line.
struct InvoiceLineRows final : db::RowFold {
  SaleFold& f;
  explicit InvoiceLineRows(SaleFold& fold) : f(fold) {}
  void add(const db::FoldRow& values) override {
    const db::FoldRow row = values;
    expect_values(row, 7);
    const std::int64_t id = row.integer(0);
    if (f.invoice != id) f.start_invoice(id, row.cell(1), row.cell(2));
    f.add_line(row, 3);
  }
};

// The return lines of the period, return by return: the day series, the refunds and the
// returned products. Return id, created_at, then the line: id, product, quantity, subtotal.
struct ReturnLineRows final : db::RowFold {
  HourFolder& folder;
  TimeSums& sums;
  SoldProducts& sold;
  bool quarter_hours;
  std::optional<std::int64_t> return_id;
  report_queries::Wide* day_returns = nullptr;
  std::array<char, 16> key_buf{};

  ReturnLineRows(HourFolder& fo, TimeSums& s, SoldProducts& so, bool quarter)
      : folder(fo), sums(s), sold(so), quarter_hours(quarter) {}

  void add(const db::FoldRow& values) override {
    const db::FoldRow row = values;
    expect_values(row, 6);
    const std::int64_t id = row.integer(0);
    if (return_id != id) {
      return_id = id;
      ++sums.return_count;
      day_returns = nullptr;
      if (const db::Cell created_at = row.cell(1); !created_at.is_null()) {
        const auto p = folder.place(report_folds::hour_key(created_at.text(), quarter_hours, key_buf));
        if (p && p->day_index >= 0) day_returns = &sums.day_returns[static_cast<std::size_t>(p->day_index)];
      }
    }
    const auto qty = report_queries::scaled(row.cell(4), 1000).value_or(0);
    const auto amount = report_queries::scaled(row.cell(5), 100).value_or(0);
    sums.return_lines += amount;
    if (day_returns) *day_returns += amount;
    sold.returned(row.integer(3)).add(row.integer(2), qty, amount);
  }
};

void fold_query(db::Session& session, const report_queries::Query& query, db::RowFold& fold) {
  db::Statement statement = report_queries::prepare(session, query);
  db::fold_rows(statement, ":fold", fold);
}

}  // namespace

bool fold_sales(db::Session& session, const Passes& passes, std::chrono::local_days first_day, std::int64_t day_count,
                bool quarter_hours, TimeSums& sums, SoldProducts& sold) {
  HourFolder folder{tz::local_timezone(), first_day, day_count, quarter_hours};
  sums = TimeSums{};
  sums.day_gross.assign(static_cast<std::size_t>(day_count), 0);
  sums.day_returns.assign(static_cast<std::size_t>(day_count), 0);
  sold.clear();
  SaleFold sales{folder, sums, sold, quarter_hours, passes.lines == nullptr};
  if (passes.lines == nullptr) {
    InvoiceLineRows rows(sales);
    fold_query(session, passes.sales, rows);
  } else {
    InvoiceRows invoices(sales);
    fold_query(session, passes.sales, invoices);
    LineRows lines(sales);
    fold_query(session, *passes.lines, lines);
  }
  ReturnLineRows returns(folder, sums, sold, quarter_hours);
  fold_query(session, passes.returns, returns);
  return !folder.unclean;
}

}  // namespace zentill::dashboard_sales
