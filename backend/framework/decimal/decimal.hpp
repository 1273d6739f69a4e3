#pragma once
// Fixed-point decimals for money (0.01) and quantities (0.001), rounded half to even.
//
// A value is a 64-bit count of units and its number of places (0..18): 3 and 3.000 are equal
// but print differently, and a value without places is a whole number. Arithmetic is exact or
// throws DecimalOverflow; nothing is rounded unless asked for.
//
// Two ways from a double, for two layers:
//   Decimal::from_double_text(x [, places])  the double's shortest round-trip text, read as a
//                                            decimal: 2.675 is "2.675", so q2 gives 2.68.
//   round_binary(x, places)                  the double's exact binary value rounded to places:
//                                            2.675 is 2.67499999..., so it gives 2.67.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentill::decimal {

// Wide enough for sums of prices in cents times quantities in thousandths.
__extension__ typedef __int128 Wide;

// Text that is not a decimal number, or a double that is not finite.
struct DecimalError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A value or a number of places that 64 bits and 18 places cannot hold.
struct DecimalOverflow : std::overflow_error {
  using std::overflow_error::overflow_error;
};

class Decimal {
 public:
  static constexpr int kMaxPlaces = 18;

  constexpr Decimal() = default;  // 0, no places

  static Decimal from_int(std::int64_t value);
  // units / 10^places: from_units(125, 2) is 1.25.
  static Decimal from_units(std::int64_t units, int places);

  // Exact: [+-]digits[.digits][e[+-]digits], no blanks. Throws DecimalError for other text and
  // DecimalOverflow when the value needs more than 64 bits or 18 places.
  static Decimal parse(std::string_view text);
  static std::optional<Decimal> try_parse(std::string_view text);
  // The text's exact value rounded half to even to `places`; every digit of the text counts.
  static Decimal parse_rounded(std::string_view text, int places);

  // The shortest round-trip text of the double, read as a decimal (3.0 keeps its one place,
  // as its text "3.0" shows). Text with more than 18 places is rounded to 18.
  static Decimal from_double_text(double value);
  // The same text rounded half to even to `places` in one step (no double rounding).
  static Decimal from_double_text(double value, int places);

  std::int64_t units() const { return units_; }
  int places() const { return places_; }
  bool is_zero() const { return units_ == 0; }
  bool is_negative() const { return units_ < 0; }

  // Rounded half to even (or padded with zeros) to exactly `places`.
  Decimal quantize(int places) const;

  // Fixed digits: "3.000", "-0.12", "12".
  std::string to_string() const;
  std::string to_string(int places) const;  // quantize(places).to_string()
  // The nearest double.
  double to_double() const;

  Decimal operator-() const;
  Decimal abs() const { return is_negative() ? -*this : *this; }
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
  Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

  // Places of a sum are the larger of the two, of a product their sum.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);

  // The exact product or quotient rounded half to even to `places`. divide throws
  // std::domain_error for a zero divisor.
  static Decimal multiply(const Decimal& a, const Decimal& b, int places);
  static Decimal divide(const Decimal& a, const Decimal& b, int places);

  // By value: 1.5 == 1.50.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  constexpr Decimal(std::int64_t units, int places) : units_(units), places_(places) {}

  std::int64_t units_ = 0;
  int places_ = 0;
};

// n / d rounded half to even (d > 0), for any signed integer type: the one rounding of whole
// numbers behind Decimal and the reports' sums. Inline, so that a constant d becomes a
// multiplication.
template <class Int>
constexpr Int divide_half_even(Int n, Int d) {
  Int q = n / d;
  Int r = n % d;
  if (r < 0) {  // floor division: 0 <= r < d
    r += d;
    q -= 1;
  }
  if (2 * r > d || (2 * r == d && q % 2 != 0)) ++q;
  return q;
}

// Money and quantity steps.
inline Decimal q2(const Decimal& value) { return value.quantize(2); }
inline Decimal q3(const Decimal& value) { return value.quantize(3); }

// Whether the value rounded half to even to `places` has at most `digits` digits in all, as a
// NUMERIC(digits, places) column holds it: fits_column(x, 10, 2) up to 99999999.99 either side of 0.
bool fits_column(const Decimal& value, int digits, int places);

// The double's exact binary value rounded to `places` (>= 0), an exact tie to the even digit;
// the nearest double to the result. 0.125 gives 0.12, 2.675 gives 2.67, 12.345 gives 12.35.
// Infinities and NaN are returned unchanged.
double round_binary(double value, int places);

// The units of Decimal::from_double_text(round_binary(value, places), places) for places 0 to 3,
// without its texts, when plain double arithmetic settles them: the scaled value below 2^40 and
// not within 2^-10 of a tie. None otherwise (the caller takes the exact path).
std::optional<std::int64_t> rounded_units(double value, int places);

// units / 10^places (places 0..18) as the nearest double, rounded once: by one division while
// the units fit 53 bits (both operands are then exact), else from the exact decimal text, where
// turning the units into a double first would round twice (10821521049795763 cents would give
// 108215210497957.64, not the nearest 108215210497957.625).
double nearest_double(Wide units, int places);

std::ostream& operator<<(std::ostream& out, const Decimal& value);

}  // namespace zentill::decimal
