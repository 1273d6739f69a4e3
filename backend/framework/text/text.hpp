#pragma once
// Byte-level text helpers for protocol and configuration text, where only ASCII is meant (header
// names, file extensions, environment values, keys), and the escapes of text put into markup.
// Text a person typed is trimmed and cased by framework/unicode instead.
#include <string>
#include <string_view>

namespace zentill::text {

// Without the ASCII blanks (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view text);

// A-Z made a-z; every other byte, UTF-8 included, kept.
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);

// Text inside an element of HTML or XML: & < > escaped.
std::string escape_markup(std::string_view text);
// Text inside a quoted attribute: & < > " ' escaped.
std::string escape_markup_attribute(std::string_view text);

}  // namespace zentill::text
