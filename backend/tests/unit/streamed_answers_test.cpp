// Answers written row by row (the JSON writer, the stock list, the invoice export) give the very
// bytes that the document-tree writer and the whole-file export gave, on shops of hundreds of rows.
#include "store/database.hpp"
#include "framework/json/json_writer.hpp"
#include "framework/text/text.hpp"
#include "store/schema_upgrade.hpp"
#include "services/sale/invoice_service.hpp"
#include "services/catalog/product_service.hpp"
#include "store/models.hpp"
#include "services/reports/report_queries.hpp"
#include "services/reports/reports_service.hpp"
#include "framework/time/zone.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"
#include "framework/time/timestamp.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <random>

namespace zentill {
namespace {

using Json = nlohmann::ordered_json;

// The reference that the JSON tests compare with: compact, non-ASCII text left as it is, and
// invalid UTF-8 replaced where dump would otherwise throw. Json is ordered_json, which keeps
// insertion order, so the order of members is part of the comparison.
std::string tree_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the same document twice, once as a tree and once through the writer, and compares the
// bytes at the end. A member added to one side must be added to the other at the same place.
TEST(JsonWriter, WritesTheTreeWritersBytes) {
  // The text with a NUL is given its length of 12, since construction from a plain literal would
  // stop at the NUL. The later entries are malformed UTF-8 of different kinds, which have to come
  // out with the same replacements as in the tree.
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and \\ back", "\b\f\n\r\t", std::string("nul \0 inside", 12), "\x01\x1f\x7f",
      "منتج تجريبي", "emoji \xF0\x9F\x98\x80", "\xC0\x80 overlong", "lone \x80 continuation", "surrogate \xED\xA0\x80",
      "past U+10FFFF \xF4\x90\x80\x80", "cut \xE2\x82", "\xFF", "ok \xE2\x82\xAC then bad \xC3"};
  // The tree writes NaN and infinity as null, so the writer must too. 0.3 - 0.1 is not the double
  // nearest to 0.2 and needs all its digits; 5e-324 is the smallest positive double.
  const std::vector<double> numbers = {0.0,   -0.0,  0.1,     12.0,   12.5, -3.25, 1e300, 1e-7, 123456789012345678.0,
                                       1e21, 0.3 - 0.1, 5e-324, std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity()};
  Json tree = Json::object();
  std::string text;
  json::Writer w(text);
  w.begin_object();
  Json list = Json::array();
  w.key("texts").begin_array();
  for (const auto& t : texts) {
    list.push_back(t);
    w.string(t);
  }
  w.end_array();
  tree["texts"] = list;
  list = Json::array();
  w.key("numbers").begin_array();
  for (double d : numbers) {
    list.push_back(d);
    w.number(d);
  }
  w.end_array();
  tree["numbers"] = list;
  w.key("min").integer(std::numeric_limits<std::int64_t>::min());
  tree["min"] = std::numeric_limits<std::int64_t>::min();
  w.key("max").integer(std::numeric_limits<std::int64_t>::max());
  tree["max"] = std::numeric_limits<std::int64_t>::max();
  w.key("t").boolean(true).key("f").boolean(false).key("n").null();
  tree["t"] = true;
  tree["f"] = false;
  tree["n"] = nullptr;
  w.key("empty").begin_object().end_object().key("none").begin_array().end_array();
  tree["empty"] = Json::object();
  tree["none"] = Json::array();
  // Keys need escaping just as values do, hence the quote and the line break in this one.
  w.key("k\"ey\n").string_or_null(std::nullopt).key("nested").begin_array().begin_object().key("a").integer(1).end_object();
  // raw takes finished JSON text. It still counts as an element: the text passed has no leading
  // comma, yet the tree has three elements here, so the writer must supply the separator.
  w.begin_object().end_object().raw("[1,2]").end_array();
  tree["k\"ey\n"] = nullptr;
  tree["nested"] = Json::array({Json{{"a", 1}}, Json::object(), Json::array({1, 2})});
  w.end_object();
  // Nothing here calls flush, so closing the outermost object has to leave all the bytes in text.
  EXPECT_EQ(text, tree_text(tree));
}

// Texts are checked a block of bytes at a time with the last block overlapping: each kind of byte
// that matters at every place around those blocks, after ASCII and after Arabic, then random
// mixes, through both sinks.
TEST(JsonWriter, TextsOfEveryLengthAndMixAsTheTreeWritesThem) {
  // The order matters: the random mixes below pick index 0 (a plain letter) and index 7 (an Arabic
  // letter) by number. The NUL piece is built by count because a literal would give an empty
  // string.
  const std::vector<std::string> pieces = {"a", " ", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xD9\x85",
                                           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xC0\x80",
                                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    // Each piece gets 41 lengths before it, 9 after it and 3 surroundings, which is 1107 texts.
    // The tails of 6 to 9 and 15 to 17 bytes lie around the sizes 8 and 16.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 6, 7, 8, 9, 15, 16, 17}) {
        texts.push_back(std::string(before, 'x') + piece + std::string(after, 'y'));
        texts.push_back(std::string(before / 2, 'x') + "\xD8\xB9" + piece + "\xD9\x84" + std::string(after, 'y'));
        // An odd length starts with one ASCII byte and the rest is two-byte letters, so the piece
        // begins exactly at offset `before`: for 5 that is one x and two letters.
        std::string arabic = before % 2 != 0 ? "x" : "";
        for (std::size_t k = 0; k < before / 2; ++k) arabic += "\xD9\x85";
        // The tail is cut by bytes, so it can end in the middle of a letter. With before 4 and
        // after 1 the tail is a lone lead byte, which adds broken endings to the mix.
        texts.push_back(arabic + piece + arabic.substr(0, after));
      }
    }
  }
  // The standard fixes the numbers this engine yields for a seed, so a failing text comes up again
  // on the next run.
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // Gives 0 to 39 pieces. The longest piece has four bytes, so a text has at most 156.
    const int n = static_cast<int>(random() % 40);
    // Mostly plain letters and Arabic, as names are, with a rarer odd piece.
    for (int k = 0; k < n; ++k) t += random() % 8 != 0 ? pieces[random() % 2 == 0 ? 0 : 7] : pieces[random() % pieces.size()];
    texts.push_back(std::move(t));
  }
  // Mismatches are counted and just the first is kept; an expectation for each text would bury the
  // cause under thousands of messages.
  std::size_t differ = 0;
  std::string first;
  for (const auto& t : texts) {
    const std::string want = tree_text(Json(t));
    std::string appended;
    json::append_string(appended, t);
    // The pointer sink writes into a buffer of string_room bytes and returns the end of what it
    // wrote. The distance from the start is the length, and the resize drops the unused room.
    std::string put(json::string_room(t.size()), '\0');
    put.resize(static_cast<std::size_t>(json::put_string(put.data(), t) - put.data()));
    // The counter rises for each mismatch, because differ++ is evaluated whenever the first half
    // holds, but the message is stored only when the count was still 0.
    if ((appended != want || put != want) && differ++ == 0) first = want + " written as " + appended + " / " + put;
  }
  EXPECT_EQ(differ, 0u) << first;
}

// Rows written through reserved room (prebuilt keys, pointer writes) give the tree's bytes, and
// the worst cases of a text (every byte escaped, every byte replaced) stay inside its room.
TEST(JsonWriter, RoomWritesTheTreesBytesWithinItsBounds) {
  // The two worst cases for the room are here: forty control bytes that each become a six-byte
  // escape, and sixty-four invalid bytes that each become the three-byte replacement character.
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and \\ back", std::string("\x01\x02\x1f\0\b", 5) + std::string(40, '\x1f'),
      "منتج تجريبي", "\xC0\x80 overlong", std::string(64, '\xFF'), "ok \xE2\x82\xAC then bad \xC3"};
  const std::vector<double> numbers = {0.0, -0.0, 12.5, -3.25, 0.3 - 0.1, 1e300, 5e-324, 999999999999.999,
                                       std::numeric_limits<double>::quiet_NaN()};
  // The keys are escaped once, in advance, which is why one of them holds a quote. Their pieces
  // also carry the punctuation: the rows below write no opening brace and no commas between
  // members, only the closing brace.
  const json::Members keys{"id", "te\"xt", "n", "gone"};
  Json tree = Json::array();
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const double n = numbers[i % numbers.size()];
    // An upper bound put together piece by piece: the keys, 20 characters for the longest 64-bit
    // integer (a sign and 19 digits), the text's worst case, a number's room each for the number
    // and the null, and the closing brace.
    const std::size_t most = keys.bytes() + 20 + json::string_room(texts[i].size()) + 2 * json::kNumberRoom + 1;
    const std::size_t at = text.size();
    {
      // The room lives in a block of its own, so it is gone before the flush below moves the row
      // into text for measuring.
      json::Room r = w.room(most);
      r.member(keys, 0).integer(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(i));
      r.member(keys, 1).string(texts[i]).member(keys, 2).number(n).member(keys, 3).null().raw("}");
    }
    w.flush();
    EXPECT_LE(text.size() - at, most) << i;
    tree.push_back(Json{{"id", std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(i)},
                        {"te\"xt", texts[i]},
                        {"n", n},
                        {"gone", nullptr}});
  }
  w.end_array();
  EXPECT_EQ(text, tree_text(tree));
}

// A room knows what it was given: each piece checks its most against what is left before it
// writes, so a row that outgrows its room throws (in any build) before it writes past it, whichever
// piece is the one too many; the rows before it stay whole.
TEST(JsonWriter, ARowThatOutgrowsItsRoomThrowsBeforeWritingPastIt) {
  // Rows are written with enough room, then with too little in three ways, then with enough again.
  // The writer must stay usable after a throw: the last row still gets its comma and the array
  // closes properly.
  const json::Members keys{"id", "name"};
  const std::string name = "Sara";
  // The most the row may take: two keys, an integer, the name's string room and the brace.
  const std::size_t exact = keys.bytes() + json::kIntegerRoom + json::string_room(name.size()) + 1;
  // Writes one row into a room of the given size. Each piece is checked against its largest
  // possible size and not its real one, so the 7 needs kIntegerRoom bytes free although it writes
  // a single digit.
  const auto write_row = [&](json::Writer& w, std::size_t most) {
    json::Room r = w.room(most);
    r.member(keys, 0).integer(7).member(keys, 1).string(name).raw("}");
  };
  std::string text;
  json::Writer w(text);
  w.begin_array();
  write_row(w, exact);
  // Too small for the first key, for the integer after it, for the name after the second key.
  const std::size_t first = keys.piece(0).size(), second = keys.piece(1).size();
  // In the third size the 7 uses one byte of its integer room and the second key fits, but what is
  // left over is still less than the room the name asks for, so the throw comes at the name.
  for (const std::size_t most : {std::size_t{0}, first, first + json::kIntegerRoom + second}) {
    // The writer may hold bytes back, so text.size() is a true starting point only after a flush.
    w.flush();
    const std::size_t before = text.size();
    EXPECT_THROW(write_row(w, most), std::logic_error) << most;
    // Brings out whatever the abandoned row had written before it threw, so that its size can be
    // checked.
    w.flush();
    // What was written stays inside the room asked for (and its comma).
    EXPECT_LE(text.size(), before + 1 + most) << most;
    // Cuts the partial row off again. Without this its bytes would stand in the middle of the
    // array and the final comparison would fail.
    text.resize(before);
  }
  write_row(w, exact);
  w.end_array();
  EXPECT_EQ(text, R"([{"id":7,"name":"Sara"},{"id":7,"name":"Sara"}])");
  // A piece larger than a block copy is checked too.
  const json::Members long_key{std::string(40, 'k')};
  std::string other;
  json::Writer v(other);
  // The room is one byte short of the single key, so the key itself has to be refused.
  EXPECT_THROW(v.room(long_key.bytes() - 1).member(long_key, 0), std::logic_error);
}

// Prices and quantities take a short path of their own: every thousandth up to two thousand, both
// signs, then cents and thousandths spread up to and past the path's bounds, against the tree.
TEST(JsonWriter, WritesMoneyAndQuantitiesAsTheTreeDoes) {
  std::vector<double> values;
  // Dividing a whole number by 1000.0 gives the double nearest to that decimal, so these values
  // have a text of at most three places.
  for (std::int64_t n = 0; n <= 2000000; ++n) values.push_back(static_cast<double>(n) / 1000.0);
  std::mt19937_64 random(31);
  for (int i = 0; i < 300000; ++i) {
    // Up to 2 * 10^14, so the hundredths reach 2 * 10^12 and the thousandths 2 * 10^11, on both
    // sides of the 10^12 that is among the edges below.
    const std::int64_t cents = static_cast<std::int64_t>(random() % 200000000000000ULL);
    values.push_back(static_cast<double>(cents) / 100.0);
    values.push_back(static_cast<double>(cents) / 1000.0);
    values.push_back(static_cast<double>(cents / 1000) * 0.01);  // a product, not an exact quotient
  }
  for (const double edge : {0.001, 0.0009, 0.0011, 999999999999.999, 1e12, 1e12 + 0.25, 1e15, 123456.7891, 0.1 + 0.2}) {
    values.push_back(edge);
    // The doubles right beside a short decimal are different values. A short path that rounded
    // them to that decimal would lose digits, so both neighbours are checked against the tree.
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  // The count is taken before the loop because the loop appends to the same vector and would
  // otherwise not end. Negating the zero adds -0.0, which is written with its sign.
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  std::size_t differ = 0;
  std::string first;
  std::string text;
  for (const double v : values) {
    text.clear();
    json::append_number(text, v);
    const std::string want = tree_text(Json(v));
    if (text != want && differ++ == 0) first = want + " written as " + text;
  }
  EXPECT_EQ(differ, 0u) << first;
}

// Units at a scale are written as their double is (units / 10^scale), at every size: each unit up
// to two million, both signs, the short path's bounds and beyond, and the scales it does not take.
TEST(JsonWriter, ScaledUnitsWriteWhatTheirNearestDoubleWrites) {
  std::vector<std::int64_t> units;
  for (std::int64_t u = 0; u <= 2'000'000; ++u) units.push_back(u);
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Reaches 2 * 10^16, past 2^53 (about 9 * 10^15), where whole units no longer all have an
    // exact double.
    units.push_back(static_cast<std::int64_t>(random() % 20'000'000'000'000'000ULL));
    // Shifting by a random 0 to 63 bits spreads the values over all magnitudes; without the shift
    // nearly all of them would be close to the full 64-bit size.
    units.push_back(static_cast<std::int64_t>(random() >> (random() % 64)));
  }
  for (std::int64_t edge = 1'000'000'000'000; edge <= 1'000'000'000'000'000; edge *= 10) {
    for (std::int64_t d = -2; d <= 2; ++d) units.push_back(edge + d);
  }
  units.push_back(std::numeric_limits<std::int64_t>::max());
  const std::size_t count = units.size();
  // Mirrors the units to negative ones. The smallest 64-bit integer is appended only after this
  // loop, because its negation doesn't fit the type.
  for (std::size_t i = 0; i < count; ++i) units.push_back(units[i] == 0 ? 0 : -units[i]);
  units.push_back(std::numeric_limits<std::int64_t>::min());
  std::size_t differ = 0;
  std::string first;
  char got[json::kNumberRoom], want[json::kNumberRoom];
  for (const int scale : {0, 1, 2, 3}) {
    for (const std::int64_t u : units) {
      const std::string_view a(got, static_cast<std::size_t>(json::put_scaled(got, u, scale) - got));
      // The exact value's nearest double, from its decimal text.
      const unsigned long long magnitude = u < 0 ? 0ULL - static_cast<unsigned long long>(u) : static_cast<unsigned long long>(u);
      // The magnitude was negated as an unsigned number, which is defined for the smallest 64-bit
      // integer too.
      std::string exact = std::to_string(magnitude);
      // Pads with zeros until one digit is left for the place before the point. For 5 at scale 2,
      // "5" becomes "005" and the point then makes it "0.05". At scale 0 the text is "5.", which
      // strtod also reads.
      exact.insert(0, static_cast<std::size_t>(std::max<int>(0, scale + 1 - static_cast<int>(exact.size()))), '0');
      exact.insert(exact.size() - static_cast<std::size_t>(scale), ".");
      // The expected value is parsed from decimal text and not computed as u divided by a power of
      // ten: a large u would be rounded on its way to double and once more by the division. Zero
      // gets no minus sign, so -0.0 can't arise.
      const double value = std::strtod(((u < 0 ? "-" : "") + exact).c_str(), nullptr);
      const std::string_view b(want, static_cast<std::size_t>(json::put_number(want, value) - want));
      if (a != b && differ++ == 0) first = std::to_string(u) + " at scale " + std::to_string(scale) + ": " + std::string(a);
    }
  }
  EXPECT_EQ(differ, 0u) << first;
  // Scales outside 0 to 3 must still give the right number: 123456789 is 12345.6789 at scale 4 and
  // 1234567890 at scale -1.
  for (const int scale : {-1, 4, 7}) {
    const std::string_view a(got, static_cast<std::size_t>(json::put_scaled(got, 123456789, scale) - got));
    EXPECT_EQ(a, tree_text(Json(123456789 / std::pow(10.0, scale)))) << scale;
  }
}

// Ids and counts take a short path below 10^8: every value up to two million, the bounds of each
// digit count and random ones of both signs against std::to_chars.
TEST(JsonWriter, IntegersWriteWhatToCharsWrites) {
  std::vector<std::int64_t> values;
  for (std::int64_t v = 0; v <= 2'000'000; ++v) values.push_back(v);
  // There is no loop condition because the next power would overflow before it could be tested.
  // The break leaves after 10^18, whose neighbours have already been added; for p = 10 these are
  // 9, 10 and 11.
  for (std::int64_t p = 10;; p *= 10) {
    for (std::int64_t d = -1; d <= 1; ++d) values.push_back(p + d);
    if (p > std::numeric_limits<std::int64_t>::max() / 10) break;
  }
  std::mt19937_64 random(5);
  for (int i = 0; i < 200000; ++i) values.push_back(static_cast<std::int64_t>(random() >> (random() % 64)));
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  values.push_back(std::numeric_limits<std::int64_t>::min());
  values.push_back(std::numeric_limits<std::int64_t>::max());
  std::size_t differ = 0;
  std::string first;
  // The longest text is 20 characters, for the smallest 64-bit integer, so 24 bytes are enough.
  // Neither function's result is taken as NUL-terminated; the length comes from the returned end
  // pointer.
  char got[24], want[24];
  for (const std::int64_t v : values) {
    const std::string_view a(got, static_cast<std::size_t>(json::put_integer(got, v) - got));
    const std::string_view b(want, static_cast<std::size_t>(std::to_chars(want, want + sizeof want, v).ptr - want));
    if (a != b && differ++ == 0) first = std::string(b) + " written as " + std::string(a);
  }
  EXPECT_EQ(differ, 0u) << first;
}

// A cell reads every stored form as the typed column accessors do; an index past the row is NULL.
TEST(RowCells, ReadEveryStoredFormAsTheColumnAccessors) {
  // The column has no declared type, so SQLite applies no affinity and keeps each literal in its
  // own storage class. With a numeric column '12.75' would be turned into a real number and the
  // text case would be lost.
  db::Connection c(":memory:");
  c.exec("CREATE TABLE t(v)");
  c.exec("INSERT INTO t VALUES (NULL), (0), (-7), (9223372036854775807), (2.5), (-0.0), ('12.75'), ('abc'), (''),"
         " (x''), (x'414243'), ('منتج')");
  auto st = c.prepare("SELECT v FROM t ORDER BY rowid");
  int rows = 0;
  while (st.step()) {
    ++rows;
    const db::Row& row = st;
    const bool null = row.is_null(0);
    EXPECT_EQ(row.cell(0).is_null(), null) << rows;
    // The storage class is compared before any text or number is read, since SQLite leaves the
    // reported column type undefined once a value has been converted.
    EXPECT_EQ(row.cell(0).is_integer(), sqlite3_column_type(row.handle(), 0) == SQLITE_INTEGER) << rows;
    if (!null) {
      EXPECT_EQ(std::string(row.cell(0).text()), row.get<std::string>(0)) << rows;
      const double real = row.get<double>(0);
      EXPECT_EQ(row.cell(0).real(), real) << rows;
      EXPECT_EQ(row.cell(0).integer(), row.get<std::int64_t>(0)) << rows;
    } else {
      EXPECT_EQ(row.cell(0).text(), "");
    }
    // The row has a single column, so index 1 is just past its end and -1 just before its start.
    EXPECT_TRUE(row.cell(1).is_null());
    EXPECT_TRUE(row.cell(-1).is_null());
  }
  EXPECT_EQ(rows, 12);
}

// The stored forms: a cent or thousandth value computed in C++ from the bare column is the one that
// SQL's CAST(ROUND(x * scale) AS INTEGER) gives for the same stored value.
TEST(ScaledColumns, MatchTheSqlExpressionForEveryStoredForm) {
  // NUMERIC affinity acts on these values as they are stored: '12.345' becomes a real number,
  // while 'abc', '7 apples' and the blob keep their form. So the table covers integers, reals,
  // text, a blob and NULL.
  db::Connection c(":memory:");
  c.exec("CREATE TABLE t (x NUMERIC(10, 2));"
         "INSERT INTO t VALUES (NULL), (0), (12), (-12), (12.5), (0.125), (-0.125), (1.005), (2.675),"
         " (0.1), (-0.005), (99999999.99), (0.0049999), (123456.785), (9223372036854775807),"
         " (-9223372036854775808), (92233720368547758), (1e300), (-1e300), ('12.345'), ('abc'),"
         " ('7 apples'), (x'3132'), (4503599627370497.0), (-4503599627370497.5),"
         // Around 2^52 once scaled, where the whole numbers are read without the round trip.
         " (45035996273704), (45035996273705), (-45035996273705), (4503599627370),"
         " (45035996273704.96), (-45035996273704.96), (4503599627370.4965), (45035996273704.97),"
         " (0.49999999999999994), (-2.5), (2.5);");
  // NULL must stay apart from zero: a missing amount is no value, not 0 cents.
  const auto expected_of = [](const db::Cell& sql) {
    return sql.is_null() ? std::nullopt : std::optional<std::int64_t>(sql.integer());
  };
  // The same values as a stepped row reads them and as a row fold is handed them.
  struct Folded final : db::RowFold {
    std::int64_t scale = 0;
    int rows = 0;
    // Called for each row of the query. Column 0 is the bare value, column 1 is SQL's own result
    // for it, and column 2 is its quoted form for the failure message.
    void add(const db::FoldRow& row) override {
      ++rows;
      const db::Cell sql = row.cell(1);
      EXPECT_EQ(report_queries::scaled(row.cell(0), scale),
                sql.is_null() ? std::nullopt : std::optional<std::int64_t>(sql.integer()))
          << row.cell(2).text() << " x " << scale;
    }
  };
  // SQL's ROUND takes halves away from zero: 0.125 times 100 is 12.5 and gives 13, and -0.125
  // gives -13. The cast limits results that are too large, so 1e300 ends at the largest 64-bit
  // integer, and the C++ side has to do likewise.
  for (const std::int64_t scale : {100, 1000}) {
    const std::string product = "CAST(ROUND(x * " + std::to_string(scale) + ") AS INTEGER)";
    auto st = c.prepare("SELECT x, " + product + ", quote(x) FROM t");
    int rows = 0;
    while (st.step()) {
      ++rows;
      const db::Row& row = st;
      EXPECT_EQ(report_queries::scaled(row.cell(0), scale), expected_of(row.cell(1)))
          << row.cell(2).text() << " x " << scale;
    }
    EXPECT_EQ(rows, 36);
    // The fold is declared before the statement that refers to it, so it outlives that statement.
    // Its row count is checked afterwards, because a fold that was handed no rows would raise no
    // mismatch.
    Folded fold;
    fold.scale = scale;
    auto folded = c.prepare("SELECT fold_rows(:fold, x, " + product + ", quote(x)) FROM t");
    db::fold_rows(folded, ":fold", fold);
    EXPECT_EQ(fold.rows, 36);
  }
  std::string method = "Cash-ÄB";
  // Only ASCII letters are lowered; the bytes of the Ä must stay as they are.
  text::ascii_lower_in_place(method);
  EXPECT_EQ(method, "cash-Äb");
}

// The members are built in the order in which they are declared, directory then engine, and both
// exist before the constructor's body prepares the database through the engine.
struct AnswersShop {
  testing::TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  AnswersShop() { schema_upgrade::prepare_database(engine, true); }
};

// The stock list as the tree writer built it, row for row.
std::string tree_inventory(db::Session& session, bool low_stock_only) {
  // Columns 8 to 11 hold the whole-number forms used for calculating, with NULL taken as 0.
  // Columns 3 and 4 hold the same stock figures as they are shown, where NULL stays null.
  const auto int_or_zero = [](const db::Row& row, int i) { return row.get<std::optional<std::int64_t>>(i).value_or(0); };
  std::int64_t total = 0, low = 0, out = 0;
  report_queries::Wide buy_sum = 0, sell_sum = 0;
  Json items = Json::array();
  report_queries::each_row(session, reports_service::inventory_queries()[0], [&](const db::Row& row) {
    ++total;
    const std::int64_t stock = int_or_zero(row, 10);
    const std::int64_t min_stock = int_or_zero(row, 11);
    // Out goes before low, so a product is in one group at most. Stock 0 with minimum 0 is out,
    // and stock equal to a minimum above zero is low.
    const bool is_out = stock <= 0;
    const bool is_low = !is_out && stock <= min_stock;
    if (is_out) ++out;
    if (is_low) ++low;
    // The filter stands after the counters and before the sums. The three counts therefore cover
    // all the rows in both modes, while the total values cover only the products that are listed.
    if (low_stock_only && !is_out && !is_low) return;
    // The cast comes before the multiplication, so the product is formed in the wide type and not
    // in 64 bits.
    const auto buy = static_cast<report_queries::Wide>(int_or_zero(row, 8)) * stock;
    const auto sell = static_cast<report_queries::Wide>(int_or_zero(row, 9)) * stock;
    // The sums add up the unrounded products and are rounded once at the end, so a total can
    // differ from the sum of the rounded values shown for the items.
    buy_sum += buy;
    sell_sum += sell;
    std::string unit = row.get<std::optional<std::string>>(5).value_or("");
    if (unit.empty()) unit = "بند";
    const auto barcode = row.get<std::optional<std::string>>(2);
    items.push_back(Json{{"id", row.get<std::int64_t>(0)},
                         {"name", row.get<std::optional<std::string>>(1).value_or("")},
                         {"barcode", barcode ? Json(*barcode) : Json(nullptr)},
                         {"stock", row.is_null(3) ? Json(nullptr) : Json(row.get<double>(3))},
                         {"min_stock", row.is_null(4) ? Json(nullptr) : Json(row.get<double>(4))},
                         {"unit", unit},
                         {"buy_price", row.get<std::optional<double>>(6).value_or(0.0)},
                         {"price", row.get<std::optional<double>>(7).value_or(0.0)},
                         {"buy_value", report_queries::money(report_queries::cents_half_even(buy))},
                         {"sell_value", report_queries::money(report_queries::cents_half_even(sell))},
                         {"status", is_out ? "out" : (is_low ? "low" : "ok")},
                         {"is_low", is_out || is_low}});
  });
  const auto money = [](report_queries::Wide v) { return report_queries::money(report_queries::cents_half_even(v)); };
  return tree_text(Json{{"summary",
                         {{"total_products", total},
                          {"low_stock_count", low},
                          {"out_of_stock", out},
                          {"total_buy_value", money(buy_sum)},
                          {"total_sell_value", money(sell_sum)},
                          {"potential_profit", money(sell_sum - buy_sum)}}},
                        {"items", std::move(items)}});
}

// The expiry list as the tree writer built it.
std::string tree_expiry(db::Session& session, std::int64_t days_ahead) {
  using namespace std::chrono;
  const tz::Timestamp now = tz::utc_now();
  std::int64_t expired = 0, critical = 0, warning = 0;
  Json items = Json::array();
  report_queries::each_row(session, reports_service::expiry_queries(now, days_ahead)[0], [&](const db::Row& row) {
    const auto expiry = time::parse_timestamp(row.get<std::string_view>(4));
    // A date that can't be parsed drops the product before it is counted or listed.
    if (!expiry) return;
    // Floor, unlike truncation, sends a moment just past to -1: an hour after expiry is already
    // "expired". Twenty hours ahead gives 0, "expires_today", and three days and five hours gives
    // 3, "critical".
    const std::int64_t days_left = floor<days>(*expiry - now).count();
    const char* status = days_left < 0 ? "expired" : days_left == 0 ? "expires_today" : days_left <= 3 ? "critical" : "warning";
    // Day 0 has no counter of its own and goes under warning, so the three counts together equal
    // the number of items.
    if (days_left < 0) ++expired;
    else if (days_left >= 1 && days_left <= 3) ++critical;
    else ++warning;
    const auto barcode = row.get<std::optional<std::string>>(1);
    items.push_back(Json{{"id", row.get<std::int64_t>(0)},
                         {"barcode", barcode ? Json(*barcode) : Json(nullptr)},
                         {"name", row.get<std::optional<std::string>>(2).value_or("")},
                         {"stock", row.is_null(3) ? Json(nullptr) : Json(row.get<double>(3))},
                         {"expiry_date", time::format_iso(*expiry)},
                         {"days_left", days_left},
                         {"status", status}});
  });
  // items.size() is read before the items are moved out, because the elements of a braced list are
  // evaluated from left to right.
  return tree_text(Json{{"threshold_days", days_ahead},
                        {"total", items.size()},
                        {"expired", expired},
                        {"critical", critical},
                        {"warning", warning},
                        {"items", std::move(items)}});
}

TEST(StreamedStockList, SameBytesAsTheTreeOnHundredsOfProducts) {
  AnswersShop shop;
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    std::mt19937 rng(31);
    const char* names[] = {"حليب كامل الدسم", "Bread \"fresh\"", "line\nbreak", "tab\there", "", "emoji \xF0\x9F\x8D\x9E",
                           "bad \xC3 utf8", "semi;colon, comma"};
    const char* units[] = {"كغ", "", "piece", "\\slash"};
    for (int i = 1; i <= 400; ++i) {
      db::Statement st = s.prepare(
          "INSERT INTO products (barcode, name, buy_price, price, stock, min_stock, unit, is_active)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      st.bind(1, i % 7 == 0 ? std::optional<std::string>() : std::optional<std::string>("629" + std::to_string(i)));
      // The running number is added to each name, so even the empty name gives a distinct text.
      st.bind(2, std::string(names[rng() % 8]) + " " + std::to_string(i));
      // Whole and fractional prices, stock that is missing, negative, zero, low or plenty.
      if (i % 11 == 0) {
        st.bind_null(3);
      } else {
        st.bind(3, static_cast<double>(rng() % 100000) / 100.0);
      }
      st.bind(4, i % 5 == 0 ? static_cast<double>(rng() % 50) : static_cast<double>(rng() % 100000) / 100.0);
      if (i % 13 == 0) {
        st.bind_null(5);
      } else {
        // The cast to int comes before the subtraction, since an unsigned value below 500 would
        // wrap round. The stock runs from -62.5 to 437.375 in eighths, which a double holds
        // exactly.
        st.bind(5, static_cast<double>(static_cast<int>(rng() % 4000) - 500) / 8.0);
      }
      if (i % 17 == 0) {
        st.bind_null(6);
      } else {
        st.bind(6, static_cast<double>(rng() % 40) / 4.0);
      }
      if (i % 9 == 0) {
        st.bind_null(7);
      } else {
        st.bind(7, std::string(units[rng() % 4]));
      }
      st.bind(8, i % 23 == 0 ? 0 : 1);
      st.run();
      if (i % 3 == 0) {
        // Dated products from two months back to two months ahead, at odd times of day.
        const auto at = tz::utc_now() + std::chrono::hours(static_cast<int>(rng() % 2900) - 1450) +
                        std::chrono::seconds(static_cast<int>(rng() % 3600));
        // The row just inserted has the highest id, since the ids rise within this transaction.
        // The date lies within 1450 hours, about 60 days, on either side of now.
        s.exec("UPDATE products SET expiry_date = ? WHERE id = ?", time::format_storage(at),
               s.scalar<std::int64_t>("SELECT MAX(id) FROM products"));
      }
    }
    // Stored forms a file from elsewhere may hold: integers past a double's exact range and past
    // the short path, a negative zero, text.
    const char* odd[] = {"9007199254740993", "-9223372036854775808", "123456789012", "1e15", "-0.0", "'7'", "'abc'",
                         "0.0005"};
    // Each odd value takes two products, so the eight values change ids 1 to 16. The first of a
    // pair has the value as its stock, the second as its prices.
    std::int64_t id = 1;
    for (const char* value : odd) {
      // Valued at no price, and priced with a single piece: no sum leaves 64 bits.
      s.exec(std::string("UPDATE products SET stock = ") + value + ", min_stock = " + value +
             ", buy_price = 0, price = 0 WHERE id = ?", id);
      // The value is spliced into the statement as an SQL literal, so that an integer, a real
      // number and a quoted text each arrive in their own form; bound as strings, they would all
      // arrive as text.
      s.exec(std::string("UPDATE products SET buy_price = ") + value + ", price = " + value +
             ", stock = 1 WHERE id = ?", id + 1);
      id += 2;
    }
    s.commit();
  }
  db::Session s = shop.engine.session();
  for (const bool low_only : {false, true}) {
    const std::string streamed = reports_service::inventory_report(s, low_only).text();
    const std::string tree = tree_inventory(s, low_only);
    // A floor on the size, so that two empty or nearly empty lists can't pass as equal.
    EXPECT_GT(tree.size(), low_only ? 10'000u : 50'000u);
    EXPECT_EQ(streamed, tree) << "low_stock_only " << low_only;
  }
  // Thresholds of 0 and below look no further than now, and five million days is more than 13,000
  // years, a limit beyond four-digit years.
  for (const std::int64_t days : {30, 7, 0, -10, 5'000'000}) {
    const std::string streamed = reports_service::expiry_report(s, days);
    EXPECT_EQ(streamed, tree_expiry(s, days)) << days;
    if (days == 30) {
      EXPECT_GT(streamed.size(), 5'000u);
    }
  }
}

// A product as the ProductOut record wrote it from the stored row and its extra barcodes.
Json tree_product(const models::Product& p, const std::vector<models::ProductBarcode>& extras) {
  const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  const auto id = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json list = Json::array();
  for (const auto& b : extras) list.push_back(Json{{"id", b.id}, {"barcode", b.barcode}});
  // The members are in the order of the answer, which the comparison depends on. The defaults for
  // missing values differ: is_sellable and is_active count as true, the other flags as false, and
  // missing amounts as 0.
  return Json{{"id", p.id},
              {"barcode", text(p.barcode)},
              {"name", p.name},
              {"name_en", text(p.name_en)},
              {"category_id", id(p.category_id)},
              {"default_supplier_id", id(p.default_supplier_id)},
              {"buy_price", p.buy_price ? p.buy_price->to_double() : 0.0},
              {"price", p.price.to_double()},
              {"stock", p.stock ? p.stock->to_double() : 0.0},
              {"min_stock", p.min_stock ? p.min_stock->to_double() : 0.0},
              {"unit", p.unit.value_or(std::string(models::kDefaultProductUnit))},
              {"is_weighted", p.is_weighted.value_or(false)},
              {"is_sellable", p.is_sellable.value_or(true)},
              {"track_expiry", p.track_expiry.value_or(false)},
              {"track_batch", p.track_batch.value_or(false)},
              {"image", text(p.image)},
              {"expiry_date", p.expiry_date ? Json(time::format_iso(*p.expiry_date)) : Json(nullptr)},
              {"is_active", p.is_active.value_or(true)},
              {"extra_barcodes", std::move(list)}};
}

// One query for each product, simple on purpose of comparison: the ORDER BY id fixes the order in
// which the extra barcodes must appear in the streamed list. select_list and read_row belong
// together, as the columns are read in the order selected.
std::vector<models::ProductBarcode> tree_extras(db::Session& s, std::int64_t product_id) {
  std::vector<models::ProductBarcode> out;
  for (const db::Row& row : s.query("SELECT " + models::select_list<models::ProductBarcode>() +
                                        " FROM product_barcodes WHERE product_id = ? ORDER BY id",
                                    product_id)) {
    out.push_back(models::read_row<models::ProductBarcode>(row));
  }
  return out;
}

// The list as the tree writer built it: every product of the list's query, each with its extras.
std::string tree_products(db::Session& s, std::optional<std::int64_t> category, bool sellable_only) {
  // The products are collected first, in a block of their own, so the list's statement is finished
  // before the queries for the extra barcodes start.
  std::vector<models::Product> products;
  {
    db::Statement st = s.prepare(product_service::build_product_query(sellable_only, category.has_value()));
    // The query has a placeholder for the category only when it was built with one, so the bind
    // has to depend on the same condition.
    if (category) st.bind(1, *category);
    while (st.step()) products.push_back(models::read_row<models::Product>(st));
  }
  Json list = Json::array();
  for (const auto& p : products) list.push_back(tree_product(p, tree_extras(s, p.id)));
  return tree_text(list);
}

// Every stored form a product's columns may hold, written as the tree wrote them: doubles near
// and on ties, whole numbers past a double's exact range, numeric text, empty and missing values,
// texts that need escaping or replacing, in lists of every filter and as single answers.
TEST(StreamedProductList, SameBytesAsTheTreeForEveryFilterAndProduct) {
  AnswersShop shop;
  std::vector<std::int64_t> ids;
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    s.exec("INSERT INTO categories (id, name) VALUES (1, 'أ'), (2, 'ب'), (3, 'ج')");
    std::mt19937 rng(17);
    const char* names[] = {"حليب كامل الدسم", "Bread \"fresh\"", "line\nbreak", "tab\there", "", "emoji \xF0\x9F\x8D\x9E",
                           "bad \xC3 utf8", "same", "same", "\\slash"};
    // These are SQL literals and are spliced into the statement, so the quoted ones are given as
    // text, NULL as NULL and the others as numbers.
    const char* numbers[] = {"0.125", "2.675", "12.345", "1.0005", "0.0005", "-0.0", "-3.5", "5", "0", "99999999.99",
                             "1e15", "9007199254740993", "4503599627370497.5", "'12.345'", "'7'", "-1e15", "0.1",
                             "123456.785", "NULL"};
    const char* units[] = {"'كغ'", "''", "NULL", "'piece'"};
    const char* flags[] = {"0", "1", "NULL", "2"};
    for (int i = 1; i <= 300; ++i) {
      const auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
      // The price is the one amount the record reads without a missing case, so a picked NULL is
      // replaced by 1 below. It is picked before the statement is put together because it is
      // needed twice there.
      const std::string price = pick(numbers);
      std::string sql = "INSERT INTO products (barcode, name, name_en, category_id, default_supplier_id, buy_price, price,"
                        " stock, min_stock, unit, is_weighted, is_sellable, track_expiry, track_batch, image, expiry_date,"
                        " is_active, created_at, updated_at) VALUES (";
      sql += i % 9 == 0 ? "NULL" : "'629" + std::to_string(100000 + i) + "'";
      sql += ", ?, " + std::string(i % 4 == 0 ? "'Product \"" + std::to_string(i) + "\"'" : "NULL");
      sql += ", " + std::string(i % 5 == 0 ? "NULL" : std::to_string(1 + i % 3)) + ", NULL";
      sql += ", " + pick(numbers) + ", " + (price == "NULL" ? std::string("1") : price) + ", " + pick(numbers) + ", " +
             pick(numbers) + ", " + pick(units);
      for (int f = 0; f < 4; ++f) sql += ", " + pick(flags);
      sql += ", " + std::string(i % 6 == 0 ? "'/img/" + std::to_string(i) + ".png'" : "NULL");
      // The month is a single digit after a fixed 0. Only multiples of 3 come here, so the months
      // are 01, 04 and 07.
      sql += ", " + std::string(i % 3 == 0 ? "'2027-0" + std::to_string(1 + i % 9) + "-15 10:20:30.123456'" : "NULL");
      sql += ", " + std::string(i % 23 == 0 ? "0" : "1");
      sql += ", '2026-01-01 00:00:00.000000', " + std::string(i % 2 ? "NULL" : "'2026-02-01T08:00:00'") + ")";
      // The name is bound, not spliced, as it may hold quotes, line breaks or broken UTF-8. With i
      // % 40 behind it, names can repeat, so a list sorted by name meets ties.
      s.exec(sql, pick(names) + " " + std::to_string(i % 40));
      const std::int64_t id = s.scalar<std::int64_t>("SELECT MAX(id) FROM products");
      ids.push_back(id);
      // Gives 0 to 3 extra barcodes, the third with a quote in it. id * 10 + k is different for
      // each pair, since k stays below 10.
      for (int k = 0; k < i % 4; ++k) {
        s.exec("INSERT INTO product_barcodes (product_id, barcode, created_at) VALUES (?, ?, NULL)", id,
               (k == 2 ? "x\"" : "729") + std::to_string(id * 10 + k));
      }
    }
    s.commit();
  }
  // Compares the list under each mix of filters and then each product's single answer. It captures
  // ids by reference, so the second call also covers the products added in between.
  const auto check = [&](const char* when) {
    db::Session s = shop.engine.session();
    for (const std::optional<std::int64_t> category :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(2), std::optional<std::int64_t>(77)}) {
      for (const bool sellable_only : {false, true}) {
        const std::string streamed = product_service::list_products(s, category, sellable_only);
        const std::string tree = tree_products(s, category, sellable_only);
        // Category 77 has no products, so its answer is an empty list and no lower limit applies.
        if (category != 77) {
          EXPECT_GT(tree.size(), category ? 2'000u : 20'000u);
        }
        EXPECT_EQ(streamed, tree) << when << ": category " << category.value_or(0) << ", sellable only "
                                  << sellable_only;
      }
    }
    for (const std::int64_t id : ids) {
      const auto p = models::find<models::Product>(s, id);
      ASSERT_TRUE(p);
      EXPECT_EQ(product_service::product_answer(s, id), tree_text(tree_product(*p, tree_extras(s, id)))) << id;
    }
  };
  check("ids from 1");
  // Ids far apart: the extra barcodes are then looked up by search instead of by place.
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    for (const std::int64_t id : {std::int64_t{5'000'000'000}, std::int64_t{5'000'000'001}, std::int64_t{9'000'000'000'000}}) {
      s.exec("INSERT INTO products (id, name, price, category_id, is_active) VALUES (?, 'far', 2.5, 2, 1)", id);
      s.exec("INSERT INTO product_barcodes (product_id, barcode) VALUES (?, ?)", id, "far" + std::to_string(id));
      ids.push_back(id);
    }
    s.commit();
  }
  check("ids far apart");
  // A value no decimal of 64 bits holds fails the list as it failed the tree.
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    s.exec("UPDATE products SET stock = 1e300 WHERE id = ?", ids[5]);
    s.commit();
    // The tree is tried first to show that the value fails there with this error; the streamed
    // list must then fail in the same way and not write a number.
    EXPECT_THROW(tree_products(s, std::nullopt, false), decimal::DecimalOverflow);
    EXPECT_THROW(product_service::list_products(s, std::nullopt, false), decimal::DecimalOverflow);
  }
}

// A stored form the row reader refuses still fails an answer that shows it, and only such an answer.
TEST(StreamedProductList, RefusedStoredFormsFailOnlyTheAnswersThatShowThem) {
  AnswersShop shop;
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    s.exec("INSERT INTO categories (id, name) VALUES (1, 'أ'), (2, 'ب')");
    s.exec("INSERT INTO products (id, name, price, category_id, is_active) VALUES (1, 'a', 1, 1, 1), (2, 'b', 1, 2, 1),"
           " (3, 'c', 1, 2, 0)");
    // An extra barcode of a retired product, with a creation time that is not one.
    s.exec("INSERT INTO product_barcodes (product_id, barcode, created_at) VALUES (1, '1', NULL), (3, '3', 'soon')");
    s.commit();
  }
  db::Session s = shop.engine.session();
  // Product 3 is inactive, so the lists leave it out and its bad creation time does no harm, even
  // in its own category. The single answer doesn't leave out inactive products and so fails.
  EXPECT_NO_THROW(product_service::list_products(s, std::nullopt, false));
  EXPECT_NO_THROW(product_service::list_products(s, 2, false));
  EXPECT_THROW(product_service::product_answer(s, 3), db::Error);
  // Closes the session's current work before starting a write on it, so that the reads that follow
  // see the change.
  const auto change = [&s](const char* sql) {
    s.close();
    s.begin_write();
    s.exec(sql);
    s.commit();
  };
  change("UPDATE products SET is_active = 1 WHERE id = 3");
  EXPECT_THROW(product_service::list_products(s, std::nullopt, false), db::Error);
  EXPECT_THROW(product_service::list_products(s, 2, false), db::Error);
  EXPECT_NO_THROW(product_service::list_products(s, 1, false));
  // The update time is not a member of the answer, yet a bad one still fails it: the refusal
  // concerns the product's stored row and not only the values written out.
  change("UPDATE products SET updated_at = 'later' WHERE id = 1");
  EXPECT_THROW(product_service::list_products(s, 1, false), db::Error);
  EXPECT_THROW(product_service::product_answer(s, 1), db::Error);
}

// The export as it was built, whole: the header, then every invoice the list reads.
std::string whole_export(db::Session& s, const invoice_service::InvoiceConditions& c) {
  // Loads all the matching invoices at once and joins their rows behind the header, which gives
  // the bytes that the pieces must add up to.
  std::string out;
  invoice_service::append_invoices_csv_header(out);
  for (const auto& view : invoice_service::load_invoices(s, c)) invoice_service::append_invoice_csv_row(out, view);
  return out;
}

TEST(StreamedInvoiceExport, SameBytesAsTheWholeFileForEveryFilter) {
  // Fixes the time zone for the whole test, so that times don't depend on the machine it runs on.
  tz::ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  AnswersShop shop;
  // Only the id and the role are filled in; the rest of these records keeps its defaults.
  models::User admin, cashier;
  {
    db::Session s = shop.engine.session();
    s.begin_write();
    testing::ShopRows rows{s};
    admin.id = rows.user("boss", "admin", true, "المدير");
    admin.role = "admin";
    cashier.id = rows.user("cash1", "cashier", true, "=cmd|' /C calc'!A0");
    cashier.role = "cashier";
    std::vector<std::int64_t> products;
    for (int p = 0; p < 40; ++p) products.push_back(rows.product("منتج, \"" + std::to_string(p) + "\""));
    std::mt19937 rng(7);
    const char* methods[] = {"cash", "card", "digital", "Other"};
    // The names cover commas and quotes, which CSV has to quote, and the leading characters +, @
    // and - that a spreadsheet may take for the start of a formula. The cashier's name above does
    // the same with =.
    const char* customers[] = {"", "محمد", "+970 599", "@home", "Ali, \"the\" buyer", "-5"};
    for (int i = 0; i < 700; ++i) {
      // Several invoices share a second, so the order falls back to the id.
      const int day = 1 + static_cast<int>(rng() % 60);
      // Day 1 to 60 becomes a month of 01 or 02 and a day of at most 28, so the date exists in
      // February too. Day 45 gives 2025-02-17.
      char at[40];
      std::snprintf(at, sizeof at, "2025-%02d-%02d %02d:%02d:00", 1 + (day - 1) / 30, 1 + (day - 1) % 28,
                    static_cast<int>(rng() % 24), static_cast<int>(rng() % 3));
      testing::ShopRows::Sale sale{at, std::to_string(rng() % 500) + "." + std::to_string(rng() % 100),
                                   i % 3 == 0 ? admin.id : cashier.id, methods[rng() % 4], i % 19 == 0, i % 4 != 0};
      if (i % 29 == 0) sale.cashier = std::nullopt;  // sold without a cashier
      const auto invoice = rows.invoice(sale);
      // An empty name leaves both columns of the invoice as they were. The phone number contains a
      // line break, so a CSV field has to span two lines.
      if (const char* customer = customers[rng() % 6]; *customer) {
        s.exec("UPDATE invoices SET customer_name = ?, customer_phone = ? WHERE id = ?", std::string(customer),
               std::string("059\n") + std::to_string(i), invoice);
      }
      const int lines = i % 23 == 0 ? 0 : 1 + static_cast<int>(rng() % 5);
      for (int l = 0; l < lines; ++l) {
        rows.line(invoice, products[rng() % products.size()], std::to_string(1 + rng() % 3) + ".5", "12.25");
      }
      // The check on lines is needed because the newest line is taken by its highest id: for an
      // invoice without lines that would be a line of an earlier invoice.
      if (i % 31 == 0 && lines > 0) {
        // A line without a product.
        s.exec("UPDATE invoice_items SET product_id = NULL WHERE id = (SELECT MAX(id) FROM invoice_items)");
      }
    }
    s.commit();
  }
  db::Session s = shop.engine.session();
  namespace svc = invoice_service;
  struct Case {
    const char* name;
    svc::InvoiceConditions conditions;
  };
  std::vector<Case> cases = {
      {"all", svc::build_invoice_conditions(admin, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"month", svc::build_invoice_conditions(admin, std::string("2025-02"), std::nullopt, std::nullopt, std::nullopt)},
      {"unpaid", svc::build_invoice_conditions(admin, std::nullopt, std::string("unpaid"), std::nullopt, std::nullopt)},
      {"cancelled card",
       svc::build_invoice_conditions(admin, std::nullopt, std::string("cancelled"), std::string("card"), std::nullopt)},
      {"cashier", svc::build_invoice_conditions(admin, std::nullopt, std::nullopt, std::nullopt, cashier.id)},
      {"own", svc::build_invoice_conditions(cashier, std::nullopt, std::nullopt, std::nullopt, admin.id)},
  };
  // The search changes the conditions in place, so it gets an object of its own and the first case
  // stays without a search.
  auto searched = svc::build_invoice_conditions(admin, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  svc::apply_invoice_search(searched, std::string("Ali"));
  cases.push_back({"search", searched});
  // No invoice is dated 2030, so this export consists of the header alone.
  auto nothing = svc::build_invoice_conditions(admin, std::string("2030-01"), std::nullopt, std::nullopt, std::nullopt);
  cases.push_back({"none", nothing});
  for (const Case& c : cases) {
    std::string streamed;
    std::size_t pieces = 0, largest = 0;
    // Each piece is copied as it arrives, since a string_view doesn't own its bytes. The count and
    // the largest size show below that a large export is really split.
    svc::write_invoices_csv(s, c.conditions, [&](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      streamed += piece;
    });
    EXPECT_EQ(streamed, whole_export(s, c.conditions)) << c.name;
    if (std::string_view(c.name) == "all") {
      EXPECT_GT(streamed.size(), 100'000u);
      EXPECT_GT(pieces, 1u) << "a large export is handed over in pieces";
    }
    // The limit of 80 KiB holds for each filter: the size of a piece must not grow with the number
    // of invoices.
    EXPECT_LT(largest, 80u * 1024u) << c.name;
  }

  // The invoice list, page by page, against the page as one tree.
  const auto tree_page = [&s](const svc::InvoiceConditions& c, std::int64_t page, std::int64_t size) {
    // Counts all invoices without looking at the conditions, so this reference fits only the
    // unfiltered case, which is the one used below.
    const std::int64_t total = s.scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
    Json items = Json::array();
    for (const auto& view : svc::load_invoices(s, c, size, (page - 1) * size)) items.push_back(svc::invoice_to_dict(view));
    // Division rounded up: 700 invoices at 200 to a page give 4 pages. An empty table would still
    // report one page.
    const std::int64_t full_pages = (total + size - 1) / size;
    return tree_text(Json{{"items", items},
                          {"total", total},
                          {"page", page},
                          {"size", size},
                          {"pages", total == 0 ? 1 : full_pages},
                          {"has_next", page < full_pages},
                          {"has_prev", page > 1}});
  };
  // Pages 1 and 2 are full, page 4 is the last one with 100 invoices, and page 9 of 80 is a last
  // page with 60, so has_next and has_prev both occur as true and as false.
  for (const auto& [page, size] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 200}, {2, 200}, {4, 200}, {9, 80}}) {
    EXPECT_EQ(svc::get_invoices(s, cases[0].conditions, page, size), tree_page(cases[0].conditions, page, size))
        << page << " of " << size;
  }
}

}  // namespace
}  // namespace zentill
