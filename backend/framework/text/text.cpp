/*
 * Trims, lowercases and escapes text byte by byte on ASCII rules alone, so the locale has no
 * effect and the bytes of multi-byte UTF-8 characters pass through unchanged.
 */
#include "framework/text/text.hpp"

namespace zentill::text {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One pass over the input, so the ampersand of an added entity is not escaped again.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#x27;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The result is a view into the caller's characters, which must outlive it; all-blank text gives
// an empty view.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

// Quotes stay as they are, so this suits text between tags, not attribute values.
std::string escape_markup(std::string_view text) { return escaped(text, false); }

std::string escape_markup_attribute(std::string_view text) { return escaped(text, true); }

}  // namespace zentill::text
