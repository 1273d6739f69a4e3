#pragma once
// A small PDF writer over cairo's PDF surface and Pango: pages, paragraphs, spaces, images and
// tables flowing top to bottom over as many A4 pages as they need, the bytes kept in memory.
//
// Texts are given in logical (typing) order. Pango shapes them (HarfBuzz) and orders each line
// for display after the line has been broken, so a wrapped right-to-left text reads from its
// first line. A paragraph's direction comes from its first strong character; its alignment is
// applied as given (right means the right edge, whatever the direction). Texts are never read
// as markup; control characters other than tab and line breaks are left out of the drawing.
//
// No cairo or Pango type appears here, so users of the kit compile without their headers.
//
//   pdf::Document doc;
//   doc.title = "Invoice #7";
//   doc.elements.push_back(pdf::Paragraph{"فاتورة", style});
//   std::string bytes = pdf::render(doc);   // throws pdf::PdfError
//
// Rendering may run on several threads at once; only the font set-up is shared.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentill::pdf {

struct PdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double mm(double millimetres) { return millimetres * kPointsPerMm; }

struct Color {
  double r = 0, g = 0, b = 0;
  // "#rrggbb"; throws PdfError on anything else.
  static Color hex(std::string_view text);
  friend bool operator==(const Color&, const Color&) = default;
};

enum class Align { left, center, right };
enum class VAlign { top, middle };

// Sizes in points.
struct ParagraphStyle {
  std::string name;
  double size = 10;
  double leading = 12;
  Align align = Align::left;
  Color color{};
  double space_before = 0;
  double space_after = 0;
  // Moves to the next page with the element that follows (a heading and its table's first
  // rows) rather than stay alone at the foot of a page.
  bool keep_with_next = false;
};

// One paragraph of plain text; "\n" breaks the line. With `bold_label`, the label comes first
// in bold, then a line break, then the text.
struct Paragraph {
  std::string text;
  ParagraphStyle style;
  std::optional<std::string> bold_label;
};

struct Spacer {
  double height = 0;  // points
};

// A decoded image file (any format gdk-pixbuf reads), shared between documents.
class ImageData;
struct ImageFile {
  std::shared_ptr<const ImageData> data;
  int width_px = 0;
  int height_px = 0;
};
// None when the file is missing or cannot be read as an image.
std::optional<ImageFile> load_image(const std::filesystem::path& path);

// An image drawn at a size in points, centred in the frame (or in its table cell).
struct Image {
  ImageFile file;
  double width = 0;
  double height = 0;
};

// Plain lines in the document font, one after the other, with the cell's alignment.
struct PlainLines {
  std::vector<std::string> lines;
  double size = 9;
  Color color{};
};

using CellContent = std::variant<std::monostate, Paragraph, PlainLines, Image>;

struct Table {
  std::vector<double> column_widths;           // points, left to right
  std::vector<std::vector<CellContent>> rows;  // each as wide as column_widths
  Align placement = Align::center;             // in the frame
  Align cell_align = Align::right;             // paragraphs keep their own alignment
  VAlign valign = VAlign::middle;
  double padding = 6;                          // each side, points
  int header_rows = 0;                         // repeated at the top of every further page
  std::optional<Color> background;             // all cells
  std::vector<std::optional<Color>> row_backgrounds;  // per row, over `background`
  double box_width = 0;                        // outer box; 0: none
  Color box_color{};
  double grid_width = 0;                       // inner lines; 0: none
  Color grid_color{};
};

using Element = std::variant<Paragraph, Spacer, Image, Table>;

struct Document {
  bool landscape = false;
  double margin = mm(14);  // all four sides, points
  std::string title;       // the document's title property
  std::vector<Element> elements;
};

// The whole document as PDF bytes. Throws PdfError (e.g. a text that is not UTF-8).
std::string render(const Document& document);

// Whether a text's first strong character is right-to-left (none: left-to-right).
bool is_rtl(std::string_view text);

// The font family the documents use, found once per process: Tahoma, else Arial under
// $WINDIR/Fonts; else Noto Sans Arabic; else DejaVu Sans; else fontconfig's "sans-serif".
const std::string& font_family();

}  // namespace zentill::pdf
