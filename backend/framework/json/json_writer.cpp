#include "framework/json/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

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

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes that are copied as they are
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) {
      const std::size_t n = sequence_length(text, i);
      if (n == 0) {
        // Invalid UTF-8 is rare: the tree's own writer does the replacement, byte for byte.
        out.resize(mark);
        out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false,
                                                              nlohmann::ordered_json::error_handler_t::replace);
        return;
      }
      i += n;
      continue;
    }
    if (u >= 0x20 && u != '"' && u != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// Money and quantities are whole thousandths, for which the shortest digits that read back as
// the value are the thousandths themselves, trailing zeros dropped: written without the general
// digit search, which is most of an answer's cost when it holds thousands of prices. Below 1e12
// doubles lie closer together than a thousandth, so no shorter text can name the same value.
bool append_thousandths(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 0.001 && magnitude < 1e12)) return false;
  const auto n = static_cast<std::int64_t>(std::nearbyint(magnitude * 1000.0));
  if (static_cast<double>(n) / 1000.0 != magnitude) return false;
  std::array<char, 24> buf{};
  char* p = buf.data();
  if (value < 0) *p++ = '-';
  p = std::to_chars(p, buf.data() + buf.size(), n / 1000).ptr;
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
  out.append(buf.data(), p);
  return true;
}

}  // namespace

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (append_thousandths(out, value)) return;
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

void Writer::separate() {
  if (after_value_) out_ += ',';
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  after_value_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  after_value_ = true;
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

Members::Members(std::initializer_list<std::string_view> names) {
  pieces_.reserve(names.size());
  for (std::string_view name : names) {
    std::string piece(pieces_.empty() ? "{" : ",");
    append_string(piece, name);
    piece += ':';
    pieces_.push_back(std::move(piece));
  }
}

Writer& Writer::member(const Members& members, std::size_t index) {
  if (index == 0) separate();
  out_ += members.piece(index);
  after_value_ = false;
  return *this;
}

Writer& Writer::end_object_with(std::string_view tail) {
  out_ += tail;
  after_value_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  after_value_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  separate();
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), r.ptr);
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

Writer& Writer::null() {
  separate();
  out_ += "null";
  after_value_ = true;
  return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) { return text ? string(*text) : null(); }

Writer& Writer::raw(std::string_view json_value) {
  separate();
  out_ += json_value;
  after_value_ = true;
  return *this;
}

}  // namespace zentill::json
