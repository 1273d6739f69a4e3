#pragma once
// Column values that SQLite has no type of its own for.
//
//   decimal    bound as the nearest binary double (a NUMERIC column keeps a whole value as an
//              integer); read back as a decimal with exactly the column's places: the stored
//              number's exact value rounded half to even, so 2.675 bound to a two-place column
//              reads back as 2.67 (its binary value lies below the tie).
//   timestamp  naive UTC text "YYYY-MM-DD HH:MM:SS.ffffff"; text that carries an offset is
//              converted to UTC before it is bound.
//   boolean    nothing to do here: the sqlite layer binds bool as 1 / 0 and reads non-zero as
//              true.
//
// The sql_* functions give values that Session::exec / query and Statement::bind take as they
// are: session.exec("UPDATE t SET price = ?, at = ? WHERE id = ?", sql_decimal(p), sql_timestamp(t), id).
#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zentill::db {

double sql_decimal(const decimal::Decimal& value);
std::optional<double> sql_decimal(const std::optional<decimal::Decimal>& value);

std::string sql_timestamp(time::Timestamp value);
std::optional<std::string> sql_timestamp(const std::optional<time::Timestamp>& value);
// An ISO value as written by a client: its offset, if any, is applied (10:00+03:00 is stored as
// 07:00); without one the fields are taken as UTC already.
std::string sql_timestamp(const time::IsoDateTime& value);
// The same for text (the stored form or ISO 8601). Throws std::invalid_argument when unreadable.
std::string sql_timestamp_text(std::string_view text);

// Readers. A NULL read by a non-optional reader, and a stored value of the wrong kind (a blob, text
// that is not a number or not a timestamp), throw db::Error with SQLITE_MISMATCH.
decimal::Decimal get_decimal(const Row& row, int index, int places);
std::optional<decimal::Decimal> get_optional_decimal(const Row& row, int index, int places);
time::Timestamp get_timestamp(const Row& row, int index);
std::optional<time::Timestamp> get_optional_timestamp(const Row& row, int index);

// The storage class of a column of the current row: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT,
// SQLITE_BLOB or SQLITE_NULL.
int column_storage_class(const Row& row, int index);

}  // namespace zentill::db
