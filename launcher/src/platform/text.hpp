#pragma once
// Small text helpers of the launcher: UTF-8 checks, Unicode white-space trimming, hex digits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::launcher {

bool is_valid_utf8(std::string_view text);
// Removes Unicode white space (the White_Space property) at both ends; `text` must be UTF-8.
std::string trim_unicode_space(std::string_view text);
// Two lower-case hexadecimal digits per byte, in byte order.
std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace zentill::launcher
