#pragma once
// The A4 sales invoice in Arabic, built in memory from the invoice's list form and the store's
// branding. Touches neither the database nor the network; safe to call on any thread.
#include "framework/pdf/pdf.hpp"
#include "services/launcher_service.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace zentill::invoice_pdf {

using Json = nlohmann::ordered_json;
using launcher_service::StoreBranding;

inline constexpr const char* kDefaultCurrency = "ر.س";

// "—" for a missing value, the text unchanged otherwise (shaped and ordered by the PDF kit).
std::string _rtl(const Json& value);
pdf::Paragraph _paragraph(const Json& value, const pdf::ParagraphStyle& style);
// "title", "subtitle", "body", "section".
std::map<std::string, pdf::ParagraphStyle> _styles();
// The quantity with up to three decimals (trailing zeros dropped), then the trimmed unit.
std::string _format_quantity(const Json& item);
// The amount quantised to 0.01 half-to-even, then a blank and the currency label.
std::string _format_money(const Json& amount, const std::string& currency);
// The store's currency trimmed, else "ر.س".
std::string currency_label(const std::optional<StoreBranding>& branding);
// created_at as local "%Y-%m-%d %H:%M", or "—" when missing or unreadable.
std::string _local_date(const Json& created_at);

// The elements of the invoice document (for tests that look at the layout).
pdf::Document invoice_document(const Json& invoice, const std::optional<StoreBranding>& branding = std::nullopt);
// The PDF bytes. Throws std::invalid_argument without an id; pdf::PdfError from the writer.
std::string build_invoice_pdf(const Json& invoice, const std::optional<StoreBranding>& branding = std::nullopt);

}  // namespace zentill::invoice_pdf
