/*
 * Turns timestamps into text and back by calendar arithmetic alone, without a locale or zone
 * database. The date formatters end in put_fields, which checks the year range and writes into a
 * caller's buffer. Parsing moves one Reader through date, time and offset in that order, and a
 * failure at any step makes the whole text unreadable.
 */
#include "framework/time/timestamp.hpp"

#include <cstdint>
#include <stdexcept>

namespace zentill::time {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::chrono::sys_days kFirstDay{std::chrono::year{1} / 1 / 1};
// Exclusive bound, so the last microsecond of year 9999 still passes.
constexpr std::chrono::sys_days kPastLastDay{std::chrono::year{10000} / 1 / 1};

bool in_range(microseconds since_epoch) {
  return since_epoch >= kFirstDay.time_since_epoch() && since_epoch < kPastLastDay.time_since_epoch();
}

// `value` in exactly `width` digits, zeros in front.
char* put_digits(char* p, std::int64_t value, int width) {
  // Filled from the right: 7 in width 2 gives "07". A value with more digits than `width` would
  // lose its leading ones, so callers bound it first.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

void put_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  out.append(buf, put_digits(buf, value, width));
}

// Date and time of day; the fraction always (storage) or only when not zero (ISO).
char* put_fields(char* p, microseconds since_epoch, char separator, bool always_fraction) {
  // Checked before the first byte is written. It also keeps the year to four digits, so the
  // longest text is 10 + 1 + 8 + 7 = 26 characters, which is kIsoRoom.
  if (!in_range(since_epoch)) throw std::out_of_range("timestamp outside years 1..9999");
  // Floor rather than truncation, so the time of day is not negative before 1970: -1 microsecond
  // falls on day -1 with 86399999999 left, which is 1969-12-31 23:59:59.999999.
  const auto day = std::chrono::floor<days>(since_epoch);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{day}};
  const std::int64_t in_day = (since_epoch - day).count();
  const std::int64_t micros = in_day % 1'000'000;
  const std::int64_t secs = in_day / 1'000'000;
  p = put_digits(p, static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = separator;
  p = put_digits(p, secs / 3600, 2);
  *p++ = ':';
  p = put_digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, secs % 60, 2);
  if (always_fraction || micros != 0) {
    *p++ = '.';
    p = put_digits(p, micros, 6);
  }
  return p;
}

std::string format_fields(microseconds since_epoch, char separator, bool always_fraction) {
  // No terminator is written; the end pointer sets the length.
  char buf[kIsoRoom];
  return std::string(buf, put_fields(buf, since_epoch, separator, always_fraction));
}

// A small cursor over the text; every reader either consumes exactly what it wants or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    // The at_end test matters for a '\0' argument, which peek also answers at the end.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  bool peek_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Exactly `count` ASCII digits.
  std::optional<int> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!peek_digit()) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::chrono::year_month_day> read_date(Reader& in, const IsoForms& forms) {
  const auto y = in.digits(4);
  if (!y) return std::nullopt;
  std::optional<int> m;
  std::optional<int> d;
  // The first hyphen settles the form. After it the second is required too, so "2025-0315" is
  // refused even where the basic form is allowed.
  if (in.take('-')) {
    m = in.digits(2);
    if (!m || !in.take('-')) return std::nullopt;
    d = in.digits(2);
  } else if (forms.basic_date) {
    m = in.digits(2);
    d = in.digits(2);
  }
  // Year 0 is a valid year to std::chrono but lies outside the text range, so it is refused here.
  if (!m || !d || *y == 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<microseconds> read_time(Reader& in) {
  const auto h = in.digits(2);
  if (!h || !in.take(':')) return std::nullopt;
  const auto m = in.digits(2);
  if (!m) return std::nullopt;
  int s = 0;
  std::int64_t micros = 0;
  if (in.take(':')) {
    const auto sec = in.digits(2);
    if (!sec) return std::nullopt;
    s = *sec;
    if (in.take('.')) {
      int count = 0;
      while (in.peek_digit()) {
        // A seventh digit is refused, not rounded or cut off.
        if (++count > 6) return std::nullopt;
        micros = micros * 10 + *in.digits(1);
      }
      if (count == 0) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" has one digit and is multiplied by ten five
      // times, giving 500000.
      for (; count < 6; ++count) micros *= 10;
    }
  }
  // Hour 24 and a leap second written as 60 are refused.
  if (*h > 23 || *m > 59 || s > 59) return std::nullopt;
  return std::chrono::hours{*h} + std::chrono::minutes{*m} + seconds{s} + microseconds{micros};
}

std::optional<seconds> read_offset(Reader& in) {
  if (in.take('Z')) return seconds{0};
  int sign = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const auto h = in.digits(2);
  if (!h) return std::nullopt;
  int m = 0;
  if (!in.at_end()) {
    // The colon is optional, so the result is ignored. "+02:" still fails, because two digits must
    // follow.
    in.take(':');
    const auto mm = in.digits(2);
    if (!mm) return std::nullopt;
    m = *mm;
  }
  if (*h > 23 || m > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" gives -19800 seconds.
  return seconds{sign * (*h * 3600 + m * 60)};
}

}  // namespace

bool in_text_range(Timestamp t) { return in_range(t.time_since_epoch()); }
bool in_text_range(WallTime t) { return in_range(t.time_since_epoch()); }

std::string format_storage(Timestamp t) { return format_fields(t.time_since_epoch(), ' ', true); }

std::string format_iso(Timestamp t) { return format_fields(t.time_since_epoch(), 'T', false); }

char* put_iso(char* p, Timestamp t) { return put_fields(p, t.time_since_epoch(), 'T', false); }

std::string format_iso(WallTime wall, seconds offset) {
  return format_fields(wall.time_since_epoch(), 'T', false) + format_offset(offset);
}

std::string format_offset(seconds offset) {
  std::string out;
  std::int64_t total = offset.count();
  out.push_back(total < 0 ? '-' : '+');
  // The sign is already written, so the parts are divided from a positive total: -19800 gives
  // "-05:30".
  if (total < 0) total = -total;
  put_digits(out, total / 3600, 2);
  out.push_back(':');
  put_digits(out, total / 60 % 60, 2);
  if (total % 60 != 0) {
    out.push_back(':');
    put_digits(out, total % 60, 2);
  }
  return out;
}

std::optional<IsoDateTime> parse_iso(std::string_view text, IsoForms forms) {
  Reader in(text);
  const auto ymd = read_date(in, forms);
  if (!ymd) return std::nullopt;
  IsoDateTime result;
  result.fields = WallTime{std::chrono::local_days{*ymd}.time_since_epoch()};
  if (in.at_end()) {
    if (!forms.date_only) return std::nullopt;
    return result;
  }
  if (!in.take('T') && !in.take(' ')) return std::nullopt;
  const auto time_of_day = read_time(in);
  if (!time_of_day) return std::nullopt;
  result.fields += *time_of_day;
  result.has_time = true;
  if (!in.at_end()) {
    result.offset = read_offset(in);
    // Anything left after the offset, even a blank, makes the text unreadable.
    if (!result.offset || !in.at_end()) return std::nullopt;
  }
  return result;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  const auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  const Timestamp utc = parsed->utc();
  // The offset can push a readable date out of range: 0001-01-01T00:00+02:00 is 22:00 UTC on the
  // last day of year 0.
  if (!in_text_range(utc)) return std::nullopt;
  return utc;
}

}  // namespace zentill::time
