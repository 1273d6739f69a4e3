#pragma once
// The shop's persistent vocabulary: seven text enumerations, the twenty tables (their creating
// statements and named indexes), and one plain row struct per table.
//
// Row structs hold exactly the columns, in table order. A nullable column is a std::optional; a
// column with a program-side default starts with that default, and the timestamps that default
// to "now" start empty and are filled by insert() (fill_insert_defaults). update() writes every
// column and sets updated_at where the table has one; services that write their own SQL set
// `updated_at = ?` with db::sql_timestamp(time::utc_now()) themselves.
//
// Decimal columns are fixed-point (money 0.01, quantities 0.001) and timestamps naive UTC; the
// value codecs are those of framework/db/codec.hpp.
#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::models {

using decimal::Decimal;
using time::Timestamp;

// ---- enumerations -------------------------------------------------------------------------
// The columns hold the plain texts; these give the defaults and let callers check a text.

enum class RoleEnum { admin, supervisor, cashier };
enum class PurchaseStatusEnum { draft, confirmed, cancelled };
enum class BatchStatusEnum { active, depleted, expired };
enum class StockMovementTypeEnum {
  purchase,
  sale,
  sale_return,
  adjustment_in,
  adjustment_out,
  opening_balance,
  writeoff
};
enum class StockReferenceTypeEnum { purchase, invoice, return_ref, stock_count, manual };
enum class StockCountTypeEnum { daily, monthly };
enum class StockCountStatusEnum { draft, submitted, approved, cancelled };

// The texts of each enumeration, in the order of its members.
template <class E>
struct EnumTexts;
template <>
struct EnumTexts<RoleEnum> {
  static constexpr std::array<std::string_view, 3> texts{"admin", "supervisor", "cashier"};
};
template <>
struct EnumTexts<PurchaseStatusEnum> {
  static constexpr std::array<std::string_view, 3> texts{"draft", "confirmed", "cancelled"};
};
template <>
struct EnumTexts<BatchStatusEnum> {
  static constexpr std::array<std::string_view, 3> texts{"active", "depleted", "expired"};
};
template <>
struct EnumTexts<StockMovementTypeEnum> {
  static constexpr std::array<std::string_view, 7> texts{
      "purchase", "sale", "sale_return", "adjustment_in", "adjustment_out", "opening_balance", "writeoff"};
};
template <>
struct EnumTexts<StockReferenceTypeEnum> {
  static constexpr std::array<std::string_view, 5> texts{"purchase", "invoice", "return", "stock_count", "manual"};
};
template <>
struct EnumTexts<StockCountTypeEnum> {
  static constexpr std::array<std::string_view, 2> texts{"daily", "monthly"};
};
template <>
struct EnumTexts<StockCountStatusEnum> {
  static constexpr std::array<std::string_view, 4> texts{"draft", "submitted", "approved", "cancelled"};
};

template <class E>
constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// Exact match (case and blanks count): the columns hold these texts as they are.
template <class E>
constexpr std::optional<E> from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
constexpr bool is_valid_text(std::string_view text) {
  return from_text<E>(text).has_value();
}

// All members in order.
template <class E>
constexpr auto enum_values() {
  std::array<E, EnumTexts<E>::texts.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

// ---- tables of users, cashier sessions, catalog, customers, store and settings -------------

struct User {
  static constexpr std::string_view kTable = "users";
  std::int64_t id = 0;  // 0: not stored yet; insert() lets SQLite number it
  std::string name;
  std::string username;
  std::optional<std::string> phone;
  std::string hashed_password;
  std::optional<std::string> role = std::string(to_text(RoleEnum::cashier));
  std::optional<std::int64_t> cashier_number;
  std::optional<bool> is_active = true;
  std::optional<Timestamp> created_at;
};

// An active cashier session not seen (last activity, else its opening) for longer than this is
// stale: listed as idle, and replaced by a new one when its desk opens or connects again.
inline constexpr int kSessionStaleSeconds = 300;

// A cashier session (one opening of a cash desk); not the database session.
struct Session {
  static constexpr std::string_view kTable = "sessions";
  std::int64_t id = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> session_token;
  std::optional<std::string> mobile_bootstrap_token;
  std::optional<Timestamp> mobile_bootstrap_expires_at;
  std::optional<bool> is_active = true;
  std::optional<Timestamp> opened_at;
  std::optional<Timestamp> closed_at;
  std::optional<Timestamp> last_activity_at;
  std::optional<std::int64_t> invoices_count = 0;
  std::optional<Decimal> total_sales = Decimal::from_units(0, 2);
  std::optional<std::string> disconnect_reason = std::string("active");
  std::optional<bool> is_abnormal = false;
};
using CashierSession = Session;

struct Category {
  static constexpr std::string_view kTable = "categories";
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
};

struct Supplier {
  static constexpr std::string_view kTable = "suppliers";
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> phone;
  std::optional<std::string> contact_name;
  std::optional<std::string> address;
  std::optional<std::string> notes;
  std::optional<bool> is_active = true;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

inline constexpr std::string_view kDefaultProductUnit = "قطعة";

struct Product {
  static constexpr std::string_view kTable = "products";
  std::int64_t id = 0;
  std::optional<std::string> barcode;
  std::string name;
  std::optional<std::string> name_en;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> default_supplier_id;
  std::optional<Decimal> buy_price = Decimal::from_units(0, 2);
  Decimal price;
  std::optional<Decimal> stock = Decimal::from_units(0, 3);
  std::optional<Decimal> min_stock = Decimal::from_units(5000, 3);
  std::optional<std::string> unit = std::string(kDefaultProductUnit);
  std::optional<bool> is_weighted = false;
  std::optional<bool> is_sellable = true;
  std::optional<bool> track_expiry = false;
  std::optional<bool> track_batch = false;
  std::optional<std::string> image;
  std::optional<Timestamp> expiry_date;
  std::optional<bool> is_active = true;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct ProductBarcode {
  static constexpr std::string_view kTable = "product_barcodes";
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::string barcode;
  std::optional<Timestamp> created_at;
};

struct Customer {
  static constexpr std::string_view kTable = "customers";
  std::int64_t id = 0;
  std::optional<std::string> customer_name;
  std::string phone_number;
  std::optional<std::string> telegram_chat_id;
  std::string telegram_activation_status = "inactive";
  std::optional<std::string> telegram_username;
  std::optional<Timestamp> telegram_activated_at;
  std::optional<std::string> last_activation_token;
  std::optional<Timestamp> activation_token_expiry;
  std::optional<Timestamp> last_activation_requested_at;
  std::optional<std::int64_t> pending_cashier_user_id;
  std::optional<std::string> pending_session_token;
  std::optional<std::string> activation_error_message;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct StoreProfile {
  static constexpr std::string_view kTable = "store_profiles";
  std::int64_t id = 0;
  std::string store_id;
  std::string store_name;
  std::string country;
  std::string currency;
  std::string store_type;
  std::optional<std::string> logo_path;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<Timestamp> initialized_at;  // never null once stored
  std::optional<Timestamp> created_at;      // never null once stored
  std::optional<Timestamp> updated_at;      // never null once stored
};

struct SystemSetting {
  static constexpr std::string_view kTable = "system_settings";
  std::int64_t id = 0;
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<Timestamp> updated_at;
};

// ---- tables of sales, returns, purchasing, batches, movements and stock counts --------------

struct Invoice {
  static constexpr std::string_view kTable = "invoices";
  std::int64_t id = 0;
  std::optional<std::int64_t> cashier_id;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_phone;
  std::optional<bool> invoice_sent_to_telegram = false;
  std::optional<Timestamp> invoice_telegram_sent_at;
  std::optional<std::string> invoice_telegram_delivery_status;
  std::optional<std::string> payment_method = std::string("cash");
  std::optional<Decimal> total = Decimal::from_units(0, 2);
  std::optional<Decimal> discount = Decimal::from_units(0, 2);
  std::optional<Decimal> tax_rate = Decimal::from_units(0, 2);
  std::optional<Decimal> tax_amount = Decimal::from_units(0, 2);
  std::optional<Decimal> final_total = Decimal::from_units(0, 2);
  std::optional<std::string> notes;
  std::optional<bool> is_cancelled = false;
  std::optional<bool> is_paid = true;
  std::optional<bool> is_returned = false;
  std::optional<Decimal> returned_amount = Decimal::from_units(0, 2);
  std::optional<std::string> offline_uuid;
  std::optional<Timestamp> created_at;
};

struct InvoiceItem {
  static constexpr std::string_view kTable = "invoice_items";
  std::int64_t id = 0;
  std::optional<std::int64_t> invoice_id;
  std::optional<std::int64_t> product_id;
  Decimal quantity = Decimal::from_units(1000, 3);
  Decimal price;
  Decimal subtotal;
};

struct InvoiceItemBatchAllocation {
  static constexpr std::string_view kTable = "invoice_item_batch_allocations";
  std::int64_t id = 0;
  std::int64_t invoice_item_id = 0;
  std::int64_t batch_id = 0;
  Decimal quantity;
  Decimal returned_quantity = Decimal::from_units(0, 3);
  std::optional<Timestamp> created_at;
};

struct InvoiceReturn {
  static constexpr std::string_view kTable = "invoice_returns";
  std::int64_t id = 0;
  std::int64_t original_invoice_id = 0;
  std::int64_t cashier_id = 0;
  std::optional<Decimal> total_refunded = Decimal::from_units(0, 2);
  std::optional<std::string> reason;
  std::optional<std::string> refund_method = std::string("cash");
  std::optional<Timestamp> created_at;
};

struct InvoiceReturnItem {
  static constexpr std::string_view kTable = "invoice_return_items";
  std::int64_t id = 0;
  std::int64_t return_id = 0;
  std::int64_t invoice_item_id = 0;
  std::int64_t product_id = 0;
  Decimal quantity;
  Decimal price;
  Decimal subtotal;
};

struct Purchase {
  static constexpr std::string_view kTable = "purchases";
  std::int64_t id = 0;
  std::int64_t supplier_id = 0;
  std::string invoice_number;
  std::optional<Timestamp> purchase_date;  // never null once stored
  std::string status = std::string(to_text(PurchaseStatusEnum::draft));
  std::optional<Decimal> subtotal = Decimal::from_units(0, 2);
  std::optional<Decimal> discount_amount = Decimal::from_units(0, 2);
  std::optional<Decimal> total_amount = Decimal::from_units(0, 2);
  std::optional<std::string> notes;
  std::int64_t created_by = 0;
  std::optional<std::int64_t> confirmed_by;
  std::optional<Timestamp> confirmed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct PurchaseItem {
  static constexpr std::string_view kTable = "purchase_items";
  std::int64_t id = 0;
  std::int64_t purchase_id = 0;
  std::int64_t product_id = 0;
  Decimal quantity;
  Decimal purchase_price;
  std::optional<Decimal> selling_price;
  Decimal line_total;
  std::optional<Timestamp> expiry_date;
  std::optional<std::string> batch_number;
  std::optional<std::string> notes;
};

struct ProductBatch {
  static constexpr std::string_view kTable = "product_batches";
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::optional<std::int64_t> purchase_item_id;
  std::optional<std::int64_t> supplier_id;
  std::optional<std::string> batch_number;
  std::optional<Timestamp> expiry_date;
  Decimal received_quantity;
  Decimal available_quantity;
  Decimal purchase_price;
  std::optional<Decimal> selling_price;
  std::optional<Timestamp> received_at;  // never null once stored
  std::string status = std::string(to_text(BatchStatusEnum::active));
  std::optional<Timestamp> created_at;
};

struct StockMovement {
  static constexpr std::string_view kTable = "stock_movements";
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::optional<std::int64_t> batch_id;
  std::string movement_type;
  Decimal quantity;
  std::optional<Decimal> unit_cost;
  std::string reference_type;
  std::optional<std::int64_t> reference_id;
  std::optional<std::string> reason;
  std::optional<std::int64_t> created_by;
  std::optional<Timestamp> created_at;  // never null once stored
};

struct StockCount {
  static constexpr std::string_view kTable = "stock_counts";
  std::int64_t id = 0;
  std::string count_type;
  std::string status = std::string(to_text(StockCountStatusEnum::draft));
  Timestamp count_date{};
  std::optional<std::string> notes;
  std::int64_t created_by = 0;
  std::optional<std::int64_t> approved_by;
  std::optional<Timestamp> approved_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct StockCountItem {
  static constexpr std::string_view kTable = "stock_count_items";
  std::int64_t id = 0;
  std::int64_t stock_count_id = 0;
  std::int64_t product_id = 0;
  std::optional<std::int64_t> batch_id;
  Decimal system_quantity;
  Decimal counted_quantity;
  Decimal difference_quantity;
  std::optional<std::string> adjustment_reason;
  std::optional<std::string> notes;
};

// ---- row access ---------------------------------------------------------------------------
// Defined for the twenty row structs above.

// "id, name, username, ..." in table order; with an alias "u.id, u.name, ...".
template <class T>
const std::string& select_list();
template <class T>
std::string select_list(std::string_view alias);

// Reads the columns of select_list<T>() from the row, starting at column `first`.
template <class T>
T read_row(const db::Row& row, int first = 0);

template <class T>
std::optional<T> find(db::Session& db, std::int64_t id);

// Fills the timestamps that default to the time of the insert and are still empty.
template <class T>
void fill_insert_defaults(T& row, Timestamp now);

// Inserts the row (defaults filled first, with time::utc_now()); a row whose id is 0 gets the next
// number from SQLite. Sets row.id and returns it.
template <class T>
std::int64_t insert(db::Session& db, T& row);

// Writes every column of the row with its id, updated_at (where the table has it) set to
// time::utc_now() first. False when no row has that id.
template <class T>
bool update(db::Session& db, T& row);

// ---- schema -------------------------------------------------------------------------------

struct IndexSchema {
  std::string_view name;
  std::string_view create_sql;
};

struct TableSchema {
  std::string_view name;
  std::string_view create_sql;  // no default clauses: defaults are the program's
  std::vector<IndexSchema> indexes;
};

// The twenty tables, parents before the tables that refer to them.
const std::vector<TableSchema>& tables();

// Creates every table that the file lacks, with its named indexes; a table that exists is left
// as it is, its indexes included. All or nothing, inside the caller's transaction when one is
// open. Returns the names of the tables created.
std::vector<std::string> create_missing_tables(db::Connection& connection);
// The same within the session's transaction (its write lock is taken when none is open yet).
std::vector<std::string> create_missing_tables(db::Session& session);

}  // namespace zentill::models
