#pragma once
// What the report services share: each report is a fixed list of aggregate statements, planned
// first (text and bound values) and then stepped row by row into the report's own accumulators.
// The plan is public so that the benchmark's limit program runs the very same statements.
//
// Money is summed in SQL as whole cents and quantities as whole thousandths (exact, and never
// 0.30000000000000004); times are bound in their stored text form so the range reads search the
// created_at indexes.
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zentill::report_queries {

using Value = std::variant<std::int64_t, std::string>;

struct Query {
  std::string sql;
  std::vector<std::pair<std::string, Value>> params;  // by name (":start")
};

db::Statement prepare(db::Session& session, const Query& query);

// Steps the statement as Statement::step does; a SUM that leaves 64 bits (SQLite's "integer
// overflow") throws std::overflow_error instead, the report's refusal of stored amounts it cannot
// show.
bool step_sums(db::Statement& statement);

// Steps every row of the query into `on_row`.
template <class F>
void each_row(db::Session& session, const Query& query, F&& on_row) {
  db::Statement statement = prepare(session, query);
  while (step_sums(statement)) on_row(static_cast<const db::Row&>(statement));
}

// SQL for a column as whole cents / thousandths (NULL stays NULL, SUM skips it).
std::string cents(std::string_view column);
std::string thousandths(std::string_view column);

// A stored number read as those statements compute it, CAST(ROUND(x * scale) AS INTEGER), but
// in C++: a pass that steps a million rows reads the bare columns, since SQL functions evaluated
// on every row cost more than the pass itself. None for NULL.
std::optional<std::int64_t> scaled(db::Cell cell, std::int64_t scale);  // two words: passed in registers

// Wide enough for sums of prices in cents times quantities in thousandths.
__extension__ typedef __int128 Wide;

// Figures added up from stored values are Wide: each value is read into 64 bits (scaled()
// saturates as SQL's CAST does), and a file holds far fewer than 2^62 rows, so a sum of them and
// the difference of two such sums stay within 128 bits. What may leave them (a product of
// such values, a sum of products) goes through the checked steps below.

// A whole number of cents or thousandths as the nearest double (1234 cents: 12.34), past 2^53
// too, where the count itself is no double.
double money(Wide cents);
double quantity(Wide thousandths);
// Nearest 0.01 of the exact binary value, ties to even.
double round2(double value);
// "12.50": cents with exactly two decimals.
std::string money_text(Wide cents);
// "-12": the digits of a whole number.
std::string whole_text(Wide value);

// a + b, a - b and a * b, or std::overflow_error when 128 bits do not hold the result: a figure
// of stored values that the answer cannot show.
Wide checked_add(Wide a, Wide b);
Wide checked_subtract(Wide a, Wide b);
Wide checked_multiply(Wide a, Wide b);
// Units of 0.00001 (a price in cents times a quantity in thousandths) to cents, ties to even;
// throws std::overflow_error when the cents do not fit 64 bits.
std::int64_t cents_half_even(Wide units);
// The same, or nothing when the cents do not fit 64 bits.
std::optional<std::int64_t> cents_of_units(Wide units);
// The same units as money: to the cent (in 128 bits), then the nearest double to those cents.
double money_of_units(Wide units);
// Thousandths to a whole number, ties to even (2.5 gives 2, 3.5 gives 4).
Wide whole_half_even(Wide thousandths);

// "2024-05-01".
std::string date_text(std::chrono::year_month_day day);

// A range bound in the stored text form.
std::string bound(time::Timestamp t);


}  // namespace zentill::report_queries
