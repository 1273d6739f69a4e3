/*
 * Turns the bodies of purchase and stock count requests into structs: for each type it sets out
 * the JSON field names, the kind that checks and converts each value, the defaults, and the
 * messages for refused input. Each record() builds its table once in a function-local static and
 * hands out a reference, so callers share one table per type. The line tables are nested in both
 * the create and the update tables, so a line meets the same rules either way. Only the create
 * tables add a whole-body rule that refuses an empty list. wall_time converts the parsed dates to
 * timestamps.
 */
#include "schemas/purchasing_schemas.hpp"

#include "framework/decimal/decimal.hpp"
#include "schemas/field_kinds.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

constexpr const char* kNoItems = "يجب إضافة صنف واحد على الأقل";
constexpr const char* kInvoiceNumberRequired = "رقم فاتورة الشراء مطلوب";

// Kind for an invoice-level amount; `negative` is the message for a value below zero. The column
// limit stands before the two-place rounding in the chain.
Kind<double> total(const char* negative) {
  return number().not_negative(negative).fits_column(kTotalDigits, 2, kTotalTooLarge).round(2);
}

// Optional text in which blank counts as not sent: "   " is trimmed to "" and then becomes null.
// The rule on PurchaseItemIn relies on this, as it tests only for a missing name or unit.
Kind<std::optional<std::string>> trimmed_text(std::size_t count) {
  return nullable(text().trim().no_controls(kTextHasControls).cut(count)).empty_to_null();
}
// Shared by create and update so both hold the number to one rule. Trimming has to come before the
// blank check, or a number made of spaces would pass it.
Kind<std::string> invoice_number_kind() {
  return text().trim().not_blank(kInvoiceNumberRequired).no_controls(kTextHasControls).cut(100);
}

}  // namespace

// Carries the clock reading over as it stands: 10:30 sent with +03:00 becomes a timestamp reading
// 10:30, not 07:30.
time::Timestamp wall_time(const time::IsoDateTime& sent) { return time::Timestamp{sent.fields.time_since_epoch()}; }
std::optional<time::Timestamp> wall_time(const std::optional<time::IsoDateTime>& sent) {
  // An absent date stays absent; the check also guards the dereference below.
  if (!sent) return std::nullopt;
  return wall_time(*sent);
}

// A field given a default may be left out; quantity and purchase_price have none. The quantity
// check judges the value at three decimals but leaves it unrounded: 0.0004 counts as 0.000 and is
// refused, 0.0006 counts as 0.001 and passes. Its v > 0 half is what stops -2, which is not zero
// after rounding.
const Record<PurchaseItemIn>& PurchaseItemIn::record() {
  static const auto r =
      Record<PurchaseItemIn>("PurchaseItemIn")
          .field("product_id", &PurchaseItemIn::product_id, nullable(integer()), std::nullopt)
          .field("product_name", &PurchaseItemIn::product_name, trimmed_text(200), std::nullopt)
          .field("unit", &PurchaseItemIn::unit, trimmed_text(20), std::nullopt)
          .field("category_id", &PurchaseItemIn::category_id, nullable(integer()), std::nullopt)
          .field("min_stock", &PurchaseItemIn::min_stock,
                 schemas::quantity("الحد الأدنى لا يمكن أن يكون سالبًا"), 5.0)
          .field("is_weighted", &PurchaseItemIn::is_weighted, boolean(), false)
          .field("track_expiry", &PurchaseItemIn::track_expiry, boolean(), false)
          .field("track_batch", &PurchaseItemIn::track_batch, boolean(), false)
          // A quantity that 0.001 rounding takes to zero would store an empty line.
          .field("quantity", &PurchaseItemIn::quantity,
                 quantity_number().check(
                     [](const double& v) { return v > 0 && !decimal::Decimal::from_double_text(v, 3).is_zero(); },
                     "الكمية يجب أن تكون أكبر من صفر"))
          .field("purchase_price", &PurchaseItemIn::purchase_price, money("السعر لا يمكن أن يكون سالباً"))
          .field("selling_price", &PurchaseItemIn::selling_price, nullable(money("السعر لا يمكن أن يكون سالباً")),
                 std::nullopt)
          .field("expiry_date", &PurchaseItemIn::expiry_date, nullable(timestamp()), std::nullopt)
          .field("batch_number", &PurchaseItemIn::batch_number, optional_free_text(), std::nullopt)
          .field("notes", &PurchaseItemIn::notes, optional_free_text(), std::nullopt)
          .rule([](PurchaseItemIn& line) -> std::optional<std::string> {
            // An existing product needs neither name nor unit. An id of 0 counts as none, so such
            // a line goes on to the checks for a new product.
            if (line.names_product()) return std::nullopt;
            // The order decides the message: with both name and unit missing, the name is asked
            // for first.
            if (!line.product_name) return "يجب اختيار صنف موجود أو إدخال اسم صنف جديد";
            if (!line.unit) return "وحدة المخزون مطلوبة عند إدخال صنف جديد";
            return std::nullopt;
          });
  return r;
}

// Supplier, invoice number, date and lines have no default, while a missing discount is taken as
// 0.0.
const Record<PurchaseCreate>& PurchaseCreate::record() {
  static const auto r =
      Record<PurchaseCreate>("PurchaseCreate")
          .field("supplier_id", &PurchaseCreate::supplier_id, integer())
          .field("invoice_number", &PurchaseCreate::invoice_number, invoice_number_kind())
          .field("purchase_date", &PurchaseCreate::purchase_date, timestamp())
          .field("discount_amount", &PurchaseCreate::discount_amount, total("الخصم لا يمكن أن يكون سالباً"), 0.0)
          .field("notes", &PurchaseCreate::notes, optional_free_text(), std::nullopt)
          .field("items", &PurchaseCreate::items, list(nested(PurchaseItemIn::record())))
          .rule([](PurchaseCreate& in) -> std::optional<std::string> {
            // A sent [] is a valid list to the field kind, so emptiness has to be caught here.
            if (in.items.empty()) return kNoItems;
            return std::nullopt;
          });
  return r;
}

// Every field defaults to none, so a field left out and one sent as null look the same afterwards.
// A sent value still meets the create rules: a null invoice number passes, a blank one is refused.
// With no whole-body rule, [] arrives as a present but empty list, distinct from none.
const Record<PurchaseUpdate>& PurchaseUpdate::record() {
  static const auto r =
      Record<PurchaseUpdate>("PurchaseUpdate")
          .field("supplier_id", &PurchaseUpdate::supplier_id, nullable(integer()), std::nullopt)
          .field("invoice_number", &PurchaseUpdate::invoice_number, nullable(invoice_number_kind()), std::nullopt)
          .field("purchase_date", &PurchaseUpdate::purchase_date, nullable(timestamp()), std::nullopt)
          .field("discount_amount", &PurchaseUpdate::discount_amount, nullable(total("الخصم لا يمكن أن يكون سالباً")),
                 std::nullopt)
          .field("notes", &PurchaseUpdate::notes, optional_free_text(), std::nullopt)
          .field("items", &PurchaseUpdate::items, nullable(list(nested(PurchaseItemIn::record()))), std::nullopt);
  return r;
}

// Zero is a valid count here, unlike a purchase quantity, because an empty shelf must be
// recordable. The counted quantity has no default, so it cannot silently become zero when left
// out.
const Record<StockCountItemIn>& StockCountItemIn::record() {
  static const auto r =
      Record<StockCountItemIn>("StockCountItemIn")
          .field("product_id", &StockCountItemIn::product_id, integer())
          .field("batch_id", &StockCountItemIn::batch_id, nullable(integer()), std::nullopt)
          .field("counted_quantity", &StockCountItemIn::counted_quantity,
                 number().not_negative("counted_quantity cannot be negative").fits_column(kQuantityDigits, 3, kQuantityTooLarge))
          .field("adjustment_reason", &StockCountItemIn::adjustment_reason, optional_free_text(), std::nullopt)
          .field("notes", &StockCountItemIn::notes, optional_free_text(), std::nullopt);
  return r;
}

// Trimming and lowercasing come before the choice check, so " Daily " is accepted and held as
// "daily"; later code can compare the exact lowercase words.
const Record<StockCountCreate>& StockCountCreate::record() {
  static const auto r =
      Record<StockCountCreate>("StockCountCreate")
          .field("count_type", &StockCountCreate::count_type,
                 text().trim().lower().one_of({"daily", "monthly"}, "نوع الجرد يجب أن يكون daily أو monthly"))
          .field("count_date", &StockCountCreate::count_date, timestamp())
          .field("notes", &StockCountCreate::notes, optional_free_text(), std::nullopt)
          .field("items", &StockCountCreate::items, list(nested(StockCountItemIn::record())))
          .rule([](StockCountCreate& in) -> std::optional<std::string> {
            if (in.items.empty()) return kNoItems;
            return std::nullopt;
          });
  return r;
}

// Only notes and lines can be changed; type and date are not fields of this body. An empty list
// passes, as no rule refuses it.
const Record<StockCountUpdate>& StockCountUpdate::record() {
  static const auto r =
      Record<StockCountUpdate>("StockCountUpdate")
          .field("notes", &StockCountUpdate::notes, optional_free_text(), std::nullopt)
          .field("items", &StockCountUpdate::items, nullable(list(nested(StockCountItemIn::record()))), std::nullopt);
  return r;
}

}  // namespace zentill::schemas
