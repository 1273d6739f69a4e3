/*
 * Settles one zone for the process and converts between naive UTC and local wall-clock time
 * through it. Configuration builds an immutable settings object, keeps it and publishes its
 * address in an atomic pointer, so readers take no lock once a zone is settled. Conversions reach
 * the zone through timezone_settings, which settles it from the environment if nothing has yet.
 * Day and month ranges are worked out as local dates first, and only their bounding midnights are
 * turned into UTC.
 */
#include "framework/time/zone.hpp"

#include "framework/text/text.hpp"

#include <date/tz.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zentill::tz {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

using text::trim_ascii;

// A whole number: optional sign and digits, blanks around allowed. Very long numbers
// saturate, which keeps them outside any usable offset.
std::optional<long long> parse_whole_number(std::string_view text) {
  text = trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Empty text and a sign alone are not numbers.
  if (text.empty()) return std::nullopt;
  constexpr long long kCap = std::numeric_limits<long long>::max() / 10;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Below the cap, value * 10 + 9 still fits in a long long, so the sum cannot overflow; from
    // the cap on, further digits leave it at the cap.
    value = value >= kCap ? kCap : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Settled states are kept for the life of the process: references handed out stay valid
// even when a test settles another zone.
std::mutex& settle_mutex() {
  static std::mutex m;
  return m;
}
// Holds pointers rather than the settings themselves, so growth of the vector moves the pointers
// and leaves every settings object at its address.
std::vector<std::unique_ptr<const TimezoneSettings>>& settled_states() {
  static std::vector<std::unique_ptr<const TimezoneSettings>> states;
  return states;
}
// Null until a zone is first settled.
std::atomic<const TimezoneSettings*> current_state{nullptr};

const TimezoneSettings* keep(TimezoneSettings settings) {
  // The lock guards only the list; the caller publishes the returned pointer.
  std::lock_guard lock(settle_mutex());
  auto& states = settled_states();
  states.push_back(std::make_unique<const TimezoneSettings>(std::move(settings)));
  return states.back().get();
}

TimezoneSettings build_settings(std::optional<std::string_view> app_timezone,
                                std::optional<std::string_view> tz_offset_hours) {
  std::string configured{app_timezone ? trim_ascii(*app_timezone) : std::string_view{}};
  if (configured.empty()) configured = kDefaultZoneName;

  long long fallback = kDefaultFallbackOffsetHours;
  if (tz_offset_hours) {
    const auto parsed = parse_whole_number(*tz_offset_hours);
    // Checked before the zone lookup, so unreadable text stops the start even when the zone name
    // is known. A variable that is set but empty also fails here; only an unset one takes the
    // default.
    if (!parsed) {
      throw TimezoneConfigError("TZ_OFFSET_HOURS must be a whole number of hours, got '" +
                                std::string(*tz_offset_hours) + "'");
    }
    fallback = *parsed;
  }

  // The range of the fallback is not checked on this path: an offset of 99 is accepted and merely
  // recorded when the zone is found.
  if (auto zone = LocalZone::find(configured)) return {std::move(configured), fallback, std::move(*zone)};
  // Tested here so that a bad setting surfaces as TimezoneConfigError instead of the
  // std::invalid_argument of fixed_hours, and so that the cast to int below loses nothing.
  if (fallback < -23 || fallback > 23) {
    throw TimezoneConfigError("TZ_OFFSET_HOURS must lie between -23 and 23, got " + std::to_string(fallback));
  }
  return {std::move(configured), fallback, LocalZone::fixed_hours(static_cast<int>(fallback))};
}

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the process environment, so it must be used before that variable is
  // changed.
  return std::string_view{value};
}

TimeRange range_between(const LocalZone& zone, std::chrono::local_days first, std::chrono::local_days past_last,
                        std::string_view text) {
  // Each midnight is converted with its own offset, so a day is not always 24 hours. If the clock
  // moves from +02:00 to +03:00 during the day, the range runs from 22:00 UTC to 21:00 UTC, 23
  // hours.
  const TimeRange range{zone.to_utc(WallTime{first.time_since_epoch()}),
                        zone.to_utc(WallTime{past_last.time_since_epoch()})};
  // A valid local date can still have a bound outside the range: at +02:00 the day 0001-01-01
  // starts in year 0, and at UTC the day 9999-12-31 ends in year 10000.
  if (!time::in_text_range(range.start) || !time::in_text_range(range.end)) {
    throw DateTextError("Date out of range: '" + std::string(text) + "'");
  }
  return range;
}

}  // namespace

std::optional<LocalZone> LocalZone::find(std::string_view name) {
  const date::time_zone* found = nullptr;
  try {
    found = date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  LocalZone zone;
  // The zone belongs to the library's database; copies of a LocalZone share the pointer and none
  // frees it.
  zone.zone_ = found;
  zone.name_ = std::string(name);
  return zone;
}

LocalZone LocalZone::fixed_hours(int hours) {
  if (hours < -23 || hours > 23) throw std::invalid_argument("fixed offset outside -23..23 hours");
  LocalZone zone;
  zone.fixed_offset_ = std::chrono::hours{hours};
  zone.name_ = "UTC" + time::format_offset(zone.fixed_offset_);
  return zone;
}

seconds LocalZone::offset_at(Timestamp utc) const {
  if (zone_ == nullptr) return fixed_offset_;
  return zone_->get_info(utc).offset;
}

Timestamp LocalZone::to_utc(WallTime wall) const {
  if (zone_ == nullptr) return Timestamp{wall.time_since_epoch()} - fixed_offset_;
  // For a skipped or repeated wall time `first` is the period before the change.
  const date::local_info info = zone_->get_info(date::local_time<microseconds>{wall.time_since_epoch()});
  // For an ordinary wall time `first` is the only period. When the clock jumps from 02:00 at
  // +02:00 to 03:00 at +03:00, the skipped 02:30 uses +02:00 and becomes 00:30 UTC.
  return Timestamp{wall.time_since_epoch()} - info.first.offset;
}

std::chrono::year_month_day LocalTime::date() const {
  return std::chrono::year_month_day{std::chrono::floor<days>(wall)};
}

void configure_timezone() { configure_timezone(env_value("APP_TIMEZONE"), env_value("TZ_OFFSET_HOURS")); }

void configure_timezone(std::optional<std::string_view> app_timezone, std::optional<std::string_view> tz_offset_hours) {
  // The store comes last, so a configuration error leaves the earlier zone in effect. Release
  // order pairs with the acquire loads, letting a reader that sees the pointer see the finished
  // settings.
  current_state.store(keep(build_settings(app_timezone, tz_offset_hours)), std::memory_order_release);
}

std::optional<std::string> unknown_zone_note(const TimezoneSettings& settings) {
  // build_settings uses a fixed offset only after the lookup failed, so a fixed zone means the
  // name was not found.
  if (!settings.zone.is_fixed()) return std::nullopt;
  // The name as configured, its control bytes masked so that the note stays one line.
  std::string name = settings.configured;
  for (char& c : name) {
    // The cast keeps UTF-8 bytes of 0x80 and above, which a signed char would make negative and so
    // mask.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return "The time zone '" + name + "' (APP_TIMEZONE) is not in this system's time-zone database: local time is " +
         settings.zone.name() + " (TZ_OFFSET_HOURS), without daylight saving";
}

const TimezoneSettings& timezone_settings() {
  if (const auto* state = current_state.load(std::memory_order_acquire)) return *state;
  {
    static std::mutex first_use;
    std::lock_guard lock(first_use);
    // Looked at again under the lock, because another thread may have settled the zone while this
    // one waited. If configuring throws, the pointer stays null and the next call tries again.
    if (current_state.load(std::memory_order_acquire) == nullptr) configure_timezone();
  }
  return *current_state.load(std::memory_order_acquire);
}

const std::string& default_timezone() { return timezone_settings().configured; }

const LocalZone& local_timezone() { return timezone_settings().zone; }

ScopedTimezone::ScopedTimezone(std::optional<std::string_view> app_timezone,
                               std::optional<std::string_view> tz_offset_hours)
    : previous_(current_state.load(std::memory_order_acquire)) {
  configure_timezone(app_timezone, tz_offset_hours);
}

// The previous pointer may be null, in which case the next use settles from the environment again.
// Nested scopes must end in reverse order.
ScopedTimezone::~ScopedTimezone() { current_state.store(previous_, std::memory_order_release); }

LocalTime local_now() { return to_local(utc_now()); }

LocalTime to_local(Timestamp naive_utc) {
  const seconds offset = local_timezone().offset_at(naive_utc);
  return LocalTime{WallTime{(naive_utc + offset).time_since_epoch()}, offset};
}

LocalTime to_local(const LocalTime& aware) { return to_local(aware.utc()); }

LocalTime to_local(const time::IsoDateTime& value) { return to_local(value.utc()); }

std::optional<LocalTime> to_local(const std::optional<Timestamp>& naive_utc) {
  if (!naive_utc) return std::nullopt;
  return to_local(*naive_utc);
}

std::chrono::local_days local_day(Timestamp naive_utc) {
  return std::chrono::floor<std::chrono::days>(to_local(naive_utc).wall);
}

std::string local_iso(Timestamp naive_utc) { return local_iso(to_local(naive_utc)); }

std::string local_iso(const LocalTime& aware) {
  // Converted again through UTC, so a value with a foreign offset comes out in the local zone:
  // 12:00-05:00 is 17:00 UTC and prints as 19:00+02:00 where that offset applies.
  const LocalTime local = to_local(aware);
  return time::format_iso(local.wall, local.offset);
}

std::optional<std::string> local_iso(const std::optional<Timestamp>& naive_utc) {
  if (!naive_utc) return std::nullopt;
  return local_iso(*naive_utc);
}

TimeRange local_day_range(std::optional<std::string_view> day) {
  const LocalZone& zone = local_timezone();
  std::chrono::local_days anchor;
  if (!day || day->empty()) {
    anchor = std::chrono::floor<days>(local_now().wall);
  } else {
    const auto parsed = time::parse_iso(*day, time::IsoForms{.date_only = true, .basic_date = true});
    if (!parsed) throw DateTextError("Invalid date: '" + std::string(*day) + "'");
    // An instant with an offset belongs to the local day it falls in; bare fields are local.
    const WallTime wall = parsed->offset ? to_local(*parsed).wall : parsed->fields;
    // With a zone at +02:00, "2025-01-15T23:30Z" is 01:30 on the 16th and selects that day, while
    // the same text without "Z" selects the 15th.
    anchor = std::chrono::floor<days>(wall);
  }
  return range_between(zone, anchor, anchor + days{1}, day.value_or(std::string_view{}));
}

TimeRange local_month_range(std::optional<std::string_view> month) {
  const LocalZone& zone = local_timezone();
  std::chrono::year_month first;
  if (!month || month->empty()) {
    const auto today = local_now().date();
    first = today.year() / today.month();
  } else {
    const std::string_view m = *month;
    const auto digit = [&](std::size_t i) { return m[i] >= '0' && m[i] <= '9'; };
    // The size test must come first, since `digit` indexes without a bounds check.
    const bool shaped = m.size() == 7 && m[4] == '-' && digit(0) && digit(1) && digit(2) && digit(3) &&
                        digit(5) && digit(6);
    const int year = shaped ? (m[0] - '0') * 1000 + (m[1] - '0') * 100 + (m[2] - '0') * 10 + (m[3] - '0') : 0;
    const unsigned number = shaped ? static_cast<unsigned>((m[5] - '0') * 10 + (m[6] - '0')) : 0;
    if (!shaped || year == 0 || number < 1 || number > 12) {
      throw DateTextError("Invalid month: '" + std::string(m) + "' (expected YYYY-MM)");
    }
    first = std::chrono::year{year} / std::chrono::month{number};
  }
  const std::chrono::local_days start{first / 1};
  // Adding a month to a year_month carries into the year: 2025-12 becomes 2026-01.
  const std::chrono::local_days past_last{(first + std::chrono::months{1}) / 1};
  return range_between(zone, start, past_last, month.value_or(std::string_view{}));
}

}  // namespace zentill::tz
