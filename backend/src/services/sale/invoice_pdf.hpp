#pragma once
// The A4 sales invoice in Arabic, built in memory from the invoice's list form and the store's
// branding. Touches neither the database nor the network; safe to call on any thread.
#include "framework/pdf/pdf.hpp"
#include "services/store/launcher_service.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zentill::invoice_pdf {

using Json = nlohmann::ordered_json;
using launcher_service::StoreBranding;

inline constexpr const char* kDefaultCurrency = "ر.س";

// The store's currency trimmed, else "ر.س".
std::string currency_label(const std::optional<StoreBranding>& branding);

// The elements of the invoice document (for tests that look at the layout).
pdf::Document invoice_document(const Json& invoice, const std::optional<StoreBranding>& branding = std::nullopt);
// The PDF bytes. Throws std::invalid_argument without an id; pdf::PdfError from the writer.
std::string build_invoice_pdf(const Json& invoice, const std::optional<StoreBranding>& branding = std::nullopt);

}  // namespace zentill::invoice_pdf
