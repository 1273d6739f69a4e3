/*
 * Turns JSON values into typed C++ values and back, and supplies the text and number steps that
 * the checks of a kind run. Each factory near the end pairs a convert function with a writer. A
 * convert function sorts the input by its JSON type, hands strings to a text parser that answers
 * with a Parsed code, and then either fills `out` and returns true or adds one entry to the issues
 * and returns false. The steps run only after a conversion succeeded, so they always see a
 * converted value.
 */
#include "framework/records/kind.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/records/number.hpp"
#include "framework/records/timestamp.hpp"
#include "framework/unicode/unicode.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace zentill::records {

namespace steps {
// Trimming can only shorten, so equal sizes mean nothing was removed and the text needs no new
// copy.
void trim(std::string& text) {
  const auto kept = unicode::trim(text);
  if (kept.size() != text.size()) text = std::string(kept);
}
// `count` is in characters while resize() takes bytes, so the byte size of the cut text is what
// gets applied. This relies on the cut text being a prefix of the original.
void cut(std::string& text, std::size_t count) { text.resize(unicode::cut(text, count).size()); }
void lower(std::string& text) { text = unicode::lower(text); }
void keep_digits(std::string& text) { text = unicode::keep_digits(text); }
bool is_blank(const std::string& text) { return unicode::trim(text).empty(); }
std::size_t length(const std::string& text) { return unicode::length(text); }
double round(double value, int places) { return round_half_even(value, places); }

bool has_controls(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass as
    // below 0x20 without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
  }
  return false;
}

// Works on raw UTF-8 bytes. 0xD8 and 0xE2 are lead bytes and never continuation bytes, so in
// well-formed text a match starts at a real character. U+202E, for example, is E2 80 AE. The
// bounds tests keep a sequence cut off at the end from being read past the text.
bool has_layout_controls(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < 0x20) return true;
    if (s[i] == 0xD8 && i + 1 < n && s[i + 1] == 0x9C) return true;  // U+061C
    if (s[i] == 0xE2 && i + 2 < n) {
      const unsigned char b1 = s[i + 1], b2 = s[i + 2];
      if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;  // U+200E/F, U+202A..E
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;                                  // U+2066..9
    }
  }
  return false;
}

bool fits_column(double value, int digits, int places) {
  // With at most 18 digits the limit computed below, 10^digits, still fits a signed 64-bit
  // integer.
  if (!std::isfinite(value) || places < 0 || digits <= places || digits > 18) return false;
  // Far from the limit the answer is plain; next to it the rounding decides.
  const double top = std::pow(10.0, digits - places);
  // For 10 digits and 2 places top is 100000000, so anything from 100100000 up is refused here and
  // anything up to 99900000 is accepted on the next line. Only the narrow band between needs exact
  // decimal rounding.
  if (std::fabs(value) >= top * 1.001) return false;
  if (std::fabs(value) <= top * 0.999) return true;
  // The services store the value's shortest text rounded to `places`; decide on the same.
  std::int64_t units = 0;
  try {
    units = decimal::Decimal::from_double_text(value, places).units();
  } catch (const decimal::DecimalOverflow&) {
    return false;
  }
  std::int64_t limit = 1;
  for (int i = 0; i < digits; ++i) limit *= 10;
  // Compares in units of the last place. With 10 digits and 2 places the limit is 10000000000:
  // 99999999.99 gives 9999999999 and fits, while 99999999.996 rounds up to 10000000000 and does
  // not.
  return units < limit && units > -limit;
}
}  // namespace steps

namespace {

constexpr std::string_view kIntType = "Input should be a valid integer";
constexpr std::string_view kIntParsing = "Input should be a valid integer, unable to parse string as an integer";
constexpr std::string_view kIntFromFloat = "Input should be a valid integer, got a number with a fractional part";
constexpr std::string_view kIntSize = "Unable to parse input string as an integer, exceeded maximum size";
constexpr std::string_view kFloatType = "Input should be a valid number";
constexpr std::string_view kFloatParsing = "Input should be a valid number, unable to parse string as a number";
constexpr std::string_view kFinite = "Input should be a finite number";
constexpr std::string_view kBoolType = "Input should be a valid boolean";
constexpr std::string_view kBoolParsing = "Input should be a valid boolean, unable to interpret input";
constexpr std::string_view kStringType = "Input should be a valid string";
constexpr std::string_view kDatetimeType = "Input should be a valid datetime";
// Ends in a comma and a blank because refuse_timestamp() appends the reason.
constexpr std::string_view kDatetimeParsing = "Input should be a valid datetime or date, ";

// Returns a reference into `input` without copying. get_ref() throws for any other JSON type, so
// callers test for a string first.
const std::string& string_of(const Json& input) { return input.get_ref<const Json::string_t&>(); }

// Numeric text: surrounding blanks allowed, digits of any script.
std::string numeric_text(std::string_view raw) { return unicode::ascii_digits(unicode::trim(raw)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Shared by both text parsers: too_big comes only from int_from_text(), non_finite only from
// float_from_text().
enum class Parsed { ok, invalid, too_big, non_finite };

// [+-]digits, optionally followed by a point and zeros only ("12", "-3", "7.00").
Parsed int_from_text(std::string_view raw, std::int64_t& out) {
  const std::string s = numeric_text(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t begin = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  const std::size_t end = i;
  // A sign alone, an empty text or one starting with the point, such as ".0", has no digits here
  // and is refused.
  if (end == begin) return Parsed::invalid;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] == '0') ++i;
  }
  // Anything left over makes the text invalid, as in "7.50" or "12x". This comes before the size
  // test, so an overlong number with trailing letters is reported as unparsable, not as too big.
  if (i != s.size()) return Parsed::invalid;
  // The digits are read unsigned and without their sign, because the magnitude of the smallest
  // 64-bit integer, 9223372036854775808, is one more than the largest positive value.
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(s.data() + begin, s.data() + end, magnitude);
  if (res.ec == std::errc::result_out_of_range) return Parsed::too_big;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return Parsed::too_big;
    // The smallest value is assigned directly, since its magnitude cannot be held as a positive
    // int64 and then negated.
    out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return Parsed::too_big;
    out = static_cast<std::int64_t>(magnitude);
  }
  return Parsed::ok;
}

// Decimal exponent of a number text whose value did not fit a double: positive
// means too large, negative too small.
long magnitude_exponent(std::string_view s) {
  // The result is the count of digits before the point, less the index of the first non-zero
  // digit, plus the written exponent. "1e400" gives 1 - 0 + 400 = 401, and "0.001e-400" gives 1 -
  // 3 - 400 = -402.
  long before_point = 0;
  long first_significant = -1;
  long index = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!is_ascii_digit(c)) break;
    if (first_significant < 0 && c != '0') first_significant = index;
    ++index;
    if (!seen_point) ++before_point;
  }
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && is_ascii_digit(s[i]); ++i) {
      // Stops growing once it reaches 100000, so a very long exponent cannot overflow; its sign
      // and rough size are all that is needed.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // No significant digit means the value is zero, which counts as too small rather than too large.
  if (first_significant < 0) return -1;
  return before_point - first_significant + exponent;
}

Parsed float_from_text(std::string_view raw, double& out) {
  const std::string s = numeric_text(raw);
  std::string_view v = s;
  bool negative = false;
  // from_chars() does not take a leading plus, so either sign is stripped by hand. The test for a
  // second sign then keeps "+-5" from being read as -5.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] == '+' || v[0] == '-') return Parsed::invalid;
  double value = 0;
  const auto res = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
  // The whole text must be used up, so "12abc" is invalid. On a range error the pointer still
  // stands after the number, so trailing characters are noticed in that case too.
  if (res.ec == std::errc::invalid_argument || res.ptr != v.data() + v.size()) return Parsed::invalid;
  // from_chars() reports overflow and underflow alike and leaves `value` unset, so the exponent
  // decides: "1e400" is refused as not finite, "1e-400" becomes 0.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_exponent(v) > 0) return Parsed::non_finite;
    value = 0;
  }
  // The words "inf" and "nan" parse successfully and are stopped here.
  if (!std::isfinite(value)) return Parsed::non_finite;
  out = negative ? -value : value;
  return Parsed::ok;
}

bool convert_text(const Json& input, Loc& loc, Issues& issues, std::string& out) {
  if (input.is_string()) {
    out = string_of(input);
    return true;
  }
  issues.add("string_type", loc, std::string(kStringType), input);
  return false;
}

bool convert_integer(const Json& input, Loc& loc, Issues& issues, std::int64_t& out) {
  switch (input.type()) {
    case Json::value_t::number_integer:
      out = input.get<std::int64_t>();
      return true;
    // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers
    // arrive here and only those above the signed maximum are refused.
    case Json::value_t::number_unsigned: {
      const auto u = input.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        issues.add("int_parsing_size", loc, std::string(kIntSize), input);
        return false;
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    case Json::value_t::number_float: {
      const double d = input.get<double>();
      if (!std::isfinite(d)) {
        issues.add("finite_number", loc, std::string(kFinite), input);
        return false;
      }
      if (d != std::floor(d)) {
        issues.add("int_from_float", loc, std::string(kIntFromFloat), input);
        return false;
      }
      // Both bounds are powers of two that a double holds exactly. The upper one is excluded
      // because it is one above the largest int64, and casting a value outside the range would be
      // undefined.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        issues.add("int_parsing_size", loc, std::string(kIntSize), input);
        return false;
      }
      out = static_cast<std::int64_t>(d);
      return true;
    }
    case Json::value_t::string:
      switch (int_from_text(string_of(input), out)) {
        case Parsed::ok:
          return true;
        case Parsed::too_big:
          issues.add("int_parsing_size", loc, std::string(kIntSize), input);
          return false;
        default:
          issues.add("int_parsing", loc, std::string(kIntParsing), input);
          return false;
      }
    // Booleans end up here too: true is not taken as 1.
    default:
      issues.add("int_type", loc, std::string(kIntType), input);
      return false;
  }
}

bool convert_number(const Json& input, Loc& loc, Issues& issues, double& out) {
  if (input.is_number()) {
    const double d = input.get<double>();
    if (!std::isfinite(d)) {
      issues.add("finite_number", loc, std::string(kFinite), input);
      return false;
    }
    out = d;
    return true;
  }
  if (input.is_string()) {
    switch (float_from_text(string_of(input), out)) {
      case Parsed::ok:
        return true;
      case Parsed::non_finite:
        issues.add("finite_number", loc, std::string(kFinite), input);
        return false;
      default:
        issues.add("float_parsing", loc, std::string(kFloatParsing), input);
        return false;
    }
  }
  issues.add("float_type", loc, std::string(kFloatType), input);
  return false;
}

bool convert_boolean(const Json& input, Loc& loc, Issues& issues, bool& out) {
  if (input.is_boolean()) {
    out = input.get<bool>();
    return true;
  }
  if (input.is_number()) {
    const double d = input.get<double>();
    // Compared by value, so 1.0 counts as true and 2 is refused.
    if (d == 0 || d == 1) {
      out = d == 1;
      return true;
    }
    issues.add("bool_parsing", loc, std::string(kBoolParsing), input);
    return false;
  }
  if (input.is_string()) {
    // Blanks and ASCII case are ignored, so " Yes " matches "yes".
    std::string word(unicode::trim(string_of(input)));
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::string_view kTrue[] = {"1", "on", "t", "true", "y", "yes"};
    static constexpr std::string_view kFalse[] = {"0", "off", "f", "false", "n", "no"};
    for (auto w : kTrue) {
      if (word == w) {
        out = true;
        return true;
      }
    }
    for (auto w : kFalse) {
      if (word == w) {
        out = false;
        return true;
      }
    }
    issues.add("bool_parsing", loc, std::string(kBoolParsing), input);
    return false;
  }
  issues.add("bool_type", loc, std::string(kBoolType), input);
  return false;
}

// Needs a string input, because string_of() would throw on anything else. The reason goes into
// both the message and ctx.
void refuse_timestamp(const Json& input, Loc& loc, Issues& issues) {
  const std::string reason = describe_timestamp_error(string_of(input));
  Json ctx = Json::object();
  ctx["error"] = reason;
  issues.add("datetime_from_date_parsing", loc, std::string(kDatetimeParsing) + reason, input, std::move(ctx));
}

bool convert_timestamp(const Json& input, Loc& loc, Issues& issues, time::IsoDateTime& out) {
  if (!input.is_string()) {
    issues.add("datetime_type", loc, std::string(kDatetimeType), input);
    return false;
  }
  auto parsed = time::parse_iso(string_of(input));
  if (!parsed) {
    refuse_timestamp(input, loc, issues);
    return false;
  }
  out = *parsed;
  return true;
}

bool convert_naive_timestamp(const Json& input, Loc& loc, Issues& issues, time::Timestamp& out) {
  time::IsoDateTime parsed;
  // convert_timestamp() has already added its entry on failure, so none is added here.
  if (!convert_timestamp(input, loc, issues, parsed)) return false;
  out = parsed.utc();
  // Tested after the conversion to UTC, since applying the offset can carry a time near the edge
  // out of the range.
  if (!time::in_text_range(out)) {
    refuse_timestamp(input, loc, issues);
    return false;
  }
  return true;
}

Json write_timestamp(const time::IsoDateTime& value) {
  if (value.offset) return Json(time::format_iso(value.fields, *value.offset));
  // Without an offset the clock reading is written unchanged; only its type is switched to
  // Timestamp, with no shift.
  return Json(time::format_iso(time::Timestamp{value.fields.time_since_epoch()}));
}

}  // namespace

void refuse_non_list(const Json& input, const Loc& loc, Issues& issues) {
  issues.add("list_type", loc, "Input should be a valid list", input);
}

Kind<std::string> text() {
  return {&convert_text, [](const std::string& v) { return Json(v); }};
}

Kind<std::int64_t> integer() {
  return {&convert_integer, [](const std::int64_t& v) { return Json(v); }};
}

Kind<double> number() {
  return {&convert_number, [](const double& v) { return Json(v); }};
}

Kind<bool> boolean() {
  return {&convert_boolean, [](const bool& v) { return Json(v); }};
}

Kind<time::IsoDateTime> timestamp() { return {&convert_timestamp, &write_timestamp}; }

Kind<time::Timestamp> naive_timestamp() {
  return {&convert_naive_timestamp, [](const time::Timestamp& v) { return Json(time::format_iso(v)); }};
}

// Rounding is part of the conversion, so checks added later see the rounded value: with 2 places,
// 0.004 becomes 0 and then fails positive().
Kind<double> decimal(int places) {
  return {[places](const Json& input, Loc& loc, Issues& issues, double& out) {
            if (!convert_number(input, loc, issues, out)) return false;
            out = round_half_even(out, places);
            return true;
          },
          [places](const double& v) { return Json(fixed_text(v, places)); }};
}

// Accepts every input, so a null is kept as a JSON null.
Kind<Json> json_value() {
  return {[](const Json& input, Loc&, Issues&, Json& out) {
            out = input;
            return true;
          },
          [](const Json& v) { return v; }};
}

Kind<Json> json_object() {
  return {[](const Json& input, Loc& loc, Issues& issues, Json& out) {
            if (!input.is_object()) {
              issues.add("dict_type", loc, "Input should be a valid dictionary", input);
              return false;
            }
            out = input;
            return true;
          },
          [](const Json& v) { return v; }};
}

// These match the extern template declarations in the header, which keep other sources from
// instantiating the classes themselves. A type declared there but not instantiated here can fail
// at link time, so change both lists together.
template class Kind<std::string>;
template class Kind<std::optional<std::string>>;
template class Kind<std::int64_t>;
template class Kind<std::optional<std::int64_t>>;
template class Kind<double>;
template class Kind<std::optional<double>>;
template class Kind<bool>;
template class Kind<std::optional<bool>>;
template class Kind<time::IsoDateTime>;
template class Kind<std::optional<time::IsoDateTime>>;
template class Kind<time::Timestamp>;
template class Kind<std::optional<time::Timestamp>>;
template class Kind<std::vector<std::string>>;
template class Kind<Json>;

}  // namespace zentill::records
