#pragma once
// Stock rules shared by every operation that changes stock (sale, returns, purchase confirmation,
// stock-count approval): rounding, whole quantities, the product's stock value, stock movements,
// allocation of a sold line over batches and its return into them; and the read-only stock views.
//
// Nothing here commits. Rows are written inside the caller's transaction (callers that read and
// then change stock take the write lock first, db::Session::begin_write), so the caller's one
// commit keeps them and its rollback, or closing the session, undoes all of it together.
#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "store/models.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::inventory_service {

using decimal::Decimal;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultQuantityLabel = "الكمية";

// ---- rounding -----------------------------------------------------------------------------
// A value becomes a decimal through its shortest decimal text (0.1 is 0.1, not the binary
// expansion); none and empty text count as 0. q3 rounds to 0.001 (quantities), q2 to 0.01
// (money), ties to the even digit. Text that is not a number throws decimal::DecimalError.
using decimal::q3;  // of a decimal
Decimal q3(double value);
Decimal q3(std::string_view text);
Decimal q3(const std::optional<Decimal>& value);
Decimal q3(std::nullopt_t);
template <std::integral I>
Decimal q3(I value) {
  return q3(Decimal::from_int(static_cast<std::int64_t>(value)));
}
inline Decimal q3(const char* text) { return q3(std::string_view(text ? text : "")); }

using decimal::q2;
Decimal q2(double value);
Decimal q2(std::string_view text);
Decimal q2(const std::optional<Decimal>& value);
Decimal q2(std::nullopt_t);
template <std::integral I>
Decimal q2(I value) {
  return q2(Decimal::from_int(static_cast<std::int64_t>(value)));
}
inline Decimal q2(const char* text) { return q2(std::string_view(text ? text : "")); }

// ---- quantities of a product ----------------------------------------------------------------

// The quantity rounded to 0.001; a product that is not weighted takes whole quantities only:
// 400 "{label} للمنتج '{name}' يجب أن تكون رقمًا صحيحًا" otherwise. The sign is not tested.
Decimal normalize_product_quantity(const models::Product& product, const Decimal& quantity,
                                   std::string_view label = kDefaultQuantityLabel);
template <class V>
Decimal normalize_product_quantity(const models::Product& product, const V& quantity,
                                   std::string_view label = kDefaultQuantityLabel) {
  return normalize_product_quantity(product, q3(quantity), label);
}

// Writes the value, rounded to 0.001, into the product's stock (in memory).
void set_product_stock_value(models::Product& product, const Decimal& value);

// The value as an API answers it: an integer for a whole quantity of a product that is not
// weighted (5), else a number with a fraction (5.0, 2.5).
Json serialize_product_quantity(const models::Product& product, const Decimal& value);
Json serialize_product_quantity(const models::Product& product, const std::optional<Decimal>& value);

// Raises or lowers the product's stock (in memory) by the quantity, which must be whole for a
// product that is not weighted (label "الكمية"). A rise past the stock column answers 400
// "مخزون المنتج '{name}' يتجاوز الحد المسموح به"; there is no lower bound; no movement is
// written. The caller writes the row (write_product_stock or models::update).
void apply_quantity_to_product(models::Product& product, const Decimal& quantity, bool increase);
template <class V>
void apply_quantity_to_product(models::Product& product, const V& quantity, bool increase) {
  apply_quantity_to_product(product, q3(quantity), increase);
}

// Writes the product's stock column (and updated_at) within the caller's transaction.
void write_product_stock(db::Session& session, const models::Product& product);

// ---- movements ----------------------------------------------------------------------------

// Movement and reference types as the ledger stores them.
inline constexpr std::string_view kMovementPurchase = "purchase";
inline constexpr std::string_view kMovementSale = "sale";
inline constexpr std::string_view kMovementSaleReturn = "sale_return";
inline constexpr std::string_view kMovementAdjustmentIn = "adjustment_in";
inline constexpr std::string_view kMovementAdjustmentOut = "adjustment_out";
inline constexpr std::string_view kReferencePurchase = "purchase";
inline constexpr std::string_view kReferenceInvoice = "invoice";
inline constexpr std::string_view kReferenceReturn = "return";
inline constexpr std::string_view kReferenceStockCount = "stock_count";

// Inserts one stock_movements row: quantity rounded to 0.001 (its sign is not tested), unit cost
// to 0.01 when given, created_at now (UTC). Answers the row with its id.
models::StockMovement create_stock_movement(db::Session& session, std::int64_t product_id,
                                            std::string_view movement_type, const Decimal& quantity,
                                            std::string_view reference_type,
                                            std::optional<std::int64_t> reference_id,
                                            std::optional<std::int64_t> created_by,
                                            std::optional<std::int64_t> batch_id = std::nullopt,
                                            std::optional<Decimal> unit_cost = std::nullopt,
                                            std::optional<std::string> reason = std::nullopt);

// ---- batches of a sold line ---------------------------------------------------------------

// Spreads a sold line over the product's batches that hold stock: earliest expiry first (none
// last), then oldest receipt, then lowest id; each taken batch is lowered (and marked depleted at
// 0), gets an allocation row for the item (whose id must be stored) and a `sale` movement
// (reference `invoice` with reference_id). Answers false, writing nothing, for a quantity of 0 or
// less or when no batch holds stock (the caller then writes one movement without batch). When the
// batches hold less than the quantity: 409, before anything is changed. The product's stock is
// the caller's to change.
bool allocate_invoice_item_batches(db::Session& session, const models::Product& product,
                                   const models::InvoiceItem& item, const Decimal& quantity,
                                   std::optional<std::int64_t> reference_id, std::optional<std::int64_t> created_by,
                                   std::optional<Decimal> unit_cost = std::nullopt,
                                   std::optional<std::string> reason = std::nullopt);

// A sold line with what a return needs at hand: its product and its allocations, each with its
// batch (none when the batch row is gone), in the order in which they were made.
struct ItemAllocation {
  models::InvoiceItemBatchAllocation allocation;
  std::optional<models::ProductBatch> batch;
};
struct InvoiceItemWithAllocations {
  models::InvoiceItem item;
  std::optional<models::Product> product;
  std::vector<ItemAllocation> allocations;
};

// Loads the item's product and allocations with their batches (one query for the allocations
// and batches), ordered by creation time (none first), then id.
InvoiceItemWithAllocations load_invoice_item_allocations(db::Session& session, const models::InvoiceItem& item);

// Puts a returned quantity back into the batches the line was taken from, first-taken first; a
// depleted batch that gets stock back is active again. Each allocation's returned quantity grows
// by what it took back, and each batch restored gets a `sale_return` movement (reference `return`
// with reference_id). Answers false, writing nothing, when the item has no allocations. When the
// allocations cannot take the whole quantity: 409, before anything is changed. Updates the rows
// in `item` as it writes them. The product's stock is the caller's to change.
bool restore_invoice_item_batches(db::Session& session, InvoiceItemWithAllocations& item, const Decimal& quantity,
                                  std::optional<std::int64_t> reference_id, std::optional<std::int64_t> created_by,
                                  std::optional<Decimal> unit_cost = std::nullopt,
                                  std::optional<std::string> reason = std::nullopt);

// What the system holds: with a batch id (not 0) that batch's available quantity when it belongs
// to the product (a fractional number, 0.0 otherwise); else the product's stock as
// serialize_product_quantity shows it (0.0 for a product that does not exist).
Json product_system_quantity(db::Session& session, std::int64_t product_id,
                             std::optional<std::int64_t> batch_id = std::nullopt);
// The same rule on rows already loaded: `batch` is the line's batch, when it names one (none for
// a product line), which counts only when it belongs to the product.
Json product_system_quantity(const models::Product& product, const models::ProductBatch* batch, bool names_batch);

// Arabic stored as UTF-8 bytes once read as Windows-1252 characters, repaired for display: the
// text trimmed (none when blank); unchanged unless it holds Ø, Ù or Ã and re-encodes to valid
// UTF-8.
std::optional<std::string> repair_mojibake_text(const std::optional<std::string>& text);
std::optional<std::string> repair_mojibake_text(std::string_view text);
inline std::optional<std::string> repair_mojibake_text(const std::string& text) {
  return repair_mojibake_text(std::string_view(text));
}

// ---- read-only stock views ----------------------------------------------------------------

// {"summary": ..., "items": [...]}: active products by name with their status ("out" at stock 0
// or below, "low" at or below the minimum, else "ok") and stock values.
Json build_inventory_overview(db::Session& session);
// Batches by expiry (none last), then newest receipt; one product's batches all, else at most
// `limit` (clamped to 1..2000; 0 for no limit).
Json build_batches_overview(db::Session& session, std::optional<std::int64_t> product_id = std::nullopt,
                            std::int64_t limit = 500);

struct MovementFilter {
  std::optional<std::int64_t> product_id;
  std::optional<std::string> movement_type;
  // Naive UTC bounds (from local days): created_at >= from, created_at < to.
  std::optional<time::Timestamp> from;
  std::optional<time::Timestamp> to;
  std::int64_t limit = 300;  // clamped to 1..1000; 0 for no limit
};
// The ledger, newest first; reasons repaired for display.
Json build_stock_movements(db::Session& session, const MovementFilter& filter);
// The largest `days` for which now + days is still a date the system can hold.
std::int64_t max_near_expiry_days();
// Batches whose expiry date lies at or before now + days (past ones included), by expiry.
// `days` must lie within ±max_near_expiry_days() (std::out_of_range otherwise).
Json build_near_expiry(db::Session& session, std::int64_t days = 30);

// The one read of allocation: a product's batches that hold stock, in the order they are taken.
const std::string& allocation_batches_sql();
// The number of columns in a select list ("a.id, a.name" is 2): where a joined row's further
// columns begin.
int column_count(std::string_view select_list);

}  // namespace zentill::inventory_service
