#include "schemas/field_kinds.hpp"

namespace zentill::schemas {

using namespace records;

Kind<double> money_number() { return number().fits_column(kMoneyDigits, 2, kMoneyTooLarge); }
Kind<double> total_number() { return number().fits_column(kTotalDigits, 2, kTotalTooLarge); }
Kind<double> quantity_number() { return number().fits_column(kQuantityDigits, 3, kQuantityTooLarge); }

Kind<double> money(const char* negative) {
  return number().not_negative(negative).fits_column(kMoneyDigits, 2, kMoneyTooLarge).round(2);
}

Kind<double> quantity(const char* negative) {
  return number().not_negative(negative).fits_column(kQuantityDigits, 3, kQuantityTooLarge).round(3);
}

Kind<std::string> free_text() { return text().no_controls(kTextHasControls); }
Kind<std::optional<std::string>> optional_free_text() { return nullable(free_text()); }
Kind<std::string> username_text() { return text().plain_line(kUsernameRefused); }

}  // namespace zentill::schemas
