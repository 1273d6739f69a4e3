/*
 * Builds, for each point-of-sale struct, the table that ties its JSON keys to its members and
 * gives each key a kind that says which values it takes. Every record() keeps its table in a
 * function-local static, so the table is built on the first call and later calls return a
 * reference to the same object. A record holding a list of lines calls the line's record() while
 * building its own, so nesting must never form a cycle: re-entering a static that is still being
 * initialised is undefined behaviour. Request records chain clean-up and checks onto some kinds,
 * while answer records mostly state which keys may be null.
 */
#include "schemas/pos_schemas.hpp"

#include "schemas/field_kinds.hpp"

#include "framework/unicode/unicode.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// Allows null but adds no cleaning of its own. The answer records use it as it is, and
// CustomerActivationRequest chains its own steps onto it.
Kind<std::optional<std::string>> optional_text() { return nullable(text()); }
Kind<std::optional<time::Timestamp>> optional_time() { return nullable(naive_timestamp()); }

}  // namespace

// The digits are extracted before the check, so separators and a leading plus neither count nor
// survive: "(077) 012-345" becomes "077012345", nine digits, and passes. "12-34" leaves four and
// is refused with kPhoneInvalid, as is a text without digits, which leaves an empty string of
// length 0. Code that compares or looks up phones must use this digits-only form.
Kind<std::string> phone_number_kind() {
  return text().keep_digits().check(
      [](const std::string& digits) {
        // Counts characters, not bytes, because digits of other scripts are kept too. An
        // Arabic-Indic digit takes two bytes in UTF-8, so a valid number of eight such digits has
        // a size() of 16 and would fail the upper bound.
        const auto n = unicode::length(digits);
        return n >= 7 && n <= 15;
      },
      kPhoneInvalid);
}

// total_sales is the one amount here that uses decimal(2); the amounts in the other answers use
// number(). Swapping the kind would change what clients receive from text to a number.
const Record<SessionOut>& SessionOut::record() {
  static const auto r = Record<SessionOut>("SessionOut")
                            .field("id", &SessionOut::id, integer())
                            .field("session_token", &SessionOut::session_token, text())
                            .field("is_active", &SessionOut::is_active, boolean())
                            .field("opened_at", &SessionOut::opened_at, naive_timestamp())
                            .field("closed_at", &SessionOut::closed_at, optional_time(), std::nullopt)
                            .field("last_activity_at", &SessionOut::last_activity_at, optional_time(), std::nullopt)
                            .field("invoices_count", &SessionOut::invoices_count, integer())
                            .field("total_sales", &SessionOut::total_sales, records::decimal(2));
  return r;
}

// None of the three keys has a fallback value. Incoming lines use quantity_number() and
// money_number(), while the answering InvoiceItemOut uses plain number() for the same values.
const Record<InvoiceItemCreate>& InvoiceItemCreate::record() {
  static const auto r = Record<InvoiceItemCreate>("InvoiceItemCreate")
                            .field("product_id", &InvoiceItemCreate::product_id, integer())
                            .field("quantity", &InvoiceItemCreate::quantity, quantity_number())
                            .field("price", &InvoiceItemCreate::price, money_number());
  return r;
}

const Record<InvoiceCreate>& InvoiceCreate::record() {
  // The fallbacks repeat the member initialisers in the header, and the two must stay equal or a
  // parsed sale and a default-constructed one would differ. A body holding only items becomes a
  // paid cash sale with discount 0. The list has no length rule here, so an empty one is left to
  // the sale to judge.
  static const auto r =
      Record<InvoiceCreate>("InvoiceCreate")
          .field("items", &InvoiceCreate::items, list(nested(InvoiceItemCreate::record())))
          .field("customer_name", &InvoiceCreate::customer_name, optional_free_text(), std::nullopt)
          .field("customer_phone", &InvoiceCreate::customer_phone, optional_free_text(), std::nullopt)
          .field("payment_method", &InvoiceCreate::payment_method, text(), "cash")
          .field("discount", &InvoiceCreate::discount, money_number(), 0.0)
          .field("notes", &InvoiceCreate::notes, optional_free_text(), std::nullopt)
          .field("is_paid", &InvoiceCreate::is_paid, boolean(), true)
          .field("offline_uuid", &InvoiceCreate::offline_uuid, optional_identifier_text(), std::nullopt);
  return r;
}

const Record<InvoiceItemOut>& InvoiceItemOut::record() {
  // The product_ keys other than product_id are nullable and fall back to null, so a line can be
  // answered without its product's details. The line's own quantity, price and subtotal have to be
  // present.
  static const auto r =
      Record<InvoiceItemOut>("InvoiceItemOut")
          .field("id", &InvoiceItemOut::id, integer())
          .field("product_id", &InvoiceItemOut::product_id, integer())
          .field("quantity", &InvoiceItemOut::quantity, number())
          .field("price", &InvoiceItemOut::price, number())
          .field("subtotal", &InvoiceItemOut::subtotal, number())
          .field("product_name", &InvoiceItemOut::product_name, optional_text(), std::nullopt)
          .field("product_barcode", &InvoiceItemOut::product_barcode, optional_text(), std::nullopt)
          .field("product_unit", &InvoiceItemOut::product_unit, optional_text(), std::nullopt)
          .field("product_unit_price", &InvoiceItemOut::product_unit_price, nullable(number()), std::nullopt)
          .field("product_is_weighted", &InvoiceItemOut::product_is_weighted, nullable(boolean()), std::nullopt);
  return r;
}

const Record<InvoiceOut>& InvoiceOut::record() {
  // customer_name and customer_phone may be null but have no fallback, unlike the two optional
  // Telegram keys. Among the flags, is_paid alone falls back to true; the others fall back to
  // false, matching the struct's initialisers.
  static const auto r =
      Record<InvoiceOut>("InvoiceOut")
          .field("id", &InvoiceOut::id, integer())
          .field("cashier_id", &InvoiceOut::cashier_id, integer())
          .field("customer_name", &InvoiceOut::customer_name, optional_text())
          .field("customer_phone", &InvoiceOut::customer_phone, optional_text())
          .field("payment_method", &InvoiceOut::payment_method, text())
          .field("total", &InvoiceOut::total, number())
          .field("discount", &InvoiceOut::discount, number())
          .field("final_total", &InvoiceOut::final_total, number())
          .field("invoice_sent_to_telegram", &InvoiceOut::invoice_sent_to_telegram, boolean(), false)
          .field("invoice_telegram_sent_at", &InvoiceOut::invoice_telegram_sent_at, optional_time(), std::nullopt)
          .field("invoice_telegram_delivery_status", &InvoiceOut::invoice_telegram_delivery_status, optional_text(),
                 std::nullopt)
          .field("is_cancelled", &InvoiceOut::is_cancelled, boolean(), false)
          .field("is_paid", &InvoiceOut::is_paid, boolean(), true)
          .field("is_returned", &InvoiceOut::is_returned, boolean(), false)
          .field("returned_amount", &InvoiceOut::returned_amount, number(), 0.0)
          .field("created_at", &InvoiceOut::created_at, naive_timestamp())
          .field("items", &InvoiceOut::items, list(nested(InvoiceItemOut::record())));
  return r;
}

const Record<ReturnItemCreate>& ReturnItemCreate::record() {
  // Names the invoice line being returned, not the product, so two lines of one product stay
  // distinct.
  static const auto r = Record<ReturnItemCreate>("ReturnItemCreate")
                            .field("invoice_item_id", &ReturnItemCreate::invoice_item_id, integer())
                            .field("quantity", &ReturnItemCreate::quantity, quantity_number());
  return r;
}

const Record<ReturnCreate>& ReturnCreate::record() {
  // Without refund_method the return falls back to "cash", the same value as the member's
  // initialiser. The lines carry no price, so the refund amount can't come from this body.
  static const auto r = Record<ReturnCreate>("ReturnCreate")
                            .field("invoice_id", &ReturnCreate::invoice_id, integer())
                            .field("items", &ReturnCreate::items, list(nested(ReturnItemCreate::record())))
                            .field("reason", &ReturnCreate::reason, optional_free_text(), std::nullopt)
                            .field("refund_method", &ReturnCreate::refund_method, free_text(), "cash");
  return r;
}

const Record<ReturnItemOut>& ReturnItemOut::record() {
  // The line's product_name may be null, while product_id stays required and still identifies the
  // product.
  static const auto r = Record<ReturnItemOut>("ReturnItemOut")
                            .field("id", &ReturnItemOut::id, integer())
                            .field("product_id", &ReturnItemOut::product_id, integer())
                            .field("product_name", &ReturnItemOut::product_name, optional_text(), std::nullopt)
                            .field("quantity", &ReturnItemOut::quantity, number())
                            .field("price", &ReturnItemOut::price, number())
                            .field("subtotal", &ReturnItemOut::subtotal, number());
  return r;
}

const Record<ReturnOut>& ReturnOut::record() {
  // reason may be null but has no fallback, whereas ReturnCreate lets the key be left out.
  static const auto r = Record<ReturnOut>("ReturnOut")
                            .field("id", &ReturnOut::id, integer())
                            .field("original_invoice_id", &ReturnOut::original_invoice_id, integer())
                            .field("cashier_id", &ReturnOut::cashier_id, integer())
                            .field("total_refunded", &ReturnOut::total_refunded, number())
                            .field("reason", &ReturnOut::reason, optional_text())
                            .field("refund_method", &ReturnOut::refund_method, text())
                            .field("created_at", &ReturnOut::created_at, naive_timestamp())
                            .field("items", &ReturnOut::items, list(nested(ReturnItemOut::record())));
  return r;
}

const Record<CustomerTelegramStatusOut>& CustomerTelegramStatusOut::record() {
  using C = CustomerTelegramStatusOut;
  // The id is nullable here, unlike in the other customer records, so a status can be answered
  // with no customer id. Only the activation status and its label are required; everything else
  // falls back to null.
  static const auto r =
      Record<C>("CustomerTelegramStatusOut")
          .field("id", &C::id, nullable(integer()), std::nullopt)
          .field("customer_name", &C::customer_name, optional_text(), std::nullopt)
          .field("phone_number", &C::phone_number, optional_text(), std::nullopt)
          .field("telegram_chat_id", &C::telegram_chat_id, optional_text(), std::nullopt)
          .field("telegram_activation_status", &C::telegram_activation_status, text())
          .field("telegram_status_label", &C::telegram_status_label, text())
          .field("telegram_activated_at", &C::telegram_activated_at, optional_time(), std::nullopt)
          .field("activation_token_expiry", &C::activation_token_expiry, optional_time(), std::nullopt)
          .field("activation_url", &C::activation_url, optional_text(), std::nullopt)
          .field("activation_token", &C::activation_token, optional_text(), std::nullopt);
  return r;
}

const Record<CustomerLookupOut>& CustomerLookupOut::record() {
  using C = CustomerLookupOut;
  // The activation status may be null in this record, while CustomerRecordOut requires it.
  static const auto r =
      Record<C>("CustomerLookupOut")
          .field("id", &C::id, integer())
          .field("customer_name", &C::customer_name, optional_text(), std::nullopt)
          .field("phone_number", &C::phone_number, text())
          .field("telegram_activation_status", &C::telegram_activation_status, optional_text(), std::nullopt);
  return r;
}

const Record<CustomerRecordOut>& CustomerRecordOut::record() {
  using C = CustomerRecordOut;
  // Both row times are required; only the name, the Telegram username and the activation time may
  // be null.
  static const auto r = Record<C>("CustomerRecordOut")
                            .field("id", &C::id, integer())
                            .field("customer_name", &C::customer_name, optional_text(), std::nullopt)
                            .field("phone_number", &C::phone_number, text())
                            .field("telegram_activation_status", &C::telegram_activation_status, text())
                            .field("telegram_status_label", &C::telegram_status_label, text())
                            .field("telegram_username", &C::telegram_username, optional_text(), std::nullopt)
                            .field("telegram_activated_at", &C::telegram_activated_at, optional_time(), std::nullopt)
                            .field("created_at", &C::created_at, naive_timestamp())
                            .field("updated_at", &C::updated_at, naive_timestamp());
  return r;
}

const Record<CustomerActivationRequest>& CustomerActivationRequest::record() {
  using C = CustomerActivationRequest;
  // The order of the chained steps matters. Trimming comes first, so a name of spaces only becomes
  // empty and then null, and outer spaces don't use up the 120 places. Cutting comes last, so an
  // overlong name is shortened rather than refused: 130 characters keep their first 120. The
  // session token is treated alike up to 100, except that a blank one is refused with
  // kSessionTokenInvalid instead of becoming null.
  static const auto r =
      Record<C>("CustomerActivationRequest")
          .field("customer_name", &C::customer_name, optional_text().trim().no_controls(kTextHasControls).empty_to_null().cut(120), std::nullopt)
          .field("phone_number", &C::phone_number, phone_number_kind())
          .field("session_token", &C::session_token, text().trim().not_blank(kSessionTokenInvalid).cut(100));
  return r;
}

const Record<MobileBootstrapRequest>& MobileBootstrapRequest::record() {
  // The token is required, but no trimming, cutting or blank check is chained here as it is in
  // CustomerActivationRequest.
  static const auto r = Record<MobileBootstrapRequest>("MobileBootstrapRequest")
                            .field("session_token", &MobileBootstrapRequest::session_token, text());
  return r;
}

const Record<MobileBootstrapConsume>& MobileBootstrapConsume::record() {
  // Takes the bootstrap token, not the session token that MobileBootstrapRequest carries; it too
  // is required and has no extra steps chained.
  static const auto r = Record<MobileBootstrapConsume>("MobileBootstrapConsume")
                            .field("bootstrap_token", &MobileBootstrapConsume::bootstrap_token, text());
  return r;
}

}  // namespace zentill::schemas
