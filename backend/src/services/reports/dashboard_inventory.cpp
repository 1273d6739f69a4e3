#include "services/reports/dashboard_inventory.hpp"

#include "framework/time/timestamp.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

namespace zentill::dashboard_inventory {

namespace {

using namespace std::chrono;
using report_queries::quantity;

constexpr const char* kUncategorized = "غير مصنف";

// The product ranking: net quantity, then net revenue, both largest first, then the order met.
// A total order, so any way of finding its head finds the same head.
bool ranks_before(const ProductFigures& a, const ProductFigures& b) {
  if (a.net_qty() != b.net_qty()) return a.net_qty() > b.net_qty();
  if (a.net_revenue() != b.net_revenue()) return a.net_revenue() > b.net_revenue();
  return a.met_order() < b.met_order();
}

std::optional<std::string> text_or_null(const db::Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  return std::string(cell.text());
}

}  // namespace

Inventory read_inventory(db::Session& session, const report_queries::Query& active, report_queries::Query by_id,
                         report_folds::SoldProducts& sold, bool slow_asked) {
  Inventory inv;
  const tz::Timestamp now = tz::utc_now();
  const local_days today = tz::local_day(now);
  const tz::Timestamp expiry_limit = now + days{30};
  std::unordered_map<std::int64_t, std::size_t> category_at;
  std::optional<std::size_t> uncategorized;
  auto& categories = inv.categories;
  auto& ranked = inv.ranked;
  ranked.reserve(kTopProducts + 1);
  // Each product the passes met counts once, from its row's cells, as the rows go by: into its
  // category, into the head of the ranking and as the slow-moving candidate. Only the products
  // kept there copy their texts.
  const auto add_entry = [&](std::int64_t id, const db::Cell& name, const db::Cell& barcode, const db::Cell& category,
                             const db::Cell& category_name, std::int64_t stock, std::int64_t min_stock) {
    const auto found = sold.take(id);
    if (!found) return;
    ProductFigures f;
    f.id = id;
    f.stock = stock;
    f.min_stock = min_stock;
    f.first_phase = found->sale.met ? 0 : 1;
    f.first_line = found->sale.met ? found->sale.first_line : found->returned.first_line;
    f.sold = found->sale.qty;
    f.gross = found->sale.amount;
    f.returned = found->returned.qty;
    f.refunded = found->returned.amount;
    const auto entry = [&] {
      ProductEntry e;
      static_cast<ProductFigures&>(e) = f;
      e.name = std::string(name.text());
      e.barcode = text_or_null(barcode);
      e.category_name = text_or_null(category_name);
      return e;
    };

    std::size_t at = 0;
    if (!category.is_null()) {
      auto [it, added] = category_at.try_emplace(category.integer(), categories.size());
      if (added) {
        categories.push_back(CategoryEntry{category.integer(),
                                           category_name.is_null() ? kUncategorized : std::string(category_name.text())});
      }
      at = it->second;
    } else {
      if (!uncategorized) {
        uncategorized = categories.size();
        categories.push_back(CategoryEntry{std::nullopt, kUncategorized});
      }
      at = *uncategorized;
    }
    CategoryEntry& c = categories[at];
    c.first_met = std::min(c.first_met, f.met_order());
    c.sold += f.sold;
    c.returned += f.returned;
    c.gross += f.gross;
    c.refunded += f.refunded;

    if (ranked.size() < kTopProducts || ranks_before(f, ranked.back())) {
      const auto place = std::upper_bound(ranked.begin(), ranked.end(), f,
                                          [](const ProductFigures& a, const ProductEntry& b) { return ranks_before(a, b); });
      ranked.insert(place, entry());
      if (ranked.size() > kTopProducts) ranked.pop_back();
    }
    // stock > max(1.5 x min_stock, 5), in thousandths and doubled to stay whole.
    if (slow_asked && 2 * f.stock > std::max<std::int64_t>(3 * f.min_stock, 10000) && f.net_qty() <= 1000 &&
        (!inv.slow || ranks_before(f, *inv.slow))) {
      inv.slow = entry();
    }
  };
  // Cells: one call into the statement per column, each column read once (NULL reads as 0 or "").
  report_queries::each_row(session, active, [&](const db::Row& row) {
    const std::int64_t id = row.integer(0);
    const db::Cell name_cell = row.cell(1), barcode_cell = row.cell(2);
    const std::int64_t price = row.integer(3), buy = row.integer(4);
    const std::int64_t stock = row.integer(5), min_stock = row.integer(6);
    add_entry(id, name_cell, barcode_cell, row.cell(8), row.cell(9), stock, min_stock);
    // Texts stay views into the row: only the few listed items copy them.
    const std::string_view name = name_cell.text();
    const auto barcode_json = [&barcode_cell] {
      return barcode_cell.is_null() ? Json(nullptr) : Json(std::string(barcode_cell.text()));
    };
    inv.margin += static_cast<report_queries::Wide>(price - buy) * stock;
    const char* status = stock <= 0 ? "out" : (stock <= min_stock ? "low" : nullptr);
    if (status) {
      (stock <= 0 ? inv.out : inv.low) += 1;
      if (inv.low_items.size() < kAlertItems) {
        inv.low_items.push_back(Json{{"id", id},
                                     {"name", std::string(name)},
                                     {"barcode", barcode_json()},
                                     {"stock", quantity(stock)},
                                     {"min_stock", quantity(min_stock)},
                                     {"status", status}});
      }
    }
    if (const db::Cell expiry_cell = row.cell(7); !expiry_cell.is_null()) {
      if (const auto expiry = time::parse_timestamp(expiry_cell.text()); expiry && *expiry <= expiry_limit) {
        ++inv.near_expiry;
        if (inv.expiry_items.size() < kAlertItems) {
          const tz::LocalTime local = tz::to_local(*expiry);
          const std::int64_t days_left = (floor<days>(local.wall) - today).count();
          inv.expiry_items.push_back(Json{{"id", id},
                                          {"name", std::string(name)},
                                          {"barcode", barcode_json()},
                                          {"stock", quantity(stock)},
                                          {"expiry_date", tz::local_iso(local)},
                                          {"days_left", days_left},
                                          {"status", days_left < 0 ? "expired" : "warning"}});
        }
      }
    }
  });

  // Sold products that the inventory pass did not list (inactive ones), by id. Sale lines whose
  // product is gone stay out of the product figures, as a join with products leaves them (the
  // return lines are joined with products in SQL).
  by_id.params = {{":ids", sold.untaken_ids_json()}};
  report_queries::each_row(session, by_id, [&](const db::Row& row) {
    add_entry(row.integer(0), row.cell(1), row.cell(2), row.cell(3), row.cell(4), row.integer(5), row.integer(6));
  });
  // Categories keep the order of their first product met among equal figures.
  std::stable_sort(categories.begin(), categories.end(), [](const CategoryEntry& a, const CategoryEntry& b) {
    if (a.net_revenue() != b.net_revenue()) return a.net_revenue() > b.net_revenue();
    return a.first_met < b.first_met;
  });
  return inv;
}

}  // namespace zentill::dashboard_inventory
