#include "framework/json/json_writer.hpp"

#include "framework/decimal/decimal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zentill::json {

namespace {

// Length of the well-formed UTF-8 sequence at `at` (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  const std::size_t left = s.size() - at;
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && byte(at + i) >= lo && byte(at + i) <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

namespace {

// Appends through `std::string` or through a pointer into reserved room.
struct StringSink {
  std::string& out;
  void put(const char* data, std::size_t n) { out.append(data, n); }
  void put(char c) { out += c; }
};
struct PointerSink {
  char*& p;
  void put(const char* data, std::size_t n) {
    std::memcpy(p, data, n);
    p += n;
  }
  void put(char c) { *p++ = c; }
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;

std::uint64_t load_eight(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// The high bit of each of eight bytes that JSON escapes: a control character, quote or backslash.
// A byte below n (n <= 128) sets its high bit in (w - n*kOnes) & ~w; a borrow can only mark a byte
// above one that is marked itself, and bytes of 0x80 and up are never marked, so the word is zero
// exactly when none is there.
std::uint64_t escaped_in_eight(std::uint64_t w) {
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - n * kOnes) & ~v & kHigh; };
  return below(w, 0x20) | below(w ^ (0x22 * kOnes), 1) | below(w ^ (0x5C * kOnes), 1);
}

// Eight bytes that are copied as they are: ASCII, no control character, quote or backslash.
bool plain_eight(const char* at) {
  const std::uint64_t w = load_eight(at);
  return ((w & kHigh) | escaped_in_eight(w)) == 0;
}

// Well-formed UTF-8; the two-byte sequences of Arabic and the other scripts of the
// shop's texts are taken without the general table.
bool well_formed(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (i + 8 <= n && (load_eight(s.data() + i) & kHigh) == 0) {
      i += 8;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
    } else {
      const std::size_t len = sequence_length(s, i);
      if (len == 0) return false;
      i += len;
    }
  }
  return true;
}

// A text that is written as it is between its quotes: nothing to escape, well-formed UTF-8.
bool plain_text_by_words(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::uint64_t high = 0, escaped = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load_eight(s + i);
    high |= w;
    escaped |= escaped_in_eight(w);
  }
  if (i < n) {
    if (n >= 8) {
      // The last eight bytes, overlapping ones already seen.
      const std::uint64_t w = load_eight(s + n - 8);
      high |= w;
      escaped |= escaped_in_eight(w);
    } else {
      for (; i < n; ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == '"' || u == '\\') return false;
        high |= u;
      }
    }
  }
  if (escaped != 0) return false;
  return (high & kHigh) == 0 || well_formed(text);
}

#if defined(__SSE2__)
// Sixteen bytes' kinds, a bit for each byte: escaped in JSON, 0x80 and up, the lead byte of a
// two-byte sequence (0xC2 to 0xDF), a continuation byte (0x80 to 0xBF).
struct Kinds {
  unsigned escaped, high, lead, cont;
};

Kinds kinds_of(__m128i v) {
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  // Compared as signed bytes: 0x80 to 0xBF are -128 to -65, 0xC2 to 0xDF are -62 to -33.
  const unsigned high = mask(v);
  const unsigned control = mask(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))) & ~high;
  const unsigned quote = mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  const unsigned cont = mask(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)));
  const unsigned lead = mask(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32))));
  return {control | quote, high, lead, cont};
}

// plain_text_by_words sixteen bytes at a time, for texts of ASCII and two-byte sequences (Arabic);
// a text with longer sequences is left to it. Each continuation byte must follow a lead byte and
// each lead byte be followed by one.
bool plain_text(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n < 16) {
    // Padded with plain letters, so a lead byte at the end meets no continuation.
    alignas(16) char padded[16];
    std::memset(padded, 'a', sizeof padded);
    if (n >= 8) {
      std::memcpy(padded, s, 8);
      std::memcpy(padded + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(padded, s, 4);
      std::memcpy(padded + n - 4, s + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) padded[i] = s[i];
    }
    const Kinds k = kinds_of(_mm_load_si128(reinterpret_cast<const __m128i*>(padded)));
    if (k.escaped != 0) return false;
    if ((k.lead | k.cont) != k.high) return plain_text_by_words(text);
    return k.cont == ((k.lead << 1) & 0xFFFF);
  }
  unsigned carry = 0;  // the byte before the block is a lead byte
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Kinds k = kinds_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (k.escaped != 0) return false;
    if ((k.lead | k.cont) != k.high) return plain_text_by_words(text);
    if (k.cont != (((k.lead << 1) | carry) & 0xFFFF)) return false;
    carry = k.lead >> 15;
  }
  if (i < n) {
    // The last sixteen bytes, of which those before `fresh` were seen: the byte before each fresh
    // one is in the block.
    const Kinds k = kinds_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)));
    const unsigned fresh = (0xFFFFu << (16 - (n - i))) & 0xFFFF;
    if ((k.escaped & fresh) != 0) return false;
    if ((((k.lead | k.cont) ^ k.high) & fresh) != 0) return plain_text_by_words(text);
    if (((k.cont ^ (k.lead << 1)) & fresh) != 0) return false;
    carry = k.lead >> 15;
  }
  return carry == 0;
}
#else
bool plain_text(std::string_view text) { return plain_text_by_words(text); }
#endif

// `text` escaped, quotes included; false (with part of it written) on invalid UTF-8.
template <class Sink>
bool put_escaped(Sink sink, std::string_view text) {
  if (plain_text(text)) {
    sink.put('"');
    sink.put(text.data(), text.size());
    sink.put('"');
    return true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  sink.put('"');
  std::size_t run = 0;  // start of the bytes that are copied as they are
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && plain_eight(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) {
      const std::size_t n = sequence_length(text, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (u >= 0x20 && u != '"' && u != '\\') {
      ++i;
      continue;
    }
    sink.put(text.data() + run, i - run);
    switch (u) {
      case '"': sink.put("\\\"", 2); break;
      case '\\': sink.put("\\\\", 2); break;
      case '\b': sink.put("\\b", 2); break;
      case '\t': sink.put("\\t", 2); break;
      case '\n': sink.put("\\n", 2); break;
      case '\f': sink.put("\\f", 2); break;
      case '\r': sink.put("\\r", 2); break;
      default: {
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        sink.put(escaped, 6);
      }
    }
    run = ++i;
  }
  sink.put(text.data() + run, text.size() - run);
  sink.put('"');
  return true;
}

// Invalid UTF-8 is rare: the tree's own writer does the replacement, byte for byte.
std::string replaced(std::string_view text) {
  return nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  if (put_escaped(StringSink{out}, text)) return;
  out.resize(mark);
  out += replaced(text);
}

char* put_string(char* p, std::string_view text) {
  char* const mark = p;
  if (put_escaped(PointerSink{p}, text)) return p;
  const std::string whole = replaced(text);
  std::memcpy(mark, whole.data(), whole.size());
  return mark + whole.size();
}

namespace {

// "00" to "99", two bytes each.
constexpr auto kPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* put_pair(char* p, unsigned two_digits) {
  std::memcpy(p, kPairs.data() + 2 * two_digits, 2);
  return p + 2;
}

// Up to four digits, no leading zeros.
char* put_small(char* p, unsigned u) {
  if (u < 10) {
    *p = static_cast<char>('0' + u);
    return p + 1;
  }
  if (u < 100) return put_pair(p, u);
  if (u < 1000) {
    *p = static_cast<char>('0' + u / 100);
    return put_pair(p + 1, u % 100);
  }
  return put_pair(put_pair(p, u / 100), u % 100);
}

// The whole part of a price, a quantity or their product: below 10^8 in two halves of four digits.
char* put_whole(char* p, std::uint64_t v) {
  if (v < 10000) return put_small(p, static_cast<unsigned>(v));
  if (v >= 100'000'000) return std::to_chars(p, p + 20, v).ptr;
  const auto high = static_cast<unsigned>(v / 10000), low = static_cast<unsigned>(v % 10000);
  return put_pair(put_pair(put_small(p, high), low / 100), low % 100);
}

// ".d", ".dd" or ".ddd" for each thousandth 0 to 999: its digits with the trailing zeros dropped,
// one zero kept.
struct Fraction {
  char text[4];
  unsigned char size;
};
constexpr auto kFractions = [] {
  std::array<Fraction, 1000> table{};
  for (unsigned f = 0; f < 1000; ++f) {
    Fraction& out = table[f];
    out.text[0] = '.';
    out.text[1] = static_cast<char>('0' + f / 100);
    out.text[2] = static_cast<char>('0' + f / 10 % 10);
    out.text[3] = static_cast<char>('0' + f % 10);
    out.size = static_cast<unsigned char>(f % 10 != 0 ? 4 : f % 100 != 0 ? 3 : 2);
  }
  return table;
}();

// `n` thousandths written as the shortest digits that read back as n / 1000.0: the whole part, then
// the fraction with its trailing zeros dropped (one zero kept). Writes up to 2 bytes past the end.
char* put_thousandths_of(char* p, bool negative, std::uint64_t n) {
  if (negative) *p++ = '-';
  p = put_whole(p, n / 1000);
  const Fraction& fraction = kFractions[n % 1000];
  std::memcpy(p, fraction.text, sizeof fraction.text);
  return p + fraction.size;
}

// Money and quantities are whole thousandths, for which the shortest digits that read back as
// the value are the thousandths themselves, trailing zeros dropped: written without the general
// digit search, which is most of an answer's cost when it holds thousands of prices. Below 1e12
// doubles lie closer together than a thousandth, so no shorter text can name the same value.
char* put_thousandths(char* p, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 0.001 && magnitude < 1e12)) return nullptr;
  // Any n that passes the check below is the one, so the cheap rounding will do.
  const auto n = static_cast<std::int64_t>(magnitude * 1000.0 + 0.5);
  if (static_cast<double>(n) / 1000.0 != magnitude) return nullptr;
  return put_thousandths_of(p, value < 0, static_cast<std::uint64_t>(n));
}

constexpr std::int64_t kPowersOfTen[] = {1, 10, 100, 1000};

}  // namespace

char* put_integer(char* p, std::int64_t value) {
  if (value >= 0 && value < 100'000'000) return put_whole(p, static_cast<std::uint64_t>(value));
  return std::to_chars(p, p + 20, value).ptr;
}

char* put_number(char* p, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (value == 0) {  // 0.0 and -0.0, which the short path leaves out
    const std::string_view zero = std::signbit(value) ? "-0.0" : "0.0";
    std::memcpy(p, zero.data(), zero.size());
    return p + zero.size();
  }
  if (char* end = put_thousandths(p, value)) return end;
  // The rest as the tree writes it, since that text is the answer's: at most 25 bytes.
  const std::string text = nlohmann::ordered_json(value).dump();
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_scaled(char* p, std::int64_t units, int scale) {
  if (scale < 0) return put_number(p, static_cast<double>(units) / std::pow(10.0, scale));
  if (scale > 3) return put_number(p, decimal::nearest_double(units, scale));
  // n thousandths, 1 <= n < 1e15: the double units / 10^scale is the nearest one to n / 1000, so
  // put_number's short path finds this very n.
  const std::int64_t bound = 1'000'000'000'000 * kPowersOfTen[scale];
  if (units == 0 || units <= -bound || units >= bound) return put_number(p, decimal::nearest_double(units, scale));
  const std::uint64_t magnitude = units < 0 ? static_cast<std::uint64_t>(-units) : static_cast<std::uint64_t>(units);
  return put_thousandths_of(p, units < 0, magnitude * static_cast<std::uint64_t>(kPowersOfTen[3 - scale]));
}

void append_number(std::string& out, double value) {
  char buf[kNumberRoom];
  out.append(buf, put_number(buf, value));
}

Room::~Room() { writer_.end_ = static_cast<std::size_t>(p_ - writer_.out_.data()); }

void Room::overflow(std::size_t most) const {
  throw std::logic_error("a JSON room has " + std::to_string(end_ - p_) + " bytes left and a piece may take " +
                         std::to_string(most) + ": its row was given too small a room");
}

std::size_t Members::bytes() const {
  std::size_t n = 0;
  for (const Slot& slot : slots_) n += slot.size;
  return n;
}

Members::Members(std::initializer_list<std::string_view> names) {
  slots_.reserve(names.size());
  for (std::string_view name : names) {
    const std::size_t at = text_.size();
    text_ += slots_.empty() ? '{' : ',';
    append_string(text_, name);
    text_ += ':';
    slots_.push_back({at, text_.size() - at});
    text_.append(kBlock, '\0');  // a block copy of a short piece reads within its own padding
  }
}

Writer& Writer::begin_object() {
  separate();
  text() += '{';
  after_value_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  text() += '[';
  after_value_ = false;
  return *this;
}

Writer& Writer::end_array() {
  text() += ']';
  after_value_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  std::string& out = text();
  append_string(out, name);
  out += ':';
  after_value_ = false;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  separate();
  append_string(text(), value);
  after_value_ = true;
  return *this;
}

Writer& Writer::number(double value) {
  separate();
  append_number(text(), value);
  after_value_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  text() += value ? "true" : "false";
  after_value_ = true;
  return *this;
}

Writer& Writer::string_or_null(std::optional<std::string_view> text) { return text ? string(*text) : null(); }

Writer& Writer::raw(std::string_view json_value) {
  separate();
  text() += json_value;
  after_value_ = true;
  return *this;
}

}  // namespace zentill::json
