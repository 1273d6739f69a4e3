#pragma once
// JSON text written straight into one string, value by value, with no document tree: for answers
// of thousands of rows. The bytes are those of Json::dump() with the answers' settings (compact,
// UTF-8 kept, invalid UTF-8 replaced by U+FFFD, doubles shortest with ".0" on whole values), so
// a writer-made answer and a tree-made one are the same text.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::json {

// The keys of one object shape, each made once as a whole piece: the first opens the object
// (`{"id":`), the others follow a value (`,"name":`). Writing a member is then one append, which
// matters in answers of thousands of objects of the same shape.
class Members {
 public:
  Members(std::initializer_list<std::string_view> names);
  [[nodiscard]] std::string_view piece(std::size_t index) const { return pieces_[index]; }
  [[nodiscard]] std::size_t size() const { return pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the open object.
  Writer& key(std::string_view name);
  // Member `index` of `members`, in their order: index 0 begins the object (in place of
  // begin_object and key), each later one follows the previous member's value.
  Writer& member(const Members& members, std::size_t index);
  // Ends the open object with `tail`: its last members, already JSON text, and the closing brace
  // (`,"status":"ok"}`), for endings that take only a few forms.
  Writer& end_object_with(std::string_view tail);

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
