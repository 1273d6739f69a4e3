#include "services/reports/report_queries.hpp"

#include "framework/db/codec.hpp"
#include "framework/decimal/decimal.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace zentill::report_queries {

db::Statement prepare(db::Session& session, const Query& query) {
  db::Statement statement = session.prepare(query.sql);
  for (const auto& [name, value] : query.params) {
    const int index = statement.parameter_index(name);
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
  }
  return statement;
}

bool step_sums(db::Statement& statement) {
  try {
    return statement.step();
  } catch (const db::Error& e) {
    // SUM over integers refuses a total past 64 bits with this text (TOTAL would round it).
    if (e.primary_code() == SQLITE_ERROR && std::string_view(e.what()).starts_with("integer overflow")) {
      throw std::overflow_error(std::string("a sum of stored amounts outside 64 bits: ") + e.what());
    }
    throw;
  }
}

std::string cents(std::string_view column) {
  return "CAST(ROUND(" + std::string(column) + " * 100) AS INTEGER)";
}

std::string thousandths(std::string_view column) {
  return "CAST(ROUND(" + std::string(column) + " * 1000) AS INTEGER)";
}

std::optional<std::int64_t> scaled(db::Cell cell, std::int64_t scale) {
  constexpr double kLargest = 9223372036854775807.0;
  // CAST(real AS INTEGER): the nearest end for values beyond the 64-bit range, else truncation.
  const auto to_integer = [](double r) -> std::int64_t {
    if (r <= -kLargest) return std::numeric_limits<std::int64_t>::min();
    if (r >= kLargest) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
  };
  // ROUND(r): half away from zero; beyond 2^52 a real has no fraction left to round.
  constexpr double kWhole = 4503599627370496.0;
  const auto round = [](double r) {
    if (r < -kWhole || r > kWhole) return r;
    return static_cast<double>(static_cast<std::int64_t>(r + (r < 0 ? -0.5 : 0.5)));
  };
  // Up to 2^52 either way a double holds every whole number: there the rounded value is read as
  // an integer at once, as the round trip through a double gives it.
  if (cell.is_null()) return std::nullopt;
  if (cell.is_integer()) {
    // An integer product stays whole (a real once it overflows), and ROUND makes it a real.
    std::int64_t product = 0;
    const std::int64_t v = cell.integer();
    if (__builtin_mul_overflow(v, scale, &product)) return to_integer(round(static_cast<double>(v) * static_cast<double>(scale)));
    if (product >= -static_cast<std::int64_t>(kWhole) && product <= static_cast<std::int64_t>(kWhole)) return product;
    return to_integer(round(static_cast<double>(product)));
  }
  // A real, or a text or blob read as its number (as SQL's arithmetic reads it).
  const double r = cell.real() * static_cast<double>(scale);
  if (r >= -kWhole && r <= kWhole) return static_cast<std::int64_t>(r + (r < 0 ? -0.5 : 0.5));
  return to_integer(round(r));
}

double money(Wide c) { return decimal::nearest_double(c, 2); }

double quantity(Wide t) { return decimal::nearest_double(t, 3); }

double round2(double value) { return decimal::round_binary(value, 2); }

namespace {

constexpr Wide kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr Wide kInt64Max = std::numeric_limits<std::int64_t>::max();

// The digits of |v|, with at least `min_digits` of them (zeros in front).
std::string magnitude_digits(Wide v, std::size_t min_digits) {
  __extension__ typedef unsigned __int128 Unsigned;
  Unsigned m = v < 0 ? Unsigned(0) - static_cast<Unsigned>(v) : static_cast<Unsigned>(v);
  char buf[48];  // 2^127 has 39 digits
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  while (static_cast<std::size_t>(end - p) < min_digits && p > buf) *--p = '0';
  return std::string(p, end);
}

[[noreturn]] void refuse_figure(const char* what) {
  throw std::overflow_error(std::string("a figure of stored values outside 128 bits: ") + what);
}

}  // namespace

std::string money_text(Wide c) {
  // A Decimal holds every count of cents but the lowest.
  if (c > kInt64Min && c <= kInt64Max) return decimal::Decimal::from_units(static_cast<std::int64_t>(c), 2).to_string();
  const std::string digits = magnitude_digits(c, 3);
  const std::size_t whole = digits.size() - 2;
  std::string out(c < 0 ? "-" : "");
  return out.append(digits, 0, whole).append(1, '.').append(digits, whole, 2);
}

std::string whole_text(Wide v) {
  if (v >= kInt64Min && v <= kInt64Max) return std::to_string(static_cast<std::int64_t>(v));
  std::string out(v < 0 ? "-" : "");
  return out.append(magnitude_digits(v, 1));
}

Wide checked_add(Wide a, Wide b) {
  Wide out = 0;
  if (__builtin_add_overflow(a, b, &out)) refuse_figure("a sum");
  return out;
}

Wide checked_subtract(Wide a, Wide b) {
  Wide out = 0;
  if (__builtin_sub_overflow(a, b, &out)) refuse_figure("a difference");
  return out;
}

Wide checked_multiply(Wide a, Wide b) {
  Wide out = 0;
  if (__builtin_mul_overflow(a, b, &out)) refuse_figure("a product");
  return out;
}

namespace {

// v / kDivisor rounded half to even. A price times a stock nearly always fits in 64 bits, where
// the division by a constant is a multiplication (a 128-bit division is a call).
template <std::int64_t kDivisor>
Wide divide_half_even(Wide v) {
  constexpr Wide kNarrow = Wide(1) << 62;
  if (v > -kNarrow && v < kNarrow) return decimal::divide_half_even<std::int64_t>(static_cast<std::int64_t>(v), kDivisor);
  return decimal::divide_half_even<Wide>(v, kDivisor);
}

}  // namespace

std::optional<std::int64_t> cents_of_units(Wide units) {
  const Wide cents = divide_half_even<1000>(units);
  if (cents > std::numeric_limits<std::int64_t>::max() || cents < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(cents);
}

std::int64_t cents_half_even(Wide units) {
  const auto cents = cents_of_units(units);
  if (!cents) throw std::overflow_error("sum of money outside 64 bits");
  return *cents;
}

double money_of_units(Wide units) { return decimal::nearest_double(divide_half_even<1000>(units), 2); }

Wide whole_half_even(Wide t) { return divide_half_even<1000>(t); }

std::string date_text(std::chrono::year_month_day d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string bound(time::Timestamp t) { return db::sql_timestamp(t); }

}  // namespace zentill::report_queries
