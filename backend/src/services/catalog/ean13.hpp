#pragma once
// The EAN-13 check, on its own so that every place that reads a barcode (the catalog, the scanner
// link) applies the same rule without pulling in the database.
#include <string>
#include <string_view>

namespace zentill::ean13 {

// True when the text, trimmed of surrounding white space, is exactly 13 decimal digits (of any
// script, taken by their value) whose last is the EAN-13 check digit of the first twelve.
bool is_valid_ean13(std::string_view text);

// The check digit (0..9) of twelve digit values, each 0..9: weights 1 and 3 from the left.
int ean13_check_digit(const int (&digits)[12]);

}  // namespace zentill::ean13
