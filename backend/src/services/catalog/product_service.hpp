#pragma once
// The catalog's rules: the sale mode a product takes from the store's type, the product list, the
// manager's stock and expiry alerts, setup candidates, and creating, preparing for sale,
// changing and retiring products and their barcodes. Operations that write leave the commit to
// the route, which takes the write lock before it starts.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "schemas/catalog_schemas.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::product_service {

using Json = nlohmann::ordered_json;

struct SaleMode {
  bool is_weighted = false;
  bool sell_without_barcode = false;
};

// Weighted only where the store's type sells by weight (no store: it does not); a product asked
// for as weighted elsewhere is sold without barcode instead.
SaleMode resolve_product_sale_mode(db::Session& session, bool is_weighted, bool sell_without_barcode);

// The query of active products by name (sellable ones only when asked; with a category when
// by_category, its one parameter), served by idx_products_active_sellable_name.
std::string build_product_query(bool sellable_only, bool by_category = false);
// The query of the list's extra barcodes by product: every one (one pass; the list takes those
// of its products), or with a category those of its listed products (the same one parameter).
std::string build_extras_query(bool sellable_only, bool by_category);

// Every category, by id.
std::vector<models::Category> list_categories(db::Session& session);

// The JSON text of GET /products: active products by name, sellable ones only when asked, of one
// category when given, each with its extra barcodes; written row by row from two statements.
std::string list_products(db::Session& session, std::optional<std::int64_t> category_id, bool sellable_only);

// The JSON text of the stored product with its extra barcodes, as one item of the list;
// 404 "المنتج غير موجود" without it.
std::string product_answer(db::Session& session, std::int64_t product_id);

// {"counts": ..., "details": ...} of out of stock, low stock, expired and near expiry (7 days)
// active products, days judged by the computer's own calendar.
Json product_alerts(db::Session& session);

// Active products, stock-only first, then by name; q (trimmed) matched in name or barcode;
// limit clamped to 1..30.
Json setup_candidates(db::Session& session, std::optional<std::string> q, std::int64_t limit);

std::int64_t create_product(db::Session& session, const schemas::ProductCreate& in);
void prepare_for_sale(db::Session& session, std::int64_t product_id, const schemas::ProductPrepareForSale& in);
void update_product(db::Session& session, std::int64_t product_id, const schemas::ProductUpdate& in);
// 409 once the product has stock, a purchase line, a batch, a movement or an invoice line.
void retire_product(db::Session& session, std::int64_t product_id);

// ---- barcodes -----------------------------------------------------------------------------

// The answer of the active, sellable product with this main or extra barcode (checked as EAN-13
// first); 404 "المنتج غير موجود".
std::string find_by_barcode(db::Session& session, const std::string& barcode);
// The id of the active, sellable product whose main barcode, else extra barcode, is exactly the
// code (no check, no trimming).
std::optional<std::int64_t> find_sellable_product_id(db::Session& session, const std::string& code);
// Adds an extra barcode; answers false when nothing changed (the product holds it already).
bool add_extra_barcode(db::Session& session, std::int64_t product_id, const std::string& barcode);
void delete_extra_barcode(db::Session& session, std::int64_t product_id, std::int64_t barcode_id);
Json printable_barcode(db::Session& session, std::int64_t product_id);

}  // namespace zentill::product_service
