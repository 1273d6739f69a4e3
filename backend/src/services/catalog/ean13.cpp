/*
 * Checks barcodes without a database. is_valid_ean13 trims the text, turns its code points into
 * digit values and compares the last with ean13_check_digit of the first twelve; a broken byte
 * sequence or a non-digit ends the check.
 */
#include "services/catalog/ean13.hpp"

#include "framework/unicode/unicode.hpp"

#include <unicode/utf8.h>

#include <vector>

namespace zentill::ean13 {

int ean13_check_digit(const int (&digits)[12]) {
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += digits[i] * (i % 2 == 0 ? 1 : 3);
  // The outer % 10 turns 10 into 0 when the sum ends in 0; 400638133393 sums to 89 and gives 1.
  return (10 - sum % 10) % 10;
}

bool is_valid_ean13(std::string_view text) {
  const std::string_view code = unicode::trim(text);
  std::vector<int> values;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
  const auto length = static_cast<std::int32_t>(code.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    const int value = cp < 0 ? -1 : unicode::decimal_value(static_cast<char32_t>(cp));
    if (value < 0) return false;
    values.push_back(value);
    if (values.size() > 13) return false;
  }
  if (values.size() != 13) return false;
  int first[12];
  for (int i = 0; i < 12; ++i) first[i] = values[static_cast<std::size_t>(i)];
  return ean13_check_digit(first) == values[12];
}

}  // namespace zentill::ean13
