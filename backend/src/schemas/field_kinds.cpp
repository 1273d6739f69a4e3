/*
 * Builds the shared number and text kinds by chaining steps onto number() and text(), each step
 * carrying the message it refuses with. The same column limits are offered as plain yes/no checks
 * for amounts already computed, so a sent value and a computed one are held to one bound.
 */
#include "schemas/field_kinds.hpp"

#include <algorithm>

namespace zentill::schemas {

using namespace records;

Kind<double> money_number() { return number().fits_column(kMoneyDigits, 2, kMoneyTooLarge); }
Kind<double> total_number() { return number().fits_column(kTotalDigits, 2, kTotalTooLarge); }
Kind<double> quantity_number() { return number().fits_column(kQuantityDigits, 3, kQuantityTooLarge); }

// Rounding comes last, so the sign is judged on the number as sent: -0.001 is refused, not rounded
// to 0 and let in.
Kind<double> money(const char* negative) {
  return number().not_negative(negative).fits_column(kMoneyDigits, 2, kMoneyTooLarge).round(2);
}

Kind<double> quantity(const char* negative) {
  return number().not_negative(negative).fits_column(kQuantityDigits, 3, kQuantityTooLarge).round(3);
}

bool fits_money(const decimal::Decimal& value) { return decimal::fits_column(value, kMoneyDigits, 2); }
bool fits_money(double value) { return steps::fits_column(value, kMoneyDigits, 2); }
bool fits_total(const decimal::Decimal& value) { return decimal::fits_column(value, kTotalDigits, 2); }
bool fits_quantity(const decimal::Decimal& value) { return decimal::fits_column(value, kQuantityDigits, 3); }

std::string stock_too_large(const std::string& product_name) {
  return "مخزون المنتج '" + product_name + "' يتجاوز الحد المسموح به";
}

std::string stored_number_unreadable(const std::string& what) {
  return "قيمة مخزنة في " + what + " خارج الحد الذي يقرؤه النظام";
}

Kind<std::string> free_text() { return text().no_controls(kTextHasControls); }
Kind<std::optional<std::string>> optional_free_text() { return nullable(free_text()); }

Kind<std::optional<std::string>> optional_identifier_text() {
  return nullable(text().check(
      [](const std::string& id) {
        // The cast matters where char is signed: the UTF-8 byte 0xD8 of an Arabic letter would be
        // -40, below 0x20, and the identifier would be refused.
        return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      },
      kTextHasControls));
}

Kind<std::string> username_text() { return text().plain_line(kUsernameRefused); }

}  // namespace zentill::schemas
