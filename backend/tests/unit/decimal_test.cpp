/*
 * Checks a decimal number held as whole units with a count of places: parsing, printing,
 * comparing, arithmetic, rounding half to even and refusing to overflow. Two ways of rounding a
 * double are kept apart, one through its shortest decimal text and one through its exact binary
 * value. Small tables give the expected results; where inputs are generated in bulk, a slower
 * second computation supplies them. The tests share no state, and the random ones use fixed seeds,
 * so they run in any order and repeat exactly.
 */
#include "framework/decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <vector>

namespace zentill::decimal {
namespace {

Decimal d(const char* text) { return Decimal::parse(text); }

struct TextCase {
  const char* text;
  const char* shown;
  int places;
};

// Places come from the text as written, not from the value: 3.000 keeps 3 while 3 keeps 0. An
// exponent shifts them, so 1.5E-2 has 1 + 2 = 3 places, and they stop at 0 for 1e3. A negative
// zero loses its sign.
TEST(Decimal, ParsesTextExactly) {
  const std::vector<TextCase> cases = {
      {"1.25", "1.25", 2},       {"3", "3", 0},           {"3.000", "3.000", 3},  {"-0.5", "-0.5", 1},
      {"+7.10", "7.10", 2},      {".5", "0.5", 1},        {"5.", "5", 0},         {"1e3", "1000", 0},
      {"1.5E-2", "0.015", 3},    {"-0.000", "0.000", 3},  {"007.50", "7.50", 2},
      {"9223372036854775807", "9223372036854775807", 0},
      {"0.000000000000000001", "0.000000000000000001", 18},
      // Zeros beyond 18 places carry no value.
      {"1.0000000000000000000000", "1.000000000000000000", 18},
  };
  for (const auto& c : cases) {
    const Decimal value = d(c.text);
    EXPECT_EQ(value.to_string(), c.shown) << c.text;
    EXPECT_EQ(value.places(), c.places) << c.text;
  }
}

// Parsing takes the whole text or nothing. Both entry points must agree, parse by throwing and
// try_parse by returning an empty optional.
TEST(Decimal, RefusesText) {
  for (const char* text : {"", " 1", "1 ", "abc", "1.2.3", "--1", "+", ".", "1e", "1e+", "NaN", "inf", "1,5",
                           "0x10", "1_000"}) {
    EXPECT_THROW(Decimal::parse(text), DecimalError) << text;
    EXPECT_FALSE(Decimal::try_parse(text).has_value()) << text;
  }
}

TEST(Decimal, EqualityIsByValue) {
  EXPECT_EQ(d("1.5"), d("1.50"));
  EXPECT_EQ(d("0"), d("-0.000"));
  EXPECT_LT(d("-0.01"), d("0"));
  EXPECT_LT(d("2.675"), d("2.68"));
  EXPECT_GT(d("10"), d("9.999"));
}

// The services read a double through its shortest text; the records round its binary value.
struct CodecCase {
  double value;
  int places;
  const char* from_text;  // Decimal::from_double_text(value, places)
  double binary;          // round_binary(value, places)
};

TEST(Decimal, TextRuleAndBinaryRuleDiffer) {
  const std::vector<CodecCase> cases = {
      {1.25, 2, "1.25", 1.25},
      {1.25, 1, "1.2", 1.2},  // an exact binary tie: both go to the even digit
      {2.675, 2, "2.68", 2.67},
      {0.125, 2, "0.12", 0.12},
      {0.135, 2, "0.14", 0.14},
      {-0.125, 2, "-0.12", -0.12},
      {0.375, 2, "0.38", 0.38},
      {12.345, 2, "12.34", 12.35},
      {1.0005, 3, "1.000", 1.0},
      {1.0015, 3, "1.002", 1.002},
      {2.5, 0, "2", 2.0},
      {3.5, 0, "4", 4.0},
      {3.0, 3, "3.000", 3.0},
      {-2.5, 0, "-2", -2.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::from_double_text(c.value, c.places).to_string(), c.from_text) << c.value;
    EXPECT_EQ(round_binary(c.value, c.places), c.binary) << c.value;
  }
}

// In hundredths, 0.125 is 12.5 and goes down to the even 12, 0.135 is 13.5 and goes up to 14, and
// 0.1251 is past the tie and goes up. A negative value that rounds to zero prints without a minus
// sign.
TEST(Decimal, QuantizesHalfToEven) {
  const std::vector<std::pair<const char*, const char*>> q2_cases = {
      {"0.125", "0.12"}, {"0.135", "0.14"}, {"-0.125", "-0.12"}, {"2.675", "2.68"},
      {"0.1251", "0.13"}, {"1", "1.00"},    {"-0.004", "0.00"},  {"9.995", "10.00"},
  };
  for (const auto& [text, shown] : q2_cases) EXPECT_EQ(q2(d(text)).to_string(), shown) << text;
  EXPECT_EQ(q3(d("3")).to_string(), "3.000");
  EXPECT_EQ(q3(d("1.0005")).to_string(), "1.000");
  EXPECT_EQ(d("2.5").to_string(0), "2");
  EXPECT_EQ(d("-3.5").to_string(0), "-4");
  // The final 1 stands far beyond 18 places, yet it lifts the text above the tie. Dropping it
  // early would leave 0.005, which goes to the even 0.00.
  EXPECT_EQ(Decimal::parse_rounded("0.00500000000000000000000001", 2).to_string(), "0.01");
}

TEST(Decimal, ReadsDoublesThroughShortestText) {
  EXPECT_EQ(Decimal::from_double_text(2.675).to_string(), "2.675");
  EXPECT_EQ(Decimal::from_double_text(0.1).to_string(), "0.1");
  EXPECT_EQ(Decimal::from_double_text(3.0).to_string(), "3.0");
  EXPECT_EQ(Decimal::from_double_text(1e-7).to_string(), "0.0000001");
  EXPECT_EQ(Decimal::from_double_text(-0.0).to_string(), "0.0");
  EXPECT_TRUE(Decimal::from_double_text(1e-30).is_zero());
  EXPECT_THROW(Decimal::from_double_text(std::nan("")), DecimalError);
  EXPECT_THROW(Decimal::from_double_text(std::numeric_limits<double>::infinity()), DecimalError);
  EXPECT_THROW(Decimal::from_double_text(1e300), DecimalOverflow);

  // The double just below 0.0015 prints as 0.0014999999999999998 (19 places). Rounding it
  // to three places in one step keeps it below the tie.
  const double below = std::nextafter(0.0015, 0.0);
  // Rounding to 18 places first would turn this value into 0.001500000000000000, a tie that then
  // goes up to the even 0.002.
  EXPECT_EQ(Decimal::from_double_text(below, 3).to_string(), "0.001");
  EXPECT_EQ(Decimal::from_double_text(0.0015, 3).to_string(), "0.002");
}

// A negative value that rounds to zero keeps its sign here, unlike in Decimal. Infinity and NaN
// pass through instead of throwing, and 1e20 comes back unchanged because doubles of that size
// have no fraction to round.
TEST(Decimal, BinaryRoundingEdges) {
  EXPECT_TRUE(std::signbit(round_binary(-0.001, 2)));
  EXPECT_EQ(round_binary(1e20, 2), 1e20);
  EXPECT_EQ(round_binary(5e-324, 2), 0.0);
  EXPECT_TRUE(std::isinf(round_binary(std::numeric_limits<double>::infinity(), 2)));
  EXPECT_TRUE(std::isnan(round_binary(std::nan(""), 2)));
}

// Rounds the double's full 1074-place expansion half to even: the slow, obviously exact way.
double round_binary_reference(double value, int places) {
  // The longest finite double needs 309 digits, a point and 1074 places, 1384 characters in all,
  // so the buffer holds them. The smallest double is 2^-1074, whose expansion ends at place 1074,
  // so to_chars rounds nothing away.
  char buf[1500];
  const auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, 1074).ptr;
  std::string text(buf, end);
  const std::size_t dot = text.find('.');
  // For 2.675 at two places the text starts 2.67499, so kept becomes 267 and rest starts with 499.
  // The 267 stays, and the result is read from 267e-2.
  std::string kept = text.substr(0, dot) + text.substr(dot + 1, places);
  const std::string rest = text.substr(dot + 1 + places);
  const bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
  const bool tie = rest[0] == '5' && !above_half;
  if (above_half || (tie && (kept.back() - '0') % 2 == 1)) {
    // Adds one to the last kept digit, in text. Trailing nines turn to zeros and carry left; if
    // all were nines, a leading 1 is added, so 999 for 9.99 becomes 1000, read as 10.00.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) kept.insert(kept.begin(), '1'); else ++kept[i - 1];
  }
  const double out = std::strtod((kept + "e-" + std::to_string(places)).c_str(), nullptr);
  return std::signbit(value) ? -out : out;
}

TEST(Decimal, BinaryRoundingMatchesTheFullExpansion) {
  std::vector<double> values = {0.125, 2.675, 1.005, 0.005, 12345678.125, 99999999.995, 1e-5, 3e-200, 4.5e15};
  // Multiples of one eighth are exact in binary, so these are true ties at two places, and the
  // doubles one step to either side must each round to their own side.
  for (const double tie : {0.125, 0.375, 1234.625, 99999.875}) {
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1e300));
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 24) - 12);
    values.push_back(static_cast<double>(random() % 1000000) / 1000.0 * magnitude);
  }
  for (const double v : values) {
    for (const int places : {0, 1, 2, 3}) {
      EXPECT_EQ(round_binary(v, places), round_binary_reference(v, places)) << v << " to " << places;
      EXPECT_EQ(round_binary(-v, places), round_binary_reference(-v, places)) << -v << " to " << places;
    }
  }
}

// The last case is exact as a Decimal but not as a double: 2^63 - 1 has no double, and both sides
// come to 2^63.
TEST(Decimal, ConvertsToNearestDouble) {
  EXPECT_EQ(q2(Decimal::from_double_text(2.675)).to_double(), 2.68);
  EXPECT_EQ(d("0.1").to_double(), 0.1);
  EXPECT_EQ(d("-12.345").to_double(), -12.345);
  EXPECT_EQ(d("9223372036854775807").to_double(), 9223372036854775807.0);
}

// units / 10^places, as the reports turn exact cents and thousandths into answer numbers: the
// nearest double to the exact value, also where the units themselves are no double.
TEST(Decimal, WideUnitsBecomeTheNearestDoubleInOneRounding) {
  struct Case {
    Wide units;
    int places;
    const char* exact;
    bool two_roundings_miss;  // the units made a double first, then divided, give another double
  };
  const std::vector<Case> cases = {
      {0, 2, "0", false},
      {1234, 2, "12.34", false},
      {-1234, 2, "-12.34", false},
      {9999999999999, 3, "9999999999.999", false},
      {(Wide{1} << 53) - 1, 2, "90071992547409.91", false},
      {(Wide{1} << 53) + 1, 2, "90071992547409.93", true},
      {10821521049795763, 2, "108215210497957.63", true},
      {-10821521049795763, 2, "-108215210497957.63", true},
      {310821520989795763, 2, "3108215209897957.63", true},
      {Wide{1000000000000000000} * 1000000000000 + 7, 5, "10000000000000000000000000.00007", false},
      {-(Wide{1000000000000000000} * 1000000000000 + 7), 0, "-1000000000000000000000000000007", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exact);
    const double nearest = std::strtod(c.exact, nullptr);
    EXPECT_EQ(nearest_double(c.units, c.places), nearest);
    if (c.two_roundings_miss) {
      // 2^53 + 1 shows the trap: as a double it first becomes 2^53, and dividing that by 100
      // rounds a second time. The check makes sure such a row really tells the two methods apart.
      EXPECT_NE(static_cast<double>(c.units) / std::pow(10.0, c.places), nearest);
    }
  }
  EXPECT_THROW(nearest_double(1, 19), std::invalid_argument);
}

TEST(Decimal, ArithmeticKeepsPlaces) {
  EXPECT_EQ((d("1.5") + d("2.25")).to_string(), "3.75");
  EXPECT_EQ((d("1") + d("0.001")).to_string(), "1.001");
  EXPECT_EQ((d("3.000") - d("3")).to_string(), "0.000");
  EXPECT_EQ((d("1.25") * d("0.003")).to_string(), "0.00375");
  EXPECT_EQ((-d("1.25") * d("4")).to_string(), "-5.00");
  Decimal total;
  for (int i = 0; i < 10; ++i) total += d("0.10");
  EXPECT_EQ(total.to_string(), "1.00");
  EXPECT_EQ(total, d("1"));
}

struct ProductCase {
  const char* a;
  const char* b;
  int places;
  const char* expected;
};

TEST(Decimal, MultiplicationRoundsOnceHalfToEven) {
  const std::vector<ProductCase> cases = {
      {"2.5", "0.05", 2, "0.12"},     // 0.125
      {"1.5", "0.05", 2, "0.08"},     // 0.075
      {"-0.25", "0.5", 2, "-0.12"},   // -0.125
      {"0.333", "1.50", 2, "0.50"},   // 0.4995
      {"1.005", "1", 2, "1.00"},
      {"1234567.891", "9999.99", 2, "12345666564.32"},
      {"2", "3", 3, "6.000"},
  };
  for (const auto& c : cases) {
    const Decimal product = Decimal::multiply(d(c.a), d(c.b), c.places);
    EXPECT_EQ(product.to_string(), c.expected) << c.a << " * " << c.b;
    // Rounds the exact product separately as a cross-check. The comparison is by value, so the row
    // with three places passes although q2 cuts it to two first; this needs a result whose third
    // place is zero.
    EXPECT_EQ(product, q2(d(c.a) * d(c.b)).quantize(c.places)) << c.a << " * " << c.b;
  }
}

// 1 / 8 is 12.5 hundredths and goes to 12, 3 / 8 is 37.5 and goes to 38, and the sign does not
// alter the choice. A zero divisor throws even when written with places.
TEST(Decimal, DivisionRoundsHalfToEven) {
  EXPECT_EQ(Decimal::divide(d("10"), d("3"), 2).to_string(), "3.33");
  EXPECT_EQ(Decimal::divide(d("2"), d("3"), 2).to_string(), "0.67");
  EXPECT_EQ(Decimal::divide(d("1"), d("8"), 2).to_string(), "0.12");
  EXPECT_EQ(Decimal::divide(d("1"), d("-8"), 2).to_string(), "-0.12");
  EXPECT_EQ(Decimal::divide(d("3"), d("8"), 2).to_string(), "0.38");
  EXPECT_EQ(Decimal::divide(d("100.00"), d("0.250"), 3).to_string(), "400.000");
  EXPECT_THROW(Decimal::divide(d("1"), d("0.00"), 2), std::domain_error);
}

// A column of 10 digits with 2 places leaves 8 before the point, so the limit is 99999999.99 on
// either side of zero. Rounding comes before the check, so a value is judged by its rounded form.
TEST(Decimal, ColumnsHoldTheirDigitsOnceRounded) {
  struct Case {
    const char* value;
    int digits, places;
    bool fits;
  };
  const Case cases[] = {
      {"99999999.99", 10, 2, true},     {"-99999999.99", 10, 2, true},  {"100000000.00", 10, 2, false},
      {"99999999.994", 10, 2, true},    {"99999999.995", 10, 2, false},  // rounds up to 100000000.00
      {"99999999.985", 10, 2, true},                                       // half to even: 99999999.98
      {"9999999.999", 10, 3, true},     {"9999999.9995", 10, 3, false},  {"10000000", 10, 3, false},
      {"9999999999.99", 12, 2, true},   {"10000000000", 12, 2, false},   {"0", 10, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits_column(d(c.value), c.digits, c.places), c.fits) << c.value << " in (" << c.digits << ", " << c.places << ")";
  }
  // The top price times the top quantity, 10^20 units of 0.00001: exact in 128 bits, past the
  // money column, and answered without an overflow.
  const Decimal product = Decimal::multiply(d("99999999.99"), d("9999999.999"), 2);
  EXPECT_EQ(product.to_string(), "999999999800000.00");
  EXPECT_FALSE(fits_column(product, 10, 2));
  // Scaling this value to two places would pass 64 bits, yet the answer has to be false and not an
  // exception.
  EXPECT_FALSE(fits_column(Decimal::from_int(std::numeric_limits<std::int64_t>::max()), 10, 2));
  EXPECT_THROW(d("99999999.99") * d("9999999.999"), DecimalOverflow);  // the exact product needs the 128-bit step
}

// The whole-number rounding that Decimal and the reports' sums share, for 64 and 128 bits: every
// quotient of small numbers against the machine's own nearest-even rounding of the double, then
// ties and their neighbours far beyond 64 bits.
TEST(Decimal, WholeNumbersDivideHalfToEven) {
  for (const std::int64_t divisor : {1, 2, 3, 4, 5, 8, 10, 100, 1000, 100000}) {
    for (std::int64_t n = -30000; n <= 30000; ++n) {
      // The double quotient can stand in for the exact one: halves in this range are exact
      // doubles, and any other quotient is at least 1/200000 away from a half, far more than the
      // division error. nearbyint goes to even under the default rounding mode.
      const auto want = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(n) / static_cast<double>(divisor)));
      ASSERT_EQ(divide_half_even<std::int64_t>(n, divisor), want) << n << " / " << divisor;
    }
  }
  __extension__ typedef __int128 Wide;
  const Wide e20 = static_cast<Wide>(100000000000000000LL) * 1000;
  struct Case {
    Wide n;
    std::int64_t want;
  } cases[] = {{25 * e20 / 10, 2},      {35 * e20 / 10, 4},      {-25 * e20 / 10, -2},  {-35 * e20 / 10, -4},
               {25 * e20 / 10 + 1, 3},  {25 * e20 / 10 - 1, 2},  {-25 * e20 / 10 - 1, -3}, {-15 * e20 / 10 + 1, -1},
               {0, 0},                  {e20 - 1, 1},            {-(e20 / 2), 0},       {e20 / 2 * 3, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(divide_half_even<Wide>(c.n, e20), static_cast<Wide>(c.want)) << static_cast<double>(c.n);
  }
}

// The range is symmetric: -max - 1 would still fit a 64-bit integer, but it is refused, as is
// from_int of the smallest one.
TEST(Decimal, OverflowThrows) {
  const Decimal max = Decimal::from_int(std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(max + Decimal::from_int(1), DecimalOverflow);
  EXPECT_THROW(-max - Decimal::from_int(1), DecimalOverflow);
  EXPECT_THROW(max * Decimal::from_int(2), DecimalOverflow);
  EXPECT_THROW(max.quantize(1), DecimalOverflow);
  EXPECT_THROW(Decimal::multiply(d("10000000000"), d("10000000000"), 0), DecimalOverflow);
  EXPECT_THROW(d("9223372036854775808"), DecimalOverflow);
  EXPECT_THROW(d("1e19"), DecimalOverflow);
  EXPECT_THROW(d("1e999999999999"), DecimalOverflow);
  EXPECT_THROW(d("0.0000000000000000001"), DecimalOverflow);  // 19 places
  EXPECT_THROW(Decimal::from_int(std::numeric_limits<std::int64_t>::min()), DecimalOverflow);
  // A product beyond 18 places is refused unless its trailing digits are zeros.
  EXPECT_THROW(d("0.0000000001") * d("0.0000000001"), DecimalOverflow);
  // 10 units times 10 units is 100 at 20 places; dropping the two zeros leaves 1 unit at 18.
  EXPECT_EQ((d("0.0000000010") * d("0.0000000010")).to_string(), "0.000000000000000001");
  EXPECT_THROW(d("1").quantize(19), std::invalid_argument);
}

// The shortcut of stored doubles gives the units of the exact path wherever it answers: every
// cent and thousandth up to two hundred thousand, values on and beside ties, random doubles of every size
// and sign, and the ones it must leave to the exact path.
TEST(Decimal, RoundedUnitsAreThoseOfTheExactPath) {
  std::vector<double> values;
  for (std::int64_t n = 0; n <= 200'000; ++n) {
    values.push_back(static_cast<double>(n) / 1000.0);
    values.push_back(static_cast<double>(n) / 100.0);
  }
  std::mt19937_64 random(41);
  for (int i = 0; i < 60'000; ++i) {
    const double tie = (static_cast<double>(random() % 100'000'000) + 0.5) / 1000.0;  // x.xxx5
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1e300));
    values.push_back(static_cast<double>(random() % 1'000'000'000) * 0.01);  // a product, not a quotient
    std::uint64_t bits = random();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 80) - 70));
  }
  // 2^40 units are reached at 2^40 for zero places, 2^40 / 100 for two and 2^40 / 1000 for three,
  // so the doubles around each of them are tried.
  for (const double edge : {0x1p40, 0x1p40 / 1000, 0x1p40 / 100, 1.0995e9, 1.0995e10, 5e-324, 0.005, 0.0005, 2.675,
                            1.005, 0.125, 1e15, 1e300}) {
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  // The count is fixed before the loop because the loop appends to the same vector and would
  // otherwise never end.
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  std::size_t tried = 0, answered = 0, differ = 0;
  std::string first;
  for (const int places : {0, 1, 2, 3}) {
    // The columns' places on every value, the others on every eighth.
    const std::size_t step = places >= 2 ? 1 : 8;
    for (std::size_t i = 0; i < values.size(); i += step) {
      const double v = values[i];
      ++tried;
      const auto fast = rounded_units(v, places);
      // Values the shortcut declines are skipped before the exact path runs, which throws on
      // doubles such as 1e300 that no Decimal can hold.
      if (!fast) continue;
      ++answered;
      const Decimal exact = Decimal::from_double_text(round_binary(v, places), places);
      if ((exact.units() != *fast || exact.places() != places) && differ++ == 0) {
        first = std::to_string(v) + " at " + std::to_string(places) + ": " + std::to_string(*fast) + " for " +
                exact.to_string();
      }
    }
  }
  EXPECT_EQ(differ, 0u) << first;
  // Without this check a shortcut that never answers would pass, as nothing would be compared.
  EXPECT_GT(answered, tried * 3 / 4);  // most values take the shortcut
  // Ties, values past its range and other places go the exact way.
  EXPECT_FALSE(rounded_units(0.125, 2));
  EXPECT_FALSE(rounded_units(2.5, 0));
  EXPECT_FALSE(rounded_units(0x1p40, 0));
  EXPECT_FALSE(rounded_units(std::numeric_limits<double>::infinity(), 2));
  EXPECT_FALSE(rounded_units(std::numeric_limits<double>::quiet_NaN(), 2));
  EXPECT_FALSE(rounded_units(1.0, 4));
  EXPECT_FALSE(rounded_units(1.0, -1));
  EXPECT_EQ(rounded_units(-0.0, 2), 0);
  EXPECT_EQ(rounded_units(12.34, 2), 1234);
}

}  // namespace
}  // namespace zentill::decimal
