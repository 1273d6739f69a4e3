/*
 * Checks EAN-13 barcodes and keeps them unique across the main codes in products and the
 * additional ones in product_barcodes. ensure_barcode_available validates a code and then looks it
 * up in both tables; replace_extra_barcodes runs it for each entry of a new list.
 * generate_unique_ean13 draws random codes until barcode_in_use finds one free. Refusals carry the
 * field's label, with 422 for a malformed code and 400 for a taken one.
 */
#include "services/catalog/barcode_service.hpp"

#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "framework/time/zone.hpp"

#include <unicode/utf8.h>

#include <random>
#include <set>

namespace zentill::barcode_service {

namespace {

std::string led(std::string_view field, std::string_view message) {
  return std::string(field) + ": " + std::string(message);
}

// Walks code points, not bytes, so a digit of several bytes is tested whole. An empty text passes,
// which is why validate_ean13 refuses it beforehand.
bool all_digits(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0 || !unicode::is_digit(static_cast<char32_t>(cp))) return false;
  }
  return true;
}

}  // namespace

std::string barcode_taken_message(std::string_view field) { return led(field, "موجود مسبقًا"); }

std::string validate_ean13(std::string_view text, std::string_view field) {
  const std::string code(unicode::trim(text));
  if (code.empty()) throw rules::Refusal(422, led(field, "الباركود مطلوب"));
  if (!unicode::is_valid_utf8(code) || !all_digits(code)) {
    throw rules::Refusal(422, led(field, "يجب أن يحتوي على أرقام فقط"));
  }
  // Counts characters, since the digit test above is not limited to single-byte digits.
  if (unicode::length(code) != 13) throw rules::Refusal(422, led(field, "يجب أن يكون 13 رقمًا"));
  if (!is_valid_ean13(code)) throw rules::Refusal(422, led(field, "باركود EAN-13 غير صالح"));
  return code;
}

std::string validate_ean13(const std::optional<std::string>& text, std::string_view field) {
  // A missing barcode is treated as an empty one and refused as required. The temporary string
  // lives until the call returns.
  return validate_ean13(std::string_view(text ? *text : std::string()), field);
}

std::string ensure_barcode_available(db::Session& session, const std::optional<std::string>& barcode,
                                     std::optional<std::int64_t> current_product_id, std::string_view field) {
  std::string code = validate_ean13(barcode, field);
  // 0 stands for no product to exempt. A null would make `id <> ?` true for no row and hide every
  // clash.
  const std::int64_t current = current_product_id.value_or(0);
  const bool held_as_main =
      session.scalar<std::optional<std::int64_t>>("SELECT 1 FROM products WHERE barcode = ? AND id <> ? LIMIT 1",
                                                  code, current)
          .has_value();
  const bool held_as_extra =
      held_as_main || session
                          .scalar<std::optional<std::int64_t>>(
                              "SELECT 1 FROM product_barcodes WHERE barcode = ? AND product_id <> ? LIMIT 1", code,
                              current)
                          .has_value();
  if (held_as_main || held_as_extra) throw rules::Refusal(400, barcode_taken_message(field));
  return code;
}

void replace_extra_barcodes(db::Session& session, const models::Product& product,
                            const std::vector<std::string>& barcodes) {
  // The old rows go before the new codes are checked, so after a refusal midway they return only
  // if the caller rolls back a transaction.
  session.exec("DELETE FROM product_barcodes WHERE product_id = ?", product.id);
  std::set<std::string> added;
  for (std::size_t i = 0; i < barcodes.size(); ++i) {
    const std::string label = "الباركود الإضافي #" + std::to_string(i + 1);
    std::string code = ensure_barcode_available(session, barcodes[i], product.id, label);
    // The product's own main barcode passes the availability check, which exempts this product,
    // and is skipped rather than stored twice.
    if (product.barcode && code == *product.barcode) continue;
    // That exemption also covers rows inserted earlier in this loop, so repeats within the list
    // are caught only by this set.
    if (!added.insert(code).second) throw rules::Refusal(400, barcode_taken_message(label));
    models::ProductBarcode row;
    row.product_id = product.id;
    row.barcode = std::move(code);
    models::insert(session, row);
  }
}

bool barcode_in_use(db::Session& session, std::string_view barcode) {
  return session
      .scalar<std::optional<std::int64_t>>(
          "SELECT 1 FROM products WHERE barcode = ?1 UNION ALL SELECT 1 FROM product_barcodes WHERE barcode = ?1 "
          "LIMIT 1",
          barcode)
      .has_value();
}

std::string generate_unique_ean13(db::Session& session) {
  // One generator per thread, seeded once, so concurrent calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  while (true) {
    int values[12];
    std::string code;
    for (int& v : values) {
      v = digit(random);
      code.push_back(static_cast<char>('0' + v));
    }
    // The thirteenth digit is computed from the twelve drawn: 123456789012 takes 8.
    code.push_back(static_cast<char>('0' + ean13::ean13_check_digit(values)));
    // The code is free at this moment but not reserved until the caller stores it.
    if (!barcode_in_use(session, code)) return code;
  }
}

}  // namespace zentill::barcode_service
