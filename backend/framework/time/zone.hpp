#pragma once
// The installation's local time zone, settled once at start, and the local days and months through
// which reports, lists and filters select stored timestamps. Stored timestamps are naive UTC;
// every range here is a half-open pair of naive UTC bounds between two local midnights.
#include "framework/time/clock.hpp"
#include "framework/time/timestamp.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace zentill::tz {

using time::Timestamp;
using time::WallTime;

inline constexpr std::string_view kDefaultZoneName = "Asia/Jerusalem";
inline constexpr long long kDefaultFallbackOffsetHours = 2;

// A named zone of the system's time-zone database with its daylight-saving rules, or a fixed
// whole-hour offset from UTC without any.
class LocalZone {
 public:
  // Nullopt when the database holds no zone of that name. The zone keeps the name it was
  // asked for (a link such as "Israel" stays "Israel").
  static std::optional<LocalZone> find(std::string_view name);
  // Named "UTC+02:00", "UTC-05:00", "UTC+00:00". Throws std::invalid_argument outside -23..23.
  static LocalZone fixed_hours(int hours);

  const std::string& name() const { return name_; }
  bool is_fixed() const { return zone_ == nullptr; }

  std::chrono::seconds offset_at(Timestamp utc) const;
  // Wall-clock time to UTC. A wall time that the clock skips or shows twice takes the offset
  // in force before the change.
  Timestamp to_utc(WallTime wall) const;

 private:
  LocalZone() = default;

  const date::time_zone* zone_ = nullptr;
  std::chrono::seconds fixed_offset_{0};
  std::string name_;
};

// An aware local time: the wall-clock fields and the zone's offset at that instant.
struct LocalTime {
  WallTime wall;
  std::chrono::seconds offset{0};

  Timestamp utc() const { return Timestamp{wall.time_since_epoch()} - offset; }
  std::chrono::year_month_day date() const;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// start <= t < end.
struct TimeRange {
  Timestamp start;
  Timestamp end;

  bool contains(Timestamp t) const { return start <= t && t < end; }
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct TimezoneSettings {
  std::string configured;           // APP_TIMEZONE trimmed, the default zone when unset or blank
  long long fallback_offset_hours;  // TZ_OFFSET_HOURS, 2 when unset
  LocalZone zone;                   // the zone in use
};

// A start-up setting that cannot be used; the backend must not start.
struct TimezoneConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Day or month text that cannot be read. Callers decide what the client sees.
struct DateTextError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Settles the zone from APP_TIMEZONE and TZ_OFFSET_HOURS of the process environment. Call once
// at start, before environment files are loaded. Throws TimezoneConfigError.
void configure_timezone();
// The same from explicit values (nullopt: the variable is unset).
void configure_timezone(std::optional<std::string_view> app_timezone, std::optional<std::string_view> tz_offset_hours);

// The settled values; settled from the environment on first use if start did not.
const TimezoneSettings& timezone_settings();
// For the start log: when the configured zone is not in the system's time-zone database, a line
// naming it and the fixed offset in effect instead; nullopt when the zone was found.
std::optional<std::string> unknown_zone_note(const TimezoneSettings& settings);
const std::string& default_timezone();
const LocalZone& local_timezone();

// Replaces the settled zone for the life of the object (tests).
class ScopedTimezone {
 public:
  ScopedTimezone(std::optional<std::string_view> app_timezone, std::optional<std::string_view> tz_offset_hours);
  ~ScopedTimezone();
  ScopedTimezone(const ScopedTimezone&) = delete;
  ScopedTimezone& operator=(const ScopedTimezone&) = delete;

 private:
  const TimezoneSettings* previous_;
};

// The clock lives with the time helpers, below the store; these names stay for the callers here.
using time::Clock;
using time::ScopedClock;
using time::set_clock;
using time::utc_now;

LocalTime local_now();

// A naive value is taken as UTC; an aware one is converted from its own offset.
LocalTime to_local(Timestamp naive_utc);
LocalTime to_local(const LocalTime& aware);
LocalTime to_local(const time::IsoDateTime& value);
std::optional<LocalTime> to_local(const std::optional<Timestamp>& naive_utc);
// The local calendar day the instant falls on.
std::chrono::local_days local_day(Timestamp naive_utc);

// "2025-01-15T12:00:00+02:00", with ".123000" only when the microseconds are not zero.
std::string local_iso(Timestamp naive_utc);
std::string local_iso(const LocalTime& aware);
std::optional<std::string> local_iso(const std::optional<Timestamp>& naive_utc);

// The local calendar day of "2025-03-15", "20250315" or a date and time ("2025-03-15T10:30",
// with an offset the instant's local day, without one its fields as local time); empty or
// none: today. Throws DateTextError.
TimeRange local_day_range(std::optional<std::string_view> day = std::nullopt);
// The local calendar month of "2025-03"; empty or none: this month. Throws DateTextError.
TimeRange local_month_range(std::optional<std::string_view> month = std::nullopt);

}  // namespace zentill::tz
