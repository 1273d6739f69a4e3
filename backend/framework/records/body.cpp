#include "framework/records/form.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace zentill::records {
namespace {

// Builds the tree as the library's own parser does, and records where parsing stopped, which
// the plain parser only reports inside its exception text. Written against the library's public
// SAX interface.
class PositionedParser final : public nlohmann::json_sax<Json> {
 public:
  explicit PositionedParser(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  // An integer text beyond 64 bits arrives as a float. Just below -2^63 it rounds to -2^63
  // exactly and would pass an integer field as the smallest integer; keep it out of range.
  bool number_float(number_float_t value, const string_t& text) override {
    if (value == -9223372036854775808.0 && text.find_first_of(".eE") == std::string::npos) {
      value = std::nextafter(value, -std::numeric_limits<double>::infinity());
    }
    return put(value);
  }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& name) override {
    // A repeated key keeps its first place and takes the later value, as the library's does.
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) override {
    position_ = position;
    reason_ = ex.what();
    return false;
  }

  std::size_t position() const { return position_; }
  const std::string& reason() const { return reason_; }

 private:
  template <class Value>
  bool put(Value&& value) {
    place(Json(std::forward<Value>(value)));
    return true;
  }
  // The value's place: the root, the end of the open array, or the member just named. Pointers
  // into a container stay good while its value is open, since nothing is added beside it meanwhile.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::size_t position_ = 0;
  std::string reason_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax
// error while parsing value - unexpected '}'; expected ..." -> "unexpected
// '}'; expected ...". The echo of the input ("last read: ...") is dropped.
std::string short_reason(const std::string& what) {
  std::string text = what;
  if (const auto dash = text.find(" - "); dash != std::string::npos) {
    text = text.substr(dash + 3);
  } else if (const auto bracket = text.find("] "); bracket != std::string::npos) {
    text = text.substr(bracket + 2);
  }
  if (const auto echo = text.find("; last read: "); echo != std::string::npos) {
    const auto expected = text.rfind("; expected ");
    std::string tail = expected != std::string::npos && expected > echo ? text.substr(expected) : "";
    text = text.substr(0, echo) + tail;
  }
  return unicode::to_valid_utf8(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return unicode::to_valid_utf8(out);
}

constexpr std::string_view kNulReason = "unexpected control character U+0000 (NUL)";

// Byte index of the bracket that opens level kMaxJsonDepth + 1, if any. Copying, comparing and
// writing a JSON value recurse once per level, so deeper input must never become a value.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Json parse_json_text(std::string_view body_text) {
  Issues issues;
  if (body_text.empty()) {
    issues.missing(Json::array({"body"}), nullptr);
    issues.raise();
  }
  std::size_t byte_index = 0;
  std::string reason;
  // The library takes a NUL byte for the end of its input: what follows a value and a NUL
  // would be dropped unread. JSON has no place for a raw NUL, so the first one is the fault
  // unless an earlier one comes before it: nesting too deep before it, or what the parser finds.
  const std::size_t nul = body_text.find('\0');
  if (const auto deep = too_deep_at(body_text.substr(0, nul))) {
    byte_index = *deep;
    reason = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  } else {
    Json root;
    PositionedParser parser(root);
    if (Json::sax_parse(body_text, &parser)) {
      if (nul == std::string_view::npos) return root;
      byte_index = nul;
    } else {
      // The parser counts bytes read, the fault being the last one; clients count
      // characters from 0.
      byte_index = std::min(parser.position() == 0 ? 0 : parser.position() - 1, body_text.size());
    }
    reason = byte_index == nul ? std::string(kNulReason) : short_reason(parser.reason());
  }
  const std::size_t char_index = unicode::length(body_text.substr(0, byte_index));
  Json loc = Json::array({"body"});
  loc.push_back(char_index);
  Json ctx = Json::object();
  ctx["error"] = reason;
  issues.add("json_invalid", loc, "JSON decode error", Json::object(), std::move(ctx));
  issues.raise();
}

Json text_value(std::string_view text) { return Json(unicode::to_valid_utf8(text)); }

Json text_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json object = Json::object();
  for (const auto& [name, value] : pairs) object[unicode::to_valid_utf8(name)] = text_value(value);
  return object;
}

Json form_object(std::string_view body_text) {
  Json object = text_object(decode_form(body_text));
  Json kept = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().get_ref<const Json::string_t&>().empty()) kept[it.key()] = it.value();
  }
  return kept;
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_unescape(piece), std::string());
      } else {
        out.emplace_back(form_unescape(piece.substr(0, eq)), form_unescape(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

void refuse_non_object(const Json& input, const Loc& loc, Issues& issues, const std::string& name,
                       bool top_level) {
  if (top_level) {
    issues.add("model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from",
               input);
    return;
  }
  Json ctx = Json::object();
  ctx["class_name"] = name;
  issues.add("model_type", loc, "Input should be a valid dictionary or instance of " + name, input, std::move(ctx));
}

// The field code for the common value types, made once here for every record.
namespace detail {
template struct FieldOps<std::string>;
template struct FieldOps<std::optional<std::string>>;
template struct FieldOps<std::int64_t>;
template struct FieldOps<std::optional<std::int64_t>>;
template struct FieldOps<double>;
template struct FieldOps<std::optional<double>>;
template struct FieldOps<bool>;
template struct FieldOps<std::optional<bool>>;
template struct FieldOps<time::IsoDateTime>;
template struct FieldOps<std::optional<time::IsoDateTime>>;
template struct FieldOps<time::Timestamp>;
template struct FieldOps<std::optional<time::Timestamp>>;
template struct FieldOps<std::vector<std::string>>;
template struct FieldOps<Json>;
}  // namespace detail

}  // namespace zentill::records
