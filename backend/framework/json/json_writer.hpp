#pragma once
// JSON text written straight into one string, value by value, with no document tree: for answers
// of thousands of rows. The bytes are those of Json::dump() with the answers' settings (compact,
// UTF-8 kept, invalid UTF-8 replaced by U+FFFD, doubles shortest with ".0" on whole values), so
// a writer-made answer and a tree-made one are the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the open object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t value);
  Writer& number(double value);  // not finite: null
  Writer& boolean(bool value);
  Writer& null();
  Writer& string_or_null(const std::optional<std::string>& text);
  // Text that is already one JSON value.
  Writer& raw(std::string_view json_value);

 private:
  void separate();
  std::string& out_;
  bool after_value_ = false;
};

// `text` as a JSON string, quotes included, appended to `out`.
void append_string(std::string& out, std::string_view text);
// `value` as Json::dump() writes a double.
void append_number(std::string& out, double value);

}  // namespace zentill::json
