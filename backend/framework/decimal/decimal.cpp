/*
 * Does exact base-ten arithmetic on a 64-bit count of units plus a number of decimal places, so
 * 12.50 is 1250 units at 2 places. Text passes through read_digits into a digit string and a power
 * of ten, is rounded there if asked, and becomes units in digits_to_units. Arithmetic runs in Wide
 * and returns through narrow, which throws instead of wrapping. Doubles mostly cross by way of
 * decimal text, with arithmetic shortcuts in rounded_units and nearest_double. Dropped digits
 * round half to even; rounded_units declines near a tie.
 */
#include "framework/decimal/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <system_error>

namespace zentill::decimal {

namespace {

// Unsigned, so nearest_double can take the magnitude of the lowest Wide, which has no positive
// counterpart in the signed type.
__extension__ typedef unsigned __int128 WideMagnitude;

constexpr std::int64_t kMaxUnits = std::numeric_limits<std::int64_t>::max();

// 10^0 .. 10^38, the range of a 128-bit integer.
constexpr Wide pow10(int n) {
  Wide value = 1;
  for (int i = 0; i < n; ++i) value *= 10;
  return value;
}

// The range is symmetric: -2^63 is refused although 64 bits hold it, so that negating units cannot
// overflow.
bool fits(Wide value) { return value >= -Wide{kMaxUnits} && value <= Wide{kMaxUnits}; }

std::int64_t narrow(Wide value) {
  if (!fits(value)) throw DecimalOverflow("decimal value outside 64 bits");
  return static_cast<std::int64_t>(value);
}

void check_places(int places) {
  if (places < 0 || places > Decimal::kMaxPlaces) throw std::invalid_argument("decimal places outside 0..18");
}

// A number as its significant digits and a power of ten: (-1)^negative * digits * 10^exponent.
// `digits` has no leading zeros; it is empty for zero.
struct Digits {
  bool negative = false;
  std::string digits;
  long exponent = 0;
};

// The whole text must match: "5." and ".5" pass, while ".", "1e" and surrounding spaces give
// nothing. "-1.20e3" yields digits 120 with exponent 3 - 2 = 1.
std::optional<Digits> read_digits(std::string_view text) {
  std::size_t i = 0;
  Digits out;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  const auto is_digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  std::size_t count = 0;
  long fraction = 0;
  std::string all;
  while (is_digit(i)) all.push_back(text[i++]), ++count;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (is_digit(i)) all.push_back(text[i++]), ++count, ++fraction;
  }
  if (count == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    if (!is_digit(i)) return std::nullopt;
    // Beyond a billion the value is out of reach either way; keep the arithmetic small.
    while (is_digit(i)) exponent = std::min(exponent * 10 + (text[i++] - '0'), 1'000'000'000L);
    if (negative_exponent) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  const auto first = all.find_first_not_of('0');
  out.digits = first == std::string::npos ? std::string{} : all.substr(first);
  out.exponent = exponent - fraction;
  return out;
}

// The value rounded half to even to `places`; the result's exponent is -places.
Digits round_digits(Digits d, long places) {
  // The count of zeros to append, or when negative of digits to drop: 12.345 to 2 places has
  // exponent -3 and shift -1.
  const long shift = d.exponent + places;
  d.exponent = -places;
  // Zero leaves before the size check, so "0e999" is still zero and does not throw.
  if (d.digits.empty()) return d;
  if (shift >= 0) {
    // Caps the append below, since an exponent near a billion would otherwise ask for that many
    // zeros.
    if (shift > 400) throw DecimalOverflow("decimal value outside 64 bits");
    d.digits.append(static_cast<std::size_t>(shift), '0');
    return d;
  }
  const auto dropped = static_cast<std::size_t>(-shift);
  if (dropped > d.digits.size()) {
    d.digits.clear();  // below a tenth of the last place
    return d;
  }
  const std::string rest = d.digits.substr(d.digits.size() - dropped);
  std::string keep = d.digits.substr(0, d.digits.size() - dropped);
  // The first dropped digit decides unless it is 5. At 2 places 0.125 is a tie and stays 12, 0.135
  // goes to the even 14, and 0.1251 is above half and becomes 13. An empty `keep` counts as even,
  // so 0.5 rounds to 0 at no places.
  bool up = rest[0] > '5';
  if (rest[0] == '5') {
    const bool above_half = rest.find_first_not_of('0', 1) != std::string::npos;
    const bool odd = !keep.empty() && (keep.back() - '0') % 2 != 0;
    up = above_half || odd;
  }
  // Carries through trailing nines: 9.995 at 2 places keeps 999, which turns to 000 and then gains
  // a leading 1 for 10.00.
  if (up) {
    std::size_t k = keep.size();
    while (k > 0 && keep[k - 1] == '9') keep[--k] = '0';
    if (k == 0) {
      keep.insert(keep.begin(), '1');
    } else {
      ++keep[k - 1];
    }
  }
  const auto first = keep.find_first_not_of('0');
  d.digits = first == std::string::npos ? std::string{} : keep.substr(first);
  return d;
}

// Ignores the exponent, so callers first bring it to minus the places they will store.
std::int64_t digits_to_units(const Digits& d) {
  // Nineteen digits are as many as the largest unit count has and fit easily in Wide; narrow then
  // makes the exact check.
  if (d.digits.size() > 19) throw DecimalOverflow("decimal value outside 64 bits");
  Wide value = 0;
  for (const char c : d.digits) value = value * 10 + (c - '0');
  return narrow(d.negative ? -value : value);
}

Digits read_or_throw(std::string_view text) {
  auto d = read_digits(text);
  if (!d) throw DecimalError("not a decimal number: '" + std::string(text) + "'");
  return *d;
}

// Shortest round-trip text in plain notation; a whole value gets ".0" below 1e16, where the
// usual shortest form still shows the point.
std::string shortest_text(double value) {
  if (!std::isfinite(value)) throw DecimalError("not a finite number");
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (text.find('.') == std::string::npos && std::fabs(value) < 1e16) text += ".0";
  return text;
}

}  // namespace

Decimal Decimal::from_int(std::int64_t value) {
  if (value == std::numeric_limits<std::int64_t>::min()) throw DecimalOverflow("decimal value outside 64 bits");
  return Decimal{value, 0};
}

Decimal Decimal::from_units(std::int64_t units, int places) {
  check_places(places);
  return Decimal{narrow(Wide{units}), places};
}

Decimal Decimal::parse(std::string_view text) {
  Digits d = read_or_throw(text);
  // "1.5e3" arrives as 15 with exponent 2 and is padded to 1500 at no places.
  if (d.exponent >= 0) return Decimal{digits_to_units(round_digits(d, 0)), 0};
  // Written places are kept, trailing zeros included: "12.50" is 1250 units at 2 places, not 125
  // at 1.
  long places = -d.exponent;
  // Trailing zeros beyond what we hold carry no value.
  while (places > kMaxPlaces && !d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    --places;
  }
  if (places > kMaxPlaces) {
    if (!d.digits.empty()) throw DecimalOverflow("more than 18 decimal places: '" + std::string(text) + "'");
    // Only zero gets here, such as "0e-30", and it can be held at the largest number of places.
    places = kMaxPlaces;
  }
  d.exponent = -places;
  return Decimal{digits_to_units(d), static_cast<int>(places)};
}

std::optional<Decimal> Decimal::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const DecimalError&) {
    return std::nullopt;
  } catch (const DecimalOverflow&) {
    return std::nullopt;
  }
}

// Rounding happens in the digit string before the 64-bit limit applies, so text with far more than
// 18 places is accepted.
Decimal Decimal::parse_rounded(std::string_view text, int places) {
  check_places(places);
  return Decimal{digits_to_units(round_digits(read_or_throw(text), places)), places};
}

Decimal Decimal::from_double_text(double value) {
  // The text sets the places: 0.1 is 1 unit at 1 place and 5.0 is 50 units at 1 place.
  const std::string text = shortest_text(value);
  const auto point = text.find('.');
  const auto places = point == std::string::npos ? 0 : text.size() - point - 1;
  // Here parse would throw on excess places; rounding instead turns 1e-20 into zero at 18 places.
  if (places > static_cast<std::size_t>(kMaxPlaces)) return parse_rounded(text, kMaxPlaces);
  return parse(text);
}

// Rounds the shortest text, not the exact binary value: 2.675 is stored slightly low, yet gives
// 2.68 at 2 places, where round_binary gives 2.67.
Decimal Decimal::from_double_text(double value, int places) { return parse_rounded(shortest_text(value), places); }

Decimal Decimal::quantize(int places) const {
  check_places(places);
  if (places >= places_) return Decimal{narrow(Wide{units_} * pow10(places - places_)), places};
  return Decimal{narrow(divide_half_even<Wide>(units_, pow10(places_ - places))), places};
}

std::string Decimal::to_string() const {
  // Adding one before negating keeps even the lowest 64-bit value from overflowing.
  const std::uint64_t magnitude =
      units_ < 0 ? static_cast<std::uint64_t>(-(units_ + 1)) + 1 : static_cast<std::uint64_t>(units_);
  std::string digits = std::to_string(magnitude);
  if (places_ > 0) {
    const auto width = static_cast<std::size_t>(places_);
    // Pads so that a digit stands before the point: 5 units at 2 places become "005", then "0.05".
    if (digits.size() <= width) digits.insert(0, width - digits.size() + 1, '0');
    digits.insert(digits.size() - width, 1, '.');
  }
  return units_ < 0 ? "-" + digits : digits;
}

std::string Decimal::to_string(int places) const { return quantize(places).to_string(); }

// Goes through text so that the result is rounded once; units above 2^53 would already be rounded
// on conversion to double.
double Decimal::to_double() const {
  const std::string text = to_string();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

Decimal Decimal::operator-() const { return Decimal{-units_, places_}; }

Decimal operator+(const Decimal& a, const Decimal& b) {
  const int places = std::max(a.places_, b.places_);
  // Each term stays below 2^63 * 10^18, about 9.2e36, so the sum cannot overflow 128 bits.
  const Wide sum = Wide{a.units_} * pow10(places - a.places_) + Wide{b.units_} * pow10(places - b.places_);
  return Decimal{narrow(sum), places};
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + -b; }

Decimal operator*(const Decimal& a, const Decimal& b) {
  Wide product = Wide{a.units_} * Wide{b.units_};
  int places = a.places_ + b.places_;
  // Trims zeros only as far as the 18-place limit demands: 1.50 * 2.00 stays 3.0000.
  while (places > Decimal::kMaxPlaces && product % 10 == 0) {
    product /= 10;
    --places;
  }
  if (places > Decimal::kMaxPlaces) throw DecimalOverflow("product needs more than 18 decimal places");
  return Decimal{narrow(product), places};
}

Decimal Decimal::multiply(const Decimal& a, const Decimal& b, int places) {
  check_places(places);
  const Wide product = Wide{a.units_} * Wide{b.units_};
  const int exact = a.places_ + b.places_;
  if (places >= exact) {
    const Wide scale = pow10(places - exact);
    // Checked before scaling, because a product near 2^126 times the scale could overflow Wide
    // itself.
    const Wide limit = Wide{kMaxUnits} / scale;
    if (product > limit || product < -limit) throw DecimalOverflow("decimal value outside 64 bits");
    return Decimal{narrow(product * scale), places};
  }
  // Rounds once, from the exact product: 1.05 * 0.5 at 2 places is 525 / 10, a tie that goes to
  // 0.52.
  return Decimal{narrow(divide_half_even<Wide>(product, pow10(exact - places))), places};
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int places) {
  check_places(places);
  if (b.units_ == 0) throw std::domain_error("decimal division by zero");
  Wide numerator = a.units_;
  Wide denominator = b.units_;
  // a/b to `places`: (ua * 10^(places + pb - pa)) / ub.
  const int shift = places + b.places_ - a.places_;
  if (shift >= 0) {
    const Wide scale = pow10(shift);
    // Refuses nothing that would fit: a numerator past 2^127 over a divisor below 2^63 gives a
    // quotient past 2^64.
    const Wide limit = std::numeric_limits<Wide>::max() / scale;
    if (numerator > limit || numerator < -limit) throw DecimalOverflow("decimal value outside 64 bits");
    numerator *= scale;
  } else {
    denominator *= pow10(-shift);
  }
  // Moves the sign to the numerator, so divide_half_even gets a positive denominator as in its
  // other calls here.
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return Decimal{narrow(divide_half_even<Wide>(numerator, denominator)), places};
}

// Compares by value, not by places: 1.5 equals 1.50 although they print differently.
bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int places = std::max(a.places_, b.places_);
  const Wide left = Wide{a.units_} * pow10(places - a.places_);
  const Wide right = Wide{b.units_} * pow10(places - b.places_);
  return left <=> right;
}

bool fits_column(const Decimal& value, int digits, int places) {
  check_places(places);
  if (digits <= places || digits > 38) throw std::invalid_argument("column digits outside places..38");
  // Rounded in 128 bits, so a value past 64 bits at `places` is answered, not thrown.
  const Wide units = places >= value.places() ? Wide{value.units()} * pow10(places - value.places())
                                              : divide_half_even<Wide>(value.units(), pow10(value.places() - places));
  // `digits` counts those after the point too. With 5 digits and 2 places, 999.994 rounds to 99999
  // and fits, while 999.995 rounds to 100000 and does not.
  const Wide limit = pow10(digits);
  return units < limit && units > -limit;
}

double round_binary(double value, int places) {
  if (places < 0) throw std::invalid_argument("decimal places below 0");
  if (!std::isfinite(value)) return value;
  // value = m * 2^(exp - 53) with m a 53-bit integer, so its exact decimal expansion ends within
  // 53 - exp places (never more than 1074); printing only those keeps money rounding cheap.
  int exp = 0;
  std::frexp(value, &exp);
  const int exact_places = std::clamp(53 - exp, 0, 1074);
  char buf[1500];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, exact_places);
  const Digits rounded = round_digits(*read_digits(std::string_view(buf, res.ptr)), places);
  // The sign survives rounding to zero, so -0.001 at 2 places gives -0.0.
  std::string text = (rounded.negative ? "-" : "") + (rounded.digits.empty() ? "0" : rounded.digits);
  text += "e-" + std::to_string(places);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// A quick path that may decline: an empty result means the caller has to round another way, not
// that the value is invalid.
std::optional<std::int64_t> rounded_units(double value, int places) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0};
  if (places < 0 || places > 3) return std::nullopt;
  // Halves are doubles at this size, so rounding the exact product to a double never carries it
  // past one: unless it lands near one, the scaled value rounds to the integer the exact product
  // rounds to, and that many units below 10^15 have an exact short text.
  const double scaled = value * kScale[places];
  // Written as a negated comparison so that NaN is turned away along with large values.
  if (!(std::fabs(scaled) < 0x1p40)) return std::nullopt;
  const double nearest = std::round(scaled);
  // With 2 places 1.234 scales to 123.4, a tenth away from the half, and gives 123; 2.675 scales
  // to about 267.5 and is declined.
  if (0.5 - std::fabs(scaled - nearest) < 0x1p-10) return std::nullopt;
  return static_cast<std::int64_t>(nearest);
}

double nearest_double(Wide units, int places) {
  check_places(places);
  constexpr Wide kExact = Wide{1} << 53;
  // Below 2^53 the units convert exactly, and so do powers of ten up to 10^18, so the division is
  // the only rounding.
  if (units > -kExact && units < kExact) {
    return static_cast<double>(static_cast<std::int64_t>(units)) / static_cast<double>(pow10(places));
  }
  // Digits of the magnitude, least significant first, then the text "-ddd...e-places".
  char digits[48];
  char* d = digits;
  WideMagnitude m = units < 0 ? -static_cast<WideMagnitude>(units) : static_cast<WideMagnitude>(units);
  for (; m != 0; m /= 10) *d++ = static_cast<char>('0' + static_cast<int>(m % 10));
  std::string text;
  if (units < 0) text += '-';
  while (d != digits) text += *--d;
  text += "e-" + std::to_string(places);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Decimal& value) { return out << value.to_string(); }

}  // namespace zentill::decimal
