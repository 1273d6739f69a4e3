#pragma once
// Purchase invoices from draft to confirmation. A draft's new lines become stock-only products at
// once; confirmation brings every line into stock (price recorded, a batch where one is needed,
// one `purchase` movement). Nothing here commits: the route takes the write lock before its first
// read and commits once, so a failure leaves nothing behind, stock-only products included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "store/models.hpp"
#include "schemas/purchasing_schemas.hpp"

#include <nlohmann/json.hpp>

namespace zentill::purchase_service {

using decimal::Decimal;
using Json = nlohmann::ordered_json;

// Money to 0.01 and quantities to 0.001, from the value's shortest decimal text, ties to even.
Decimal money(double value);
Decimal qty(double value);

struct PurchaseLine {
  models::PurchaseItem item;
  std::optional<models::Product> product;
};
struct PurchaseView {
  models::Purchase purchase;
  std::optional<models::Supplier> supplier;
  std::vector<PurchaseLine> lines;  // by line id
};

// The purchase with its lines, their products and its supplier (one query each); none when absent.
std::optional<PurchaseView> get_purchase(db::Session& session, std::int64_t purchase_id);
// The purchase object; 404 "فاتورة الشراء غير موجودة".
Json purchase_answer(db::Session& session, std::int64_t purchase_id);

// Summaries, newest purchase date first; a non-empty status and a supplier id other than 0 filter.
Json list_purchases(db::Session& session, const std::optional<std::string>& status,
                    std::optional<std::int64_t> supplier_id);

// Each answers the purchase id.
std::int64_t create_purchase_draft(db::Session& session, const schemas::PurchaseCreate& in, std::int64_t user_id);
void update_purchase_draft(db::Session& session, std::int64_t purchase_id, const schemas::PurchaseUpdate& in);
void confirm_purchase(db::Session& session, std::int64_t purchase_id, std::int64_t user_id);
// A cancelled purchase is cancelled again without complaint; a confirmed one is refused.
void cancel_purchase(db::Session& session, std::int64_t purchase_id);

}  // namespace zentill::purchase_service
