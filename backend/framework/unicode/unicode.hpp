#pragma once

// Unicode helpers over UTF-8 text, backed by ICU. Lengths and cuts count code
// points (what a user sees as characters in a column width), never bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zentill::unicode {

// The blank set used when trimming input: every White_Space code point, every
// space separator, and the separator controls U+001C..U+001F.
bool is_blank(char32_t cp);

// Numeric_Type Decimal or Digit: decimal digits of any script plus
// superscript and circled digits.
bool is_digit(char32_t cp);

// 0..9 for a decimal digit (General_Category Nd) of any script, else -1.
int decimal_value(char32_t cp);

// Removes blanks at both ends. Ill-formed bytes are never blanks.
std::string_view trim(std::string_view text);

// Number of code points; each ill-formed byte counts as one.
std::size_t length(std::string_view text);

// The first `count` code points of `text` (all of it when shorter).
std::string_view cut(std::string_view text, std::size_t count);

// Full lower-case mapping, independent of locale.
std::string lower(std::string_view text);

// Full upper-case mapping, independent of locale.
std::string upper(std::string_view text);

// Full Unicode case folding (default mapping, "Straße" and "STRASSE" fold alike).
std::string fold_case(std::string_view text);

// Trimmed, and every run of blanks inside made one " ".
std::string squeeze_blanks(std::string_view text);

// Keeps the code points for which is_digit holds, in order, unchanged.
std::string keep_digits(std::string_view text);

// Replaces every decimal digit of any script by its ASCII digit, so that
// numbers typed on an Arabic keyboard reach the number parsers; other text is
// kept as it is.
std::string ascii_digits(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Well-formed UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace zentill::unicode
