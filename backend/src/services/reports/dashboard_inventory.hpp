#pragma once
// The dashboard's inventory pass: the active products in id order give the stock alerts, the
// near-expiry list and the estimated margin, and each product that the sales folds met becomes
// an entry there (then the inactive ones, by id): into its category, into the head of the
// ranking and as the slow-moving candidate.
#include "framework/db/sqlite.hpp"
#include "services/reports/report_folds.hpp"
#include "services/reports/report_queries.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::dashboard_inventory {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kTopProducts = 10;
inline constexpr std::size_t kAlertItems = 8;

// A product's figures over the period, as its entry is made from its row; the sums of its lines
// in 128 bits (see report_queries::Wide).
struct ProductFigures {
  std::int64_t id = 0;
  std::int64_t stock = 0, min_stock = 0;          // thousandths
  report_queries::Wide sold = 0, returned = 0;    // thousandths
  report_queries::Wide gross = 0, refunded = 0;   // cents
  int first_phase = 0;                            // 0: met among the sale lines, 1: only among the returns
  std::int64_t first_line = 0;
  report_queries::Wide net_qty() const { return sold - returned; }
  report_queries::Wide net_revenue() const { return gross - refunded; }
  // The order of first meeting (sale lines first, each by its first line, then those met only in
  // returns): no two products share it.
  std::pair<int, std::int64_t> met_order() const { return {first_phase, first_line}; }
};

// A product that is listed: its figures and its own texts.
struct ProductEntry : ProductFigures {
  std::string name;
  std::optional<std::string> barcode;
  std::optional<std::string> category_name;
};

struct CategoryEntry {
  std::optional<std::int64_t> id;
  std::string name;
  report_queries::Wide sold = 0, returned = 0, gross = 0, refunded = 0;
  // Of its products, the first met (none yet: after every product).
  std::pair<int, std::int64_t> first_met{std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()};
  report_queries::Wide net_revenue() const { return gross - refunded; }
};

struct Inventory {
  report_queries::Wide margin = 0;  // (price - buy price) x stock, in units of 0.00001
  std::int64_t low = 0, out = 0, near_expiry = 0;
  Json low_items = Json::array(), expiry_items = Json::array();  // the first kAlertItems of each
  // Best net revenue first; among equal figures, in the order of their first product met.
  std::vector<CategoryEntry> categories;
  std::vector<ProductEntry> ranked;  // the head of the ranking, best first
  std::optional<ProductEntry> slow;  // the best ranked of the slow-moving products, when asked
};

// `active`: the active products with their category (id, name, barcode, price and buy price in
// cents, stock and minimum in thousandths, expiry date, category id and name); `by_id`: the
// products by the ids bound to :ids (id, name, barcode, category id and name, stock, minimum).
Inventory read_inventory(db::Session& session, const report_queries::Query& active, report_queries::Query by_id,
                         report_folds::SoldProducts& sold, bool slow_asked);

}  // namespace zentill::dashboard_inventory
