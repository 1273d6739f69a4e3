#pragma once

// Records of the point of sale: the cashier session answer, the sale and its lines, one invoice
// with its lines, the return and its lines, and the customer records.

#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::schemas {

inline constexpr const char* kPhoneInvalid = "رقم الهاتف غير صالح";
inline constexpr const char* kSessionTokenInvalid = "رمز الجلسة غير صالح";

// Answer of POST /sessions/open; total_sales is written as text with two places ("0.00").
struct SessionOut {
  std::int64_t id = 0;
  std::string session_token;
  bool is_active = true;
  time::Timestamp opened_at{};
  std::optional<time::Timestamp> closed_at;
  std::optional<time::Timestamp> last_activity_at;
  std::int64_t invoices_count = 0;
  double total_sales = 0;

  static const records::Record<SessionOut>& record();
};

struct InvoiceItemCreate {
  std::int64_t product_id = 0;
  double quantity = 0;
  double price = 0;

  static const records::Record<InvoiceItemCreate>& record();
};

// Body of POST /invoices and, as a list, of POST /invoices/sync. Every rule on the values is the
// sale's.
struct InvoiceCreate {
  std::vector<InvoiceItemCreate> items;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_phone;
  std::string payment_method = "cash";
  double discount = 0;
  std::optional<std::string> notes;
  bool is_paid = true;
  std::optional<std::string> offline_uuid;

  static const records::Record<InvoiceCreate>& record();
};

struct InvoiceItemOut {
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  double quantity = 0;
  double price = 0;
  double subtotal = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> product_barcode;
  std::optional<std::string> product_unit;
  std::optional<double> product_unit_price;
  std::optional<bool> product_is_weighted;

  static const records::Record<InvoiceItemOut>& record();
};

// Answer of GET /invoices/{invoice_id}.
struct InvoiceOut {
  std::int64_t id = 0;
  std::int64_t cashier_id = 0;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_phone;
  std::string payment_method;
  double total = 0;
  double discount = 0;
  double final_total = 0;
  bool invoice_sent_to_telegram = false;
  std::optional<time::Timestamp> invoice_telegram_sent_at;
  std::optional<std::string> invoice_telegram_delivery_status;
  bool is_cancelled = false;
  bool is_paid = true;
  bool is_returned = false;
  double returned_amount = 0;
  time::Timestamp created_at{};
  std::vector<InvoiceItemOut> items;

  static const records::Record<InvoiceOut>& record();
};

struct ReturnItemCreate {
  std::int64_t invoice_item_id = 0;
  double quantity = 0;

  static const records::Record<ReturnItemCreate>& record();
};

// Body of POST /returns; any refund_method text is accepted and stored as sent.
struct ReturnCreate {
  std::int64_t invoice_id = 0;
  std::vector<ReturnItemCreate> items;
  std::optional<std::string> reason;
  std::string refund_method = "cash";

  static const records::Record<ReturnCreate>& record();
};

struct ReturnItemOut {
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::optional<std::string> product_name;
  double quantity = 0;
  double price = 0;
  double subtotal = 0;

  static const records::Record<ReturnItemOut>& record();
};

struct ReturnOut {
  std::int64_t id = 0;
  std::int64_t original_invoice_id = 0;
  std::int64_t cashier_id = 0;
  double total_refunded = 0;
  std::optional<std::string> reason;
  std::string refund_method;
  time::Timestamp created_at{};
  std::vector<ReturnItemOut> items;

  static const records::Record<ReturnOut>& record();
};

// The customer status object; telegram_chat_id and activation_token are always null.
struct CustomerTelegramStatusOut {
  std::optional<std::int64_t> id;
  std::optional<std::string> customer_name;
  std::optional<std::string> phone_number;
  std::optional<std::string> telegram_chat_id;
  std::string telegram_activation_status;
  std::string telegram_status_label;
  std::optional<time::Timestamp> telegram_activated_at;
  std::optional<time::Timestamp> activation_token_expiry;
  std::optional<std::string> activation_url;
  std::optional<std::string> activation_token;

  static const records::Record<CustomerTelegramStatusOut>& record();
};

struct CustomerLookupOut {
  std::int64_t id = 0;
  std::optional<std::string> customer_name;
  std::string phone_number;
  std::optional<std::string> telegram_activation_status;

  static const records::Record<CustomerLookupOut>& record();
};

struct CustomerRecordOut {
  std::int64_t id = 0;
  std::optional<std::string> customer_name;
  std::string phone_number;
  std::string telegram_activation_status;
  std::string telegram_status_label;
  std::optional<std::string> telegram_username;
  std::optional<time::Timestamp> telegram_activated_at;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  static const records::Record<CustomerRecordOut>& record();
};

// Body of POST /customers/telegram/activation-request. The phone keeps its digits (any script)
// only, 7 to 15 of them.
struct CustomerActivationRequest {
  std::optional<std::string> customer_name;
  std::string phone_number;
  std::string session_token;

  static const records::Record<CustomerActivationRequest>& record();
};

// Body of POST /sessions/mobile-bootstrap.
struct MobileBootstrapRequest {
  std::string session_token;

  static const records::Record<MobileBootstrapRequest>& record();
};

// Body of POST /sessions/mobile-bootstrap/consume.
struct MobileBootstrapConsume {
  std::string bootstrap_token;

  static const records::Record<MobileBootstrapConsume>& record();
};

// The phone-number kind of the records: digits kept, 7..15 of them, else kPhoneInvalid.
records::Kind<std::string> phone_number_kind();

}  // namespace zentill::schemas
