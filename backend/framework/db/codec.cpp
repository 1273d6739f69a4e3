/*
 * Converts between SQLite column values and the program's decimals and timestamps. The binding
 * half turns a decimal into a double and a timestamp into its storage text. The reading half first
 * asks for the storage class of the column, which also checks the index, and converts by that
 * class. The non-optional readers call the optional ones and turn an empty result into an error,
 * so the two kinds differ only on NULL. Complaints about a stored value go through one helper that
 * names the column by its index.
 */
#include "framework/db/codec.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace zentill::db {

namespace {

// Integers strictly inside this bound can be multiplied by 1000, the largest entry of kPowers, and
// stay below 10^18, which a signed 64-bit integer holds.
constexpr std::int64_t kWholeFast = 1'000'000'000'000'000;  // 10^15
constexpr std::int64_t kPowers[] = {1, 10, 100, 1000};

[[noreturn]] void mismatch(int index, const std::string& what) {
  throw Error(SQLITE_MISMATCH, "column " + std::to_string(index) + " " + what);
}

// The text is fetched before its byte count, because the fetch may convert the value and change
// the count. The view points into SQLite's memory, so it ends when the statement is stepped, reset
// or finalized.
std::string_view column_text(sqlite3_stmt* stmt, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return text == nullptr ? std::string_view() : std::string_view(text, sqlite3_column_bytes(stmt, index));
}

}  // namespace

// SQLite leaves the result for a column out of range undefined, hence the check. The class has to
// be asked before a read converts the value, since it is undefined after a conversion.
int column_storage_class(const Row& row, int index) {
  if (index < 0 || index >= row.column_count()) {
    throw Error(SQLITE_RANGE, "column index " + std::to_string(index) + " out of range");
  }
  return sqlite3_column_type(row.handle(), index);
}

double sql_decimal(const decimal::Decimal& value) { return value.to_double(); }

std::optional<double> sql_decimal(const std::optional<decimal::Decimal>& value) {
  if (!value) return std::nullopt;
  return value->to_double();
}

std::string sql_timestamp(time::Timestamp value) { return time::format_storage(value); }

std::optional<std::string> sql_timestamp(const std::optional<time::Timestamp>& value) {
  if (!value) return std::nullopt;
  return time::format_storage(*value);
}

std::string sql_timestamp(const time::IsoDateTime& value) { return time::format_storage(value.utc()); }

std::string sql_timestamp_text(std::string_view text) {
  const auto parsed = time::parse_timestamp(text);
  if (!parsed) throw std::invalid_argument("not a timestamp: " + std::string(text));
  return time::format_storage(*parsed);
}

std::optional<decimal::Decimal> get_optional_decimal(const Row& row, int index, int places) {
  sqlite3_stmt* stmt = row.handle();
  switch (column_storage_class(row, index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER: {
      const std::int64_t stored = sqlite3_column_int64(stmt, index);
      // Whole numbers of a column's size scale without overflow; quantize checks the others.
      if (places >= 0 && places <= 3 && stored > -kWholeFast && stored < kWholeFast) {
        // A stored 12 read with two places becomes 12 * 100 = 1200 units, that is 12.00.
        return decimal::Decimal::from_units(stored * kPowers[places], places);
      }
      return decimal::Decimal::from_int(stored).quantize(places);
    }
    case SQLITE_FLOAT: {
      // Round the binary value itself, then take the short text of the result: rounding the
      // short text of the stored double instead would turn 2.67499999... into 2.68. Lists read
      // thousands of these, so the texts are skipped where plain arithmetic gives the same units.
      const double stored = sqlite3_column_double(stmt, index);
      if (const auto units = decimal::rounded_units(stored, places)) return decimal::Decimal::from_units(*units, places);
      return decimal::Decimal::from_double_text(decimal::round_binary(stored, places), places);
    }
    case SQLITE_TEXT: {
      const std::string_view text = column_text(stmt, index);
      try {
        return decimal::Decimal::parse_rounded(text, places);
      } catch (const decimal::DecimalError&) {
        mismatch(index, "holds text that is not a number: " + std::string(text));
      }
    }
    default:
      // mismatch() does not return, so no path leaves the switch without a value or an exception.
      mismatch(index, "holds a blob where a number was expected");
  }
}

decimal::Decimal get_decimal(const Row& row, int index, int places) {
  auto value = get_optional_decimal(row, index, places);
  if (!value) mismatch(index, "is NULL where a number was expected");
  return *value;
}

std::optional<time::Timestamp> get_optional_timestamp(const Row& row, int index) {
  sqlite3_stmt* stmt = row.handle();
  switch (column_storage_class(row, index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_TEXT: {
      const std::string_view text = column_text(stmt, index);
      if (auto value = time::parse_timestamp(text)) return value;
      mismatch(index, "holds text that is not a timestamp: " + std::string(text));
    }
    default:
      // Integers and floats are refused along with blobs: a number is not taken for a count of
      // seconds.
      mismatch(index, "holds a number or blob where timestamp text was expected");
  }
}

time::Timestamp get_timestamp(const Row& row, int index) {
  auto value = get_optional_timestamp(row, index);
  if (!value) mismatch(index, "is NULL where a timestamp was expected");
  return *value;
}

}  // namespace zentill::db
