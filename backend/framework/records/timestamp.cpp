/*
 * Walks a text once from left to right as a date, an optional time and an optional offset, and
 * names the first thing that does not fit. One Scanner holds the position, which scan and
 * scan_offset share; a failed check returns through fail, which stores the reason and ends the
 * walk. The parsed numbers serve only the range checks and are then dropped, so what comes out is
 * a reason, not a date.
 */
#include "framework/records/timestamp.hpp"

#include <chrono>

namespace zentill::records {
namespace {

using namespace std::chrono;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Gives NUL at the end, so a comparison with an expected separator fails there without a bounds
  // check of its own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // Moves without a check: call it only after peek() matched a real character, or pos_ passes the
  // end and remaining() wraps round to a huge count.
  void skip() { ++pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

  // Exactly `count` ASCII digits.
  bool digits(int count, int& value) {
    if (remaining() < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Position and `value` change only once all the digits have matched; a failure leaves both as
    // they were.
    pos_ += static_cast<std::size_t>(count);
    value = v;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return false;
}

// Accepts Z, +05, +0530 and +05:30. Text after a complete offset is left to the caller's end
// check.
bool scan_offset(Scanner& in, std::string* error) {
  const char sign = in.peek();
  if (sign == 'Z') {
    in.skip();
    return true;
  }
  if (sign != '+' && sign != '-') return fail(error, "invalid timezone sign");
  in.skip();
  int hh = 0;
  int mm = 0;
  if (!in.digits(2, hh)) return fail(error, "invalid timezone hour");
  if (in.peek() == ':') {
    in.skip();
    if (!in.digits(2, mm)) return fail(error, "invalid timezone minute");
  } else if (!in.at_end()) {
    if (!in.digits(2, mm)) return fail(error, "invalid timezone minute");
  }
  if (hh > 23) return fail(error, "timezone offset must be less than 24 hours");
  if (mm > 59) return fail(error, "timezone minute value is outside expected range of 0-59");
  return true;
}

bool scan(std::string_view text, std::string* error) {
  Scanner in(text);
  if (text.size() < 10) return fail(error, "input is too short");
  int y = 0;
  int mo = 0;
  int d = 0;
  if (!in.digits(4, y)) return fail(error, "invalid character in year");
  if (in.peek() != '-') return fail(error, "invalid date separator, expected `-`");
  in.skip();
  if (!in.digits(2, mo)) return fail(error, "invalid character in month");
  if (in.peek() != '-') return fail(error, "invalid date separator, expected `-`");
  in.skip();
  if (!in.digits(2, d)) return fail(error, "invalid character in day");
  if (mo < 1 || mo > 12) return fail(error, "month value is outside expected range of 1-12");
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 fails. Year 0 needs its
  // own test, since chrono accepts it.
  if (y < 1 || !date.ok()) return fail(error, "day value is outside expected range");

  int hh = 0;
  int mi = 0;
  int ss = 0;
  if (!in.at_end()) {
    const char sep = in.peek();
    if (sep != 'T' && sep != ' ') {
      return fail(error, "invalid datetime separator, expected `T` or space");
    }
    in.skip();
    if (!in.digits(2, hh)) return fail(error, "invalid character in hour");
    if (hh > 23) return fail(error, "hour value is outside expected range of 0-23");
    if (in.peek() != ':') return fail(error, "invalid time separator, expected `:`");
    in.skip();
    if (!in.digits(2, mi)) return fail(error, "invalid character in minute");
    if (mi > 59) return fail(error, "minute value is outside expected range of 0-59");
    // Seconds may be left out, but a fraction is looked for only after them.
    if (in.peek() == ':') {
      in.skip();
      if (!in.digits(2, ss)) return fail(error, "invalid character in second");
      if (ss > 59) return fail(error, "second value is outside expected range of 0-59");
      if (in.peek() == '.') {
        in.skip();
        int count = 0;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
          // Counts before testing, so .123456 passes and a seventh digit fails.
          if (++count > 6) return fail(error, "second fraction value is more than 6 digits long");
          in.skip();
        }
        if (count == 0) return fail(error, "second fraction is missing digits");
      }
    }
    if (!in.at_end() && !scan_offset(in, error)) return false;
  }
  if (!in.at_end()) return fail(error, "unexpected extra characters at the end of the input");
  return true;
}

}  // namespace

std::string describe_timestamp_error(std::string_view text) {
  std::string reason;
  // The scan found no fault in the form, so for a text that was refused the range is the reason
  // left.
  if (scan(text, &reason)) reason = "value is outside the supported range of dates";
  return reason;
}

}  // namespace zentill::records
