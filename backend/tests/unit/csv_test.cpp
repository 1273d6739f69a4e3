#include "framework/csv/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentill::csv {
namespace {

// Each field as a plain field and as a text cell: quotes only where a spreadsheet needs them,
// and an apostrophe before text that it would read as a formula.
TEST(Csv, FieldsAndTextCells) {
  struct Case {
    std::string in, field, text;
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
      {"=1+1", "=1+1", "'=1+1"},
      {"=HYPERLINK(\"x\")", "\"=HYPERLINK(\"\"x\"\")\"", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+5", "+5", "'+5"},
      {"-5", "-5", "'-5"},
      {"@a", "@a", "'@a"},
      {"\tx", "\tx", "'\tx"},
      {"\rx", "\"\rx\"", "\"'\rx\""},
      {"a=b", "a=b", "a=b"},
      {"'quoted", "'quoted", "'quoted"},
      {"منتج, جديد", "\"منتج, جديد\"", "\"منتج, جديد\""},
  };
  for (const Case& c : cases) {
    std::string field, text;
    append_field(field, c.in);
    append_text_field(text, c.in);
    EXPECT_EQ(field, c.field) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

TEST(Csv, RowsSeparateTheirFieldsAndEndInCrLf) {
  std::string out;
  Row(out).field("1").text("-x").field("a,b").end();
  Row(out).text("").end();
  EXPECT_EQ(out, "1,'-x,\"a,b\"\r\n\r\n");
}

}  // namespace
}  // namespace zentill::csv
