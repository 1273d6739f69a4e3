#pragma once
// Text forms of timestamps. A Timestamp is a naive UTC value (no zone attached, UTC fields):
// the form in which times are stored, compared and bound as range bounds.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::time {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// Clock fields without a zone, as read from a wall clock or from text without an offset.
using WallTime = std::chrono::local_time<std::chrono::microseconds>;

// The text forms hold years 1 to 9999 only.
bool in_text_range(Timestamp t);
bool in_text_range(WallTime t);

// "2025-01-15 10:00:00.000000": the stored form, always six fraction digits.
// Throws std::out_of_range outside years 1..9999 (also for the other formatters).
std::string format_storage(Timestamp t);
// "2025-01-15T10:00:00", with ".123000" only when the microseconds are not zero.
std::string format_iso(Timestamp t);
// The same text written at `p`, which has kIsoRoom bytes; answers its end.
inline constexpr std::size_t kIsoRoom = 26;
char* put_iso(char* p, Timestamp t);
// The same with an offset: "2025-01-15T12:00:00+02:00".
std::string format_iso(WallTime wall, std::chrono::seconds offset);
// "+02:00", "-05:00"; seconds are shown only when present ("+02:20:54").
std::string format_offset(std::chrono::seconds offset);

// An ISO 8601 date or date and time as written.
struct IsoDateTime {
  WallTime fields;                             // clock fields as written (midnight for a date alone)
  std::optional<std::chrono::seconds> offset;  // absent when the text names no offset
  bool has_time = false;                       // false for a date alone

  // The instant: fields minus the offset; fields taken as UTC when there is no offset.
  Timestamp utc() const { return Timestamp{fields.time_since_epoch()} - offset.value_or(std::chrono::seconds{0}); }
};

struct IsoForms {
  bool date_only = true;    // "2025-03-15" alone
  bool basic_date = false;  // "20250315" (date digits without hyphens)
};

// Reads YYYY-MM-DD, then optionally "T" or a blank and HH:MM[:SS[.f]] (1 to 6 fraction digits),
// then optionally "Z" or an offset +HH:MM, +HHMM or +HH. No blanks around the text.
// Impossible dates (February 30, month 13) and times are refused. Nullopt when unreadable.
std::optional<IsoDateTime> parse_iso(std::string_view text, IsoForms forms = {});

// A stored or ISO timestamp as naive UTC: an offset is converted to UTC (10:00+03:00 gives
// 07:00), text without one is taken as UTC already, a date alone as its midnight.
// Nullopt when unreadable or when the UTC value leaves years 1..9999.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace zentill::time
