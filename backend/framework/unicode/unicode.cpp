/*
 * Walks UTF-8 text one code point at a time and builds the trimming, counting, digit and repair
 * helpers on that walk. The loops advance through next(), which consumes at least one byte even of
 * ill-formed input, so they end on any bytes. Trimming and cutting return views into the caller's
 * buffer, which must outlive them, while the other text results are new strings. The case mappings
 * first repair the text through to_valid_utf8, then hand it whole to ICU.
 */
#include "framework/unicode/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zentill::unicode {
namespace {

// Decodes one code point at `i`, advancing it; -1 for an ill-formed sequence.
UChar32 next(std::string_view text, std::size_t& i) {
  // Needs i < text.size(): U8_NEXT reads its first byte without checking the length.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t; callers never pass texts anywhere near 2 GiB,
  // but stay correct by decoding relative to a window.
  const std::size_t window = std::min<std::size_t>(text.size() - i, 8);
  // The longest UTF-8 sequence has four bytes, so a window of eight cuts no valid one short.
  int32_t offset = 0;
  UChar32 c = 0;
  U8_NEXT(s + i, offset, static_cast<int32_t>(window), c);
  i += static_cast<std::size_t>(offset);
  return c;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0. For "aé" (61 C3 A9) and end 3 it starts at A9, steps back over that
  // continuation byte to C3 and returns 1.
  std::size_t start = end - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  // Only accept the back-step when it decodes to exactly this span.
  std::size_t probe = start;
  if (next(text, probe) >= 0 && probe == end) return start;
  // A stray byte stands alone here, so trim decodes it as ill-formed and stops.
  return end - 1;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

bool is_blank(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_isUWhiteSpace(c)) return true;
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  // U+001C..U+001F lack White_Space; their bidirectional classes, block or segment separator,
  // bring them in.
  const auto dir = u_charDirection(c);
  return dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR || dir == U_WHITE_SPACE_NEUTRAL;
}

bool is_digit(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

int decimal_value(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Stricter than is_digit: "²" passes there but gives -1 here, since its category is not Nd.
  if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(c);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    const UChar32 c = next(text, i);
    if (c < 0 || !is_blank(static_cast<char32_t>(c))) break;
    begin = i;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two scans from crossing; text made only of blanks leaves an empty
  // view.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t i = start;
    const UChar32 c = next(text, i);
    if (c < 0 || i != end || !is_blank(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t length(std::string_view text) {
  // Combining marks count separately: "e" followed by U+0301 gives 2.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next(text, i);
  return count;
}

std::string_view cut(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next(text, i);
  // The index stands between decoded sequences, so no character is split: "aéb" cut to 2 gives 3
  // bytes.
  return text.substr(0, i);
}

namespace {

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One of ICU's UTF-8 case mappings over the text, ill-formed bytes made U+FFFD first.
std::string map_case(std::string_view text, CaseMapping mapping, const char* what) {
  // Repair can turn one bad byte into the three of U+FFFD; a quarter of the int32_t range keeps
  // even that within ICU's lengths.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw std::length_error(std::string("text too long for ") + what);
  }
  const std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                          &ucasemap_close);
  if (U_FAILURE(status)) throw std::runtime_error("ICU case map unavailable");
  // Mapping can lengthen text, so this size is a first guess. Forty U+0149 take 80 bytes and get a
  // buffer of 96, but their upper case needs 120: the first attempt overflows and reports 120, the
  // second fits.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failing status, so the overflow must be cleared
    // before the retry.
    status = U_ZERO_ERROR;
    const int32_t len = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(len));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU ") + what + " failed");
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  throw std::runtime_error(std::string("ICU ") + what + " failed");
}

}  // namespace

std::string lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower, "lower-casing"); }

std::string upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper, "upper-casing"); }

std::string fold_case(std::string_view text) { return map_case(text, &ucasemap_utf8FoldCase, "case folding"); }

std::string squeeze_blanks(std::string_view text) {
  const std::string_view t = trim(text);
  std::string out;
  out.reserve(t.size());
  bool in_blank_run = false;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const UChar32 c = next(t, i);
    if (c >= 0 && is_blank(static_cast<char32_t>(c))) {
      in_blank_run = true;
      continue;
    }
    // The space is written only once a non-blank follows, so a run of any length gives one: "a \t
    // b" becomes "a b".
    if (in_blank_run) out.push_back(' ');
    in_blank_run = false;
    out.append(t.substr(start, i - start));
  }
  return out;
}

std::string keep_digits(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = next(text, i);
    // Copies the original bytes without converting them: "٣²a4" gives "٣²4".
    if (c >= 0 && is_digit(static_cast<char32_t>(c))) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = next(text, i);
    // ASCII skips the lookup and is copied as it stands, as are ill-formed bytes, whose c is
    // negative. "x٣²" becomes "x3²".
    const int digit = c >= 0x80 ? decimal_value(static_cast<char32_t>(c)) : -1;
    if (digit >= 0) {
      out.push_back(static_cast<char>('0' + digit));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Only a starting capacity: replacements can make the result longer than the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = next(text, i);
    if (c < 0) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace zentill::unicode
