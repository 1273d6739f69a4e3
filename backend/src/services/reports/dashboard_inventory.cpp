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

Json text_json(const db::Cell& cell) { return cell.is_null() ? Json(nullptr) : Json(std::string(cell.text())); }

// A product as a row hands it over, its texts still views into the row.
struct ProductCells {
  std::int64_t id = 0;
  db::Cell name, barcode, category, category_name;
  std::int64_t stock = 0, min_stock = 0;  // thousandths
};

ProductFigures figures_of(const ProductCells& p, const report_folds::SoldProducts::Met& found) {
  ProductFigures f;
  f.id = p.id;
  f.stock = p.stock;
  f.min_stock = p.min_stock;
  f.first_phase = found.sale.met ? 0 : 1;
  f.first_line = found.sale.met ? found.sale.first_line : found.returned.first_line;
  f.sold = found.sale.qty;
  f.gross = found.sale.amount;
  f.returned = found.returned.qty;
  f.refunded = found.returned.amount;
  return f;
}

ProductEntry entry_of(const ProductFigures& f, const ProductCells& p) {
  ProductEntry e;
  static_cast<ProductFigures&>(e) = f;
  e.name = std::string(p.name.text());
  e.barcode = text_or_null(p.barcode);
  e.category_name = text_or_null(p.category_name);
  return e;
}

// Each product the passes met counts once, from its row's cells, as the rows go by: into its
// category, into the head of the ranking and as the slow-moving candidate. Only the products
// kept there copy their texts.
class SoldEntries {
 public:
  SoldEntries(Inventory& inv, report_folds::SoldProducts& sold, bool slow_asked)
      : inv_(inv), sold_(sold), slow_asked_(slow_asked) {
    inv_.ranked.reserve(kTopProducts + 1);
  }

  void add(const ProductCells& p) {
    const auto found = sold_.take(p.id);
    if (!found) return;
    const ProductFigures f = figures_of(p, *found);
    add_to_category(f, category_of(p));
    if (inv_.ranked.size() < kTopProducts || ranks_before(f, inv_.ranked.back())) {
      const auto place = std::upper_bound(inv_.ranked.begin(), inv_.ranked.end(), f,
                                          [](const ProductFigures& a, const ProductEntry& b) { return ranks_before(a, b); });
      inv_.ranked.insert(place, entry_of(f, p));
      if (inv_.ranked.size() > kTopProducts) inv_.ranked.pop_back();
    }
    // stock > max(1.5 x min_stock, 5), in thousandths and doubled to stay whole (in 128 bits, as
    // a stored stock may take all 64).
    using report_queries::Wide;
    if (slow_asked_ && 2 * Wide{f.stock} > std::max<Wide>(3 * Wide{f.min_stock}, 10000) && f.net_qty() <= 1000 &&
        (!inv_.slow || ranks_before(f, *inv_.slow))) {
      inv_.slow = entry_of(f, p);
    }
  }

 private:
  // The product's category, made when its first product is met; products without one share one.
  CategoryEntry& category_of(const ProductCells& p) {
    auto& categories = inv_.categories;
    if (p.category.is_null()) {
      if (!uncategorized_) {
        uncategorized_ = categories.size();
        categories.push_back(CategoryEntry{std::nullopt, kUncategorized});
      }
      return categories[*uncategorized_];
    }
    auto [it, added] = category_at_.try_emplace(p.category.integer(), categories.size());
    if (added) {
      categories.push_back(
          CategoryEntry{p.category.integer(), p.category_name.is_null() ? kUncategorized : std::string(p.category_name.text())});
    }
    return categories[it->second];
  }

  static void add_to_category(const ProductFigures& f, CategoryEntry& c) {
    c.first_met = std::min(c.first_met, f.met_order());
    c.sold += f.sold;
    c.returned += f.returned;
    c.gross += f.gross;
    c.refunded += f.refunded;
  }

  Inventory& inv_;
  report_folds::SoldProducts& sold_;
  const bool slow_asked_;
  std::unordered_map<std::int64_t, std::size_t> category_at_;
  std::optional<std::size_t> uncategorized_;
};

// Out of stock, or at or below its minimum; the first kAlertItems of either are listed.
void count_stock_alert(Inventory& inv, const ProductCells& p) {
  const char* status = p.stock <= 0 ? "out" : (p.stock <= p.min_stock ? "low" : nullptr);
  if (!status) return;
  (p.stock <= 0 ? inv.out : inv.low) += 1;
  if (inv.low_items.size() >= kAlertItems) return;
  inv.low_items.push_back(Json{{"id", p.id},
                               {"name", std::string(p.name.text())},
                               {"barcode", text_json(p.barcode)},
                               {"stock", quantity(p.stock)},
                               {"min_stock", quantity(p.min_stock)},
                               {"status", status}});
}

// Expired or expiring by `limit`; the first kAlertItems are listed with their local days left.
void count_near_expiry(Inventory& inv, const ProductCells& p, const db::Cell& expiry_cell, tz::Timestamp limit,
                       local_days today) {
  if (expiry_cell.is_null()) return;
  const auto expiry = time::parse_timestamp(expiry_cell.text());
  if (!expiry || *expiry > limit) return;
  ++inv.near_expiry;
  if (inv.expiry_items.size() >= kAlertItems) return;
  const tz::LocalTime local = tz::to_local(*expiry);
  const std::int64_t days_left = (floor<days>(local.wall) - today).count();
  inv.expiry_items.push_back(Json{{"id", p.id},
                                  {"name", std::string(p.name.text())},
                                  {"barcode", text_json(p.barcode)},
                                  {"stock", quantity(p.stock)},
                                  {"expiry_date", tz::local_iso(local)},
                                  {"days_left", days_left},
                                  {"status", days_left < 0 ? "expired" : "warning"}});
}

// Best net revenue first; among equal figures, the category whose first product was met first.
void order_categories(std::vector<CategoryEntry>& categories) {
  std::stable_sort(categories.begin(), categories.end(), [](const CategoryEntry& a, const CategoryEntry& b) {
    if (a.net_revenue() != b.net_revenue()) return a.net_revenue() > b.net_revenue();
    return a.first_met < b.first_met;
  });
}

}  // namespace

Inventory read_inventory(db::Session& session, const report_queries::Query& active, report_queries::Query by_id,
                         report_folds::SoldProducts& sold, bool slow_asked) {
  Inventory inv;
  const tz::Timestamp now = tz::utc_now();
  const local_days today = tz::local_day(now);
  const tz::Timestamp expiry_limit = now + days{30};
  SoldEntries entries(inv, sold, slow_asked);
  // Cells: one call into the statement per column, each column read once (NULL reads as 0 or "").
  report_queries::each_row(session, active, [&](const db::Row& row) {
    const std::int64_t id = row.integer(0);
    const db::Cell name = row.cell(1), barcode = row.cell(2);
    const std::int64_t price = row.integer(3), buy = row.integer(4);
    const std::int64_t stock = row.integer(5), min_stock = row.integer(6);
    const ProductCells p{id, name, barcode, row.cell(8), row.cell(9), stock, min_stock};
    entries.add(p);
    // The difference takes up to 65 bits and the stock 64: each product fits 128 bits, their sum may not.
    using report_queries::Wide;
    inv.margin = report_queries::checked_add(inv.margin, report_queries::checked_multiply(Wide{price} - buy, stock));
    count_stock_alert(inv, p);
    count_near_expiry(inv, p, row.cell(7), expiry_limit, today);
  });

  // Sold products that the inventory pass did not list (inactive ones), by id. Sale lines whose
  // product is gone stay out of the product figures, as a join with products leaves them (the
  // return lines are joined with products in SQL).
  by_id.params = {{":ids", sold.untaken_ids_json()}};
  report_queries::each_row(session, by_id, [&](const db::Row& row) {
    entries.add(ProductCells{row.integer(0), row.cell(1), row.cell(2), row.cell(3), row.cell(4), row.integer(5), row.integer(6)});
  });
  order_categories(inv.categories);
  return inv;
}

}  // namespace zentill::dashboard_inventory
