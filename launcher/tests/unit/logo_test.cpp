// Logo files: the stored name, image recognition by the first bytes, whole writes into logo_dir.
#include "commands/logo.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

// Sends logos through save_logo_file and copy_logo_to_store_assets and compares what lands in
// uploads/logo with what was given. Both commands reduce the given name to a plain file name,
// judge the content by its first bytes and refuse with kLogoNotImage. The samples here have a real
// image header followed by filler, since nothing past the header is judged. stored() lists the
// folder after the calls, so a stray or temporary file would show up as an extra name.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(300, 'p');
// The length is given because the literal holds zero bytes, at the first of which a string made
// from the literal alone would end. The 11 is four marker bytes, two length bytes, "JFIF" and its
// closing zero.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, 'j');

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class LogoTest : public CoreFixture, public ::testing::Test {
 protected:
  [[nodiscard]] fs::path logo_dir() const { return root() / "uploads" / "logo"; }
  // Sorted because a directory is listed in no fixed order. A missing folder gives an empty list,
  // so this also works when no save has got as far as creating it.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    if (fs::exists(logo_dir()))
      for (const auto& e : fs::directory_iterator(logo_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LogoTest, NamesAreThePlainLastComponentElseTheDefault) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // Both slashes separate, whatever the platform. Trailing separators and a last "." are passed
  // over, so `a.png\.` gives a.png, but a last ".." gives the default and not the part before it.
  // A drive is cut off, as in C:b.png, and a bare share such as `\\srv\share` names no file at
  // all.
  const Case cases[] = {
      {R"(..\..\evil.png)", "evil.png"},  {"", "store-logo.png"},           {"..", "store-logo.png"},
      {"C:", "store-logo.png"},           {R"(\\srv\share)", "store-logo.png"}, {"/", "store-logo.png"},
      {R"(a.png\.)", "a.png"},            {R"(x/y\z.PNG)", "z.PNG"},          {R"(logos\a.png\)", "a.png"},
      {R"(C:\pictures\shop)", "shop"},    {R"(\\srv\share\l.png)", "l.png"},  {"C:b.png", "b.png"},
      {"a/..", "store-logo.png"},         {".", "store-logo.png"},            {R"(C:\)", "store-logo.png"},
      {"../../../../tmp/x.png", "x.png"}, {"شعار المتجر.png", "شعار المتجر.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logo_file_name(c.given), c.stored) << c.given;
    // The same bytes are saved under each name, "shop" without an extension included: the content
    // decides, not the name.
    auto answer = save_logo_file(app, c.given, bytes_of(kPng));
    ASSERT_TRUE(answer) << c.given << ": " << answer.error();
    EXPECT_EQ(*answer, logo_dir().string() + "/" + c.stored) << c.given;
    EXPECT_EQ(read_bytes(*answer), kPng) << c.given;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "tmp" / "x.png"));
  // `..\..\evil.png` would end up here if its parts were followed from uploads/logo.
  EXPECT_FALSE(fs::exists(root() / "evil.png"));
  // Seventeen names give nine files because several reduce to the same one, and each later save
  // replaces the earlier.
  EXPECT_EQ(stored(), (std::vector<std::string>{"a.png", "b.png", "evil.png", "l.png", "shop", "store-logo.png",
                                                "x.png", "z.PNG", "شعار المتجر.png"}))
      << "every name lands directly in the logo folder, no temporary file left";
}

TEST_F(LogoTest, ASecondSaveReplacesTheFileWhole) {
  auto first = save_logo_file(app, "logo.png", bytes_of(kPng));
  // The second image is shorter, 211 bytes against 316, so writing over the old file without
  // cutting it would leave a tail of the PNG.
  auto second = save_logo_file(app, "logo.png", bytes_of(kJpeg));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_bytes(*second), kJpeg);
  EXPECT_EQ(stored(), std::vector<std::string>{"logo.png"});
}

TEST_F(LogoTest, OnlyImagesAreRecognised) {
  struct Case {
    std::string head;
    bool image;
  };
  // An SVG may start with a byte order mark, blanks, an XML declaration, comments and a DOCTYPE,
  // but its first element must be `svg`, with or without a prefix, and its tag must be closed. An
  // icon must announce at least one picture: the count after the first four bytes is 1 in the
  // accepted case and 0 in the refused one.
  const Case cases[] = {
      {kPng, true},
      {kJpeg, true},
      {"GIF89a\x01\x00\x01\x00", true},
      {"GIF87a....", true},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), true},
      {std::string("\0\0\1\0\1\0\x10\x10", 8), true},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<!DOCTYPE svg [ <!ENTITY a \"b\"> ]>\n<svg>", true},
      {"  <svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\">", true},
      {"hello, world", false},
      {"", false},
      {"<html><svg></svg></html>", false},
      {"<?xml version=\"1.0\"?><svgx/>", false},
      {"<!-- never closed <svg>", false},
      {"<svg", false},
      {"\x89PNG", false},
      {std::string("\0\0\1\0\0\0", 6), false},
      {"RIFF\x24\0\0\0WAVEfmt ", false},
      {"{\"bytes\": []}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_image(c.head), c.image) << c.head;
}

TEST_F(LogoTest, AnythingButAnImageIsRefusedAndNothingIsWritten) {
  EXPECT_EQ(save_logo_file(app, "logo.png", bytes_of("just some text")).error(), kLogoNotImage);
  EXPECT_EQ(save_logo_file(app, "logo.png", {}).error(), kLogoNotImage);

  fs::path text_png = tmp.path() / "pictures" / "fake.png";
  // A .png name does not help a text file. This write also makes the `pictures` folder that mkfifo
  // needs below.
  write_bytes(text_png, "not an image at all\n");
  EXPECT_EQ(copy_logo_to_store_assets(app, text_png.string()).error(), kLogoNotImage);

  fs::path fifo = tmp.path() / "pictures" / "pipe.png";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(copy_logo_to_store_assets(app, fifo.string()).error(), kLogoNotImage) << "and it does not hang";

  fs::path folder = tmp.path() / "pictures" / "folder.png";
  fs::create_directories(folder);
  EXPECT_EQ(copy_logo_to_store_assets(app, folder.string()).error(), kLogoNotImage);

  // A file that can't be found gets the system's own text, which sets it apart from one that is no
  // image.
  EXPECT_EQ(copy_logo_to_store_assets(app, (tmp.path() / "missing.png").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(stored().empty());
}

TEST_F(LogoTest, ACopyKeepsTheBytesUnderTheSourcesName) {
  fs::path source = tmp.path() / "pictures" / "shop.jpg";
  std::string big = kPng + std::string(200 * 1024, 'x');  // beyond the first bytes looked at
  write_bytes(source, big);
  auto copied = copy_logo_to_store_assets(app, source.string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, logo_dir().string() + "/shop.jpg");
  EXPECT_EQ(read_bytes(*copied), big);

  // The stored file named again is answered as it is.
  auto again = copy_logo_to_store_assets(app, *copied);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *copied);
  // Source and target are the same file here; a copy that emptied its target first would have
  // destroyed the logo.
  EXPECT_EQ(read_bytes(*again), big);
  EXPECT_EQ(stored(), std::vector<std::string>{"shop.jpg"});
}

}  // namespace
}  // namespace zentill::launcher::testing
