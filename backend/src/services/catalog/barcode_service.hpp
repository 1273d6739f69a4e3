#pragma once
// Barcodes of the catalog: the EAN-13 check with its messages, the test that a barcode is free,
// the replacement of a product's extra barcodes and the drawing of new codes no product uses.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "services/catalog/ean13.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::barcode_service {

using ean13::is_valid_ean13;

inline constexpr std::string_view kDefaultBarcodeLabel = "الباركود";

// The trimmed barcode, or 422 (detail a plain text led by "{field}: "): empty, not all digits,
// not 13 long, wrong check digit, tested in that order.
std::string validate_ean13(const std::optional<std::string>& text, std::string_view field = kDefaultBarcodeLabel);
std::string validate_ean13(std::string_view text, std::string_view field = kDefaultBarcodeLabel);
inline std::string validate_ean13(const std::string& text, std::string_view field = kDefaultBarcodeLabel) {
  return validate_ean13(std::string_view(text), field);
}

// validate_ean13, then 400 "{field}: موجود مسبقًا" when another product holds the barcode as its
// main or as an extra barcode. Retired products count: their barcodes stay in the unique
// columns, so taking one could not be stored. The current product's own barcodes do not count.
std::string ensure_barcode_available(db::Session& session, const std::optional<std::string>& barcode,
                                     std::optional<std::int64_t> current_product_id = std::nullopt,
                                     std::string_view field = kDefaultBarcodeLabel);

// Deletes the product's extra barcodes, then adds the list: each checked with
// ensure_barcode_available (label "الباركود الإضافي #{n}"), the product's main barcode skipped,
// a barcode repeated in the list refused as taken. No commit.
void replace_extra_barcodes(db::Session& session, const models::Product& product,
                            const std::vector<std::string>& barcodes);

// True when any product, retired ones included, holds the code as main or extra barcode.
bool barcode_in_use(db::Session& session, std::string_view barcode);

// Twelve random digits and their check digit, drawn again until no product holds the code.
std::string generate_unique_ean13(db::Session& session);

// The message of a taken barcode.
std::string barcode_taken_message(std::string_view field);

}  // namespace zentill::barcode_service
