#pragma once
// CSV text as spreadsheets read it: comma separated, a field quoted only when it holds a comma, a
// double quote or a line break (inner quotes doubled), every row ended by CR LF. Text that came
// from users (names, phones, products) is written as a text cell: one that a spreadsheet would
// take for a formula (it begins with =, +, -, @, a tab or a CR) gets an apostrophe before it.
#include <string>
#include <string_view>

namespace zentill::csv {

// U+FEFF in UTF-8: lets spreadsheet programs recognise the encoding.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void append_field(std::string& out, std::string_view field);
// The field as a text cell, guarded against formulas.
void append_text_field(std::string& out, std::string_view field);

// One row, field by field: commas between them, CR LF at end().
class Row {
 public:
  explicit Row(std::string& out) : out_(out) {}
  // Numbers, dates and the system's own words, as they are.
  Row& field(std::string_view text) {
    separate();
    append_field(out_, text);
    return *this;
  }
  // Text from users.
  Row& text(std::string_view text) {
    separate();
    append_text_field(out_, text);
    return *this;
  }
  void end() { out_.append("\r\n"); }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace zentill::csv
