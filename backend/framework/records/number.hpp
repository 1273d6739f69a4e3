#pragma once

// Rounding of binary floating numbers to a count of decimal places, decided on
// the exact value that the double holds: 2.675 is stored a little below the
// tie and gives 2.67; 0.125 is an exact tie and goes to the even digit, 0.12.

#include <string>

namespace zentill::records {

double round_half_even(double value, int places);

// The exact value rounded as above, written with exactly `places` decimals.
std::string fixed_text(double value, int places);

}  // namespace zentill::records
