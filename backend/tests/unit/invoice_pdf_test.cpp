// The PDF kit, the branding block and the sales invoice, read back with poppler-utils: the words
// as a reader sees them, where they sit on the page, fonts, title and pages.
#include "framework/pdf/pdf.hpp"
#include "services/sale/invoice_pdf.hpp"
#include "services/sale/invoice_pdf_detail.hpp"
#include "services/store/pdf_branding.hpp"
#include "services/store/pdf_branding_detail.hpp"
#include "framework/time/zone.hpp"
#include "support/pdf_reader.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace zentill {
namespace {

using Json = nlohmann::ordered_json;
using launcher_service::StoreBranding;
using testing::PdfReader;
using testing::PdfWord;

// Builds a complete baseline invoice so that a test states only what differs. Entries in `extra`
// are written last: an existing key such as `customer_name` is overwritten, a new key is added.
// The amounts are independent of the items, so tests can expect 100.00, 0.00 and 12.34 whatever
// lines they pass.
Json invoice_with(Json items, Json extra = Json::object()) {
  Json inv = {{"id", 7},
              {"created_at", "2025-03-15T10:05:00"},
              {"cashier_name", "سارة 12"},
              {"customer_name", "محمد علي"},
              {"customer_phone", "0599123456"},
              {"payment_method", "cash"},
              {"total", 100.0},
              {"discount", 0},
              {"final_total", 12.345},
              {"items", std::move(items)}};
  for (auto& [k, v] : extra.items()) inv[k] = v;
  return inv;
}

// Makes one invoice item whose subtotal follows the quantity, so 2 pieces at 12.5 give 25. The
// product id is fixed at 3, which the wrapping-name test relies on when it looks for "#3".
Json line(const std::string& name, double quantity = 1, Json unit = nullptr) {
  return {{"quantity", quantity}, {"product_unit", unit}, {"price", 12.5}, {"subtotal", 12.5 * quantity},
          {"product_name", name}, {"product_id", 3}};
}

// Compares whole words exactly and keeps the reader's order. A word joined to punctuation or to a
// longer text does not match, so callers can count hits and use their positions.
std::vector<PdfWord> find(const std::vector<PdfWord>& words, const std::string& text) {
  std::vector<PdfWord> out;
  for (const auto& w : words)
    if (w.text == text) out.push_back(w);
  return out;
}

TEST(PdfText, PreparationKeepsTextsAndGivesTheDashForMissingOnes) {
  struct Case {
    Json value;
    std::string expect;
    bool rtl;
  } cases[] = {
      {"cash", "cash", false},
      {"#12", "#12", false},
      {"", "—", false},
      {nullptr, "—", false},
      {"محمد علي", "محمد علي", true},
      {"فاتورة 12 رقم", "فاتورة 12 رقم", true},
      {"12 فاتورة", "12 فاتورة", true},  // digits are weak: the first strong letter decides
  };
  for (const auto& c : cases) {
    // `_rtl` must hand the letters back in the order they were stored. "فاتورة 12 رقم" comes out
    // unchanged, and only its direction is judged.
    const std::string prepared = invoice_pdf::detail::_rtl(c.value);
    EXPECT_EQ(prepared, c.expect) << c.value.dump();
    EXPECT_EQ(pdf::is_rtl(prepared), c.rtl) << c.value.dump();
    // The kit and the branding block each have their own direction check. Both are held to the
    // same answer for each row, so a change to one needs the same change in the other.
    EXPECT_EQ(pdf_branding::is_arabic_text(prepared), c.rtl) << c.value.dump();
  }
}

TEST(PdfText, QuantitiesAndAmounts) {
  // Rows cover unit trimming, dropped trailing zeros and an absent quantity: " قطعة " loses its
  // outer spaces, the string "3.000" prints as 3, and an item without any fields prints 0.
  struct Case {
    Json item;
    std::string expect;
  } quantities[] = {
      {{{"quantity", 2}, {"product_unit", " قطعة "}}, "2 قطعة"},
      {{{"quantity", 0.5}, {"product_unit", nullptr}}, "0.5"},
      {{{"quantity", 1.25}, {"product_unit", ""}}, "1.25"},
      {{{"quantity", "3.000"}}, "3"},
      {Json::object(), "0"},
  };
  for (const auto& c : quantities) EXPECT_EQ(invoice_pdf::detail::_format_quantity(c.item), c.expect) << c.item.dump();

  // Both amounts sit halfway between two cents. 12.345 goes down because 4 is even, 12.355 goes up
  // because 5 is odd; rounding halves upward would turn the first into 12.35.
  EXPECT_EQ(invoice_pdf::detail::_format_money(12.345, "ر.س"), "12.34 ر.س");  // half to even
  EXPECT_EQ(invoice_pdf::detail::_format_money(12.355, "ر.س"), "12.36 ر.س");
  EXPECT_EQ(invoice_pdf::detail::_format_money(0, "ر.س"), "0.00 ر.س");
  EXPECT_EQ(invoice_pdf::detail::_format_money(nullptr, "ILS"), "0.00 ILS");
  EXPECT_EQ(invoice_pdf::currency_label(std::nullopt), "ر.س");
  // `StoreBranding` is filled by position: store name, currency, logo path, phone, address. A
  // currency made only of spaces counts as missing and gives the default label, while " ILS " is
  // trimmed.
  EXPECT_EQ(invoice_pdf::currency_label(StoreBranding{{}, std::string("  "), {}, {}, {}}), "ر.س");
  EXPECT_EQ(invoice_pdf::currency_label(StoreBranding{{}, std::string(" ILS "), {}, {}, {}}), "ILS");
}

TEST(PdfText, LocalDateOfTheStoredTime) {
  tz::ScopedTimezone zone(std::string_view("Asia/Jerusalem"), std::nullopt);
  // A stored time without an offset is read as UTC. March is winter time in this zone, two hours
  // ahead, so 10:05 becomes 12:05.
  EXPECT_EQ(invoice_pdf::detail::_local_date("2025-03-15T10:05:00"), "2025-03-15 12:05");
  // July is summer time, three hours ahead, so 21:30 passes midnight and the date must move to the
  // next day as well.
  EXPECT_EQ(invoice_pdf::detail::_local_date("2025-07-01T21:30:00+00:00"), "2025-07-02 00:30");
  EXPECT_EQ(invoice_pdf::detail::_local_date("yesterday"), "—");
  EXPECT_EQ(invoice_pdf::detail::_local_date(nullptr), "—");
}

TEST(PdfBranding, IdentityLine) {
  EXPECT_TRUE(pdf_branding::build_branding_identity_parts(std::nullopt).empty());
  // Absent fields leave no empty part behind, the phone gets its label, and the spaces around the
  // stored value are trimmed.
  EXPECT_EQ(pdf_branding::build_branding_identity_parts(StoreBranding{{}, {}, {}, std::string(" 0599 "), {}}),
            std::vector<std::string>{"الهاتف: 0599"});
  const auto all = pdf_branding::build_branding_identity_parts(
      StoreBranding{std::string(" متجر النور "), {}, {}, std::string("0599"), std::string("رام الله")});
  EXPECT_EQ(all, (std::vector<std::string>{"متجر النور", "الهاتف: 0599", "رام الله"}));
  auto parts = all;
  parts.emplace_back("نسخة PDF مرسلة عبر تيليجرام");
  // The separator goes between parts only, so a single part comes back without a bullet. The test
  // for an invoice without a store depends on that.
  EXPECT_EQ(pdf_branding::join_identity_parts(parts),
            "متجر النور • الهاتف: 0599 • رام الله • نسخة PDF مرسلة عبر تيليجرام");
  EXPECT_EQ(pdf_branding::join_identity_parts({"نسخة PDF مرسلة عبر تيليجرام"}), "نسخة PDF مرسلة عبر تيليجرام");
}

TEST(PdfBranding, LogosAreFittedToTheirBox) {
  testing::TempDir dir;
  testing::write_test_image(dir.path() / "wide.png", 300, 150, "png");
  testing::write_test_image(dir.path() / "small.jpg", 50, 50, "jpeg");
  testing::write_test_image(dir.path() / "tall.png", 100, 400, "png");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the logo code opens it.
  std::ofstream(dir.path() / "broken.png") << "not an image";
  struct Case {
    std::string file;
    // Expected size in millimetres, or no value when the file must be refused. The image keeps its
    // proportions in the 30 x 30 box: 300 x 150 gives 30 x 15, 100 x 400 gives 7.5 x 30, and 50 x
    // 50 is enlarged to fill it.
    std::optional<std::pair<double, double>> mm;
  } cases[] = {
      {"wide.png", {{30, 15}}}, {"small.jpg", {{30, 30}}}, {"tall.png", {{7.5, 30}}},
      {"broken.png", std::nullopt}, {"missing.png", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto image = pdf_branding::detail::_build_logo_image((dir.path() / c.file).string(), 30, 30);
    ASSERT_EQ(image.has_value(), c.mm.has_value()) << c.file;
    // Refused files have no size to measure, and reading through the empty optional would be
    // undefined behaviour.
    if (!image) continue;
    EXPECT_NEAR(image->width, pdf::mm(c.mm->first), 0.01) << c.file;
    EXPECT_NEAR(image->height, pdf::mm(c.mm->second), 0.01) << c.file;
  }
  EXPECT_FALSE(pdf_branding::detail::_build_logo_image("", 30, 30));

  // Store logo and system logo side by side in a table; an unreadable store logo leaves the
  // system logo alone, centred.
  std::vector<pdf::Element> both, alone;
  StoreBranding with_logo{{}, {}, (dir.path() / "wide.png").string(), {}, {}};
  ASSERT_TRUE(pdf_branding::append_brand_logo(both, with_logo));
  ASSERT_EQ(both.size(), 2u);
  // `get_if` gives null when the element is of another kind, so the assertion below must pass
  // before the rows are read.
  const auto* table = std::get_if<pdf::Table>(&both[0]);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_NEAR(std::get<pdf::Image>(table->rows[0][0]).width, pdf::mm(30), 0.01);
  EXPECT_NEAR(std::get<pdf::Image>(table->rows[0][1]).height, pdf::mm(22), 0.01);  // 256 x 256 in 36 x 22
  EXPECT_NEAR(std::get<pdf::Spacer>(both[1]).height, pdf::mm(4), 0.01);
  StoreBranding broken{{}, {}, (dir.path() / "broken.png").string(), {}, {}};
  ASSERT_TRUE(pdf_branding::append_brand_logo(alone, broken));
  EXPECT_TRUE(std::holds_alternative<pdf::Image>(alone.at(0)));
}

TEST(PdfKit, TextIsNeverMarkupAndDirectionDecidesNothingAboutAlignment) {
  pdf::ParagraphStyle right{"R", 10, 12, pdf::Align::right, {}, 0, 0};
  pdf::ParagraphStyle left{"L", 10, 12, pdf::Align::left, {}, 0, 0};
  pdf::Document doc;
  doc.title = "Kit & <b>";
  doc.elements.push_back(pdf::Paragraph{"A & B <b>bold</b> &amp;", left, std::nullopt});
  doc.elements.push_back(pdf::Paragraph{"مرحبا بكم", right, std::nullopt});
  doc.elements.push_back(pdf::Paragraph{"مرحبا يسار", left, std::nullopt});
  doc.elements.push_back(pdf::Paragraph{"value <i>", left, std::string("label & <u>")});
  // From here the variable `pdf` hides the namespace in plain use, yet `pdf::mm` still compiles
  // because name lookup before `::` ignores variables.
  const PdfReader pdf(pdf::render(doc));
  const std::string text = pdf.text();
  EXPECT_NE(text.find("A & B <b>bold</b> &amp;"), std::string::npos) << text;
  EXPECT_NE(text.find("label & <u>"), std::string::npos) << text;
  EXPECT_NE(text.find("value <i>"), std::string::npos) << text;
  EXPECT_EQ(pdf.info("Title"), "Kit & <b>");
  const auto words = pdf.words();
  const double page_w = pdf.pages().at(0).width;
  auto welcome = find(words, "مرحبا");
  ASSERT_EQ(welcome.size(), 2u) << text;
  // Both Arabic paragraphs start with the same word. Sorting by height on the page puts the
  // right-aligned paragraph at index 0 and the left-aligned one at index 1, without relying on the
  // reader's word order.
  std::sort(welcome.begin(), welcome.end(), [](const PdfWord& a, const PdfWord& b) { return a.y_min < b.y_min; });
  // The right-aligned Arabic paragraph ends at the right margin, the left-aligned one starts at the left.
  EXPECT_NEAR(welcome[0].x_max, page_w - pdf::mm(14), 2.0);
  const auto left_word = find(words, "يسار");
  ASSERT_EQ(left_word.size(), 1u);
  // In a left-aligned Arabic line the last word touches the left margin, since the words still run
  // from right to left.
  EXPECT_NEAR(left_word[0].x_min, pdf::mm(14), 2.0);
  EXPECT_LT(left_word[0].x_max, welcome[1].x_min);  // first word rightmost
}

TEST(PdfKit, RefusesTextThatIsNotUtf8) {
  pdf::Document doc;
  // The bytes FF and FE cannot occur in valid UTF-8, so rendering has to throw instead of drawing
  // replacements.
  doc.elements.push_back(pdf::Paragraph{"bad \xff\xfe", {}, std::nullopt});
  EXPECT_THROW(pdf::render(doc), pdf::PdfError);
}

TEST(PdfKit, ControlCharactersAreLeftOutOfTheDrawing) {
  using namespace std::string_literals;
  pdf::Document doc;
  // The `s` suffix keeps the length of the literal. Without it the title would end at the NUL and
  // the part after it would never reach the renderer.
  doc.title = "Invoice\0 #9"s;
  pdf::ParagraphStyle style;
  style.name = "p";
  // "bel" is a separate literal because a hex escape takes every hex digit that follows: written
  // together, `\x01be` would be read as one escape. Only the escape character itself is dropped,
  // so "[1m" stays, while the tab still separates two words.
  doc.elements.push_back(pdf::Paragraph{"first\0word\x1b[1m \x07second\ttab\r\nnext"s, style, "la\x01"s + "bel"});
  // Plain lines in a table cell are a separate kind of content from paragraphs, so the filtering
  // is checked there too.
  doc.elements.push_back(pdf::Table{{200}, {{pdf::PlainLines{{"plain\x7f" "line\x0b"s}}}}});
  const PdfReader pdf(pdf::render(doc));
  EXPECT_EQ(pdf.info("Title"), "Invoice #9");
  const auto words = pdf.words();
  for (const char* word : {"firstword[1m", "second", "tab", "next", "label", "plainline"})
    EXPECT_EQ(find(words, word).size(), 1u) << word << "\n" << pdf.text();
  // The line break still breaks the line.
  ASSERT_EQ(find(words, "next").size(), 1u);
  // The loop above only records a failure and goes on, so these counts are asserted again before
  // index 0 is used.
  ASSERT_EQ(find(words, "second").size(), 1u);
  EXPECT_GT(find(words, "next")[0].y_min, find(words, "second")[0].y_max);
}

TEST(PdfKit, FontFallsBackWhenWindowsFontsAreMissing) {
  // No WINDIR here: the Debian font with Arabic letters.
  const std::string& family = pdf::font_family();
  EXPECT_TRUE(family == "Noto Sans Arabic" || family == "DejaVu Sans" || family == "sans-serif") << family;
}

// A new fixture is made for each test, so the zone is set before the body runs. That is why the
// stored 10:05 is expected as 12:05 on the printed invoice.
class InvoicePdf : public ::testing::Test {
 protected:
  tz::ScopedTimezone zone_{std::string_view("Asia/Jerusalem"), std::nullopt};
};

TEST_F(InvoicePdf, WordsFontsTitleAndTheRightEdge) {
  const StoreBranding branding{std::string("متجر النور"), std::string("ILS"), {}, std::string("0599000111"),
                               std::string("رام الله")};
  const PdfReader pdf(invoice_pdf::build_invoice_pdf(invoice_with({line("حليب طازج", 2, "علبة")}), branding));
  EXPECT_EQ(pdf.info("Title"), "Invoice #7");
  EXPECT_EQ(pdf.info("Pages"), "1");
  EXPECT_NEAR(pdf.pages().at(0).width, 595.28, 0.1);
  const auto fonts = pdf.fonts();
  // Without this check an empty font list would let the loop pass without testing anything.
  ASSERT_FALSE(fonts.empty());
  for (const auto& f : fonts) EXPECT_NE(f.find(" yes "), std::string::npos) << "not embedded: " << f;

  const std::string text = pdf.text();
  for (const char* expected : {"فاتورة", "المبيعات", "#7", "2025-03-15 12:05", "cash", "0599123456", "12.34",
                               "0.00", "100.00", "ILS", "علبة", "حليب", "طازج", "متجر", "0599000111", "تيليجرام"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  const auto words = pdf.words();
  // Labels must end 6 points inside the 14 mm page margin: 595.28 - 39.69 - 6 is about 549.6
  // points.
  const double right_edge = pdf.pages().at(0).width - pdf::mm(14) - 6;
  for (const char* label : {"العميل", "الهاتف", "التاريخ", "الكاشير", "المجموع", "الخصم"}) {
    const auto found = find(words, label);
    ASSERT_FALSE(found.empty()) << label;
    // A label's word may appear more than once on the page, so the last match is the one measured.
    EXPECT_NEAR(found.back().x_max, right_edge, 1.5) << label;
  }
  // An Arabic name reads from the right: its first word is the rightmost one.
  const auto first = find(words, "محمد"), second = find(words, "علي");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(first[0].x_min, second[0].x_max);
  // Digits stay where they were typed: "سارة 12" shows the number left of the name.
  const auto sara = find(words, "سارة"), twelve = find(words, "12");
  ASSERT_EQ(sara.size(), 1u);
  ASSERT_FALSE(twelve.empty());
  bool beside = false;
  // "12" may match several words, so one must lie on the same line as the name, within a point in
  // height, and end before the name begins.
  for (const auto& t : twelve) beside = beside || (std::abs(t.y_min - sara[0].y_min) < 1 && t.x_max < sara[0].x_min);
  EXPECT_TRUE(beside);
}

TEST_F(InvoicePdf, AWrappingNameStartsOnItsFirstLineAndOutsideTextShowsAsTyped) {
  const std::string long_name = "بداية اسم المنتج الطويل جدا الذي لا يتسع في سطر واحد من عمود الصنف نهاية";
  const PdfReader pdf(invoice_pdf::build_invoice_pdf(
      invoice_with({line(long_name), line("Tom & Jerry <b>x</b>"), line("")}, {{"customer_name", "A & <b>B</b>"}})));
  const auto words = pdf.words();
  const auto begin = find(words, "بداية"), end = find(words, "نهاية");
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  // Vertical positions grow downwards. The gap of 5 points makes sure the last word is on a lower
  // line and not just slightly offset.
  EXPECT_LT(begin[0].y_min + 5, end[0].y_min) << "the first words belong on the first line";
  const std::string text = pdf.text();
  for (const char* typed : {"Tom", "Jerry", "<b>x</b>", "<b>B</b>"}) EXPECT_FALSE(find(words, typed).empty()) << typed;
  // One ampersand comes from the product name and one from the customer name, so both fields are
  // shown to print it as typed.
  EXPECT_GE(find(words, "&").size(), 2u);
  // The 3 is the product id set by `line()`, not the item's place in the list.
  EXPECT_NE(text.find("#3"), std::string::npos) << "a line without a name shows the product id";
}

TEST_F(InvoicePdf, FiftyLinesRepeatTheHeaderAndARowTallerThanAPageGoesOn) {
  Json lines = Json::array();
  for (int i = 1; i <= 50; ++i) lines.push_back(line("صنف رقم " + std::to_string(i), i));
  const PdfReader fifty(invoice_pdf::build_invoice_pdf(invoice_with(lines)));
  const int pages = std::stoi(fifty.info("Pages"));
  ASSERT_GE(pages, 2);
  // Each page after the first is read alone, so a header on one page cannot hide its absence on
  // another.
  for (int p = 2; p <= pages; ++p) {
    const std::string text = fifty.text(p, p);
    for (const char* header : {"الصنف", "السعر", "الكمية"}) EXPECT_NE(text.find(header), std::string::npos) << p;
  }
  EXPECT_NE(fifty.text(pages, pages).find("المجموع"), std::string::npos) << "the totals come last";
  // Every line came out once, in order.
  const auto words = fifty.words();
  int seen = 0;
  double last_page = 1;
  // The exact comparison keeps the column header "الصنف" out of the count. Page numbers may repeat
  // from one match to the next but must not go down.
  for (const auto& w : words)
    if (w.text == "صنف") {
      ++seen;
      EXPECT_GE(w.page, last_page);
      last_page = w.page;
    }
  EXPECT_EQ(seen, 50);

  std::string huge;
  // The words are numbered 0 to 1499, so finding 1499 below shows that the end of the tall cell
  // was not cut off. The short second item shows that rows continue after it.
  for (int i = 0; i < 1500; ++i) huge += "كلمة" + std::to_string(i) + " ";
  const PdfReader tall(invoice_pdf::build_invoice_pdf(invoice_with({line(huge), line("بعده")})));
  EXPECT_GE(std::stoi(tall.info("Pages")), 3);
  const std::string all = tall.text();
  EXPECT_NE(all.find("كلمة"), std::string::npos);
  EXPECT_NE(all.find("1499"), std::string::npos);
  EXPECT_NE(all.find("بعده"), std::string::npos);
}

TEST_F(InvoicePdf, ANameStoredWithANulStillPrints) {
  using namespace std::string_literals;
  // The `s` suffix matters here as well: without it the name would stop at the NUL and "النور"
  // would be missing for the wrong reason. The space after each control character stays, so the
  // words remain apart.
  const StoreBranding branding{"متجر\0 النور"s, std::string("ILS"), {}, std::string("0599000111"), "رام\x1b الله"s};
  const PdfReader pdf(invoice_pdf::build_invoice_pdf(
      invoice_with({line("شاي\0 أخضر"s, 2, "علبة\x07"s)}, {{"customer_name", "محمد\0 علي"s}}), branding));
  const std::string text = pdf.text();
  for (const char* word : {"شاي", "أخضر", "علبة", "محمد", "علي", "متجر", "النور", "رام", "الله"})
    EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
}

TEST_F(InvoicePdf, NoStoreGivesTheFixedSubtitleAndTheDefaultCurrency) {
  // Empty braces make `items` a JSON null, not an empty array, and the invoice must still build.
  // The null cashier is there to bring out the dash.
  const PdfReader pdf(invoice_pdf::build_invoice_pdf(invoice_with({}, {{"cashier_name", nullptr}})));
  const std::string text = pdf.text();
  EXPECT_NE(text.find("12.34"), std::string::npos) << text;
  EXPECT_NE(text.find("ر.س"), std::string::npos) << text;
  EXPECT_EQ(text.find("•"), std::string::npos) << "the subtitle has one part";
  EXPECT_NE(text.find("—"), std::string::npos);
  // Having an items array is not enough: an invoice without its other fields is refused, not
  // printed with gaps.
  EXPECT_THROW(invoice_pdf::build_invoice_pdf(Json{{"items", Json::array()}}), std::invalid_argument);
}

TEST_F(InvoicePdf, BuildsOnSeveralThreadsAtOnce) {
  Json lines = Json::array();
  for (int i = 1; i <= 20; ++i) lines.push_back(line("صنف " + std::to_string(i)));
  const Json inv = invoice_with(lines);
  std::vector<std::future<std::string>> runs;
  // `std::launch::async` forces separate threads; a deferred run would only start inside `get()`,
  // one after another. The tasks share `inv` by reference, which works because it is const and
  // declared before `runs`: the futures are destroyed first, and their destructors wait for
  // unfinished tasks.
  for (int t = 0; t < 4; ++t)
    runs.push_back(std::async(std::launch::async, [&inv] { return invoice_pdf::build_invoice_pdf(inv); }));
  const std::string first = runs[0].get();
  for (std::size_t t = 1; t < runs.size(); ++t) {
    // `get()` rethrows an exception from the worker, so a failed build fails the test here.
    const PdfReader pdf(runs[t].get());
    EXPECT_NE(pdf.text().find("صنف 20"), std::string::npos);
  }
  // Searching backwards from position 0 can match only at the start, so the signature has to be
  // the first bytes of the result.
  EXPECT_EQ(first.rfind("%PDF-", 0), 0u);
}

}  // namespace
}  // namespace zentill
