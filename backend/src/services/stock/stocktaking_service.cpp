/*
 * Turns counted quantities into stock corrections, in steps that must run in order: draft,
 * submitted, approved. Drafting measures each sent line against current stock and stores the
 * counted, system and difference values. Those differences are provisional: approval measures
 * again and applies the fresh difference. It works on one in-memory copy of each product and
 * batch, changed line by line and written back after the last line. Reading loads a count with its
 * products and batches and turns it into JSON. Refusals are thrown as exceptions, so the caller
 * must roll back whatever was written before them.
 */
#include "services/stock/stocktaking_service.hpp"

#include <map>
#include <set>
#include <string>

#include "framework/db/codec.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/catalog/rows_by_id.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/zone.hpp"
#include "framework/rules/refusal.hpp"
#include "schemas/field_kinds.hpp"

namespace zentill::stocktaking_service {

namespace inv = inventory_service;
using models::Product;
using models::ProductBatch;
using models::StockCount;
using models::StockCountItem;

namespace {

constexpr const char* kCountNotFound = "جلسة الجرد غير موجودة";
constexpr std::string_view kCountedLabel = "counted quantity";

using json::iso_or_null;

// An id of 0 counts as no batch, just like an absent one. Code that needs to know whether a line
// is for a batch asks here rather than testing the optional, which would take 0 for a real batch.
bool names_batch(const std::optional<std::int64_t>& batch_id) { return batch_id && *batch_id != 0; }

// The products and batches that a set of lines names, loaded once (the write lock is held, so
// they are what the system holds now).
struct Stock {
  // Both maps are keyed by row id. Approval fills its own Stock and changes these entries in
  // place, so they serve there as working copies and not just as a lookup.
  std::map<std::int64_t, Product> products;
  std::map<std::int64_t, ProductBatch> batches;
};

// The two accessors let the same loader take sent lines and stored items, which are different
// types. The sets drop repeated ids, so ten lines of one product ask for one row. Ids with no row
// are left for the caller to notice.
template <class Lines, class ProductOf, class BatchOf>
Stock load_stock(db::Session& session, const Lines& lines, ProductOf product_of, BatchOf batch_of) {
  std::set<std::int64_t> product_ids;
  std::set<std::int64_t> batch_ids;
  for (const auto& line : lines) {
    product_ids.insert(product_of(line));
    if (const auto b = batch_of(line); names_batch(b)) batch_ids.insert(*b);
  }
  return Stock{rows_by_id::by_id<Product>(session, product_ids), rows_by_id::by_id<ProductBatch>(session, batch_ids)};
}

constexpr const char* kCountedItems = "أصناف الجرد";

// Returns a reference into the map, not a copy: approval relies on this to carry a changed
// quantity from one line to the next.
Product& product_of(Stock& stock, std::int64_t product_id) {
  const auto it = stock.products.find(product_id);
  if (it == stock.products.end()) throw rules::Refusal(404, "Product not found: " + std::to_string(product_id));
  return it->second;
}

// Null has two meanings, no batch named or a named batch that is not loaded. Callers tell them
// apart with names_batch.
ProductBatch* batch_of(Stock& stock, const std::optional<std::int64_t>& batch_id) {
  if (!names_batch(batch_id)) return nullptr;
  const auto it = stock.batches.find(*batch_id);
  return it == stock.batches.end() ? nullptr : &it->second;
}

// The flag is passed beside the pointer because a null batch alone does not say whether the line
// named one.
Decimal system_quantity(const Product& product, const ProductBatch* batch, bool is_batch_line) {
  return inv::q3(inv::product_system_quantity(product, batch, is_batch_line).get<double>());
}

// Counted, system and difference of a sent line against the stock of now.
PreparedLine _prepare_count_item(Stock& stock, const schemas::StockCountItemIn& line) {
  const Product& product = product_of(stock, line.product_id);
  const Decimal counted = inv::normalize_product_quantity(product, line.counted_quantity, kCountedLabel);
  const ProductBatch* batch = batch_of(stock, line.batch_id);
  // A batch must exist and also belong to the line's product. Without the second test, a line for
  // product 5 could be measured against a batch of product 9.
  if (names_batch(line.batch_id) && (!batch || batch->product_id != product.id)) {
    throw rules::Refusal(404, "Batch #" + std::to_string(*line.batch_id) + " was not found for product #" +
                                   std::to_string(line.product_id));
  }
  const Decimal system = system_quantity(product, batch, names_batch(line.batch_id));
  // The sign is counted minus system: 7.5 counted against 10 gives -2.5, a shortage.
  return PreparedLine{counted, system, inv::q3(counted - system)};
}

void add_lines(db::Session& session, std::int64_t count_id, const std::vector<schemas::StockCountItemIn>& lines) {
  // Everything is loaded before the first insert, so all lines are measured against the same
  // stock. Two lines of one product therefore get the same system quantity here, unlike at
  // approval.
  Stock stock = schemas::reading_stored(kCountedItems, [&] {
    return load_stock(
        session, lines, [](const auto& l) { return l.product_id; }, [](const auto& l) { return l.batch_id; });
  });
  for (const auto& line : lines) {
    const PreparedLine prepared = _prepare_count_item(stock, line);
    StockCountItem row;
    row.stock_count_id = count_id;
    row.product_id = line.product_id;
    // A batch id of 0 means no batch; stored as none, which the foreign key accepts.
    if (names_batch(line.batch_id)) row.batch_id = line.batch_id;
    // A snapshot for the draft; approval overwrites it along with the difference.
    row.system_quantity = prepared.system;
    row.counted_quantity = prepared.counted;
    row.difference_quantity = prepared.difference;
    row.adjustment_reason = line.adjustment_reason;
    row.notes = line.notes;
    models::insert(session, row);
  }
}

StockCount find_count(db::Session& session, std::int64_t count_id) {
  auto count = models::find<StockCount>(session, count_id);
  if (!count) throw rules::Refusal(404, kCountNotFound);
  return std::move(*count);
}

}  // namespace

// A product or batch that cannot be found leaves its field empty instead of failing, so the count
// can still be displayed. Approval is stricter and refuses a line without its product.
std::optional<CountView> get_stock_count(db::Session& session, std::int64_t count_id) {
  auto count = models::find<StockCount>(session, count_id);
  if (!count) return std::nullopt;
  CountView view{std::move(*count), {}};
  auto items = rows_by_id::where_in<StockCountItem>(session, "stock_count_id", {count_id});
  const Stock stock = load_stock(
      session, items, [](const auto& i) { return i.product_id; }, [](const auto& i) { return i.batch_id; });
  for (auto& item : items) {
    // The item is moved into the line here, so the lookups below must read line.item and no longer
    // item.
    CountLine line{std::move(item), std::nullopt, std::nullopt};
    if (const auto p = stock.products.find(line.item.product_id); p != stock.products.end()) line.product = p->second;
    if (names_batch(line.item.batch_id)) {
      if (const auto b = stock.batches.find(*line.item.batch_id); b != stock.batches.end()) line.batch = b->second;
    }
    view.lines.push_back(std::move(line));
  }
  return view;
}

namespace {
Json _stock_count_to_dict(const CountView& view) {
  const StockCount& c = view.count;
  Json items = Json::array();
  for (const auto& line : view.lines) {
    const StockCountItem& i = line.item;
    // The batch number is null when the line has no batch, when the batch row was not found, or
    // when the batch carries no number; batch_id still shows what was stored.
    items.push_back(
        {{"id", i.id},
         {"product_id", i.product_id},
         {"product_name", line.product ? Json(line.product->name) : Json(nullptr)},
         {"batch_id", json::or_null(i.batch_id)},
         {"batch_number", line.batch && line.batch->batch_number ? Json(*line.batch->batch_number) : Json(nullptr)},
         {"system_quantity", i.system_quantity.to_double()},
         {"counted_quantity", i.counted_quantity.to_double()},
         {"difference_quantity", i.difference_quantity.to_double()},
         {"adjustment_reason", json::or_null(i.adjustment_reason)},
         {"notes", json::or_null(i.notes)}});
  }
  return {{"id", c.id},
          {"count_type", c.count_type},
          {"status", c.status},
          {"count_date", time::format_iso(c.count_date)},
          {"notes", json::or_null(c.notes)},
          {"created_by", c.created_by},
          {"approved_by", json::or_null(c.approved_by)},
          {"approved_at", iso_or_null(c.approved_at)},
          {"created_at", iso_or_null(c.created_at)},
          {"updated_at", iso_or_null(c.updated_at)},
          {"items", std::move(items)}};
}
}  // namespace

Json stock_count_answer(db::Session& session, std::int64_t count_id) {
  const auto view = get_stock_count(session, count_id);
  if (!view) throw rules::Refusal(404, kCountNotFound);
  return _stock_count_to_dict(*view);
}

Json list_stock_counts(db::Session& session) {
  Json out = Json::array();
  // The id settles ties, so of two counts with the same date the one with the higher id comes
  // first.
  for (const db::Row& row : session.query("SELECT " + models::select_list<StockCount>() +
                                          " FROM stock_counts ORDER BY count_date DESC, id DESC")) {
    const auto c = models::read_row<StockCount>(row);
    out.push_back({{"id", c.id},
                   {"count_type", c.count_type},
                   {"status", c.status},
                   {"count_date", time::format_iso(c.count_date)},
                   {"created_at", iso_or_null(c.created_at)}});
  }
  return out;
}

std::int64_t create_stock_count(db::Session& session, const schemas::StockCountCreate& in, std::int64_t user_id) {
  StockCount c;
  c.count_type = in.count_type;
  c.status = "draft";
  c.count_date = schemas::wall_time(in.count_date);
  c.notes = in.notes;
  c.created_by = user_id;
  // The count goes in before its lines because they need its id, which the insert sets on c.
  models::insert(session, c);
  add_lines(session, c.id, in.items);
  return c.id;
}

void update_stock_count(db::Session& session, std::int64_t count_id, const schemas::StockCountUpdate& in) {
  StockCount c = find_count(session, count_id);
  // Once submitted, a count can no longer be edited here, so what is approved is the list that was
  // submitted.
  if (c.status != "draft") throw rules::Refusal(400, "لا يمكن تعديل جلسة جرد غير مسودة");
  if (in.notes) c.notes = *in.notes;
  // An absent list keeps the stored lines, while an empty one deletes them all. A sent list
  // replaces the old lines whole, so they get new rows and fresh system quantities.
  if (in.items) {
    session.exec("DELETE FROM stock_count_items WHERE stock_count_id = ?", c.id);
    add_lines(session, c.id, *in.items);
  }
  models::update(session, c);
}

void submit_stock_count(db::Session& session, std::int64_t count_id) {
  StockCount c = find_count(session, count_id);
  if (c.status != "draft") throw rules::Refusal(400, "يمكن إرسال الجرد من حالة المسودة فقط");
  c.status = "submitted";
  models::update(session, c);
}

void approve_stock_count(db::Session& session, std::int64_t count_id, std::int64_t approver_id) {
  auto view = schemas::reading_stored(kCountedItems, [&] { return get_stock_count(session, count_id); });
  if (!view) throw rules::Refusal(404, kCountNotFound);
  StockCount& c = view->count;
  // This also refuses a count that is already approved, which keeps its adjustments from being
  // applied twice.
  if (c.status != "submitted") throw rules::Refusal(400, "لا يمكن اعتماد الجرد قبل إرساله");

  // One in-memory row per product and batch, so that a second line of the same product finds what
  // the first one set.
  Stock stock;
  // Each line of the view holds its own copy of its product and batch. emplace keeps the first
  // copy and ignores repeats, and from here on the copies inside the lines are not used.
  for (const auto& line : view->lines) {
    if (line.product) stock.products.emplace(line.product->id, *line.product);
    if (line.batch) stock.batches.emplace(line.batch->id, *line.batch);
  }
  std::set<std::int64_t> changed_products;
  std::set<std::int64_t> changed_batches;
  for (auto& line : view->lines) {
    StockCountItem& item = line.item;
    Product& product = product_of(stock, item.product_id);
    const Decimal counted = inv::normalize_product_quantity(product, item.counted_quantity, kCountedLabel);
    ProductBatch* batch = batch_of(stock, item.batch_id);
    // Stock may have moved since the draft. Say the draft found 10 and 8 were counted, a
    // difference of -2, and 3 were then sold: current is 7, so approval adds 1 instead of taking 2
    // away.
    const Decimal current = system_quantity(product, batch, names_batch(item.batch_id));
    const Decimal difference = inv::q3(counted - current);
    item.system_quantity = current;
    item.counted_quantity = counted;
    item.difference_quantity = difference;
    // Saved before the zero test, so a line that needs no adjustment still records the quantities
    // it was approved with.
    models::update(session, item);
    if (difference.is_zero()) continue;

    const bool increase = !difference.is_negative();
    // The amount goes in without its sign and the direction as a flag: 8 counted against 10 passes
    // 2 and false. The movement below splits it the same way, through its type.
    inv::apply_quantity_to_product(product, difference.abs(), increase);
    changed_products.insert(product.id);
    if (batch) {
      // The batch takes the signed difference, and the product above has already moved by the same
      // amount. A batch going from 4 to 6 thus also adds 2 to its product.
      batch->available_quantity = inv::q3(inv::q3(batch->available_quantity) + difference);
      changed_batches.insert(batch->id);
    }
    // An empty reason is treated like a missing one, so the movement gets the default text.
    const bool has_reason = item.adjustment_reason && !item.adjustment_reason->empty();
    inv::create_stock_movement(session, product.id, increase ? inv::kMovementAdjustmentIn : inv::kMovementAdjustmentOut,
                               difference.abs(), inv::kReferenceStockCount, c.id, approver_id,
                               batch ? std::optional<std::int64_t>(batch->id) : std::nullopt, product.buy_price,
                               has_reason ? *item.adjustment_reason : std::string("اعتماد جرد مخزني"));
  }
  // Written after the loop, once per product however many lines changed it, with the quantity left
  // by the last of them. The ids come from entries of the same map, so at() finds each one.
  for (const auto id : changed_products) inv::write_product_stock(session, stock.products.at(id));
  for (const auto id : changed_batches) {
    const ProductBatch& b = stock.batches.at(id);
    // Updates just the quantity column, leaving the other columns of the batch row as they are.
    session.exec("UPDATE product_batches SET available_quantity = ? WHERE id = ?",
                 db::sql_decimal(b.available_quantity), b.id);
  }

  const auto now = tz::utc_now();
  // The status changes after every line has been applied; a refusal in the loop leaves this code
  // before the count is marked approved.
  c.status = "approved";
  c.approved_by = approver_id;
  c.approved_at = now;
  models::update(session, c);
}

}  // namespace zentill::stocktaking_service
