/*
 * Checks, trims and compares UTF-8 and ASCII text, and writes bytes as hex digits. The functions
 * keep no state and work on the bytes they are given. Trimming decodes without checking, so text
 * of unknown origin goes through is_valid_utf8 first.
 */
#include "platform/text.hpp"

namespace zentill::launcher {

namespace {

// Decodes one code point at `i` of valid UTF-8 and moves `i` past it.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The lead byte alone gives the length. U+00A0 is C2 A0: 0xC2 is below 0xE0, so one byte
  // follows, and (0x02 << 6) | 0x20 is 0xA0.
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before it is read.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (E0 80 80), values above U+10FFFF (F4 90 80 80 gives 0x110000) and
    // surrogates (ED A0 80 gives 0xD800). Overlong two-byte forms already failed, as leads start
    // at 0xC2.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::string trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!is_space(decode_at(s, next))) break;
    begin = next;
  }
  // Scan forward remembering where the last non-space code point ended.
  std::size_t i = begin;
  std::size_t last_end = begin;
  while (i < end) {
    // Inner spaces stay: for " a b " begin is 1 and last_end goes to 2, then 4, giving "a b". Text
    // of spaces alone gives an empty string.
    if (!is_space(decode_at(s, i))) last_end = i;
  }
  return std::string(s.substr(begin, last_end - begin));
}

std::string bytes_to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(prefix[i]);
    // Only A to Z are folded; bytes above 0x7F must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace zentill::launcher
