#pragma once
// Stock counts: a draft of counted quantities, submitted, then approved, which sets each counted
// product's stock (or batch's quantity) to what was counted, with one adjustment movement per line
// that differs. Nothing here commits: the route takes the write lock before its first read and
// commits once, so an approval's "current" quantities cannot change under it.
#include <cstdint>
#include <optional>
#include <vector>

#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "store/models.hpp"
#include "schemas/purchasing_schemas.hpp"

#include <nlohmann/json.hpp>

namespace zentill::stocktaking_service {

using decimal::Decimal;
using Json = nlohmann::ordered_json;

struct CountLine {
  models::StockCountItem item;
  std::optional<models::Product> product;
  std::optional<models::ProductBatch> batch;
};
struct CountView {
  models::StockCount count;
  std::vector<CountLine> lines;  // by line id
};

// The count with its lines, each with its product and batch (one query each); none when absent.
std::optional<CountView> get_stock_count(db::Session& session, std::int64_t count_id);
// The count object; 404 "جلسة الجرد غير موجودة".
Json stock_count_answer(db::Session& session, std::int64_t count_id);
// Summaries, latest count date first.
Json list_stock_counts(db::Session& session);

struct PreparedLine {
  Decimal counted;
  Decimal system;
  Decimal difference;
};

// Each answers the count id.
std::int64_t create_stock_count(db::Session& session, const schemas::StockCountCreate& in, std::int64_t user_id);
void update_stock_count(db::Session& session, std::int64_t count_id, const schemas::StockCountUpdate& in);
void submit_stock_count(db::Session& session, std::int64_t count_id);
void approve_stock_count(db::Session& session, std::int64_t count_id, std::int64_t approver_id);

}  // namespace zentill::stocktaking_service
