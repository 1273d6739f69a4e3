// The read-only stock views of inventory_service: each reads its rows with their related rows
// in one joined query, never one query per row.
#include "services/stock/inventory_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/decimal/decimal.hpp"
#include "services/reports/report_queries.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zentill::inventory_service {

namespace {

using std::chrono::days;

using json::iso_or_null;
using json::number_or_null;
using json::number_or_zero;
using json::or_null;

// A limit below 1 becomes 1, because SQLite reads a negative LIMIT as no limit: passing -5 through
// would return the whole table. Callers test for 0 first, since here 0 would turn into 1 as well.
std::int64_t clamp_limit(std::int64_t limit, std::int64_t high) { return std::clamp<std::int64_t>(limit, 1, high); }

}  // namespace

// Works in one pass over the rows and keeps every value in exact integer units until it is shown,
// so the summary does not add up rounded amounts. Three items of stock 0.333 at price 0.10 give
// 333 × 10 = 3330 units each and 9990 together, and only that sum is turned into money.
Json build_inventory_overview(db::Session& session) {
  static const std::string sql = "SELECT " + models::select_list<models::Product>("p") +
                                 ", c.name, s.name FROM products p"
                                 " LEFT JOIN categories c ON c.id = p.category_id"
                                 " LEFT JOIN suppliers s ON s.id = p.default_supplier_id"
                                 " WHERE p.is_active = 1 ORDER BY p.name, p.id";
  // Place of the first joined column: the product's own columns fill 0 to extra - 1, c.name sits
  // at extra and s.name at extra + 1. The joined names must therefore stay directly behind the
  // select list, in this order.
  static const int extra = column_count(models::select_list<models::Product>());
  Json items = Json::array();
  std::int64_t total = 0, low = 0, out = 0;
  // Cents times thousandths, exact: the top price times the top stock needs 10^20 units, and the
  // totals add the exact values.
  report_queries::Wide total_buy = 0, total_sell = 0;
  for (const db::Row& row : session.query(sql)) {
    const auto p = models::read_row<models::Product>(row);
    const double s = number_or_zero(p.stock);
    const double m = number_or_zero(p.min_stock);
    // "out" is tested first, so a product counts under one status only. Stock 3 with minimum 5 is
    // low; stock 0 with minimum 0 is out; with a minimum of 0 nothing is ever low, since stock
    // above 0 is already ok.
    const std::string_view status = s <= 0 ? "out" : s <= m ? "low" : "ok";
    const report_queries::Wide stock = q3(p.stock).units();
    // Stock 2.5 at 4.00 gives 2500 × 400 = 1,000,000 units of 1/100000, which is 10.00. Negative
    // stock gives a negative value and lowers the totals.
    const report_queries::Wide buy_value = stock * q2(p.buy_price).units();
    const report_queries::Wide sell_value = stock * q2(p.price).units();
    ++total;
    if (status == "out") ++out;
    if (status == "low") ++low;
    // A product of two stored values takes up to 126 bits: their sum may pass 128.
    total_buy = report_queries::checked_add(total_buy, buy_value);
    total_sell = report_queries::checked_add(total_sell, sell_value);
    Json item = Json::object();
    item["id"] = p.id;
    item["barcode"] = or_null(p.barcode);
    item["name"] = p.name;
    item["category_id"] = or_null(p.category_id);
    item["category_name"] = or_null(row.get<std::optional<std::string>>(extra));
    item["supplier_id"] = or_null(p.default_supplier_id);
    item["supplier_name"] = or_null(row.get<std::optional<std::string>>(extra + 1));
    item["stock"] = serialize_product_quantity(p, p.stock);
    item["min_stock"] = serialize_product_quantity(p, p.min_stock);
    // An empty unit is shown as the default one, just like a missing unit.
    item["unit"] = p.unit && !p.unit->empty() ? *p.unit : std::string(models::kDefaultProductUnit);
    item["buy_price"] = number_or_zero(p.buy_price);
    item["price"] = p.price.to_double();
    item["buy_value"] = report_queries::money_of_units(buy_value);
    item["sell_value"] = report_queries::money_of_units(sell_value);
    item["track_expiry"] = p.track_expiry.value_or(false);
    item["track_batch"] = p.track_batch.value_or(false);
    item["is_sellable"] = p.is_sellable.value_or(false);
    item["status"] = std::string(status);
    items.push_back(std::move(item));
  }
  // The profit is the difference of the exact totals, not of the two rounded amounts next to it,
  // and it is negative when the stock cost more than it sells for.
  Json summary = {{"total_products", total},
                  {"low_stock_count", low},
                  {"out_of_stock", out},
                  {"total_buy_value", report_queries::money_of_units(total_buy)},
                  {"total_sell_value", report_queries::money_of_units(total_sell)},
                  {"potential_profit", report_queries::money_of_units(report_queries::checked_subtract(total_sell, total_buy))}};
  return Json{{"summary", std::move(summary)}, {"items", std::move(items)}};
}

// The text depends on the arguments, so it is built on each call; only the column count, which
// depends on the model alone, is kept between calls. Left joins keep a batch in the list when its
// product or supplier row is not found, with null for the name.
Json build_batches_overview(db::Session& session, std::optional<std::int64_t> product_id, std::int64_t limit) {
  std::string sql = "SELECT " + models::select_list<models::ProductBatch>("b") +
                    ", p.name, s.name FROM product_batches b"
                    " LEFT JOIN products p ON p.id = b.product_id"
                    " LEFT JOIN suppliers s ON s.id = b.supplier_id";
  // A product id of 0 means no filter, the same as no id.
  const bool one_product = product_id && *product_id != 0;
  if (one_product) sql += " WHERE b.product_id = ?";
  // "IS NULL" yields 0 for a dated batch and 1 for an undated one. Without it SQLite would put the
  // undated batches first, as NULL sorts lowest. The id settles ties, so the limit cuts at the
  // same place each time.
  sql += " ORDER BY b.expiry_date IS NULL, b.expiry_date, b.received_at DESC, b.id DESC";
  if (!one_product && limit != 0) sql += " LIMIT " + std::to_string(clamp_limit(limit, 2000));
  static const int extra = column_count(models::select_list<models::ProductBatch>());

  db::Statement st = session.prepare(sql);
  // Bound under the same condition that added the placeholder; the two must change together.
  if (one_product) st.bind(1, *product_id);
  Json out = Json::array();
  while (st.step()) {
    const auto b = models::read_row<models::ProductBatch>(st);
    out.push_back({{"id", b.id},
                   {"product_id", b.product_id},
                   {"product_name", or_null(st.get<std::optional<std::string>>(extra))},
                   {"supplier_name", or_null(st.get<std::optional<std::string>>(extra + 1))},
                   {"batch_number", or_null(b.batch_number)},
                   {"expiry_date", iso_or_null(b.expiry_date)},
                   {"received_quantity", b.received_quantity.to_double()},
                   {"available_quantity", b.available_quantity.to_double()},
                   {"purchase_price", b.purchase_price.to_double()},
                   {"selling_price", number_or_null(b.selling_price)},
                   {"status", b.status},
                   {"received_at", iso_or_null(b.received_at)}});
  }
  return out;
}

// "WHERE 1 = 1" lets each filter be added as a further AND without knowing whether it is the
// first. Each placeholder is bound below under the condition that added it, so a new filter needs
// both parts.
Json build_stock_movements(db::Session& session, const MovementFilter& filter) {
  std::string sql = "SELECT " + models::select_list<models::StockMovement>("m") +
                    ", p.name, b.batch_number FROM stock_movements m"
                    " LEFT JOIN products p ON p.id = m.product_id"
                    " LEFT JOIN product_batches b ON b.id = m.batch_id WHERE 1 = 1";
  const bool by_product = filter.product_id && *filter.product_id != 0;
  const bool by_type = filter.movement_type && !filter.movement_type->empty();
  if (by_product) sql += " AND m.product_id = :product";
  if (by_type) sql += " AND m.movement_type = :type";
  if (filter.from) sql += " AND m.created_at >= :from";
  if (filter.to) sql += " AND m.created_at < :to";
  // Movements stamped with the same time fall back to the id, so the one inserted later comes
  // first.
  sql += " ORDER BY m.created_at DESC, m.id DESC";
  if (filter.limit != 0) sql += " LIMIT " + std::to_string(clamp_limit(filter.limit, 1000));
  static const int extra = column_count(models::select_list<models::StockMovement>());

  db::Statement st = session.prepare(sql);
  if (by_product) st.bind("product", *filter.product_id);
  if (by_type) st.bind("type", *filter.movement_type);
  if (filter.from) st.bind("from", db::sql_timestamp(*filter.from));
  // The upper bound is exclusive, so neighbouring days do not overlap: with bounds at midnight, a
  // movement made exactly at midnight belongs to the later day alone.
  if (filter.to) st.bind("to", db::sql_timestamp(*filter.to));
  Json out = Json::array();
  while (st.step()) {
    const auto m = models::read_row<models::StockMovement>(st);
    out.push_back({{"id", m.id},
                   {"product_id", m.product_id},
                   {"product_name", or_null(st.get<std::optional<std::string>>(extra))},
                   {"batch_id", or_null(m.batch_id)},
                   {"batch_number", or_null(st.get<std::optional<std::string>>(extra + 1))},
                   {"movement_type", m.movement_type},
                   {"quantity", m.quantity.to_double()},
                   {"unit_cost", number_or_null(m.unit_cost)},
                   {"reference_type", m.reference_type},
                   {"reference_id", or_null(m.reference_id)},
                   {"reason", or_null(repair_mojibake_text(m.reason))},
                   {"created_at", iso_or_null(m.created_at)}});
  }
  return out;
}

namespace {

// The span of dates that the stored text form holds: years 1 to 9999.
constexpr time::Timestamp kEarliest = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
// The end lies in the last minute of the day, not at its midnight, so the time of day does not
// cost a day: with now at 10:00, 9999-12-31 10:00 is still within reach.
constexpr time::Timestamp kLatest =
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::hours{23} + std::chrono::minutes{59};

}  // namespace

// Takes the shorter of the distances to both ends, so that adding and subtracting the result both
// stay inside the span. Until about the year 5000 the past side is the shorter one. The result
// follows the clock and should not be stored.
std::int64_t max_near_expiry_days() {
  const auto now = tz::utc_now();
  const auto ahead = std::chrono::floor<days>(kLatest - now).count();
  const auto behind = std::chrono::floor<days>(now - kEarliest).count();
  return std::min<std::int64_t>(ahead, behind);
}

Json build_near_expiry(db::Session& session, std::int64_t days_ahead) {
  const std::int64_t bound = max_near_expiry_days();
  // Must come before the addition below: a huge day count could overflow the time value or give a
  // year that the stored text cannot express.
  if (days_ahead > bound || days_ahead < -bound) throw std::out_of_range("days outside the dates the system holds");
  const auto now = tz::utc_now();
  const auto limit_date = now + days{days_ahead};
  static const std::string sql =
      "SELECT b.id, b.product_id, p.name, b.batch_number, b.expiry_date, b.available_quantity"
      " FROM product_batches b LEFT JOIN products p ON p.id = b.product_id"
      " WHERE b.expiry_date IS NOT NULL AND b.expiry_date <= ? ORDER BY b.expiry_date, b.id";
  Json out = Json::array();
  // The numbers passed to the row readers below are places in this SELECT (4 is the expiry date, 5
  // the available quantity), so its columns cannot be reordered alone.
  for (const db::Row& row : session.query(sql, db::sql_timestamp(limit_date))) {
    const auto expiry = db::get_timestamp(row, 4);
    // Floor rounds towards the past: a batch that expired six hours ago gives -1 and is "expired",
    // where plain truncation would give 0 and "warning". One that expires in six hours gives 0 and
    // stays a warning.
    const auto left = std::chrono::floor<days>(expiry - now).count();
    out.push_back({{"batch_id", row.get<std::int64_t>(0)},
                   {"product_id", row.get<std::int64_t>(1)},
                   {"product_name", or_null(row.get<std::optional<std::string>>(2))},
                   {"batch_number", or_null(row.get<std::optional<std::string>>(3))},
                   {"expiry_date", time::format_iso(expiry)},
                   {"available_quantity", db::get_decimal(row, 5, 3).to_double()},
                   {"days_left", left},
                   {"status", left < 0 ? "expired" : "warning"}});
  }
  return out;
}

}  // namespace zentill::inventory_service
