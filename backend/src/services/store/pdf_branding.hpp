#pragma once
// The branding block at the head of the system's PDFs (store logo beside the system logo, and
// the store's identity line), and the one text preparation that every PDF text goes through.
// Used by the sales invoice and the attendance reports.
#include "framework/pdf/pdf.hpp"
#include "services/store/launcher_service.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zentill::pdf_branding {

using launcher_service::StoreBranding;

// The placeholder of any missing value.
inline constexpr const char* kMissing = "—";
inline constexpr const char* kIdentitySeparator = " • ";

// A value as PDF text: null, an empty text, false or zero give "—"; numbers their JSON text.
// Texts stay in logical order: the PDF kit shapes them and orders each line for display.
std::string pdf_rtl_text(const nlohmann::ordered_json& value);
std::string pdf_rtl_text(const std::optional<std::string>& value);
// Holds at least one letter of U+0600..U+06FF.
bool is_arabic_text(const std::string& text);

// A prepared text as one paragraph of a style (never read as markup).
pdf::Paragraph pdf_paragraph(const std::string& prepared, const pdf::ParagraphStyle& style);

// The store name; "الهاتف: " and the phone; the address: each only when non-empty after trimming.
std::vector<std::string> build_branding_identity_parts(const std::optional<StoreBranding>& branding);
// Non-empty parts joined with " • ".
std::string join_identity_parts(const std::vector<std::string>& parts);

// The store logo (a width_mm x height_mm box) and the dark system logo (36 x 22 mm): both in one
// centred table (store logo left), or the one that exists centred; then a space of spacer_mm.
// False when neither logo could be used (nothing appended).
bool append_brand_logo(std::vector<pdf::Element>& elements, const std::optional<StoreBranding>& branding,
                       double width_mm = 30, double height_mm = 30, double spacer_mm = 4);

}  // namespace zentill::pdf_branding
