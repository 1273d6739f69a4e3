/*
 * Checks the text helpers that work on UTF-8 by code point, and then the ASCII ones that work byte
 * by byte. The Unicode half covers blanks, trimming, counting, case mapping, digits and the repair
 * of ill-formed bytes. The ASCII half shows where the two families part ways: the same no-break
 * space or accented capital is changed by one and left alone by the other. Malformed input recurs
 * throughout, because each helper has its own answer to it.
 */
#include "framework/text/text.hpp"
#include "framework/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentill::unicode {
namespace {

// The set is wider than Unicode's White_Space property, which lacks the separators 0x1C to 0x1F.
// Invisible characters such as the zero width space and the byte order mark do not count, so
// trimming leaves them in place.
TEST(Unicode, BlankSet) {
  struct Case {
    char32_t cp;
    bool blank;
    const char* what;
  };
  const std::vector<Case> cases = {
      {U' ', true, "space"},
      {U'\t', true, "tab"},
      {U'\n', true, "line feed"},
      {U'\v', true, "vertical tab"},
      {U'\f', true, "form feed"},
      {U'\r', true, "carriage return"},
      {0x1C, true, "file separator"},
      {0x1F, true, "unit separator"},
      {0x85, true, "next line"},
      {0xA0, true, "no-break space"},
      {0x1680, true, "ogham space"},
      {0x2000, true, "en quad"},
      {0x2007, true, "figure space"},
      {0x200A, true, "hair space"},
      {0x2028, true, "line separator"},
      {0x2029, true, "paragraph separator"},
      {0x202F, true, "narrow no-break space"},
      {0x205F, true, "medium mathematical space"},
      {0x3000, true, "ideographic space"},
      {0x200B, false, "zero width space"},
      {0xFEFF, false, "byte order mark"},
      {0x180E, false, "mongolian vowel separator"},
      {0x200F, false, "right-to-left mark"},
      {U'a', false, "letter"},
      {0x0627, false, "alef"},
      {0x00, false, "nul"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.cp), c.blank) << c.what;
}

TEST(Unicode, TrimRemovesUnicodeBlanksOnly) {
  EXPECT_EQ(trim("\u00A0\u3000 مرحبا بكم\u202F\t\n"), "مرحبا بكم");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim(" \u00A0 "), "");
  EXPECT_EQ(trim(""), "");
  // An ill-formed byte stops the trim instead of being swallowed.
  EXPECT_EQ(trim(" \xC3 "), "\xC3");
  // A lone 0xA0 byte is not a no-break space, which is C2 A0 in UTF-8, so the trim must decode and
  // not compare bytes.
  EXPECT_EQ(trim(" \x80\xA0"), "\x80\xA0");
}

TEST(Unicode, CountsAndCutsCodePoints) {
  const std::string arabic = "اسم المورد";  // 10 characters, 19 bytes
  // Nine letters of two bytes each and one space of one byte make 19.
  EXPECT_EQ(arabic.size(), 19u);
  EXPECT_EQ(length(arabic), 10u);
  EXPECT_EQ(cut(arabic, 3), "اسم");
  EXPECT_EQ(cut(arabic, 10), arabic);
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(cut(arabic, 50), arabic);
  EXPECT_EQ(cut(arabic, 0), "");
  EXPECT_EQ(length("😀a"), 2u);
  EXPECT_EQ(cut("😀a", 1), "😀");
  // An ill-formed byte counts as one character. The literal is split because b is a hex digit and
  // would otherwise be read as part of the \xFF escape.
  EXPECT_EQ(length("a\xFF" "b"), 3u);
}

TEST(Unicode, LowerIsFullMapping) {
  EXPECT_EQ(lower("  PDF "), "  pdf ");
  EXPECT_EQ(lower("MONTHLY"), "monthly");
  EXPECT_EQ(lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  // One code point becomes two, so lower-casing can change the length and a limit checked
  // beforehand may no longer hold.
  EXPECT_EQ(lower("İ"), "i\u0307");
  EXPECT_EQ(lower("نص"), "نص");
}

TEST(Unicode, UpperCaseFoldingAndSqueezedBlanks) {
  EXPECT_EQ(upper(" ils "), " ILS ");
  EXPECT_EQ(upper("straße"), "STRASSE");
  // Folding is not lower-casing: ß folds to ss, and a final sigma like any other.
  EXPECT_EQ(fold_case("Straße"), "strasse");
  EXPECT_EQ(fold_case("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C3");
  // Folding also repairs: an ill-formed byte comes out as U+FFFD, not as the original byte.
  EXPECT_EQ(fold_case("\xff"), "\uFFFD");
  // Each inner run of blanks, of whatever kind, becomes one ASCII space, and the runs at both ends
  // vanish.
  EXPECT_EQ(squeeze_blanks("\u00a0 a \t\n b\u3000\u2003c  "), "a b c");
  EXPECT_EQ(squeeze_blanks(" \t "), "");
}

// is_digit is broader than decimal digits, since it takes superscripts and circled numbers, but it
// refuses fractions and Roman numerals. Code that needs a number should use decimal_value, which
// gives -1 for digits that have no decimal value.
TEST(Unicode, DigitsOfEveryScript) {
  EXPECT_TRUE(is_digit(U'7'));
  EXPECT_TRUE(is_digit(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(is_digit(0x06F5));  // extended Arabic-Indic five
  EXPECT_TRUE(is_digit(0x00B2));  // superscript two
  EXPECT_TRUE(is_digit(0x2460));  // circled one
  EXPECT_TRUE(is_digit(0xFF11));  // fullwidth one
  EXPECT_FALSE(is_digit(0x00BD));  // one half
  EXPECT_FALSE(is_digit(0x216B));  // roman numeral twelve
  EXPECT_FALSE(is_digit(U'a'));

  EXPECT_EQ(keep_digits("+966 (55) 123-4567"), "966551234567");
  // Digits stay in their own script here; turning them into 0 to 9 is the work of ascii_digits.
  EXPECT_EQ(keep_digits("٠٥٥ ١٢٣ ٤٥٦٧"), "٠٥٥١٢٣٤٥٦٧");
  EXPECT_EQ(keep_digits("x²①y"), "²①");

  EXPECT_EQ(decimal_value(0x0669), 9);
  EXPECT_EQ(decimal_value(0x00B2), -1);  // a digit, but not a decimal one
  // Only the digits change. The Arabic decimal separator remains, so the result is not yet a
  // number in ASCII form.
  EXPECT_EQ(ascii_digits("١٢٫٥ و 3"), "12٫5 و 3");
}

TEST(Unicode, RepairsIllFormedText) {
  EXPECT_TRUE(is_valid_utf8("سلام"));
  // A first byte of a two-byte sequence with nothing after it.
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_valid_utf8("سلام"), "سلام");
}

// The byte-level helpers leave every non-ASCII byte alone, where the Unicode ones would not.
TEST(AsciiText, TrimLowerAndEscapes) {
  struct Case {
    // The last two fields are the expected results of the two escapers. Both replace the ampersand
    // and the angle brackets; only the attribute form also replaces both kinds of quote. Escaping
    // is not idempotent: &amp; becomes &amp;amp;, so text must be escaped exactly once.
    std::string in, trimmed, lowered, element, attribute;
  };
  const std::vector<Case> cases = {
      {" \t\r\nA b\v\f", "A b", " \t\r\na b\v\f", " \t\r\nA b\v\f", " \t\r\nA b\v\f"},
      {"\xC2\xA0ÄB\xC2\xA0", "\xC2\xA0ÄB\xC2\xA0", "\xC2\xA0Äb\xC2\xA0", "\xC2\xA0ÄB\xC2\xA0", "\xC2\xA0ÄB\xC2\xA0"},
      {"<a href=\"x\">'&'</a>", "<a href=\"x\">'&'</a>", "<a href=\"x\">'&'</a>",
       "&lt;a href=\"x\"&gt;'&amp;'&lt;/a&gt;", "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;"},
      {"&amp;", "&amp;", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim_ascii(c.in), c.trimmed) << c.in;
    EXPECT_EQ(text::ascii_lower(c.in), c.lowered) << c.in;
    EXPECT_EQ(text::escape_markup(c.in), c.element) << c.in;
    EXPECT_EQ(text::escape_markup_attribute(c.in), c.attribute) << c.in;
  }
  EXPECT_EQ(lower("ÄB"), "äb");  // the Unicode mapping, for text a person typed
}

}  // namespace
}  // namespace zentill::unicode
