/*
 * Checks how time text, the local time zone and local calendar ranges map to UTC instants.
 * Timestamps are first tested as plain text, in UTC and without a zone. The later tests install a
 * zone with ScopedTimezone, and the day, month and local-time functions then read it without being
 * passed it, so that object has to outlive the calls. Where "now" matters, ScopedClock replaces
 * the clock in the same way. Expected values are built in UTC with one small helper, and the range
 * tests share a table type that holds both the bounds and the length.
 */
#include "framework/time/zone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zentill::tz {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// Builds a UTC instant from calendar fields. The hours and minutes are added as durations to
// midnight, so no zone rule touches an expected value. Sub-minute parts are added by the caller,
// as in at(2025, 1, 15, 10) + 5us.
Timestamp at(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return Timestamp{sys_days{year{y} / m / d}} + std::chrono::hours{hour} + std::chrono::minutes{minute};
}

// Appears only in failure messages. GoogleTest evaluates the streamed text when an expectation
// fails, so a passing case never formats its range.
std::string show(const TimeRange& r) { return time::format_storage(r.start) + " .. " + time::format_storage(r.end); }

// ---- timestamp text -------------------------------------------------------------------------

TEST(TimestampText, FormatsStorageAndIsoForms) {
  const Timestamp t = at(2025, 1, 15, 10);
  EXPECT_EQ(time::format_storage(t), "2025-01-15 10:00:00.000000");
  EXPECT_EQ(time::format_storage(t + 5us), "2025-01-15 10:00:00.000005");
  EXPECT_EQ(time::format_storage(at(1, 1, 1)), "0001-01-01 00:00:00.000000");
  EXPECT_EQ(time::format_iso(t), "2025-01-15T10:00:00");
  // A fraction is written with six digits as soon as it is not zero, so 123 ms becomes .123000; a
  // whole second gets no fraction at all in this form.
  EXPECT_EQ(time::format_iso(t + 123ms), "2025-01-15T10:00:00.123000");
  // The year has four digits in the stored form, so 10000 has to throw instead of producing a
  // longer text.
  EXPECT_THROW(time::format_storage(at(10000, 1, 1)), std::out_of_range);
}

TEST(TimestampText, FormatsOffsets) {
  EXPECT_EQ(time::format_offset(2h), "+02:00");
  EXPECT_EQ(time::format_offset(-5h), "-05:00");
  EXPECT_EQ(time::format_offset(0s), "+00:00");
  // The hour part is zero here, so the sign has to come from the whole offset; formatting the
  // hours as a signed number would lose the minus.
  EXPECT_EQ(time::format_offset(-30min), "-00:30");
  // Seconds are appended only when the offset has some; the cases above stop at the minutes.
  EXPECT_EQ(time::format_offset(2h + 20min + 54s), "+02:20:54");
}

struct ParseCase {
  const char* text;
  // The instant expected once the written offset has been subtracted.
  Timestamp utc;
};

// The offset is subtracted from the written fields: 10:00 at +03:00 is 07:00 UTC, and 10:00 at
// -05:30 is 15:30. The subtraction may cross a date, as 01:00 at +03:00 falls on the day before,
// or a year, as 23:30 on December 31 at -01:00 is 00:30 on January 1. The offset may be written
// +02:00, +0200, +02 or Z.
TEST(TimestampText, ConvertsOffsetsToUtc) {
  const std::vector<ParseCase> cases = {
      {"2025-01-15T10:00:00+03:00", at(2025, 1, 15, 7)},
      {"2025-01-15T10:00:00-05:30", at(2025, 1, 15, 15, 30)},
      {"2025-01-15T10:00:00Z", at(2025, 1, 15, 10)},
      {"2025-01-15T10:00:00+00:00", at(2025, 1, 15, 10)},
      {"2025-01-15T01:00:00+03:00", at(2025, 1, 14, 22)},
      {"2025-12-31T23:30:00-01:00", at(2026, 1, 1, 0, 30)},
      {"2025-01-15T10:00:00.123+0200", at(2025, 1, 15, 8) + 123ms},
      {"2025-01-15T10:00+02", at(2025, 1, 15, 8)},
      // Without an offset the fields are UTC already: the stored form and its relatives.
      {"2025-01-15 10:00:00.123456", at(2025, 1, 15, 10) + 123456us},
      {"2025-01-15T10:00:00.5", at(2025, 1, 15, 10) + 500ms},
      {"2025-01-15T10:00", at(2025, 1, 15, 10)},
      {"2025-01-15", at(2025, 1, 15)},
  };
  for (const auto& c : cases) {
    const auto parsed = time::parse_timestamp(c.text);
    // ASSERT leaves the test at once, so the next line never dereferences an empty optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(time::format_storage(*parsed), time::format_storage(c.utc)) << c.text;
  }
}

// parse_iso keeps the written fields and the offset apart: the fields stay at 10:00 and are not
// moved to 07:00. Comparing the durations since the epoch checks the written numbers alone.
TEST(TimestampText, KeepsWhatWasWritten) {
  const auto parsed = time::parse_iso("2025-01-15T10:00:00+03:00");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->fields.time_since_epoch(), at(2025, 1, 15, 10).time_since_epoch());
  EXPECT_EQ(parsed->offset, std::optional<std::chrono::seconds>{3h});
  EXPECT_TRUE(parsed->has_time);

  const auto bare = time::parse_iso("2025-01-15");
  ASSERT_TRUE(bare.has_value());
  // A missing offset stays distinct from an offset of zero, and has_time tells a bare date from a
  // written midnight.
  EXPECT_FALSE(bare->offset.has_value());
  EXPECT_FALSE(bare->has_time);
}

// The whole text must match, so blanks at either end fail. A time needs its minutes, a fraction
// has one to six digits, and second 60 and hour 24 are out of range. Dates must exist: 2025 has no
// February 29. The case in year 1 has valid fields, but 00:30 at +01:00 is 23:30 UTC in year 0, so
// the range has to be checked after the offset is applied.
TEST(TimestampText, RefusesUnreadableText) {
  for (const char* text : {"", " 2025-01-15T10:00:00", "2025-01-15T10:00:00 ", "2025-01-15T10",
                           "2025-01-15T10:00:00.1234567", "2025-01-15T10:00:00.", "2025-01-15T24:00",
                           "2025-01-15T10:60", "2025-01-15T10:00:60", "2025-01-15T10:00:00+24:00",
                           "2025-01-15T10:00:00+02:60", "2025-01-15T10:00:00+2", "2025-01-15X10:00",
                           "2025-02-29T10:00", "2025-13-01", "0000-01-01", "20250115",
                           "0001-01-01T00:30:00+01:00", "15/01/2025"}) {
    EXPECT_FALSE(time::parse_timestamp(text).has_value()) << text;
  }
}

TEST(TimestampText, StoredFormRoundTrips) {
  // The last value is 23:59 plus 59,999,999 microseconds, which is 9999-12-31 23:59:59.999999, the
  // final microsecond the stored form can hold. With year 1 it covers both ends of the range.
  for (const Timestamp t : {at(2025, 1, 15, 10) + 1us, at(1, 1, 1), at(9999, 12, 31, 23, 59) + 59999999us}) {
    EXPECT_EQ(time::parse_timestamp(time::format_storage(t)), std::optional<Timestamp>{t});
  }
}

// ---- settling the zone ----------------------------------------------------------------------

struct SettleCase {
  // nullopt stands for a setting that is absent, which is not the same as one that is present but
  // blank.
  std::optional<std::string_view> app_timezone;
  std::optional<std::string_view> offset_hours;
  std::string configured;
  // Differs from the configured name when the zone is unknown: the configured name is kept for
  // messages, while the resolved one describes the offset in effect.
  std::string resolved;
  bool fixed;
};

// An absent or blank name gives Asia/Jerusalem, and blanks around a name are trimmed. A name the
// database lacks falls back to the offset, which is +2 when none is given. Names are
// case-sensitive, so asia/jerusalem counts as unknown and takes the offset 23.
TEST(TimezoneSettle, ResolvesZoneOrFixedOffset) {
  const std::vector<SettleCase> cases = {
      {std::nullopt, std::nullopt, "Asia/Jerusalem", "Asia/Jerusalem", false},
      {"   ", std::nullopt, "Asia/Jerusalem", "Asia/Jerusalem", false},
      {" Europe/London\t", std::nullopt, "Europe/London", "Europe/London", false},
      {"Israel", std::nullopt, "Israel", "Israel", false},
      {"Nowhere/Atlantis", std::nullopt, "Nowhere/Atlantis", "UTC+02:00", true},
      {"Nowhere/Atlantis", "-5", "Nowhere/Atlantis", "UTC-05:00", true},
      {"Nowhere/Atlantis", " +0 ", "Nowhere/Atlantis", "UTC+00:00", true},
      {"asia/jerusalem", "23", "asia/jerusalem", "UTC+23:00", true},
      // A usable zone does not need the offset, however large.
      {"Asia/Jerusalem", "99", "Asia/Jerusalem", "Asia/Jerusalem", false},
  };
  for (const auto& c : cases) {
    const ScopedTimezone zone(c.app_timezone, c.offset_hours);
    EXPECT_EQ(default_timezone(), c.configured) << c.configured;
    EXPECT_EQ(local_timezone().name(), c.resolved) << c.configured;
    EXPECT_EQ(local_timezone().is_fixed(), c.fixed) << c.configured;
    // A zone the database lacks is said at start, with the offset in effect instead.
    const auto note = unknown_zone_note(timezone_settings());
    if (c.fixed) {
      ASSERT_TRUE(note) << c.configured;
      EXPECT_EQ(*note, "The time zone '" + c.configured + "' (APP_TIMEZONE) is not in this system's time-zone "
                       "database: local time is " + c.resolved + " (TZ_OFFSET_HOURS), without daylight saving");
    } else {
      EXPECT_EQ(note, std::nullopt) << c.configured;
    }
  }
  const ScopedTimezone odd("Nowhere/\x1b[2J", std::nullopt);
  EXPECT_NE(unknown_zone_note(timezone_settings())->find("'Nowhere/?[2J'"), std::string::npos)
      << "control bytes are masked";
}

// The offset's form is checked whether or not it is needed, but its size only when the zone is
// unknown: 99 passes beside Asia/Jerusalem in the test above, while 24 and -24 are refused here.
// The very long number must end in the same TimezoneConfigError and not in an overflow or another
// exception type.
TEST(TimezoneSettle, BadOffsetStopsStart) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {"Asia/Jerusalem", "2.5"},  // refused even though the zone is known
      {std::nullopt, "two"},
      {std::nullopt, ""},
      {std::nullopt, "+"},
      {std::nullopt, "1 2"},
      {"Nowhere/Atlantis", "24"},
      {"Nowhere/Atlantis", "-24"},
      {"Nowhere/Atlantis", "99999999999999999999999"},
  };
  for (const auto& [app, offset] : cases) {
    EXPECT_THROW(configure_timezone(app, offset), TimezoneConfigError) << offset;
  }
}

TEST(TimezoneSettle, FixedOffsetDaysIgnoreDaylightSaving) {
  const ScopedTimezone zone("Nowhere/Atlantis", std::nullopt);
  for (const char* day : {"2026-01-15", "2026-03-27", "2026-07-01", "2026-10-25"}) {
    const TimeRange r = local_day_range(day);
    // A bare date parses as UTC midnight, so two hours earlier is local midnight at +02:00, and
    // the local day ends 22 hours after it.
    const auto date = *time::parse_timestamp(day);
    EXPECT_EQ(r.start, date - 2h) << day;
    EXPECT_EQ(r.end, date + 22h) << day;
  }
  // With a real Jerusalem zone the end would be 21:00 UTC because of daylight saving; the fixed
  // offset keeps it at 22:00.
  EXPECT_EQ(local_month_range("2026-03"), (TimeRange{at(2026, 2, 28, 22), at(2026, 3, 31, 22)}));
}

TEST(TimezoneSettle, RangesBeyondTheStoredYearsAreRefused) {
  const ScopedTimezone zone("Nowhere/Atlantis", "-5");
  // The last day that still fits: at -05:00 its end is 05:00 UTC on December 31. One day later the
  // end falls in year 10000, which the stored form cannot write.
  EXPECT_EQ(local_day_range("9999-12-30"), (TimeRange{at(9999, 12, 30, 5), at(9999, 12, 31, 5)}));
  EXPECT_THROW(local_day_range("9999-12-31"), DateTextError);  // ends at 10000-01-01 05:00 UTC
  EXPECT_THROW(local_month_range("9999-12"), DateTextError);
}

// ---- ranges in Asia/Jerusalem ---------------------------------------------------------------

class JerusalemTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the zone is installed before each
  // test body runs.
  ScopedTimezone zone_{"Asia/Jerusalem", std::nullopt};
};

struct RangeCase {
  const char* text;
  TimeRange expected;
  // Written by hand and not computed from the bounds, so a slip in a table's bounds shows up as a
  // wrong length.
  std::chrono::hours length;
};

// Each case's text gives exactly its expected range, of its expected length.
template <class RangeOf>
void expect_ranges(RangeOf range_of, const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    const TimeRange r = range_of(c.text);
    EXPECT_EQ(r, c.expected) << c.text << ": " << show(r);
    EXPECT_EQ(r.end - r.start, c.length) << c.text;
  }
}

// The offset is looked up separately for each midnight. On 2026-03-27 the day starts at +02:00,
// which is 22:00 UTC the evening before, and ends at +03:00, which is 21:00 UTC, so it lasts 23
// hours. The compact form 20261025 is accepted here although parse_timestamp refuses that shape.
// 23:30 UTC on January 15 is 01:30 on January 16 in Jerusalem, so it selects the 16th.
TEST_F(JerusalemTest, DayRanges) {
  const std::vector<RangeCase> cases = {
      {"2025-01-15", {at(2025, 1, 14, 22), at(2025, 1, 15, 22)}, 24h},
      {"2025-03-28", {at(2025, 3, 27, 22), at(2025, 3, 28, 21)}, 23h},
      {"2025-10-26", {at(2025, 10, 25, 21), at(2025, 10, 26, 22)}, 25h},
      {"2026-03-26", {at(2026, 3, 25, 22), at(2026, 3, 26, 22)}, 24h},
      {"2026-03-27", {at(2026, 3, 26, 22), at(2026, 3, 27, 21)}, 23h},
      {"2026-07-01", {at(2026, 6, 30, 21), at(2026, 7, 1, 21)}, 24h},
      {"2026-10-25", {at(2026, 10, 24, 21), at(2026, 10, 25, 22)}, 25h},
      {"20261025", {at(2026, 10, 24, 21), at(2026, 10, 25, 22)}, 25h},
      // With an offset the instant decides the day; without one the fields are local time.
      {"2025-01-15T23:30:00+00:00", {at(2025, 1, 15, 22), at(2025, 1, 16, 22)}, 24h},
      {"2025-01-15T23:30:00Z", {at(2025, 1, 15, 22), at(2025, 1, 16, 22)}, 24h},
      {"2025-01-15T23:30:00", {at(2025, 1, 14, 22), at(2025, 1, 15, 22)}, 24h},
      {"2025-01-15 23:30", {at(2025, 1, 14, 22), at(2025, 1, 15, 22)}, 24h},
      {"2025-01-16T01:00:00.25+05:00", {at(2025, 1, 14, 22), at(2025, 1, 15, 22)}, 24h},
  };
  expect_ranges(local_day_range, cases);
}

// A month that contains a clock change is an hour shorter or longer: March 2026 has 743 hours and
// October 2026 has 745. December has to carry into the next year for its end.
TEST_F(JerusalemTest, MonthRanges) {
  const std::vector<RangeCase> cases = {
      {"2025-12", {at(2025, 11, 30, 22), at(2025, 12, 31, 22)}, 31 * 24h},
      {"2025-03", {at(2025, 2, 28, 22), at(2025, 3, 31, 21)}, 31 * 24h - 1h},
      {"2026-03", {at(2026, 2, 28, 22), at(2026, 3, 31, 21)}, 31 * 24h - 1h},
      {"2026-10", {at(2026, 9, 30, 21), at(2026, 10, 31, 22)}, 31 * 24h + 1h},
      {"2026-12", {at(2026, 11, 30, 22), at(2026, 12, 31, 22)}, 31 * 24h},
      {"2027-01", {at(2026, 12, 31, 22), at(2027, 1, 31, 22)}, 31 * 24h},
      {"2028-02", {at(2028, 1, 31, 22), at(2028, 2, 29, 22)}, 29 * 24h},
  };
  expect_ranges(local_month_range, cases);
}

// The end of one range is the start of the next, so an instant on the boundary belongs to the
// later one only. Neighbouring ranges therefore neither overlap nor leave a hole.
TEST_F(JerusalemTest, BoundsAreHalfOpen) {
  const TimeRange december = local_month_range("2026-12");
  const TimeRange january = local_month_range("2027-01");
  EXPECT_EQ(december.end, january.start);
  EXPECT_TRUE(january.contains(december.end));
  EXPECT_FALSE(december.contains(december.end));
  EXPECT_TRUE(december.contains(december.end - 1us));
  EXPECT_EQ(local_day_range("2026-12-31").end, local_day_range("2027-01-01").start);
}

TEST_F(JerusalemTest, EmptyTextMeansToday) {
  // 22:30 UTC on March 26 is already 00:30 on March 27 in Jerusalem.
  const ScopedClock clock(at(2026, 3, 26, 22, 30));
  EXPECT_EQ(local_day_range(), local_day_range("2026-03-27"));
  EXPECT_EQ(local_day_range(""), local_day_range("2026-03-27"));
  EXPECT_EQ(local_month_range(), local_month_range("2026-03"));
  EXPECT_EQ(local_month_range(""), local_month_range("2026-03"));
}

TEST_F(JerusalemTest, EmptyMonthTextAtNewYear) {
  const ScopedClock clock(at(2026, 12, 31, 22, 30));
  // 22:30 UTC on December 31 is already 00:30 on January 1 in Jerusalem, so the current month and
  // year both come from the local date.
  EXPECT_EQ(local_month_range(), local_month_range("2027-01"));
}

TEST_F(JerusalemTest, RefusesUnreadableDays) {
  for (const char* text : {"2025-03", "2025-3", "2025-3-15", " 2025-03-15", "2025-03-15 ", "2025-13-01",
                           "2025-02-30", "2025-02-29", "15/03/2025", "2025/03/15", "2025-03-15T10",
                           "2025-03-15T25:00", "2025-03-15T10:30+3", "today", "0000-01-01"}) {
    try {
      local_day_range(text);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on to the remaining texts.
      ADD_FAILURE() << "accepted " << text;
    } catch (const DateTextError& e) {
      // The message must quote the refused text unchanged, including its blanks.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// Only the form YYYY-MM is read. Unlike for days, the compact 202503 is refused, and so is a full
// date.
TEST_F(JerusalemTest, RefusesUnreadableMonths) {
  for (const char* text : {"2025-3", "2025-13", "2025-00", "2025-03-15", " 2025-03", "2025-03 ", "202503",
                           "25-03", "2025/03", "03-2025", "0000-01"}) {
    try {
      local_month_range(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const DateTextError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TEST_F(JerusalemTest, LocalTimesAndIsoText) {
  const Timestamp winter = at(2025, 1, 15, 10);
  const LocalTime local = to_local(winter);
  EXPECT_EQ(local.wall.time_since_epoch(), at(2025, 1, 15, 12).time_since_epoch());
  EXPECT_EQ(local.offset, 2h);
  // utc() takes the offset off the wall time again, 12:00 minus two hours, and must give back the
  // instant it came from.
  EXPECT_EQ(local.utc(), winter);
  EXPECT_EQ(local_iso(winter), "2025-01-15T12:00:00+02:00");
  EXPECT_EQ(local_iso(winter + 123ms), "2025-01-15T12:00:00.123000+02:00");
  EXPECT_EQ(local_iso(at(2026, 7, 1, 9)), "2026-07-01T12:00:00+03:00");
  // The last second before the spring change and the first after it.
  EXPECT_EQ(local_iso(at(2026, 3, 26, 23, 59) + 59s), "2026-03-27T01:59:59+02:00");
  EXPECT_EQ(local_iso(at(2026, 3, 27, 0)), "2026-03-27T03:00:00+03:00");

  // An empty optional passes through as empty; it does not mean "now" or the epoch.
  EXPECT_FALSE(to_local(std::optional<Timestamp>{}).has_value());
  EXPECT_FALSE(local_iso(std::optional<Timestamp>{}).has_value());
  EXPECT_EQ(local_iso(std::optional<Timestamp>{winter}), std::optional<std::string>{"2025-01-15T12:00:00+02:00"});
}

TEST_F(JerusalemTest, AwareValuesConvertFromTheirOffset) {
  const auto new_york = *time::parse_iso("2025-01-15T10:00:00-05:00");
  EXPECT_EQ(local_iso(to_local(new_york)), "2025-01-15T17:00:00+02:00");
  // A value without an offset is naive UTC.
  const auto naive = *time::parse_iso("2025-01-15T10:00:00");
  EXPECT_EQ(local_iso(to_local(naive)), "2025-01-15T12:00:00+02:00");
  // Its offset is not the installed zone's, so to_local has to go through the instant: 10:00 plus
  // five hours is 15:00 UTC.
  const LocalTime fixed_minus_five{time::WallTime{at(2025, 1, 15, 10).time_since_epoch()}, -5h};
  EXPECT_EQ(to_local(fixed_minus_five).utc(), at(2025, 1, 15, 15));
}

// ---- midnights inside a clock change --------------------------------------------------------

// Havana moves its clocks at midnight: in March 00:00 is skipped, in November 00:00 occurs
// twice. Either way the offset before the change applies.
TEST(TimezoneClockChange, MidnightInGapOrOverlapUsesOffsetBeforeChange) {
  const ScopedTimezone zone("America/Havana", std::nullopt);
  // On March 8 the skipped midnight is read at -05:00, giving 05:00 UTC, and the next one at
  // -04:00, so 23 hours remain. On November 1 the first of the two midnights counts, at -04:00,
  // which gives 25 hours. The end of March 7 equals the start of March 8, so the days still join.
  const std::vector<RangeCase> cases = {
      {"2026-03-07", {at(2026, 3, 7, 5), at(2026, 3, 8, 5)}, 24h},
      {"2026-03-08", {at(2026, 3, 8, 5), at(2026, 3, 9, 4)}, 23h},
      {"2026-10-31", {at(2026, 10, 31, 4), at(2026, 11, 1, 4)}, 24h},
      {"2026-11-01", {at(2026, 11, 1, 4), at(2026, 11, 2, 5)}, 25h},
  };
  expect_ranges(local_day_range, cases);
}

// ---- clock ----------------------------------------------------------------------------------

TEST(TimezoneClock, InjectedClockIsTruncatedToMicroseconds) {
  const ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  const auto fixed = std::chrono::system_clock::time_point{at(2025, 1, 15, 10)} + 1234567ns;
  {
    const ScopedClock clock(Clock{[fixed] { return fixed; }});
    // 1,234,567 ns is 1234.567 microseconds; the rest is cut off, not rounded up to 1235.
    EXPECT_EQ(utc_now(), at(2025, 1, 15, 10) + 1234us);
    EXPECT_EQ(local_iso(local_now()), "2025-01-15T12:00:00.001234+02:00");
  }
  EXPECT_GT(utc_now(), at(2025, 1, 15, 10));  // back on the system clock
}

}  // namespace
}  // namespace zentill::tz
