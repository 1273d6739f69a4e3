/*
 * Lays out a document in two steps: content is first measured into Items (a height plus a closure
 * that paints it), then the Items are painted down the page at a cursor, y_. Pango shapes texts
 * into lines, and every line becomes its own Item, so paragraphs and table cells can break between
 * lines. Writer opens a new page when the next Item or row would cross the bottom margin. Tables
 * hold their rows as lists of Items and erase from a split row what has been painted, so the rest
 * carries on overleaf. Cairo streams the PDF bytes into a string that is complete once run() has
 * finished the surface.
 */
#include "framework/pdf/pdf.hpp"

#include "framework/text/text.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace zentill::pdf {

namespace fs = std::filesystem;

// ---- images -------------------------------------------------------------------------------

class ImageData {
 public:
  // Takes over the caller's reference to the surface and releases it in the destructor. Copying is
  // deleted because two owners would destroy the same reference twice.
  explicit ImageData(cairo_surface_t* surface) : surface(surface) {}
  ~ImageData() { cairo_surface_destroy(surface); }
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;
  cairo_surface_t* surface;
};

std::optional<ImageFile> load_image(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a file system error into "not a file" instead of an exception; a
  // directory is refused here too.
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  // Cairo reports failure through an error surface rather than null, so the surface can be created
  // before the checks and destroyed on the failure path like a good one.
  cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
  if (w <= 0 || h <= 0 || channels < 3 || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(pixbuf);
    return std::nullopt;
  }
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards;
  // without the pair it may work from stale contents.
  cairo_surface_flush(surface);
  unsigned char* dst = cairo_image_surface_get_data(surface);
  const int dst_stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    // Both buffers may pad their rows, so each row start is computed from its own stride. The
    // ptrdiff_t cast keeps y * stride from overflowing int on a large image.
    const guchar* s = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dst_stride);
    for (int x = 0; x < w; ++x, s += channels) {
      // The fourth byte exists only when the pixbuf has alpha; with three channels s[3] would
      // already be the next pixel.
      const std::uint32_t a = alpha ? s[3] : 255;
      // cairo wants premultiplied alpha in native-endian 32-bit words.
      const std::uint32_t r = s[0] * a / 255, g = s[1] * a / 255, b = s[2] * a / 255;
      // Half-transparent red (255, 0, 0, 128) gives r = 255 * 128 / 255 = 128 and the word
      // 0x80800000. For an RGB24 surface cairo ignores the top byte.
      d[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  // The pixels were copied above, so the pixbuf can go; the surface lives on in the shared
  // ImageData.
  g_object_unref(pixbuf);
  return ImageFile{std::make_shared<const ImageData>(surface), w, h};
}

// ---- colours and text ---------------------------------------------------------------------

Color Color::hex(std::string_view text) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw PdfError("pdf: not a colour: " + std::string(text));
  };
  // The length is checked before any digit is read, which keeps text[i + 1] in range for the last
  // pair at 5 and 6.
  if (text.size() != 7 || text[0] != '#') throw PdfError("pdf: not a colour: " + std::string(text));
  // Two hex digits scaled to 0..1: "#ff8000" gives 255 / 255 = 1, 128 / 255 = 0.502 and 0.
  auto byte = [&](std::size_t i) { return (nibble(text[i]) * 16 + nibble(text[i + 1])) / 255.0; };
  return Color{byte(1), byte(3), byte(5)};
}

bool is_rtl(std::string_view text) {
  // Pango expects valid UTF-8, so broken text counts as left-to-right instead of being scanned.
  // Digits and punctuation are not strong characters: a text starting with "7 " and then Arabic is
  // still right-to-left.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  // Pango's own rule (first strong character), so the check and the drawing agree.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return pango_find_base_dir(text.data(), static_cast<int>(text.size())) == PANGO_DIRECTION_RTL;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

namespace {

void require_utf8(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    throw PdfError("pdf: a text is not valid UTF-8");
}

// Every byte tested here is plain ASCII, and the bytes of a multi-byte UTF-8 character are all
// 0x80 or above, so dropping one by one cannot cut a character in half.
bool is_dropped_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

// The text without the control characters that neither Pango nor a PDF title can carry (a NUL
// ends a C string, the others draw as boxes), so a name stored with one still prints.
std::string drawable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!is_dropped_control(static_cast<unsigned char>(c))) out.push_back(c);
  }
  // Validation comes after the filtering because g_utf8_validate, given a length, rejects a NUL
  // byte; checked first, a text with a stray NUL would throw instead of printing.
  require_utf8(out);
  return out;
}

// ---- fonts --------------------------------------------------------------------------------

// The family name of a font file, registering the file with fontconfig's application fonts.
std::optional<std::string> add_font_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  int count = 0;
  // Reads the first face in the file (index 0). The result is null when FreeType cannot read the
  // file as a font.
  FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count);
  if (!pattern) return std::nullopt;
  std::optional<std::string> family;
  FcChar8* name = nullptr;
  // The returned name points into the pattern's own memory, so it is copied into the std::string
  // before the pattern is destroyed.
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &name) == FcResultMatch && name)
    family = reinterpret_cast<const char*>(name);
  FcPatternDestroy(pattern);
  // Registration lets a later lookup by family name find this file even if it lies outside
  // fontconfig's configured directories. When it fails the name is withheld, and the caller tries
  // its next candidate.
  if (family && !FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(file.c_str())))
    return std::nullopt;
  return family;
}

// The file of an installed family, when fontconfig knows it by exactly that name.
std::optional<fs::path> installed_family_file(const char* family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  // A listed font carries just the properties named here, so FC_FILE has to be among them for the
  // lookup below to succeed.
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_WEIGHT, nullptr);
  // FcFontList returns fonts that match the pattern and no substitutes, unlike FcFontMatch, so an
  // absent family yields an empty set.
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  std::optional<fs::path> file;
  if (fonts) {
    for (int i = 0; i < fonts->nfont && !file; ++i) {
      FcChar8* name = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &name) == FcResultMatch && name)
        file = fs::path(reinterpret_cast<const char*>(name));
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return file;
}

std::string find_font_family() {
  // Loads fontconfig's configuration before the helpers below query it or add files to it.
  FcInit();
  // An empty WINDIR is treated as unset; otherwise the path would become the relative
  // "Fonts/tahoma.ttf" and depend on the working directory.
  if (const char* windir = std::getenv("WINDIR"); windir && *windir) {
    for (const char* name : {"tahoma.ttf", "arial.ttf"}) {
      if (auto family = add_font_file(fs::path(windir) / "Fonts" / name)) return *family;
    }
  }
  for (const char* family : {"Noto Sans Arabic", "DejaVu Sans"}) {
    // Goes through add_font_file as well, so the name returned is the one stored in the font file
    // itself.
    if (auto file = installed_family_file(family)) {
      if (auto found = add_font_file(*file)) return *found;
    }
  }
  return "sans-serif";
}

// ---- layout -------------------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Deleter {
  // The release function is a template argument, so the smart pointer stores no function pointer.
  // unique_ptr skips the call when it holds null.
  void operator()(T* p) const { Free(p); }
};
void unref_object(void* p) { g_object_unref(p); }
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDescPtr = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using LayoutPtr = std::shared_ptr<PangoLayout>;
// Takes void* so that one deleter serves both the unique_ptr of a PangoContext and the shared_ptr
// of a PangoLayout.
struct ObjectUnref {
  void operator()(void* p) const { unref_object(p); }
};
using ContextPtr = std::unique_ptr<PangoContext, ObjectUnref>;

// One unit of vertical flow: a line of text, an image or empty space.
struct Item {
  // Distance in points the cursor moves down. An item with an empty draw is a gap: it uses height
  // but paints nothing, and flow() drops it when it would open a page.
  double height = 0;
  // Draws the item with its top at y, inside [x, x + width).
  std::function<void(cairo_t*, double x, double width, double y)> draw;
};

// Cairo's write callback; closure is the string handed to the Writer. Cairo may call it at any
// time until the surface is finished, so that string has to outlive the surface.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void set_color(cairo_t* cr, const Color& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// With x = 40, width = 500 and content = 100 the results are 40 for left, 240 for center and 440
// for right. Content wider than the box sticks out on both sides when centred and on the left when
// right-aligned.
double aligned_x(Align align, double x, double width, double content) {
  switch (align) {
    case Align::left: return x;
    case Align::center: return x + (width - content) / 2;
    case Align::right: return x + width - content;
  }
  return x;
}

class Writer {
 public:
  Writer(const Document& doc, std::string& out) : doc_(doc) {
    // A4 upright in points: 210 mm * 72 / 25.4 = 595.28 and 297 mm * 72 / 25.4 = 841.89. Landscape
    // swaps the two.
    page_w_ = 595.2755905511812;
    page_h_ = 841.8897637795276;
    if (doc.landscape) std::swap(page_w_, page_h_);
    surface_.reset(cairo_pdf_surface_create_for_stream(&append_bytes, &out, page_w_, page_h_));
    // Cairo hands back an error object instead of null, so the status has to be asked for.
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) throw PdfError("pdf: cannot create a surface");
    if (!doc.title.empty()) {
      cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_TITLE, drawable(doc.title).c_str());
    }
    cr_.reset(cairo_create(surface_.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting fits glyphs to a pixel grid. A PDF has none, so widths stay unrounded and the
    // measured lines match what is drawn at any zoom.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    // One context per base direction: changing a shared context would re-lay every layout.
    for (auto* ctx : {&ltr_, &rtl_}) {
      ctx->reset(pango_cairo_create_context(cr_.get()));
      pango_cairo_context_set_resolution(ctx->get(), 72);  // font sizes in points = user units
      pango_cairo_context_set_font_options(ctx->get(), options);
      // Whole-point glyph positions drift from the font's widths; readers then split words apart.
      pango_context_set_round_glyph_positions(ctx->get(), FALSE);
    }
    // The Pango contexts keep their own copies of the options.
    cairo_font_options_destroy(options);
    pango_context_set_base_dir(ltr_.get(), PANGO_DIRECTION_LTR);
    pango_context_set_base_dir(rtl_.get(), PANGO_DIRECTION_RTL);
    left_ = doc.margin;
    right_ = page_w_ - doc.margin;
    top_ = doc.margin;
    bottom_ = page_h_ - doc.margin;
    y_ = top_;
  }

  void run() {
    const auto& elements = doc_.elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto* p = std::get_if<Paragraph>(&elements[i]);
      // Runs before the paragraph is placed and does no more than start a page if needed. It looks
      // one element ahead, and the last element has nothing to stay with.
      if (p && p->style.keep_with_next && i + 1 < elements.size()) keep_with(*p, elements[i + 1]);
      std::visit([this](const auto& v) { place(v); }, elements[i]);
    }
    // Emits the page still being filled. A document without elements therefore comes out as one
    // blank page.
    cairo_show_page(cr_.get());
    cr_.reset();
    // Writes the rest of the file through append_bytes; before this call the output is not a
    // complete PDF. The drawing context is released first because nothing may be drawn on a
    // finished surface. An error on a cairo surface stays set, so one check afterwards also covers
    // earlier trouble on it.
    cairo_surface_finish(surface_.get());
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
      throw PdfError(std::string("pdf: ") + cairo_status_to_string(cairo_surface_status(surface_.get())));
  }

 private:
  [[nodiscard]] double frame_width() const { return right_ - left_; }

  // Emits the current page and resets the cursor. Anything that belongs on the old page, such as a
  // table's outline, must be drawn before this call.
  void new_page() {
    cairo_show_page(cr_.get());
    y_ = top_;
  }

  LayoutPtr make_layout(const std::string& sent_text, const std::optional<std::string>& sent_label, double size,
                        double width) {
    const std::string text = drawable(sent_text);
    const std::optional<std::string> bold_label =
        sent_label ? std::optional<std::string>(drawable(*sent_label)) : std::nullopt;
    // The label is drawn first, so its first strong character decides the direction; the text
    // counts when the label has none, as with "12:".
    const bool rtl = is_rtl(bold_label ? *bold_label + "\n" + text : text);
    LayoutPtr layout(pango_layout_new(rtl ? rtl_.get() : ltr_.get()), ObjectUnref{});
    // With automatic direction Pango would judge every "\n"-separated part by itself, and a Latin
    // second line in an Arabic text would switch to left-to-right.
    pango_layout_set_auto_dir(layout.get(), FALSE);
    pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);  // lines are placed by hand
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    // A negative width means "do not wrap" to Pango. A 10 point column with 6 points of padding
    // leaves -2, which the lower limit of 1 point turns into very narrow wrapping instead.
    pango_layout_set_width(layout.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    FontDescPtr font(pango_font_description_from_string(font_family().c_str()));
    // The string parser can take trailing words of a name for a style or size, so the family is
    // set again in full. "sans-serif" after it supplies glyphs the main font lacks.
    pango_font_description_set_family(font.get(), (font_family() + ",sans-serif").c_str());
    // Pango counts in 1/1024 units: 10 points become 10240.
    pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    if (bold_label) {
      // Markup is used just to make the label bold. Both parts are escaped, so "&" or "<" in them
      // is drawn as typed and cannot upset the markup parser.
      const std::string markup = "<b>" + text::escape_markup(*bold_label) + "</b>\n" + text::escape_markup(text);
      pango_layout_set_markup(layout.get(), markup.c_str(), static_cast<int>(markup.size()));
    } else {
      pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    }
    return layout;
  }

  // The lines of a layout as flow items, `pitch` apart, each aligned in its box.
  void layout_items(const LayoutPtr& layout, double pitch, Align align, Color color, std::vector<Item>& out) {
    // Pango gives an empty text one line, so a blank paragraph still takes up a line's height.
    const int count = pango_layout_get_line_count(layout.get());
    for (int i = 0; i < count; ++i) {
      // The line belongs to the layout. The closure below captures the shared layout along with
      // it, which keeps this pointer valid until the item has been drawn.
      PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), i);
      PangoRectangle logical{};
      pango_layout_line_get_extents(line, nullptr, &logical);
      const double line_w = static_cast<double>(logical.width) / PANGO_SCALE;
      const double line_h = static_cast<double>(logical.height) / PANGO_SCALE;
      // Pango measures from the baseline with y growing downwards, so the top of the line is
      // negative and its negation is the distance from top to baseline.
      const double ascent = static_cast<double>(-logical.y) / PANGO_SCALE;
      const double line_x = static_cast<double>(logical.x) / PANGO_SCALE;
      const double height = std::max(pitch, line_h);
      out.push_back(Item{height, [layout, line, line_w, line_h, ascent, line_x, height, align, color](
                                     cairo_t* cr, double x, double width, double y) {
                           set_color(cr, color);
                           cairo_move_to(cr, aligned_x(align, x, width, line_w) - line_x,
                                         y + (height - line_h) / 2 + ascent);
                           pango_cairo_show_layout_line(cr, line);
                         }});
    }
  }

  std::vector<Item> paragraph_items(const Paragraph& p, double width) {
    std::vector<Item> items;
    if (p.style.space_before > 0) items.push_back(Item{p.style.space_before, {}});
    layout_items(make_layout(p.text, p.bold_label, p.style.size, width), p.style.leading, p.style.align,
                 p.style.color, items);
    if (p.style.space_after > 0) items.push_back(Item{p.style.space_after, {}});
    return items;
  }

  static Item image_item(const Image& image, Align align) {
    // The closure holds its own reference to the pixels, so they last until the item is drawn.
    auto data = image.file.data;
    const double w = image.width, h = image.height;
    // Points per pixel: 200 pixels drawn 100 points wide give 0.5. The axes are scaled separately,
    // so the given width and height decide the proportions.
    const double sx = w / image.file.width_px, sy = h / image.file.height_px;
    return Item{h, [data, w, sx, sy, align](cairo_t* cr, double x, double width, double y) {
                  // Save and restore confine the shift and scale to this image; otherwise
                  // everything drawn later would be moved and resized too.
                  cairo_save(cr);
                  cairo_translate(cr, aligned_x(align, x, width, w), y);
                  cairo_scale(cr, sx, sy);
                  cairo_set_source_surface(cr, data->surface, 0, 0);
                  cairo_paint(cr);
                  cairo_restore(cr);
                }};
  }

  std::vector<Item> cell_items(const CellContent& content, double width, Align align) {
    std::vector<Item> items;
    // A paragraph brings its own alignment, while plain lines and images take the one passed in.
    // An empty cell, or an image without data, yields no items.
    if (const auto* p = std::get_if<Paragraph>(&content)) {
      items = paragraph_items(*p, width);
    } else if (const auto* plain = std::get_if<PlainLines>(&content)) {
      for (const std::string& line : plain->lines)
        layout_items(make_layout(line, std::nullopt, plain->size, width), plain->size * 1.2, align, plain->color,
                     items);
    } else if (const auto* image = std::get_if<Image>(&content)) {
      if (image->file.data) items.push_back(image_item(*image, align));
    }
    return items;
  }

  // Items that must stay together in the main flow move to a new page when they do not fit.
  void flow(const std::vector<Item>& items, double x, double width) {
    for (const Item& item : items) {
      // The second condition lets an item taller than the frame be drawn at the top of a page,
      // where it runs over the bottom; moving it on would just leave a blank page behind.
      if (y_ + item.height > bottom_ && y_ > top_) {
        new_page();
        if (!item.draw) continue;  // no space at the top of a page
      }
      if (item.draw) item.draw(cr_.get(), x, width, y_);
      y_ += item.height;
    }
  }

  void place(const Paragraph& p) { flow(paragraph_items(p, frame_width()), left_, frame_width()); }

  // A new page first when the paragraph and the start of `next` do not fit below.
  void keep_with(const Paragraph& p, const Element& next) {
    // At the top of a page there is no more room to gain by moving on.
    if (y_ <= top_) return;
    double start = 0;
    if (const auto* t = std::get_if<Table>(&next)) {
      // The header rows plus the first body row: 2 header rows make 3, capped by the rows there
      // are, and a negative count is taken as 0. The rows built here serve for measuring and are
      // built again when the table is placed.
      const std::size_t rows = std::min(t->rows.size(), static_cast<std::size_t>(std::max(0, t->header_rows)) + 1);
      for (std::size_t r = 0; r < rows; ++r) start += row_height(*t, build_row(*t, r));
    } else if (const auto* q = std::get_if<Paragraph>(&next)) {
      const auto items = paragraph_items(*q, frame_width());
      if (!items.empty()) start = items.front().height;
    } else if (const auto* image = std::get_if<Image>(&next)) {
      start = image->height;
    }
    // With the cursor at 700, a 20 point heading, a 90 point start and the bottom at 800, the sum
    // is 810, so both go to the next page.
    if (y_ + cell_height(paragraph_items(p, frame_width())) + start > bottom_) new_page();
  }

  void place(const Spacer& s) {
    // A spacer that does not fit acts as a page break and is not carried over. At the top of a
    // page even one taller than the frame is ignored, so no blank page results.
    if (y_ + s.height > bottom_) {
      if (y_ > top_) new_page();
      return;
    }
    y_ += s.height;
  }

  void place(const Image& image) {
    if (!image.file.data) return;
    flow({image_item(image, Align::center)}, left_, frame_width());
  }

  struct Row {
    // What is still to be drawn in each column, top to bottom; place_row takes body rows' items
    // off the front.
    std::vector<std::vector<Item>> cells;
    std::optional<Color> background;
  };

  void place(const Table& t) {
    double table_w = 0;
    for (double w : t.column_widths) table_w += w;
    const double table_x = aligned_x(t.placement, left_, frame_width(), table_w);
    std::vector<Row> rows;
    rows.reserve(t.rows.size());
    // Rows are laid out once up front, so the header rows can be drawn again on later pages
    // without being shaped anew.
    for (std::size_t r = 0; r < t.rows.size(); ++r) rows.push_back(build_row(t, r));

    const std::size_t header_rows = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, t.header_rows)), rows.size());
    double portion_top = y_;
    bool portion_has_rows = false;
    // Outlines the part of the table on the current page, from portion_top to the cursor. It has
    // to run before new_page() resets y_ and emits the page.
    auto close_portion = [&] {
      if (portion_has_rows && t.box_width > 0) {
        cairo_t* cr = cr_.get();
        set_color(cr, t.box_color);
        cairo_set_line_width(cr, t.box_width);
        cairo_rectangle(cr, table_x, portion_top, table_w, y_ - portion_top);
        cairo_stroke(cr);
      }
    };
    auto start_page = [&](bool with_header) {
      close_portion();
      new_page();
      portion_top = y_;
      portion_has_rows = false;
      // A header row that itself moves to a new page passes false, since repeating the header
      // there would draw it twice.
      if (with_header)
        for (std::size_t h = 0; h < header_rows; ++h) place_row(t, rows[h], table_x, portion_has_rows, true);
    };

    double header_h = 0;
    for (std::size_t h = 0; h < header_rows; ++h) header_h += row_height(t, rows[h]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const bool is_header = r < header_rows;
      const double needed = row_height(t, rows[r]);
      if (y_ + needed > bottom_ && y_ > top_) {
        // A row that fits a fresh page starts there whole; a taller one goes on over pages.
        const double fresh = bottom_ - top_ - (is_header ? 0 : header_h);
        // True when the tallest first item and the padding fit here, so that every column can show
        // something before the break.
        const bool starts_here = y_ + 2 * t.padding + first_item_height(rows[r]) <= bottom_;
        // With 700 points on a fresh page, a row of 300 moves there whole. A row of 900 has to be
        // split anyway, so it begins here unless its first items do not fit.
        if (needed <= fresh || !starts_here) start_page(!is_header);
      }
      while (!place_row(t, rows[r], table_x, portion_has_rows, is_header)) start_page(!is_header);
    }
    close_portion();
  }

  Row build_row(const Table& t, std::size_t r) {
    Row row;
    row.background = t.background;
    // The list may be shorter than the rows, and an unset entry keeps the table's own background.
    if (r < t.row_backgrounds.size() && t.row_backgrounds[r]) row.background = t.row_backgrounds[r];
    for (std::size_t c = 0; c < t.column_widths.size(); ++c) {
      const CellContent empty;
      // A row shorter than column_widths is filled up with empty cells, which still get background
      // and grid lines. Cells beyond the last column are not drawn.
      const CellContent& content = c < t.rows[r].size() ? t.rows[r][c] : empty;
      // The text width excludes the padding on both sides: a 100 point column with padding 6
      // leaves 88.
      row.cells.push_back(cell_items(content, t.column_widths[c] - 2 * t.padding, t.cell_align));
    }
    return row;
  }

  static double first_item_height(const Row& row) {
    double h = 0;
    for (const auto& cell : row.cells)
      if (!cell.empty()) h = std::max(h, cell.front().height);
    return h;
  }

  static double cell_height(const std::vector<Item>& items) {
    double h = 0;
    for (const Item& i : items) h += i.height;
    return h;
  }

  // The tallest cell sets the height: cells of 24 and 36 with padding 6 give 48. A row of empty
  // cells still takes its padding.
  static double row_height(const Table& t, const Row& row) {
    double h = 0;
    for (const auto& cell : row.cells) h = std::max(h, cell_height(cell));
    return h + 2 * t.padding;
  }

  // Draws the row (a header row always whole) or as much of it as fits on this page, removing
  // what was drawn; true when the row is done.
  bool place_row(const Table& t, Row& row, double table_x, bool& portion_has_rows, bool keep) {
    const double whole = row_height(t, row);
    const bool fits = keep || y_ + whole <= bottom_;
    // How many items each column draws this time. Columns break independently, so one may finish
    // while its neighbour goes on to the next page.
    std::vector<std::size_t> take(row.cells.size(), 0);
    double content_h = 0;
    if (fits) {
      for (std::size_t c = 0; c < row.cells.size(); ++c) take[c] = row.cells[c].size();
      content_h = whole - 2 * t.padding;
    } else {
      // With the bottom at 800, the cursor at 700 and padding 6 there is room for 88 points. Lines
      // of 12 fill 84 of them, so seven are taken and the fragment is 96 high.
      const double room = bottom_ - y_ - 2 * t.padding;
      bool any = false;
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        double used = 0;
        while (take[c] < row.cells[c].size() && used + row.cells[c][take[c]].height <= room) {
          used += row.cells[c][take[c]].height;
          ++take[c];
        }
        // A single item taller than a whole page is drawn anyway (clipped by the page).
        if (take[c] == 0 && !row.cells[c].empty() && y_ <= top_ + 0.5) {
          used = row.cells[c][0].height;
          take[c] = 1;
        }
        any = any || take[c] > 0;
        content_h = std::max(content_h, used);
      }
      // Nothing has been painted or erased and y_ is unchanged, so the caller can open a page and
      // offer the same row again.
      if (!any) return false;
    }
    const double frag_h = content_h + 2 * t.padding;
    cairo_t* cr = cr_.get();
    double x = table_x;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const double w = t.column_widths[c];
      // The fill is painted before the cell's text so that it lies underneath, and it uses the
      // fragment's height so that neighbouring cells end level.
      if (row.background) {
        set_color(cr, *row.background);
        cairo_rectangle(cr, x, y_, w, frag_h);
        cairo_fill(cr);
      }
      double cy = y_ + t.padding;
      // Centring applies to a row drawn whole: a 24 point cell in a 48 point row starts 12 lower.
      // A split row runs from the top so its text reads on across the break.
      if (fits && t.valign == VAlign::middle)
        cy += (content_h - cell_height(row.cells[c])) / 2;
      for (std::size_t i = 0; i < take[c]; ++i) {
        const Item& item = row.cells[c][i];
        if (item.draw) item.draw(cr, x + t.padding, w - 2 * t.padding, cy);
        cy += item.height;
      }
      x += w;
    }
    // Grid lines come after all the cells because the next cell's background would cover half of a
    // line drawn earlier.
    if (t.grid_width > 0) {
      set_color(cr, t.grid_color);
      cairo_set_line_width(cr, t.grid_width);
      x = table_x;
      // Lines go between columns, not at the outer edges, which belong to the box. Writing the
      // test as c + 1 < size also keeps it from wrapping around for a table without columns.
      for (std::size_t c = 0; c + 1 < row.cells.size(); ++c) {
        x += t.column_widths[c];
        cairo_move_to(cr, x, y_);
        cairo_line_to(cr, x, y_ + frag_h);
      }
      // A line goes above the row when another row precedes it on this page; the top edge of a
      // portion is left to the box.
      if (portion_has_rows) {
        double table_w = 0;
        for (double w : t.column_widths) table_w += w;
        cairo_move_to(cr, table_x, y_);
        cairo_line_to(cr, table_x + table_w, y_);
      }
      cairo_stroke(cr);
    }
    // Set after the test above, so the first row of a portion gets no line over it.
    portion_has_rows = true;
    y_ += frag_h;
    // Header rows keep their items, because the same Row is drawn again at the top of later pages.
    if (keep) return true;
    bool done = true;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      // Removes exactly what was painted, so the next call continues with the first undrawn item.
      // The row is done when all its columns are empty.
      row.cells[c].erase(row.cells[c].begin(), row.cells[c].begin() + static_cast<std::ptrdiff_t>(take[c]));
      done = done && row.cells[c].empty();
    }
    return done;
  }

  // Held by reference: the document must outlive the Writer.
  const Document& doc_;
  double page_w_, page_h_;
  // Members are destroyed in reverse order, so the Pango contexts and the cairo context go before
  // the surface they draw on.
  SurfacePtr surface_;
  CairoPtr cr_;
  ContextPtr ltr_, rtl_;
  // The frame's edges in points from the page's top left corner, and the cursor: y_ is the top of
  // the next item and grows downwards.
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0, y_ = 0;
};

}  // namespace

const std::string& font_family() {
  static const std::string family = find_font_family();  // thread-safe once
  return family;
}

std::string render(const Document& document) {
  // Finds and registers the font before the Writer creates its Pango contexts, so it is already
  // known to fontconfig when the first text is shaped.
  font_family();
  // Declared before the Writer, so it is destroyed after it. If an exception unwinds, cairo can
  // still write to the string while the surface is torn down.
  std::string out;
  Writer writer(document, out);
  writer.run();
  return out;
}

}  // namespace zentill::pdf

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its font set and caches until FcFini, which a server never calls.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
