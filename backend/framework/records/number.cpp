#include "framework/records/number.hpp"

#include "framework/decimal/decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zentill::records {

std::string fixed_text(double value, int places) {
  if (!std::isfinite(value)) throw std::domain_error("cannot write a non-finite number as decimal text");
  if (places < 0 || places > 17) throw std::invalid_argument("decimal places out of range");
  // to_chars in fixed form is exact: it rounds the true binary value, ties to even.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, places);
  if (res.ec != std::errc{}) throw std::runtime_error("number does not fit decimal text");
  std::string out(buf.data(), res.ptr);
  if (out.size() > 1 && out[0] == '-' && out.find_first_not_of("0.", 1) == std::string::npos) {
    out.erase(0, 1);  // "-0.00" reads as 0.00
  }
  return out;
}

double round_half_even(double value, int places) {
  if (!std::isfinite(value)) return value;
  if (places < 0 || places > 17) throw std::invalid_argument("decimal places out of range");
  const double out = decimal::round_binary(value, places);
  return out == 0 ? 0.0 : out;  // as its text reads: -0.001 gives 0.00, never -0
}

}  // namespace zentill::records
