/*
 * Prepares the pieces that head a PDF: text with a placeholder for missing values, the store's
 * identity line, and the logo block. Identity parts are trimmed and filtered first, then joined
 * into one line. The logo step loads and scales each image on its own, so one failing logo does
 * not stop the other, and the result is appended to the caller's element list. Nothing is kept
 * between calls.
 */
#include "services/store/pdf_branding.hpp"
#include "services/store/pdf_branding_detail.hpp"

#include "framework/unicode/unicode.hpp"
#include "services/store/system_branding.hpp"

#include <algorithm>

namespace zentill::pdf_branding {

namespace {

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(unicode::trim(*value)) : std::string();
}

}  // namespace

std::string pdf_rtl_text(const nlohmann::ordered_json& value) {
  // Strings go through the optional overload, so an empty JSON string also ends as the
  // placeholder. Zero is tested as a double, so 0 and 0.0 both give "—" while 12.5 gives "12.5";
  // arrays and objects fall through to their JSON text.
  if (value.is_null()) return kMissing;
  if (value.is_string()) return pdf_rtl_text(std::optional<std::string>(value.get<std::string>()));
  if (value.is_boolean()) return value.get<bool>() ? "True" : kMissing;
  if (value.is_number()) return value.get<double>() == 0 ? std::string(kMissing) : value.dump();
  return value.dump();
}

std::string pdf_rtl_text(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kMissing;
  return *value;
}

bool is_arabic_text(const std::string& text) {
  // U+0600..U+06FF is exactly the two-byte UTF-8 forms led by 0xD8..0xDB.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // The continuation-byte test confirms a complete pair: U+0627 is D8 A7 and matches, while a
    // lead byte at the very end is never examined.
    if (lead >= 0xD8 && lead <= 0xDB && (next & 0xC0) == 0x80) return true;
  }
  return false;
}

pdf::Paragraph pdf_paragraph(const std::string& prepared, const pdf::ParagraphStyle& style) {
  return pdf::Paragraph{prepared, style, std::nullopt};
}

std::vector<std::string> build_branding_identity_parts(const std::optional<StoreBranding>& branding) {
  std::vector<std::string> parts;
  if (!branding) return parts;
  if (auto name = trimmed(branding->store_name); !name.empty()) parts.push_back(name);
  if (auto phone = trimmed(branding->phone); !phone.empty()) parts.push_back("الهاتف: " + phone);
  if (auto address = trimmed(branding->address); !address.empty()) parts.push_back(address);
  return parts;
}

std::string join_identity_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // Testing the output rather than the index keeps skipped parts from leaving a stray separator:
    // "A", "", "B" gives "A • B".
    if (!out.empty()) out += kIdentitySeparator;
    out += part;
  }
  return out;
}

std::optional<pdf::Image> detail::_build_logo_image(const std::string& path, double width_mm, double height_mm) {
  if (path.empty()) return std::nullopt;
  auto file = pdf::load_image(path);
  if (!file) return std::nullopt;
  const double box_w = pdf::mm(width_mm), box_h = pdf::mm(height_mm);
  // The smaller ratio keeps the proportions and fits both sides. A 600 x 300 pixel image in a 30 x
  // 30 mm box (about 85 points a side) gets 85/600, so it becomes about 85 x 42.5 points.
  const double factor = std::min(box_w / file->width_px, box_h / file->height_px);
  return pdf::Image{*file, file->width_px * factor, file->height_px * factor};
}

bool append_brand_logo(std::vector<pdf::Element>& elements, const std::optional<StoreBranding>& branding,
                       double width_mm, double height_mm, double spacer_mm) {
  const std::string store_path = branding ? trimmed(branding->logo_path) : std::string();
  auto store_logo = detail::_build_logo_image(store_path, width_mm, height_mm);
  std::optional<pdf::Image> system_logo;
  if (auto system_path = system_branding::get_system_logo_path("dark"))
    system_logo = detail::_build_logo_image(system_path->string(), 36, 22);

  if (store_logo && system_logo) {
    pdf::Table table;
    table.column_widths = {pdf::mm(width_mm), pdf::mm(36)};
    table.rows = {{*store_logo, *system_logo}};
    table.placement = pdf::Align::center;
    table.cell_align = pdf::Align::center;
    table.valign = pdf::VAlign::middle;
    table.padding = 0;
    elements.emplace_back(std::move(table));
  } else if (store_logo || system_logo) {
    elements.emplace_back(store_logo ? *store_logo : *system_logo);
  } else {
    // Returning before the spacer leaves the list untouched when there is no logo.
    return false;
  }
  elements.emplace_back(pdf::Spacer{pdf::mm(spacer_mm)});
  return true;
}

}  // namespace zentill::pdf_branding
