#pragma once
// Field kinds that several records share: money and quantities bounded to what their columns
// hold, and free texts without control characters.
//
// The bounds come from the arithmetic on them: a line amount is a price (2 places) times a
// quantity (3 places), computed exactly in 64-bit units of 0.00001. With prices below 10^8 and
// quantities below 10^5 the product stays below 10^18 units, and the amount (below 10^13) is
// still held exactly by the binary number it is stored as. Sums over many lines or rows are
// checked where they are formed.
#include "framework/records/kind.hpp"

#include <optional>
#include <string>

namespace zentill::schemas {

// NUMERIC(10, 2): up to 99999999.99.
inline constexpr int kMoneyDigits = 10;
// NUMERIC(12, 2) of purchase totals: up to 9999999999.99.
inline constexpr int kTotalDigits = 12;
// Quantities and stock levels: up to 99999.999.
inline constexpr int kQuantityDigits = 8;

inline constexpr const char* kMoneyTooLarge = "المبلغ يتجاوز الحد المسموح به (99999999.99)";
inline constexpr const char* kTotalTooLarge = "المبلغ يتجاوز الحد المسموح به (9999999999.99)";
inline constexpr const char* kQuantityTooLarge = "الكمية تتجاوز الحد المسموح بها (99999.999)";
// A sum of lines that no stored total can hold.
inline constexpr const char* kInvoiceTotalTooLarge = "إجمالي الفاتورة يتجاوز الحد المسموح به";
// Numbers within their bounds whose exact sum still cannot be held.
inline constexpr const char* kNumberOutOfRange = "الرقم خارج الحد المسموح به";
inline constexpr const char* kTextHasControls = "النص يحتوي على رموز تحكم غير مسموح بها";
inline constexpr const char* kUsernameRefused = "اسم المستخدم يحتوي على رموز غير مسموح بها";

// A JSON number within the money column (either side of 0); not rounded here.
records::Kind<double> money_number();
// The same for a purchase's totals.
records::Kind<double> total_number();
// A JSON number within the quantity column (either side of 0); not rounded here.
records::Kind<double> quantity_number();

// A money or quantity field: refused when below 0 (with `negative`) or beyond its column, then
// rounded to 2 or 3 places.
records::Kind<double> money(const char* negative);
records::Kind<double> quantity(const char* negative);

// A text without C0 controls other than tab and line breaks.
records::Kind<std::string> free_text();
records::Kind<std::optional<std::string>> optional_free_text();
// A username: no control characters at all and no bidirectional marks.
records::Kind<std::string> username_text();

}  // namespace zentill::schemas
