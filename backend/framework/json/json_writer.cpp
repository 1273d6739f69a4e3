#include "framework/json/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// `text` escaped, quotes included; false (with part of it written) on invalid UTF-8.
template <class Sink>
bool put_escaped(Sink sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  sink.put('"');
  std::size_t run = 0;  // start of the bytes that are copied as they are
  for (std::size_t i = 0; i < text.size();) {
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
  if (value < 0) *p++ = '-';
  p = std::to_chars(p, p + 20, n / 1000).ptr;
  *p++ = '.';
  int fraction = static_cast<int>(n % 1000);
  if (fraction == 0) {
    *p++ = '0';
  } else {
    const char digits[3] = {static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
    int used = 3;
    while (digits[used - 1] == '0') --used;
    for (int i = 0; i < used; ++i) *p++ = digits[i];
  }
  return p;
}

}  // namespace

char* put_number(char* p, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (char* end = put_thousandths(p, value)) return end;
  return nlohmann::detail::to_chars(p, p + kNumberRoom, value);
}

void append_number(std::string& out, double value) {
  char buf[kNumberRoom];
  out.append(buf, put_number(buf, value));
}

Room::~Room() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

std::size_t Members::bytes() const {
  std::size_t n = 0;
  for (const std::string& piece : pieces_) n += piece.size();
  return n;
}

Members::Members(std::initializer_list<std::string_view> names) {
  pieces_.reserve(names.size());
  for (std::string_view name : names) {
    std::string piece(pieces_.empty() ? "{" : ",");
    append_string(piece, name);
    piece += ':';
    pieces_.push_back(std::move(piece));
  }
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  after_value_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  after_value_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  after_value_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  after_value_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  after_value_ = true;
  return *this;
}

Writer& Writer::number(double value) {
  separate();
  append_number(out_, value);
  after_value_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  after_value_ = true;
  return *this;
}

Writer& Writer::string_or_null(std::optional<std::string_view> text) { return text ? string(*text) : null(); }

Writer& Writer::raw(std::string_view json_value) {
  separate();
  out_ += json_value;
  after_value_ = true;
  return *this;
}

}  // namespace zentill::json
