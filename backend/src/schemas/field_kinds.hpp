#pragma once
// Field kinds that several records share: money and quantities bounded to what their columns
// hold, and free texts without control characters.
//
// A quantity takes its whole NUMERIC(10, 3) column. Line amounts (a price of 2 places times a
// quantity of 3) need up to 10^20 units of 0.00001, so the services form them in 128-bit steps
// (Decimal::multiply, report_queries::Wide) and check each stored amount and sum against its own
// column before anything is written: a binary value past about 9e13 no longer keeps the cents.
#include "framework/decimal/decimal.hpp"
#include "framework/records/kind.hpp"
#include "framework/rules/refusal.hpp"

#include <optional>
#include <string>

namespace zentill::schemas {

// NUMERIC(10, 2): up to 99999999.99.
inline constexpr int kMoneyDigits = 10;
// NUMERIC(12, 2) of purchase totals: up to 9999999999.99.
inline constexpr int kTotalDigits = 12;
// NUMERIC(10, 3) of quantities and stock levels: up to 9999999.999.
inline constexpr int kQuantityDigits = 10;

inline constexpr const char* kMoneyTooLarge = "المبلغ يتجاوز الحد المسموح به (99999999.99)";
inline constexpr const char* kTotalTooLarge = "المبلغ يتجاوز الحد المسموح به (9999999999.99)";
inline constexpr const char* kQuantityTooLarge = "الكمية تتجاوز الحد المسموح بها (9999999.999)";
// Stored amounts and sums past their columns (400, nothing written), each named by its kind.
inline constexpr const char* kInvoiceTotalTooLarge = "إجمالي الفاتورة يتجاوز الحد المسموح به";
inline constexpr const char* kLineTotalTooLarge = "إجمالي البند يتجاوز الحد المسموح به";
inline constexpr const char* kReturnTotalTooLarge = "إجمالي المرتجع يتجاوز الحد المسموح به";
inline constexpr const char* kReturnedAmountTooLarge = "إجمالي المرتجعات على الفاتورة يتجاوز الحد المسموح به";
inline constexpr const char* kPurchaseLineTooLarge = "إجمالي بند الشراء يتجاوز الحد المسموح به";
inline constexpr const char* kPurchaseTotalTooLarge = "إجمالي فاتورة الشراء يتجاوز الحد المسموح به";
// The stock a change would leave: "مخزون المنتج '{name}' يتجاوز الحد المسموح به".
std::string stock_too_large(const std::string& product_name);
// A write that reads a stored number no money or quantity holds (a file from elsewhere): "قيمة
// مخزنة في {what} خارج الحد الذي يقرؤه النظام", refused with 400 as a number past its column is.
std::string stored_number_unreadable(const std::string& what);
// A write's read of stored rows, `step()`, with that refusal for what it reads.
template <class Step>
auto reading_stored(const std::string& what, Step step) {
  try {
    return step();
  } catch (const decimal::DecimalOverflow&) {
    throw rules::Refusal(400, stored_number_unreadable(what));
  }
}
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

// Whether a decimal, rounded as it is stored, fits its column.
bool fits_money(const decimal::Decimal& value);
bool fits_money(double value);  // as its shortest text is stored
bool fits_total(const decimal::Decimal& value);
bool fits_quantity(const decimal::Decimal& value);

// A text without C0 controls other than tab and line breaks.
records::Kind<std::string> free_text();
records::Kind<std::optional<std::string>> optional_free_text();
// An identifier a client makes (an offline id): no C0 control at all, tab and line breaks too.
records::Kind<std::optional<std::string>> optional_identifier_text();
// A username: no control characters at all and no bidirectional marks.
records::Kind<std::string> username_text();

}  // namespace zentill::schemas
