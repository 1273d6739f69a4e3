/*
 * Checks the records library, which describes a struct by its fields, kinds and rules and uses
 * that description both to read JSON and to write it. Small records shaped like the shop's are
 * built first; helpers then turn a read into one text, either the whole 422 document or a short
 * line for a single kind, so the tests compare complete texts. Input goes from text to JSON, then
 * field by field through coercion and clean-ups in the order they are chained, and last through
 * the record's rules. Later sections cover absent keys, broken JSON, queries, forms and written
 * answers.
 */
#include "framework/records/form.hpp"
#include "framework/records/number.hpp"
#include "framework/records/record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zentill::records {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// --- fixtures: small records shaped like the shop's ----------------------

struct Product {
  std::string barcode;
  std::string name;
  double price = 0;
  double stock = 0;
  std::string unit;
  bool is_weighted = false;
  std::vector<std::string> extra_barcodes;
};

// Shared by the whole program because the record is built only once. A test that looks at it has
// to set it to 0 first.
int product_rule_runs = 0;

// Built at the first call and reused afterwards. The chained steps run in the order written, so a
// name is trimmed, refused if blank, and cut to 200 characters. A field with a third argument
// takes that value when its key is absent; name has none and is therefore required.
const Record<Product>& product_record() {
  static const auto r =
      Record<Product>("Product")
          .field("barcode", &Product::barcode, text(), "")
          .field("name", &Product::name, text().trim().not_blank("اسم المنتج مطلوب").cut(200))
          .field("price", &Product::price, number().not_negative("سعر البيع لا يمكن أن يكون سالباً").round(2), 0.0)
          .field("stock", &Product::stock, number().not_negative("الكمية لا يمكن أن تكون سالبة").round(3), 0.0)
          .field("unit", &Product::unit, text(), "قطعة")
          .field("is_weighted", &Product::is_weighted, boolean(), false)
          .field("extra_barcodes", &Product::extra_barcodes, list(text()), {})
          .rule([](Product& p) -> std::optional<std::string> {
            // Counted before the rule decides anything, so a count of 0 proves the rule was not
            // called at all.
            ++product_rule_runs;
            // Weighed goods carry no barcodes: the rule clears what was sent instead of refusing
            // it, and from then on only the unit matters.
            if (p.is_weighted) {
              p.barcode.clear();
              p.extra_barcodes.clear();
              if (p.unit.empty()) return "وحدة المخزون مطلوبة للمنتج الموزون";
              return std::nullopt;
            }
            if (p.barcode.empty()) return "الباركود مطلوب للمنتج العادي";
            return std::nullopt;
          })
          .rule([](Product& p) -> std::optional<std::string> {
            // Runs only if the first rule passed. A price of 0 gets past not_negative and is also
            // the default, so this is where an ordinary product without a price is stopped. A
            // weighed one may have a price of 0.
            if (!p.is_weighted && p.price <= 0) return "سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي";
            return std::nullopt;
          });
  return r;
}

struct Line {
  std::int64_t product_id = 0;
  double quantity = 0;
  double price = 0;
};

// No field has a default, so a line that lacks one of the three keys is refused.
const Record<Line>& line_record() {
  static const auto r = Record<Line>("InvoiceItemCreate")
                            .field("product_id", &Line::product_id, integer())
                            .field("quantity", &Line::quantity, number())
                            .field("price", &Line::price, number());
  return r;
}

struct Sale {
  std::vector<Line> items;
  std::optional<std::string> customer_name;
  std::string payment_method = "cash";
  bool is_paid = true;
};

// An empty list is acceptable to the items field itself. The rule refuses it, and the failure is
// therefore reported for the whole body and not for items.
const Record<Sale>& sale_record() {
  static const auto r = Record<Sale>("InvoiceCreate")
                            .field("items", &Sale::items, list(nested(line_record())))
                            .field("customer_name", &Sale::customer_name, nullable(text()), std::nullopt)
                            .field("payment_method", &Sale::payment_method, text(), "cash")
                            .field("is_paid", &Sale::is_paid, boolean(), true)
                            .rule([](Sale& s) -> std::optional<std::string> {
                              if (s.items.empty()) return "يجب إضافة صنف واحد على الأقل";
                              return std::nullopt;
                            });
  return r;
}

// Parsed as request bodies are.
Json body(const char* text) { return parse_json_text(text); }

// The 422 document of a failing read, compact.
template <class T>
std::string failure_of(const Record<T>& record, const Json& in) {
  // parse_body either returns the record or throws a ValidationError that holds the failures
  // together. The helper gives the document as compact text, so one comparison covers the entries,
  // their order and the order of their keys.
  try {
    parse_body(record, in);
  } catch (const ValidationError& e) {
    return e.document().dump();
  }
  // A marker that is not a JSON document, so a body that should have failed cannot match an
  // expected document.
  return "accepted";
}

// "=<written value>" on success, "<type> <loc>: <msg>" for each failure.
template <class V>
std::string outcome(const Kind<V>& kind, const Json& in) {
  Issues issues;
  // A stand-alone kind has no field name, so the location starts with the made-up key "v".
  Loc loc = Json::array({"v"});
  V value{};
  // The value is written back through the same kind, so one comparison covers reading and writing.
  // The equals sign marks success and keeps a text that looks like an error message from being
  // taken for one.
  if (kind.read(in, loc, issues, value)) return "=" + kind.write(value).dump();
  std::string out;
  for (const auto& e : issues.detail()) {
    // Several failures, as from a list, are joined with a bar in the order they were recorded.
    if (!out.empty()) out += " | ";
    out += e["type"].get<std::string>() + " " + e["loc"].dump() + ": " + e["msg"].get<std::string>();
  }
  return out;
}

struct KindCase {
  // A text value needs its own quotes inside the literal: "\"12\"" is the JSON text "12", while
  // "12" is the number.
  const char* input;  // JSON text
  const char* expected;
};

template <class V>
void expect_cases(const Kind<V>& kind, const std::vector<KindCase>& cases) {
  // EXPECT lets the table run on after a mismatch, and the input is printed because the line
  // number is the same for all of its cases.
  for (const auto& c : cases) EXPECT_EQ(outcome(kind, body(c.input)), c.expected) << "input " << c.input;
}

// --- the 422 document -------------------------------------------------------

TEST(Records, TwoFailedFieldsGiveTwoEntriesAndNoRecordRule) {
  // Other tests run the same rule, so the count left by them has to be cleared.
  product_rule_runs = 0;
  EXPECT_EQ(failure_of(product_record(), body(R"({"name": "x", "price": -1, "stock": -2})")),
            R"({"detail":[)"
            R"({"type":"value_error","loc":["body","price"],"msg":"Value error, سعر البيع لا يمكن أن يكون سالباً","input":-1,"ctx":{"error":{}}},)"
            R"({"type":"value_error","loc":["body","stock"],"msg":"Value error, الكمية لا يمكن أن تكون سالبة","input":-2,"ctx":{"error":{}}}]})");
  // Rules assume fields that were read correctly. After a failed field they are not called, so the
  // missing barcode is not reported here either.
  EXPECT_EQ(product_rule_runs, 0);
}

TEST(Records, FailureInsideAListNamesIndexAndField) {
  // The first line is correct, the second has a quantity that is not a number, and the third has a
  // bad product_id and no price. The key "extra" is unknown to the record and causes no entry.
  const Json in = body(R"({"items": [{"product_id": 3, "quantity": 1, "price": 2},
                                     {"product_id": 4, "quantity": "abc", "price": 2},
                                     {"product_id": "x", "quantity": 1}], "extra": 1})");
  EXPECT_EQ(failure_of(sale_record(), in),
            R"({"detail":[)"
            R"({"type":"float_parsing","loc":["body","items",1,"quantity"],"msg":"Input should be a valid number, unable to parse string as a number","input":"abc"},)"
            R"({"type":"int_parsing","loc":["body","items",2,"product_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
            R"({"type":"missing","loc":["body","items",2,"price"],"msg":"Field required","input":{"product_id":"x","quantity":1}}]})");
}

TEST(Records, MissingFieldCarriesTheWholeObject) {
  // There is no value to show for an absent key, so the entry carries the object that was sent.
  EXPECT_EQ(failure_of(sale_record(), body(R"({"payment_method": "card"})")),
            R"({"detail":[{"type":"missing","loc":["body","items"],"msg":"Field required","input":{"payment_method":"card"}}]})");
}

TEST(Records, RecordRuleRunsInOrderAndStopsAtTheFirstFailure) {
  // Not weighted, no barcode, no price: both rules would fail; only the first is told.
  EXPECT_EQ(failure_of(product_record(), body(R"({"name": "شاي"})")),
            R"({"detail":[{"type":"value_error","loc":["body"],"msg":"Value error, الباركود مطلوب للمنتج العادي","input":{"name":"شاي"},"ctx":{"error":{}}}]})");
  // With a barcode the first rule passes and the second one is reached; price was not sent, so it
  // holds the default 0.0. The input shown is the body as sent, without the defaults.
  EXPECT_EQ(failure_of(product_record(), body(R"({"name": "شاي", "barcode": "1"})")),
            R"({"detail":[{"type":"value_error","loc":["body"],"msg":"Value error, سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي","input":{"name":"شاي","barcode":"1"},"ctx":{"error":{}}}]})");
  EXPECT_EQ(failure_of(sale_record(), body(R"({"items": []})")),
            R"({"detail":[{"type":"value_error","loc":["body"],"msg":"Value error, يجب إضافة صنف واحد على الأقل","input":{"items":[]},"ctx":{"error":{}}}]})");
}

TEST(Records, RecordRuleMayChangeTheValue) {
  // The product is weighed, so the first rule empties both barcode fields and then accepts it
  // because unit has taken its default.
  const auto p = parse_body(product_record(),
                            body(R"({"name": "موز", "barcode": "123", "extra_barcodes": ["9"], "is_weighted": true,
                                     "price": 4})"));
  // The caller receives the struct as the rule left it, not as it was sent.
  EXPECT_EQ(p.barcode, "");
  EXPECT_TRUE(p.extra_barcodes.empty());
  EXPECT_EQ(p.unit, "قطعة");
}

// A rule of a nested record reports at the place of that record, and a failing element does not
// keep the next one from being read.
TEST(Records, NestedRuleReportsAtItsOwnLocation) {
  struct Inner {
    std::int64_t a = 0;
  };
  struct Outer {
    std::vector<Inner> lines;
  };
  static const auto inner = Record<Inner>("Inner").field("a", &Inner::a, integer()).rule([](Inner& i) {
    return i.a > 0 ? std::nullopt : std::optional<std::string>("أكبر من صفر");
  });
  static const auto outer = Record<Outer>("Outer").field("lines", &Outer::lines, list(nested(inner)));
  // Element 0 passes. Element 1 breaks the rule, so its location ends at the index and names no
  // field. Element 2 is no object at all and gets an entry that names the expected record, Inner.
  EXPECT_EQ(failure_of(outer, body(R"({"lines": [{"a": 1}, {"a": 0}, 7]})")),
            R"({"detail":[)"
            R"({"type":"value_error","loc":["body","lines",1],"msg":"Value error, أكبر من صفر","input":{"a":0},"ctx":{"error":{}}},)"
            R"({"type":"model_type","loc":["body","lines",2],"msg":"Input should be a valid dictionary or instance of Inner","input":7,"ctx":{"class_name":"Inner"}}]})");
}

TEST(Records, BodyThatIsNotAnObject) {
  // A wrong type at the top of the body has a type and message of its own, different from the
  // model_type entry that a nested element gets.
  EXPECT_EQ(failure_of(sale_record(), body("[1]")),
            R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})");
}

TEST(Records, ListBodyOfRecords) {
  // The body may itself be a list; the elements are then read with the same record as a single
  // object would be.
  const auto lines = parse_body_list(line_record(), body(R"([{"product_id": 1, "quantity": 2, "price": 3}])"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].product_id, 1);
  try {
    parse_body_list(line_record(), body(R"([{"product_id": 1, "quantity": 2, "price": 3}, {"product_id": 1}])"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // Only the second element is at fault. It lacks two keys and gives two entries, each with the
    // index 1 directly after "body".
    ASSERT_EQ(e.detail.size(), 2u);
    EXPECT_EQ(e.detail[0]["loc"].dump(), R"(["body",1,"quantity"])");
    EXPECT_EQ(e.detail[1]["loc"].dump(), R"(["body",1,"price"])");
  }
}

TEST(Records, ExtraKeysAreIgnoredAndDefaultsSkipTheChecks) {
  struct Limits {
    double floor = -1;  // a default below the check's bound
  };
  // The default of -1.0 would not pass the not_negative check on the same field, which is what
  // makes the difference between the two cases below visible.
  static const auto r = Record<Limits>("Limits").field(
      "floor", &Limits::floor, number().not_negative("لا يمكن أن يكون سالباً"), -1.0);
  // A default is used as it is, without running the field's checks, and the unknown key is
  // skipped.
  EXPECT_EQ(parse_body(r, body(R"({"unknown": [1, 2]})")).floor, -1.0);
  // The same number is refused when the body sends it.
  EXPECT_NE(failure_of(r, body(R"({"floor": -1})")), "accepted");
}

// --- texts -----------------------------------------------------------------

TEST(Records, BlankNameIsRefusedWithItsText) {
  EXPECT_EQ(failure_of(product_record(), body(R"({"name": " \u00a0\t", "barcode": "1", "price": 1})")),
            "{\"detail\":[{\"type\":\"value_error\",\"loc\":[\"body\",\"name\"],\"msg\":\"Value error, اسم المنتج مطلوب\","
            "\"input\":\" \u00a0\\t\",\"ctx\":{\"error\":{}}}]}");
}

// The expected name has ten characters, nine letters and a blank, and takes more bytes than that
// in UTF-8. A cut that counted bytes would stop too early or split a letter.
TEST(Records, TrimThenCutCountsCharacters) {
  // A trailing no-break space is a blank: trimmed before the width is counted.
  expect_cases(text().trim().cut(10), {
                                          {"\"اسم المورد\u00a0\u00a0\"", "=\"اسم المورد\""},
                                          {"\"\u3000اسم المورد الجديد\"", "=\"اسم المورد\""},
                                      });
  // Without the trim the no-break space is one character of the width.
  expect_cases(text().cut(11), {{"\"اسم المورد\u00a0x\"", "=\"اسم المورد\u00a0\""}});

  // The letter takes two bytes in UTF-8, so character and byte counts differ clearly: 170 letters
  // are 340 bytes.
  std::string long_name;
  for (int i = 0; i < 170; ++i) long_name += "ب";
  const auto kind = text().trim().not_blank("اسم المورد مطلوب").cut(150);
  Issues issues;
  Loc loc = Json::array({"body", "name"});
  std::string value;
  // Read directly instead of through expect_cases, so that the value can be compared by its bytes.
  ASSERT_TRUE(kind.read(Json(long_name), loc, issues, value));
  EXPECT_EQ(value, long_name.substr(0, 300));  // 150 two-byte letters
}

TEST(Records, OptionalTextBecomesNullWhenBlank) {
  // The order carries the result: a text of blanks is trimmed to nothing, then turned into null,
  // and a null has nothing left to cut. Without the trim, three blanks would remain a text.
  const auto kind = nullable(text()).trim().empty_to_null().cut(5);
  expect_cases(kind, {
                         {"\"   \"", "=null"},
                         {"null", "=null"},
                         {"\" عبدالله \"", "=\"عبدال\""},
                         {"5", "string_type [\"v\"]: Input should be a valid string"},
                     });
}

TEST(Records, ChoicesAreTrimmedAndLowerCased) {
  // Trimming and lower-casing come before the comparison, so the choices are listed in lower case
  // and the stored value has that form whatever was sent.
  const auto kind = text().trim().lower().one_of({"daily", "monthly"}, "نوع الجرد يجب أن يكون daily أو monthly");
  expect_cases(kind, {
                         {"\"  Monthly \"", "=\"monthly\""},
                         {"\"DAILY\"", "=\"daily\""},
                         {"\"weekly\"", "value_error [\"v\"]: Value error, نوع الجرد يجب أن يكون daily أو monthly"},
                     });
}

TEST(Records, PhoneKeepsItsDigitsOfAnyScript) {
  // The length is counted on the digits that remain: "12-34-56" has eight characters but only six
  // digits and is too short. Sixteen digits are too many. Arabic-Indic digits are kept as they are
  // and not converted.
  const auto kind = text().keep_digits().length_between(7, 15, "رقم الهاتف غير صالح");
  expect_cases(kind, {
                         {"\"+966 (55) 123-4567\"", "=\"966551234567\""},
                         {"\"٠٥٥١٢٣٤٥٦٧\"", "=\"٠٥٥١٢٣٤٥٦٧\""},
                         {"\"12-34-56\"", "value_error [\"v\"]: Value error, رقم الهاتف غير صالح"},
                         {"\"1234567890123456\"", "value_error [\"v\"]: Value error, رقم الهاتف غير صالح"},
                         {"966551234567", "string_type [\"v\"]: Input should be a valid string"},
                     });
  // The failing input is reported as sent, not as cleaned.
  Issues issues;
  Loc loc = Json::array({"body", "phone_number"});
  std::string value;
  // Four digits remain after the clean-up, so the read fails, and the entry has to show the
  // original text with its brackets.
  EXPECT_FALSE(kind.read(Json("(12) 34"), loc, issues, value));
  EXPECT_EQ(issues.detail()[0]["input"], "(12) 34");
}

TEST(Records, PasswordLengthIsNotTrimmed) {
  // There is no trim in this chain, so eight blanks count as eight characters. The refused text
  // has seven characters but 13 bytes, which shows that the minimum counts characters.
  const auto kind = text().min_length(8, "كلمة المرور يجب أن تكون 8 أحرف على الأقل");
  expect_cases(kind, {
                         {"\"        \"", "=\"        \""},
                         {"\"سبعة_أح\"", "value_error [\"v\"]: Value error, كلمة المرور يجب أن تكون 8 أحرف على الأقل"},
                     });
}

// --- coercions -------------------------------------------------------------

TEST(Records, TextCoercion) {
  // Only JSON strings are accepted. Numbers and booleans are not converted to text, and null needs
  // nullable(). An empty string is a valid text as long as no check refuses it.
  expect_cases(text(), {
                           {"\"abc\"", "=\"abc\""},
                           {"\"\"", "=\"\""},
                           {"12", "string_type [\"v\"]: Input should be a valid string"},
                           {"true", "string_type [\"v\"]: Input should be a valid string"},
                           {"null", "string_type [\"v\"]: Input should be a valid string"},
                       });
}

// An integer may also arrive as text or as a number with a zero fraction. Booleans are not counted
// as 0 or 1.
TEST(Records, IntegerCoercion) {
  // The limits are those of a signed 64-bit integer: 9223372036854775807 passes, while one below
  // the smallest value has its own size error. A fraction is reported differently by form: 12.5 as
  // a number has a fractional part, "12.5" as text cannot be parsed.
  expect_cases(integer(),
               {
                   {"12", "=12"},
                   {"-3", "=-3"},
                   {"12.0", "=12"},
                   {"\"12\"", "=12"},
                   {"\" +7 \"", "=7"},
                   {"\"7.00\"", "=7"},
                   {"\"١٢\"", "=12"},
                   {"9223372036854775807", "=9223372036854775807"},
                   {"-9223372036854775808", "=-9223372036854775808"},
                   {"-9223372036854775809", "int_parsing_size [\"v\"]: Unable to parse input string as an integer, exceeded maximum size"},
                   {"\"-9223372036854775809\"", "int_parsing_size [\"v\"]: Unable to parse input string as an integer, exceeded maximum size"},
                   {"12.5", "int_from_float [\"v\"]: Input should be a valid integer, got a number with a fractional part"},
                   {"\"12.5\"", "int_parsing [\"v\"]: Input should be a valid integer, unable to parse string as an integer"},
                   {"\"abc\"", "int_parsing [\"v\"]: Input should be a valid integer, unable to parse string as an integer"},
                   {"\"\"", "int_parsing [\"v\"]: Input should be a valid integer, unable to parse string as an integer"},
                   {"\"1e3\"", "int_parsing [\"v\"]: Input should be a valid integer, unable to parse string as an integer"},
                   {"18446744073709551615", "int_parsing_size [\"v\"]: Unable to parse input string as an integer, exceeded maximum size"},
                   {"\"99999999999999999999\"", "int_parsing_size [\"v\"]: Unable to parse input string as an integer, exceeded maximum size"},
                   {"1e300", "int_parsing_size [\"v\"]: Unable to parse input string as an integer, exceeded maximum size"},
                   {"true", "int_type [\"v\"]: Input should be a valid integer"},
                   {"null", "int_type [\"v\"]: Input should be a valid integer"},
                   {"[1]", "int_type [\"v\"]: Input should be a valid integer"},
               });
}

// A number is held as a double, so whole values are written with a fraction: 12 comes back as
// 12.0.
TEST(Records, NumberCoercion) {
  // Texts are read more strictly than strtod reads them: "0x10" is refused and not taken as 16.
  // Arabic-Indic digits are accepted, but not with the Arabic decimal sign. "1e-400" is too small
  // for a double and becomes 0 without an error.
  expect_cases(number(), {
                             {"12", "=12.0"},
                             {"12.5", "=12.5"},
                             {"\"12.5\"", "=12.5"},
                             {"\" 3 \"", "=3.0"},
                             {"\"-.5\"", "=-0.5"},
                             {"\"1e3\"", "=1000.0"},
                             {"\"٢٫٥\"", "float_parsing [\"v\"]: Input should be a valid number, unable to parse string as a number"},
                             {"\"١٢\"", "=12.0"},
                             {"\"1e-400\"", "=0.0"},
                             {"\"abc\"", "float_parsing [\"v\"]: Input should be a valid number, unable to parse string as a number"},
                             {"\"\"", "float_parsing [\"v\"]: Input should be a valid number, unable to parse string as a number"},
                             {"\"1,5\"", "float_parsing [\"v\"]: Input should be a valid number, unable to parse string as a number"},
                             {"\"0x10\"", "float_parsing [\"v\"]: Input should be a valid number, unable to parse string as a number"},
                             {"true", "float_type [\"v\"]: Input should be a valid number"},
                             {"null", "float_type [\"v\"]: Input should be a valid number"},
                             {"{}", "float_type [\"v\"]: Input should be a valid number"},
                         });
}

TEST(Records, NonFiniteNumbersAreRefused) {
  // The finite check comes before the chained one: "-inf" is reported as not finite and never
  // reaches the message about negative prices.
  const auto kind = number().not_negative("السعر لا يمكن أن يكون سالباً");
  expect_cases(kind, {
                         {"\"nan\"", "finite_number [\"v\"]: Input should be a finite number"},
                         {"\"NaN\"", "finite_number [\"v\"]: Input should be a finite number"},
                         {"\"Infinity\"", "finite_number [\"v\"]: Input should be a finite number"},
                         {"\"-inf\"", "finite_number [\"v\"]: Input should be a finite number"},
                         {"\"1e400\"", "finite_number [\"v\"]: Input should be a finite number"},
                     });
  // Doubles that an object built in code may hold.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // Json(d) puts the double directly into a value and goes around the parser, which could not
    // produce it.
    EXPECT_EQ(outcome(kind, Json(d)), "finite_number [\"v\"]: Input should be a finite number");
    // An integer field reports the same type for such a double, not an error about a fraction or
    // the size.
    EXPECT_EQ(outcome(integer(), Json(d)), "finite_number [\"v\"]: Input should be a finite number");
  }
  // JSON itself has no such numbers: the literal and an overflowing number are not JSON.
  for (const char* text : {R"({"price": NaN})", R"({"price": Infinity})", R"({"price": 1e400})"}) {
    try {
      parse_json_text(text);
      // ADD_FAILURE and not FAIL, because FAIL would leave the test and skip the remaining texts.
      ADD_FAILURE() << text;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.detail[0]["type"], "json_invalid") << text;
    }
  }
}

TEST(Records, ColumnBoundsDecideOnTheStoredValue) {
  // NUMERIC(10, 2) and (8, 3): the value as the services store it (its shortest text rounded
  // half to even) must keep within the digits, on both sides of 0.
  const auto money = number().fits_column(10, 2, "too large").round(2);
  // Ten digits with two places leave eight before the point. 99999999.994 rounds to 99999999.99
  // and fits; 99999999.995 rounds to 100000000.00, which has nine. A very small value such as
  // 1e-300 rounds to 0 and is accepted.
  expect_cases(money, {
                          {"99999999.99", "=99999999.99"},
                          {"-99999999.99", "=-99999999.99"},
                          {"99999999.994", "=99999999.99"},
                          {"99999999.995", "value_error [\"v\"]: Value error, too large"},
                          {"100000000", "value_error [\"v\"]: Value error, too large"},
                          {"-100000000", "value_error [\"v\"]: Value error, too large"},
                          {"1e15", "value_error [\"v\"]: Value error, too large"},
                          {"1e308", "value_error [\"v\"]: Value error, too large"},
                          {"-1e308", "value_error [\"v\"]: Value error, too large"},
                          {"18446744073709551616", "value_error [\"v\"]: Value error, too large"},
                          {"\"9e15\"", "value_error [\"v\"]: Value error, too large"},
                          {"0.001", "=0.0"},
                          {"1e-300", "=0.0"},
                      });
  // Eight digits with three places leave five before the point. There is no round() in this chain,
  // so the check rounds only to decide and the value itself stays unrounded.
  const auto quantity = number().fits_column(8, 3, "too many");
  expect_cases(quantity, {
                             {"99999.999", "=99999.999"},
                             {"99999.9994", "=99999.9994"},  // kept as sent; the service rounds it
                             {"99999.9995", "value_error [\"v\"]: Value error, too many"},
                             {"100000", "value_error [\"v\"]: Value error, too many"},
                             {"9223372036854775807", "value_error [\"v\"]: Value error, too many"},
                         });
  // The check runs in the order written: a negative price keeps its own text.
  expect_cases(number().not_negative("negative").fits_column(10, 2, "too large"),
               {{"-1e308", "value_error [\"v\"]: Value error, negative"}});
}

// Compares two strengths of the same check. no_controls allows tabs and line breaks, as free text
// needs them; plain_line refuses those as well, and also the invisible marks that change the
// direction of text.
TEST(Records, ControlCharactersInTexts) {
  using namespace std::string_literals;
  const auto free = text().no_controls("controls");
  const auto name = text().plain_line("not plain");
  struct Case {
    // Literals that contain a NUL need the s suffix; without it the text would end at the NUL.
    std::string text;
    bool free_ok;
    bool name_ok;
  } cases[] = {
      {"شاي أخضر", true, true},
      {"admin", true, true},
      {"a\tb", true, false},
      {"line one\nline two\r\n", true, false},
      {"nul\0inside"s, false, false},
      {"\x1b[31mred", false, false},
      {"bell\x07", false, false},
      {"\x1f", false, false},
      {"del\x7f", true, true},  // not a C0 control
      {"\u202enimda", true, false},
      {"a\u202ab", true, false},
      {"a\u2066b\u2069", true, false},
      {"\u200eadmin", true, false},
      {"admin\u200f", true, false},
      {"\u061cadmin", true, false},
      {"\u202fnarrow space", true, true},  // a blank, not a mark: E2 80 AF
      {"\u2065", true, true},              // unassigned, next to the isolates
      {"\u0600", true, true},              // Arabic number sign, next to U+061C in neither byte
  };
  for (const auto& c : cases) {
    // Shown as JSON, because the control characters and marks would be unreadable or invisible in
    // a plain message.
    SCOPED_TRACE(Json(c.text).dump());
    // Only success or failure is compared here; outcome starts with an equals sign when the value
    // was accepted. The messages are checked after the loop.
    EXPECT_EQ(outcome(free, Json(c.text)).front() == '=', c.free_ok);
    EXPECT_EQ(outcome(name, Json(c.text)).front() == '=', c.name_ok);
  }
  EXPECT_EQ(outcome(free, Json("a\x01"s)), "value_error [\"v\"]: Value error, controls");
  EXPECT_EQ(outcome(name, Json("\u202eadmin"s)), "value_error [\"v\"]: Value error, not plain");
}

TEST(Records, NestingBeyondTheLimitIsInvalidJson) {
  // Gives depth opening brackets followed by as many closing ones, which is valid JSON apart from
  // its depth.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still allowed; one level more is not.
  EXPECT_NO_THROW(parse_json_text(nested(kMaxJsonDepth)));
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json_text("[\"" + std::string(1000, '[') + "\\\"\"]"));
  // One level too many, an object around arrays that are already at the limit, since the object
  // counts as a level, and a depth far beyond it.
  for (const std::string& text : {nested(kMaxJsonDepth + 1), "{\"a\":" + nested(kMaxJsonDepth) + "}", nested(200000)}) {
    try {
      parse_json_text(text);
      ADD_FAILURE() << text.size();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.detail[0]["type"], "json_invalid");
      // The position is that of the bracket that goes too deep, counted from 0. With a limit of
      // 256, pure brackets fail at 256. In the object case the brace is level 1 and five
      // characters come before the first bracket, so the 256th bracket stands at 5 + 255 = 260.
      EXPECT_EQ(e.detail[0]["loc"], Json::array({"body", text[0] == '{' ? 260 : 256}));
    }
  }
}

TEST(Records, BooleanCoercion) {
  const char* parsing = "bool_parsing [\"v\"]: Input should be a valid boolean, unable to interpret input";
  // Numbers count only when they equal 1 or 0, so 1.0 is true while 2 and 0.5 are refused. Words
  // are compared without regard to case or blanks around them. null and lists have a different
  // error type from a text that cannot be interpreted.
  expect_cases(boolean(), {
                              {"true", "=true"},
                              {"false", "=false"},
                              {"1", "=true"},
                              {"0", "=false"},
                              {"1.0", "=true"},
                              {"\"yes\"", "=true"},
                              {"\"Off\"", "=false"},
                              {"\" TRUE \"", "=true"},
                              {"\"f\"", "=false"},
                              {"\"y\"", "=true"},
                              {"2", parsing},
                              {"0.5", parsing},
                              {"\"maybe\"", parsing},
                              {"\"\"", parsing},
                              {"null", "bool_type [\"v\"]: Input should be a valid boolean"},
                              {"[]", "bool_type [\"v\"]: Input should be a valid boolean"},
                          });
}

// The two kinds treat an offset differently: naive_timestamp converts to UTC and drops it,
// timestamp keeps it for the answer.
TEST(Records, TimestampCoercion) {
  // 13:30 at +03:00 becomes 10:30. A time without an offset is taken as it stands and a date alone
  // means midnight. A fraction is written with six digits, so .123 comes back as .123000, and a
  // seventh digit is refused instead of being cut off.
  expect_cases(naive_timestamp(),
               {
                   {"\"2025-01-15T10:00:00\"", "=\"2025-01-15T10:00:00\""},
                   {"\"2025-01-15 10:00:00.123\"", "=\"2025-01-15T10:00:00.123000\""},
                   {"\"2025-01-15T13:30:00+03:00\"", "=\"2025-01-15T10:30:00\""},
                   {"\"2025-01-15T10:00:00Z\"", "=\"2025-01-15T10:00:00\""},
                   {"\"2025-01-15T10:00\"", "=\"2025-01-15T10:00:00\""},
                   {"\"2025-01-15\"", "=\"2025-01-15T00:00:00\""},
                   {"\"2025-02-30\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, day value is outside expected range"},
                   {"\"15/01/2025\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, invalid character in year"},
                   {"\"2025-01\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, input is too short"},
                   {"\"2025-01-15T25:00\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, hour value is outside expected range of 0-23"},
                   {"\"2025-01-15T10:00:00.1234567\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, second fraction value is more than 6 digits long"},
                   {"\"2025-01-15T10:00:00 x\"", "datetime_from_date_parsing [\"v\"]: Input should be a valid datetime or date, invalid timezone sign"},
                   {"1736935200", "datetime_type [\"v\"]: Input should be a valid datetime"},
               });
  // A request timestamp keeps what was sent, offset included.
  expect_cases(timestamp(), {
                                {"\"2025-01-15T13:30:00+03:00\"", "=\"2025-01-15T13:30:00+03:00\""},
                                {"\"2025-01-15T10:00:00.5Z\"", "=\"2025-01-15T10:00:00.500000+00:00\""},
                                {"\"2025-01-15T10:00:00\"", "=\"2025-01-15T10:00:00\""},
                            });
  Issues issues;
  Loc loc = Json::array({"v"});
  time::IsoDateTime sent;
  ASSERT_TRUE(timestamp().read(Json("2025-01-15T13:30:00-02:30"), loc, issues, sent));
  ASSERT_TRUE(sent.offset.has_value());
  // The sign covers hours and minutes together: -02:30 is -(2 * 60 + 30) = -150 minutes.
  EXPECT_EQ(*sent.offset, -150min);
  // UTC is the local time minus the offset: 13:30 + 2:30 = 16:00.
  EXPECT_EQ(sent.utc(), time::Timestamp{sys_days{2025y / 1 / 15} + 16h});
}

TEST(Records, ListCoercion) {
  // A single text is not wrapped into a list. Two bad elements give two entries, with the
  // element's index added to the location.
  expect_cases(list(text()), {
                                 {"[\"a\", \"b\"]", "=[\"a\",\"b\"]"},
                                 {"[]", "=[]"},
                                 {"\"a\"", "list_type [\"v\"]: Input should be a valid list"},
                                 {"[\"a\", 1, null]",
                                  "string_type [\"v\",1]: Input should be a valid string | "
                                  "string_type [\"v\",2]: Input should be a valid string"},
                             });
}

// Rounding works on the double that is actually stored, unlike the column check, which uses the
// shortest text. Only values that a double holds exactly, such as 0.125, can be real ties, and
// these go to the even digit.
TEST(Records, RoundingOnTheBinaryValue) {
  struct Case {
    double in;
    int places;
    // The text that a JSON number is written as, so trailing zeros are absent and a whole result
    // ends in ".0".
    const char* written;
  };
  const std::vector<Case> cases = {
      {0.125, 2, "0.12"},    // exact tie: even digit
      {0.375, 2, "0.38"},    // exact tie: even digit
      {2.675, 2, "2.67"},    // binary value below the tie
      {12.345, 2, "12.35"},  // binary value above the tie
      {1.0005, 3, "1.0"},    // below the tie
      {0.0005, 3, "0.001"},  // above the tie
      {-2.675, 2, "-2.67"},
      {7.0, 2, "7.0"},
      {2.5, 0, "2.0"},
      {3.5, 0, "4.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(number().round(c.places), Json(c.in)), std::string("=") + c.written) << c.in;
  }
  EXPECT_EQ(fixed_text(125.5, 2), "125.50");
  // The minus sign disappears when nothing but zeros is left.
  EXPECT_EQ(fixed_text(-0.001, 2), "0.00");
  // A value that rounds to zero is zero, as its text reads, never -0.
  for (const double tiny : {-0.001, -0.0, -0.004999}) EXPECT_FALSE(std::signbit(round_half_even(tiny, 2))) << tiny;
  // decimal(2) reads a number but writes a text with fixed places; 2.675 becomes "2.67" for the
  // same reason as in the table above.
  expect_cases(decimal(2), {{"0", "=\"0.00\""}, {"125.5", "=\"125.50\""}, {"2.675", "=\"2.67\""}});
}

// --- sent and absent keys ---------------------------------------------------

struct Change {
  Patch<std::string> name;
  // The optional inside the Patch gives three states: key absent, key sent as null, and key sent
  // with a text.
  Patch<std::optional<std::string>> phone;
  Patch<double> price;
};

// None of the fields has a default, yet an absent key is no failure here, because a Patch field
// records the absence itself.
const Record<Change>& change_record() {
  static const auto r = Record<Change>("Change")
                            .field("name", &Change::name, text().trim())
                            .field("phone", &Change::phone, nullable(text()))
                            .field("price", &Change::price, number().not_negative("لا يمكن أن يكون سالباً"));
  return r;
}

TEST(Records, SentKeysAreToldFromAbsentOnes) {
  const auto none = parse_body(change_record(), body("{}"));
  EXPECT_FALSE(none.name.sent);
  EXPECT_FALSE(none.phone.sent);
  // get() gives a null pointer for an absent key, so a caller can test and read the value in one
  // step.
  EXPECT_EQ(none.price.get(), nullptr);

  const auto some = parse_body(change_record(), body(R"({"name": " سعيد ", "phone": null})"));
  ASSERT_TRUE(some.name.sent);
  // The clean-ups of the kind apply inside a Patch as well.
  EXPECT_EQ(some.name.value, "سعيد");
  ASSERT_TRUE(some.phone.sent);  // sent as null: clears the value
  EXPECT_EQ(some.phone.value, std::nullopt);
  EXPECT_FALSE(some.price.sent);

  // name is not nullable, so null is a wrong type and does not mean absent. The check on price
  // still runs, and both entries are returned.
  EXPECT_EQ(failure_of(change_record(), body(R"({"name": null, "price": -1})")),
            R"({"detail":[)"
            R"({"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":null},)"
            R"({"type":"value_error","loc":["body","price"],"msg":"Value error, لا يمكن أن يكون سالباً","input":-1,"ctx":{"error":{}}}]})");
}

// --- invalid JSON -----------------------------------------------------------

TEST(Records, BodyThatIsNotJson) {
  try {
    // The parser stops at the closing brace, where a value should be. Counted from 0 that is
    // character 9: the brace is 0, "name" with its quotes takes 1 to 6, the colon is 7 and the
    // blank 8.
    parse_json_text(R"({"name": })");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    const Json& entry = e.detail.at(0);
    EXPECT_EQ(e.detail.size(), 1u);
    EXPECT_EQ(entry["type"], "json_invalid");
    EXPECT_EQ(entry["loc"].dump(), R"(["body",9])");
    EXPECT_EQ(entry["msg"], "JSON decode error");
    // The input is an empty object and not the text that was sent.
    EXPECT_EQ(entry["input"], Json::object());
    EXPECT_TRUE(entry["ctx"]["error"].is_string());
    // The parser's own message may repeat what it last read; that part must not appear in the
    // answer.
    EXPECT_EQ(entry["ctx"]["error"].get<std::string>().find("last read"), std::string::npos);
  }
  // The position counts characters, not bytes.
  try {
    // The three letters take six bytes. In characters the closing brace is at 8; in bytes it would
    // be at 11.
    parse_json_text("{\"اسم\": }");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.detail[0]["loc"].dump(), R"(["body",8])");
  }
  // The echo of ill-formed input never reaches the answer.
  try {
    // The byte FF cannot occur in UTF-8. If it got into the entry, writing the document would
    // fail, and the error answer itself would be lost.
    parse_json_text("{\"a\": \"\xff\"}");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_NO_THROW(e.document().dump());
  }
  try {
    // An empty body is reported as a missing one, not as JSON that cannot be read.
    parse_json_text("");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.document().dump(), R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})");
  }
  // parse_body_text joins the two steps, from text to JSON and from JSON to the record.
  EXPECT_EQ(parse_body_text(line_record(), R"({"product_id": 1, "quantity": 2, "price": 3})").price, 3.0);
}

// The library's parser ends its input at a NUL byte: whatever followed would be dropped unread.
// A raw NUL has no place in JSON, so the body is refused at the first one (in characters), unless
// a fault comes before it; nesting too deep is such a fault only when it comes before the NUL.
TEST(Records, ANulByteAnywhereInTheBodyIsItsFault) {
  using namespace std::string_literals;
  const std::string deepest(kMaxJsonDepth, '[');  // the levels a body may open
  const struct {
    std::string text;
    // The expected position in characters, counted from 0. In the Arabic case the two quotes and
    // three letters take 0 to 4, so the NUL is at 5.
    std::size_t at;
    // Tells whether the message must name U+0000. It is false where another fault comes first,
    // such as a missing value or a level too many.
    bool nul_named;
  } cases[] = {
      {"{\"name\":\"a\"}\0{\"name\":\"b\"}"s, 12, true},
      {"{\"name\":\"a\"} \r\n\0"s, 15, true},
      {"[1,2]\0"s, 5, true},
      {"\"اسم\"\0\"x\""s, 5, true},
      {"{\"name\":\"a\0b\"}"s, 10, true},
      {"{\"name\":\0\"a\"}"s, 8, true},
      {"\0{\"name\":\"a\"}"s, 0, true},
      {"\0"s, 0, true},
      {"{\"name\": }\0"s, 9, false},  // the earlier fault
      {"\0"s + deepest + "[[[", 0, true},
      {"[\"a\0\","s + deepest, 3, true},
      {deepest + "\0[[["s, kMaxJsonDepth, true},  // deep enough only past the NUL
      {deepest + "[\0"s, kMaxJsonDepth, false},   // too deep before it: the nesting is the fault
      {deepest + "[[[\"\0\""s, kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.text).dump());
    try {
      parse_json_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // A body that is not JSON has a single entry, whichever fault was found.
      ASSERT_EQ(e.detail.size(), 1u);
      const Json& entry = e.detail[0];
      EXPECT_EQ(entry["type"], "json_invalid");
      EXPECT_EQ(entry["loc"], Json::array({"body", c.at}));
      EXPECT_EQ(entry["msg"], "JSON decode error");
      EXPECT_EQ(entry["input"], Json::object());
      // The comparison is made on whether the text was found, so the false cases also prove that
      // the NUL was not blamed.
      EXPECT_EQ(entry["ctx"]["error"].get<std::string>().find("U+0000") != std::string::npos, c.nul_named)
          << entry["ctx"]["error"];
    }
  }
  // An escaped NUL is a character like any other.
  EXPECT_EQ(parse_json_text(R"({"name":"a\u0000b"})")["name"], "a"s + '\0' + "b");
}

// --- query, path and form ---------------------------------------------------

struct MovementQuery {
  std::optional<std::int64_t> product_id;
  std::optional<std::string> movement_type;
  // The same 300 stands in the record's default, which is the one that applies when a query is
  // read.
  std::int64_t limit = 300;
  bool low_stock_only = false;
};

// The two nullable fields have nullopt as default; being nullable alone does not make a key
// optional.
const Record<MovementQuery>& movement_query() {
  static const auto r = Record<MovementQuery>("MovementQuery")
                            .field("product_id", &MovementQuery::product_id, nullable(integer()), std::nullopt)
                            .field("movement_type", &MovementQuery::movement_type, nullable(text()), std::nullopt)
                            .field("limit", &MovementQuery::limit, integer(), 300)
                            .field("low_stock_only", &MovementQuery::low_stock_only, boolean(), false);
  return r;
}

TEST(Records, QueryParametersUseTheSameCoercions) {
  // Parameters arrive as texts, so the coercions from text do the work: the Arabic-Indic digit
  // becomes 3 and "yes" becomes true. The unknown key x is skipped as in a body.
  const auto q = parse_params(movement_query(),
                              std::map<std::string, std::string>{{"product_id", "٣"}, {"low_stock_only", "yes"}, {"x", "1"}},
                              "query");
  EXPECT_EQ(q.product_id, 3);
  EXPECT_EQ(q.limit, 300);
  EXPECT_TRUE(q.low_stock_only);
  EXPECT_EQ(q.movement_type, std::nullopt);

  try {
    // Both failures are reported, and the location starts with the name passed as the last
    // argument, here "query".
    parse_params(movement_query(), std::map<std::string, std::string>{{"limit", "abc"}, {"low_stock_only", "nan"}},
                 "query");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.document().dump(),
              R"({"detail":[)"
              R"({"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
              R"({"type":"bool_parsing","loc":["query","low_stock_only"],"msg":"Input should be a valid boolean, unable to interpret input","input":"nan"}]})");
  }
}

TEST(Records, SingleParameters) {
  const std::string good = "42";
  const std::string bad = "4x";
  // The text is passed by pointer, so that a null pointer can stand for a parameter that was not
  // sent.
  EXPECT_EQ(parse_param("path", "user_id", &good, integer()), 42);
  try {
    // parse_param throws at the first failure, while read_param below only notes it and lets the
    // caller go on.
    parse_param("path", "user_id", &bad, integer());
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.document().dump(),
              R"({"detail":[{"type":"int_parsing","loc":["path","user_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"4x"}]})");
  }

  // Path and query failures gather in one answer.
  Issues issues;
  // A named variable, since read_param takes the address of a text.
  const std::string nan_text = "nan";
  EXPECT_FALSE(read_param(issues, "path", "user_id", &bad, integer()));
  // Not sent and without a default: counted as missing.
  EXPECT_FALSE(read_param(issues, "query", "q", nullptr, text()));
  EXPECT_FALSE(read_param(issues, "query", "price", &nan_text, number()));
  // Not sent but with a default, so 8 is returned and no entry is added. That is why the count
  // below is 3 after four calls.
  EXPECT_EQ(read_param(issues, "query", "limit", nullptr, integer(), 8), 8);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues.detail()[1].dump(), R"({"type":"missing","loc":["query","q"],"msg":"Field required","input":null})");
  EXPECT_EQ(issues.detail()[2]["type"], "finite_number");
}

struct Login {
  std::string username;
  std::string password;
};

const Record<Login>& login_record() {
  static const auto r = Record<Login>("Login")
                            .field("username", &Login::username, text())
                            .field("password", &Login::password, text());
  return r;
}

TEST(Records, FormBodies) {
  // A plus sign is a blank, and %26 and %3D are decoded only after the pairs have been split, so
  // the password may contain & and =. Keys the record does not know are skipped, among them one
  // without an equals sign.
  const auto in = parse_form(login_record(),
                             "grant_type=password&username=%D8%B9%D9%84%D9%8A&password=a+b%26c%3D&scope=&client_id");
  EXPECT_EQ(in.username, "علي");
  EXPECT_EQ(in.password, "a b&c=");

  // An empty value counts as not sent.
  try {
    // A body in JSON may send an empty text, but in a form an empty value is treated as absent, so
    // the required password is reported as missing with a null input.
    parse_form(login_record(), "username=ali&password=");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.document().dump(),
              R"({"detail":[{"type":"missing","loc":["body","password"],"msg":"Field required","input":null}]})");
  }

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // decode_form keeps repeated keys and their order, skips the empty piece between two ampersands,
  // and gives a key without an equals sign an empty value. Percent signs that do not start a valid
  // pair of hex digits stay as they are.
  EXPECT_EQ(decode_form("a=1&&a=2&b&c=%zz%4"), (Pairs{{"a", "1"}, {"a", "2"}, {"b", ""}, {"c", "%zz%4"}}));
  // A decoded byte that is not valid UTF-8 is replaced with U+FFFD, so later steps get well-formed
  // text.
  EXPECT_EQ(decode_form("x=%FF"), (Pairs{{"x", "\uFFFD"}}));
  // Of two equal keys the later one wins when the form is read into a record.
  EXPECT_EQ(parse_form(login_record(), "username=a&username=b&password=p").username, "b");
}

// --- writing answers --------------------------------------------------------

struct LineOut {
  std::int64_t id = 0;
  double quantity = 0;
};

struct SaleOut {
  std::int64_t id = 0;
  double total = 0;
  double returned_amount = 0;
  std::int64_t invoices_count = 0;
  // A plain double here, but its field is declared with decimal(2), so it is answered as text,
  // unlike total, which is answered as a number.
  double total_sales = 0;
  std::optional<std::string> customer_name;
  bool is_paid = true;
  time::Timestamp created_at{};
  std::optional<time::Timestamp> sent_at;
  std::vector<LineOut> items;
};

const Record<LineOut>& line_out() {
  static const auto r = Record<LineOut>("LineOut")
                            .field("id", &LineOut::id, integer())
                            .field("quantity", &LineOut::quantity, number());
  return r;
}

// The order of the field() calls is the order of the keys in the answer. The order of the members
// in the struct plays no part in it.
const Record<SaleOut>& sale_out() {
  static const auto r = Record<SaleOut>("SaleOut")
                            .field("id", &SaleOut::id, integer())
                            .field("total", &SaleOut::total, number())
                            .field("returned_amount", &SaleOut::returned_amount, number(), 0.0)
                            .field("invoices_count", &SaleOut::invoices_count, integer())
                            .field("total_sales", &SaleOut::total_sales, decimal(2))
                            .field("customer_name", &SaleOut::customer_name, nullable(text()), std::nullopt)
                            .field("is_paid", &SaleOut::is_paid, boolean(), true)
                            .field("created_at", &SaleOut::created_at, naive_timestamp())
                            .field("sent_at", &SaleOut::sent_at, nullable(naive_timestamp()), std::nullopt)
                            .field("items", &SaleOut::items, list(nested(line_out())), {});
  return r;
}

TEST(Records, WriterKeepsDeclaredOrderAndNumberForms) {
  SaleOut s;
  s.id = 7;
  s.total = 12;
  s.invoices_count = 0;
  s.total_sales = 125.5;
  s.created_at = time::Timestamp{sys_days{2025y / 1 / 15} + 10h};
  s.sent_at = s.created_at + 123ms;
  s.items = {{1, 5}, {2, 0.25}};
  // The kind decides the form: total is a number and is written as 12.0, invoices_count is an
  // integer and is written as 0. Fields still at their default are written too, and an empty
  // optional becomes null.
  EXPECT_EQ(write(sale_out(), s).dump(),
            R"({"id":7,"total":12.0,"returned_amount":0.0,"invoices_count":0,"total_sales":"125.50",)"
            R"("customer_name":null,"is_paid":true,"created_at":"2025-01-15T10:00:00",)"
            R"("sent_at":"2025-01-15T10:00:00.123000","items":[{"id":1,"quantity":5.0},{"id":2,"quantity":0.25}]})");
  // The same lines written without the sale around them give the same objects as inside it.
  EXPECT_EQ(write_list(line_out(), s.items).dump(), R"([{"id":1,"quantity":5.0},{"id":2,"quantity":0.25}])");
}

TEST(Records, ShapingAnObjectThroughItsAnswerRecord) {
  // The keys are out of order, the timestamp uses a blank instead of the T, and both "secret" and
  // the line's "name" are absent from the answer's record.
  const Json object = body(R"({"items": [{"quantity": 2, "id": 1, "name": "x"}], "secret": "s",
                               "created_at": "2025-01-15 10:00:00.000000", "total_sales": 0,
                               "invoices_count": 3, "total": 10, "id": 1})");
  // shape reads the object through the record and writes it again, so the order and the number
  // forms become those of the record, defaults are added, and keys that are not declared cannot
  // reach the answer.
  EXPECT_EQ(shape(sale_out(), object).dump(),
            R"({"id":1,"total":10.0,"returned_amount":0.0,"invoices_count":3,"total_sales":"0.00",)"
            R"("customer_name":null,"is_paid":true,"created_at":"2025-01-15T10:00:00","sent_at":null,)"
            R"("items":[{"id":1,"quantity":2.0}]})");

  // An answer lacking a required field is the server's fault.
  Json lacking = object;
  // created_at has no default, so an answer without it cannot be completed.
  lacking.erase("created_at");
  try {
    shape(sale_out(), lacking);
    FAIL() << "accepted";
  } catch (const ResponseError& e) {
    // The type is ResponseError and the location starts with "response", which keeps a faulty
    // answer apart from a faulty request.
    EXPECT_EQ(e.detail[0]["loc"].dump(), R"(["response","created_at"])");
  }
  Json not_finite = object;
  // Set in code because the JSON parser would not accept it. The finite check that guards requests
  // also covers answers.
  not_finite["total"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(shape(sale_out(), not_finite), ResponseError);
  // A single object where a list is expected is a fault as well; it is not wrapped.
  EXPECT_THROW(shape_list(sale_out(), object), ResponseError);
  EXPECT_EQ(shape_list(line_out(), body(R"([{"id": 1, "quantity": 1}])")).dump(), R"([{"id":1,"quantity":1.0}])");
}

TEST(Records, BaseRecordFieldsComeFirst) {
  struct Base {
    std::string name;
    bool is_active = true;
  };
  // Derives from Base, so the fields described for Base can be filled in on an Out.
  struct Out : Base {
    std::int64_t id = 0;
  };
  static const auto base = Record<Base>("Base")
                               .field("name", &Base::name, text().trim().cut(3))
                               .field("is_active", &Base::is_active, boolean(), true);
  // include() comes before the own field, which puts the base's keys ahead of id in the answer.
  static const auto out = Record<Out>("Out").include(base).field("id", &Out::id, integer());
  // The clean-ups of the included fields are kept: " abcdef " is trimmed and then cut to "abc".
  // is_active was not sent and appears with its default.
  EXPECT_EQ(shape(out, body(R"({"id": 4, "name": " abcdef "})")).dump(), R"({"name":"abc","is_active":true,"id":4})");
  Out o;
  o.name = "n";
  o.id = 2;
  EXPECT_EQ(write(out, o).dump(), R"({"name":"n","is_active":true,"id":2})");
  // A key declared twice is refused while the record is being built, so the mistake shows before a
  // body is read.
  EXPECT_THROW(Record<Out>("Twice").include(base).field("name", &Out::name, text()), std::logic_error);
}

}  // namespace
}  // namespace zentill::records
