/*
 * Takes a supplier purchase from draft to confirmed or cancelled and answers it as JSON. Creating
 * or updating a draft first resolves its lines to products, inserting stock-only products for
 * lines that name none, then computes the totals and writes the purchase; stock stays as it is.
 * Confirmation raises the stock, sets prices, writes batches and movements and then changes the
 * status, which keeps it from running twice. Nothing here commits, so a refusal raised after some
 * rows were written relies on the caller to roll back.
 */
#include "services/stock/purchase_service.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "framework/db/codec.hpp"
#include "framework/json/optional.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/field_kinds.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/catalog/product_service.hpp"
#include "services/catalog/rows_by_id.hpp"
#include "framework/time/zone.hpp"
#include "framework/rules/refusal.hpp"

namespace zentill::purchase_service {

namespace inv = inventory_service;
using models::Product;
using models::Purchase;
using models::PurchaseItem;
using schemas::PurchaseItemIn;

namespace {

constexpr const char* kPurchaseNotFound = "فاتورة الشراء غير موجودة";
constexpr const char* kSupplierNotActive = "المورد غير موجود أو غير نشط";

using json::iso_or_null;
using json::number_or_zero;

// Makes blank text the same as no text: "  B7 " becomes "B7" and "   " becomes none. The trimmed
// view is copied into a string of its own before it is returned.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = unicode::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An amount the purchase columns cannot hold is the request's fault, not the server's.
[[noreturn]] void refuse_too_large(const char* text) { throw rules::Refusal(400, text); }

// A line's amount as it is stored: the floating-point price × quantity, rounded once.
Decimal line_total_of(const PurchaseItemIn& line) {
  // An amount can be too large in two ways: the conversion overflows, or it succeeds but exceeds
  // the column. Both end at the refusal below, which is why the catch is empty. The factors are
  // multiplied before any rounding: price 0.335 × 10 gives 3.35, though the price itself is stored
  // as 0.34.
  try {
    const Decimal total = money(line.purchase_price * line.quantity);
    if (schemas::fits_total(total)) return total;
  } catch (const decimal::DecimalOverflow&) {
  }
  refuse_too_large(schemas::kPurchaseLineTooLarge);
}

// A supplier whose active flag is not set counts as inactive, and an unknown supplier gets the
// same 404 as an inactive one.
models::Supplier active_supplier(db::Session& session, std::int64_t supplier_id) {
  auto supplier = models::find<models::Supplier>(session, supplier_id);
  if (!supplier || !supplier->is_active.value_or(false)) throw rules::Refusal(404, kSupplierNotActive);
  return std::move(*supplier);
}

// What the writes read of a purchase and its products: a stored number no decimal of its column
// holds refuses the write.
constexpr const char* kStoredPurchase = "فاتورة الشراء أو أصنافها";

Purchase find_purchase(db::Session& session, std::int64_t purchase_id) {
  auto purchase = schemas::reading_stored(kStoredPurchase, [&] { return models::find<Purchase>(session, purchase_id); });
  if (!purchase) throw rules::Refusal(404, kPurchaseNotFound);
  return std::move(*purchase);
}

// A stored line as the line checks and totals take it.
PurchaseItemIn working_line(const PurchaseItem& item) {
  // The result serves for checking and adding up only. update_purchase_draft writes lines back
  // only when the request brings its own, so turning the stored decimals into floating point here
  // does not alter the stored rows.
  PurchaseItemIn line;
  line.product_id = item.product_id;
  line.quantity = item.quantity.to_double();
  line.purchase_price = item.purchase_price.to_double();
  if (item.selling_price) line.selling_price = item.selling_price->to_double();
  if (item.expiry_date) {
    line.expiry_date = time::IsoDateTime{time::WallTime{item.expiry_date->time_since_epoch()}, std::nullopt, true};
  }
  line.batch_number = item.batch_number;
  line.notes = item.notes;
  return line;
}

// Every line must already have its product id, which is read without a test: run
// _resolve_purchase_products on the lines first.
void add_lines(db::Session& session, std::int64_t purchase_id, const std::vector<PurchaseItemIn>& lines) {
  for (const auto& line : lines) {
    PurchaseItem row;
    row.purchase_id = purchase_id;
    row.product_id = *line.product_id;
    row.quantity = qty(line.quantity);
    row.purchase_price = money(line.purchase_price);
    if (line.selling_price) row.selling_price = money(*line.selling_price);
    row.line_total = line_total_of(line);
    row.expiry_date = schemas::wall_time(line.expiry_date);
    // A blank batch number is stored as none, because confirm_purchase opens a batch for any line
    // that has a number.
    row.batch_number = trimmed_or_none(line.batch_number);
    row.notes = line.notes;
    models::insert(session, row);
  }
}

// Loads purchases, lines, products and suppliers each by a set of ids and joins them in memory, so
// the number of reads does not grow with the number of purchases. A product or supplier that is
// not found leaves its place empty instead of dropping the line or purchase.
std::vector<PurchaseView> load_purchases(db::Session& session, const std::set<std::int64_t>& ids) {
  std::vector<PurchaseView> views;
  std::map<std::int64_t, std::size_t> position;
  std::set<std::int64_t> supplier_ids;
  for (auto& p : rows_by_id::where_in<Purchase>(session, "id", ids)) {
    // An index is kept, not a pointer, because the vector may move its elements as it grows. The
    // ids are read before the purchase is moved into its view.
    position[p.id] = views.size();
    supplier_ids.insert(p.supplier_id);
    views.push_back(PurchaseView{std::move(p), std::nullopt, {}});
  }
  const auto items = rows_by_id::where_in<PurchaseItem>(session, "purchase_id", ids);
  std::set<std::int64_t> product_ids;
  for (const auto& item : items) product_ids.insert(item.product_id);
  const auto products = rows_by_id::by_id<Product>(session, product_ids);
  const auto suppliers = rows_by_id::by_id<models::Supplier>(session, supplier_ids);
  for (const auto& item : items) {
    const auto at = position.find(item.purchase_id);
    if (at == position.end()) continue;
    const auto product = products.find(item.product_id);
    views[at->second].lines.push_back(
        PurchaseLine{item, product == products.end() ? std::nullopt : std::optional<Product>(product->second)});
  }
  for (auto& view : views) {
    if (const auto s = suppliers.find(view.purchase.supplier_id); s != suppliers.end()) view.supplier = s->second;
  }
  return views;
}

}  // namespace

// Both conversions use the stock service's rounding, so purchase, batch and movement amounts
// agree. Ties go to the even digit: 2.345 becomes 2.34 and 2.355 becomes 2.36.
Decimal money(double value) { return inv::q2(value); }
Decimal qty(double value) { return inv::q3(value); }

std::optional<PurchaseView> get_purchase(db::Session& session, std::int64_t purchase_id) {
  auto views = load_purchases(session, {purchase_id});
  if (views.empty()) return std::nullopt;
  return std::move(views.front());
}

namespace {
// Product name, unit and sellable flag come from the product row as it is now, not from the
// purchase line, so renaming a product also changes how its old purchases read. Quantities and
// prices come from the line and keep their purchase values.
Json _purchase_to_dict(const PurchaseView& view) {
  const Purchase& p = view.purchase;
  Json items = Json::array();
  for (const auto& line : view.lines) {
    const PurchaseItem& i = line.item;
    const auto& product = line.product;
    items.push_back({{"id", i.id},
                     {"product_id", i.product_id},
                     {"product_name", product ? Json(product->name) : Json(nullptr)},
                     {"unit", product && product->unit ? Json(*product->unit) : Json(nullptr)},
                     {"is_sellable", product ? product->is_sellable.value_or(false) : false},
                     {"quantity", i.quantity.to_double()},
                     {"purchase_price", i.purchase_price.to_double()},
                     {"selling_price", json::number_or_null(i.selling_price)},
                     {"line_total", i.line_total.to_double()},
                     {"expiry_date", iso_or_null(i.expiry_date)},
                     {"batch_number", json::or_null(i.batch_number)},
                     {"notes", json::or_null(i.notes)}});
  }
  return {{"id", p.id},
          {"supplier_id", p.supplier_id},
          {"supplier_name", view.supplier ? Json(view.supplier->name) : Json(nullptr)},
          {"invoice_number", p.invoice_number},
          {"purchase_date", iso_or_null(p.purchase_date)},
          {"status", p.status},
          {"subtotal", number_or_zero(p.subtotal)},
          {"discount_amount", number_or_zero(p.discount_amount)},
          {"total_amount", number_or_zero(p.total_amount)},
          {"notes", json::or_null(p.notes)},
          {"created_by", p.created_by},
          {"confirmed_by", json::or_null(p.confirmed_by)},
          {"confirmed_at", iso_or_null(p.confirmed_at)},
          {"created_at", iso_or_null(p.created_at)},
          {"updated_at", iso_or_null(p.updated_at)},
          {"items", std::move(items)}};
}
}  // namespace

Json purchase_answer(db::Session& session, std::int64_t purchase_id) {
  const auto view = get_purchase(session, purchase_id);
  if (!view) throw rules::Refusal(404, kPurchaseNotFound);
  return _purchase_to_dict(*view);
}

Json list_purchases(db::Session& session, const std::optional<std::string>& status,
                    std::optional<std::int64_t> supplier_id) {
  // An empty status and a supplier id of 0 mean no filter.
  const bool by_status = status && !status->empty();
  const bool by_supplier = supplier_id && *supplier_id != 0;
  std::string sql = "SELECT " + models::select_list<Purchase>() + " FROM purchases WHERE 1 = 1";
  if (by_status) sql += " AND status = ?1";
  // The numbered placeholders keep each filter at a fixed place. With a plain "?" the supplier
  // would be parameter 1 when no status is given, and the bind to 2 below would fail.
  if (by_supplier) sql += " AND supplier_id = ?2";
  sql += " ORDER BY purchase_date DESC, id DESC";
  db::Statement st = session.prepare(sql);
  if (by_status) st.bind(1, *status);
  if (by_supplier) st.bind(2, *supplier_id);
  Json out = Json::array();
  while (st.step()) {
    const auto p = models::read_row<Purchase>(st);
    out.push_back({{"id", p.id},
                   {"supplier_id", p.supplier_id},
                   {"invoice_number", p.invoice_number},
                   {"purchase_date", iso_or_null(p.purchase_date)},
                   {"status", p.status},
                   {"subtotal", number_or_zero(p.subtotal)},
                   {"discount_amount", number_or_zero(p.discount_amount)},
                   {"total_amount", number_or_zero(p.total_amount)}});
  }
  return out;
}

namespace {

// The active products the lines name, by id: 404 listing the missing ids ("[3, 7]"); then, line by
// line, 422 (plain text) for a missing expiry date, then for a missing batch number.
std::map<std::int64_t, Product> _validate_purchase_items(db::Session& session,
                                                         const std::vector<PurchaseItemIn>& lines) {
  // Lines that name no product are skipped throughout; their products are made later by
  // _resolve_purchase_products.
  std::set<std::int64_t> ids;
  for (const auto& line : lines) {
    if (line.names_product()) ids.insert(*line.product_id);
  }
  // Inactive products are filtered out by the query, so they are reported as missing exactly like
  // ids that do not exist.
  auto products =
      schemas::reading_stored(kStoredPurchase, [&] { return rows_by_id::by_id<Product>(session, ids, "is_active = 1"); });
  std::string missing;
  // Walks the lines, not the set, so the ids are listed in line order and repeat when lines
  // repeat: lines for 7, 3 and 7, all missing, give "[7, 3, 7]".
  for (const auto& line : lines) {
    if (!line.names_product() || products.contains(*line.product_id)) continue;
    missing += (missing.empty() ? "" : ", ") + std::to_string(*line.product_id);
  }
  if (!missing.empty()) throw rules::Refusal(404, "المنتجات غير موجودة أو غير نشطة: [" + missing + "]");
  for (const auto& line : lines) {
    if (!line.names_product()) continue;
    // at() finds every id here, because a missing one was refused just above.
    const Product& product = products.at(*line.product_id);
    if (product.track_expiry.value_or(false) && !line.expiry_date) {
      throw rules::Refusal(422, "يجب إدخال تاريخ انتهاء للمنتج: " + product.name);
    }
    // A batch number made of spaces counts as missing, in line with what add_lines would store.
    if (product.track_batch.value_or(false) && !trimmed_or_none(line.batch_number)) {
      throw rules::Refusal(422, "يجب إدخال رقم دفعة للمنتج: " + product.name);
    }
  }
  return products;
}

// A product counted in stock but not for sale, for a line that names none; the line names it after.
Product _create_stock_only_product(db::Session& session, PurchaseItemIn& line, std::int64_t supplier_id,
                                   bool weighted) {
  // The caller decides whether the product may be weighted; the other fields come from the line.
  // Without a selling price the price is 0.
  Product p;
  p.barcode = std::nullopt;
  p.name = std::string(unicode::trim(line.product_name.value_or("")));
  p.category_id = line.category_id;
  p.default_supplier_id = supplier_id;
  p.buy_price = money(line.purchase_price);
  p.price = line.selling_price ? money(*line.selling_price) : Decimal::from_units(0, 2);
  // Starts at zero even though the line has a quantity, because confirm_purchase adds it. A line
  // of 10 leaves the stock at 0 while the purchase is a draft and at 10 once confirmed; setting it
  // here would count it twice.
  p.stock = Decimal::from_units(0, 3);
  p.min_stock = qty(line.min_stock);
  p.unit = std::string(unicode::trim(line.unit.value_or("")));
  p.is_weighted = weighted;
  p.is_sellable = false;
  p.track_expiry = line.track_expiry;
  p.track_batch = line.track_batch;
  if (line.track_expiry) p.expiry_date = schemas::wall_time(line.expiry_date);
  models::insert(session, p);
  // The id exists only after the insert. Writing it into the line is what lets add_lines store the
  // line.
  line.product_id = p.id;
  return p;
}

// Checks the lines and makes the products of new lines (lines with the same name, unit, category
// and flags share one); every line names a product afterwards.
std::map<std::int64_t, Product> _resolve_purchase_products(db::Session& session, std::int64_t supplier_id,
                                                           std::vector<PurchaseItemIn>& lines) {
  // Runs before any insert, so a refusal for an existing product comes before new products are
  // made.
  auto products = _validate_purchase_items(session, lines);

  // A category id of 0 names none; one that names no category is refused before anything is
  // written (the foreign key would refuse it only at the insert).
  std::set<std::int64_t> categories;
  bool wants_weighted = false;
  for (auto& line : lines) {
    if (line.names_product()) continue;
    // Cleared before the insert further down, which would otherwise write 0 as a category
    // reference.
    if (line.category_id && *line.category_id == 0) line.category_id.reset();
    if (line.category_id) categories.insert(*line.category_id);
    wants_weighted = wants_weighted || line.is_weighted;
  }
  // The set holds each id once, so fewer rows than ids means that at least one category is
  // unknown. The answer does not say which.
  if (!categories.empty() && rows_by_id::by_id<models::Category>(session, categories).size() != categories.size()) {
    throw rules::Refusal(404, "الفئة غير موجودة");
  }
  // The sale mode is asked for once, and only when some new line wants a weighted product;
  // otherwise the && stops before the call.
  const bool weighted_allowed =
      wants_weighted && product_service::resolve_product_sale_mode(session, true, false).is_weighted;

  using Key = std::tuple<std::string, std::string, std::int64_t, bool, bool, bool>;
  // Products made in this call, by key. Name and unit are compared trimmed and in lower case, so
  // "Bag" and " bag " share one product. Prices, minimum stock and expiry date are not part of the
  // key: for those the first line of a group decides, and later lines only take over its id.
  std::map<Key, std::int64_t> made;
  for (auto& line : lines) {
    if (line.names_product()) continue;
    const Key key{unicode::lower(unicode::trim(line.product_name.value_or(""))),
                  unicode::lower(unicode::trim(line.unit.value_or(""))),
                  line.category_id.value_or(0),
                  line.is_weighted,
                  line.track_expiry,
                  line.track_batch};
    if (const auto it = made.find(key); it != made.end()) {
      line.product_id = it->second;
      continue;
    }
    Product p = _create_stock_only_product(session, line, supplier_id, line.is_weighted && weighted_allowed);
    // The id is noted before the product is moved into the result map.
    made.emplace(key, p.id);
    products.emplace(p.id, std::move(p));
  }
  return products;
}

struct Totals {
  Decimal subtotal;
  Decimal discount;
  Decimal total;
};
// Subtotal: the floating-point sum of price × quantity, rounded once; total never below 0. Each
// line and the subtotal must fit the columns they are stored in.
Totals _build_purchase_totals(const std::vector<PurchaseItemIn>& lines, double discount) {
  // The sum adds unrounded line amounts, so it can differ from the sum of the stored line totals:
  // two lines of 1.004 × 1 are stored as 1.00 each, while the subtotal is 2.008, rounded to 2.01.
  double sum = 0;
  for (const auto& line : lines) {
    // Called only for its refusal of a line that is too large; the returned amount is not needed
    // here.
    line_total_of(line);
    sum += line.purchase_price * line.quantity;
  }
  try {
    Totals t{money(sum), money(discount), {}};
    // Lines that each fit their column can still add up to more than the subtotal column holds.
    if (!schemas::fits_total(t.subtotal)) refuse_too_large(schemas::kPurchaseTotalTooLarge);
    // Only the total is held at 0, while the discount is kept as given: subtotal 50.00 with
    // discount 60.00 gives total 0.00 and still records 60.00.
    t.total = inv::q2(std::max(Decimal::from_units(0, 2), t.subtotal - t.discount));
    return t;
  } catch (const decimal::DecimalOverflow&) {
    refuse_too_large(schemas::kPurchaseTotalTooLarge);
  } catch (const decimal::DecimalError&) {
    refuse_too_large(schemas::kPurchaseTotalTooLarge);
  }
}

}  // namespace

// The supplier is checked first, because new products take it as their default supplier. The
// purchase row goes in before its lines, which need its id.
std::int64_t create_purchase_draft(db::Session& session, const schemas::PurchaseCreate& in, std::int64_t user_id) {
  const models::Supplier supplier = active_supplier(session, in.supplier_id);
  // A copy, because resolving writes the ids of new products into the lines and the request is
  // const.
  std::vector<PurchaseItemIn> lines = in.items;
  _resolve_purchase_products(session, supplier.id, lines);
  const Totals totals = _build_purchase_totals(lines, in.discount_amount);
  Purchase p;
  p.supplier_id = supplier.id;
  p.invoice_number = in.invoice_number;
  p.purchase_date = schemas::wall_time(in.purchase_date);
  p.notes = in.notes;
  p.subtotal = totals.subtotal;
  p.discount_amount = totals.discount;
  p.total_amount = totals.total;
  p.created_by = user_id;
  models::insert(session, p);
  add_lines(session, p.id, lines);
  return p.id;
}

// Fields absent from the request keep their stored values, but the totals are always computed
// again from the lines and discount that then apply. Only a draft may change, as a confirmed
// purchase has already moved stock.
void update_purchase_draft(db::Session& session, std::int64_t purchase_id, const schemas::PurchaseUpdate& in) {
  Purchase p = find_purchase(session, purchase_id);
  if (p.status != "draft") throw rules::Refusal(400, "لا يمكن تعديل فاتورة شراء غير مسودة");
  const std::int64_t target_supplier = in.supplier_id.value_or(p.supplier_id);

  std::vector<PurchaseItemIn> lines;
  if (in.items) {
    lines = *in.items;
  } else {
    const auto items = schemas::reading_stored(
        kStoredPurchase, [&] { return rows_by_id::where_in<PurchaseItem>(session, "purchase_id", {p.id}); });
    for (const auto& item : items) {
      lines.push_back(working_line(item));
    }
  }
  // Stored lines are held to the rules of today's products too.
  _resolve_purchase_products(session, target_supplier, lines);

  if (in.supplier_id) p.supplier_id = active_supplier(session, *in.supplier_id).id;
  if (in.invoice_number) p.invoice_number = *in.invoice_number;
  if (in.purchase_date) p.purchase_date = schemas::wall_time(*in.purchase_date);
  if (in.notes) p.notes = *in.notes;
  // A request that changes only the lines still subtracts the stored discount. With a subtotal of
  // 100.00 and a stored discount of 10.00 the total is 90.00; sending only a discount of 25 makes
  // it 75.00.
  const double discount = in.discount_amount ? *in.discount_amount : number_or_zero(p.discount_amount);
  const Totals totals = _build_purchase_totals(lines, discount);
  if (in.items) {
    // New lines replace the old ones as a whole, so line ids do not survive an edit. Batches refer
    // to these ids, but they are made only at confirmation, when editing is no longer allowed.
    session.exec("DELETE FROM purchase_items WHERE purchase_id = ?", p.id);
    add_lines(session, p.id, lines);
  }
  p.subtotal = totals.subtotal;
  p.total_amount = totals.total;
  if (in.discount_amount) p.discount_amount = totals.discount;
  models::update(session, p);
}

// Turns a draft into stock. Product changes gather in memory while batches and movements are
// inserted line by line; the product rows and the status are written at the end. A refusal in the
// middle leaves inserted rows behind until the caller rolls back.
void confirm_purchase(db::Session& session, std::int64_t purchase_id, std::int64_t user_id) {
  auto view = schemas::reading_stored(kStoredPurchase, [&] { return get_purchase(session, purchase_id); });
  if (!view) throw rules::Refusal(404, kPurchaseNotFound);
  Purchase& p = view->purchase;
  // This test keeps stock from being added twice: a confirmed purchase cannot pass it, nor can a
  // cancelled one.
  if (p.status != "draft") throw rules::Refusal(400, "لا يمكن تأكيد فاتورة الشراء في حالتها الحالية");

  // One in-memory row per product, so lines of the same product add up.
  std::map<std::int64_t, Product> products;
  // emplace keeps the first copy and ignores further ones. With stock 10 and two lines of 5 and 7,
  // both raise the same copy and 22 is written; separate copies would end at 15 or 17.
  for (const auto& line : view->lines) {
    if (line.product) products.emplace(line.product->id, *line.product);
  }
  const std::string reason = "شراء من المورد #" + std::to_string(p.supplier_id);
  for (const auto& line : view->lines) {
    const PurchaseItem& item = line.item;
    const auto found = products.find(item.product_id);
    if (found == products.end()) throw rules::Refusal(404, "المنتج غير موجود");
    Product& product = found->second;
    // May refuse the purchase when the stock would pass its limit or a product that is not
    // weighted gets a fraction.
    inv::apply_quantity_to_product(product, item.quantity, true);
    // Only fills a gap: a default supplier chosen earlier stays.
    if (!product.default_supplier_id) product.default_supplier_id = p.supplier_id;
    // The latest price replaces the old one without averaging. When two lines of one product cost
    // 3.00 and 3.20, the later line wins and 3.20 is kept. The selling price changes only when the
    // line has one.
    product.buy_price = inv::q2(item.purchase_price);
    if (item.selling_price) product.price = inv::q2(*item.selling_price);
    const bool tracks_expiry = product.track_expiry.value_or(false);
    if (tracks_expiry && item.expiry_date) product.expiry_date = item.expiry_date;

    std::optional<std::int64_t> batch_id;
    // A batch is opened when the product tracks batches or expiry, or when the line itself has a
    // batch number or date. Otherwise the stock rises without a batch and the movement has no
    // batch id.
    if (tracks_expiry || product.track_batch.value_or(false) || item.batch_number || item.expiry_date) {
      models::ProductBatch batch;
      batch.product_id = product.id;
      batch.purchase_item_id = item.id;
      batch.supplier_id = p.supplier_id;
      batch.batch_number = item.batch_number;
      batch.expiry_date = item.expiry_date;
      batch.received_quantity = inv::q3(item.quantity);
      batch.available_quantity = inv::q3(item.quantity);
      batch.purchase_price = inv::q2(item.purchase_price);
      if (item.selling_price) batch.selling_price = inv::q2(*item.selling_price);
      // The receipt time is the purchase date, not the moment of confirmation. Sales take batches
      // of equal expiry by oldest receipt, so this date affects which one goes first.
      batch.received_at = p.purchase_date;
      batch.status = "active";
      // The batch must be inserted before the movement, which refers to its id.
      batch_id = models::insert(session, batch);
    }
    // One movement per line, even when lines share a product, so each keeps its own quantity, cost
    // and batch.
    inv::create_stock_movement(session, product.id, inv::kMovementPurchase, item.quantity, inv::kReferencePurchase,
                               p.id, user_id, batch_id, item.purchase_price, reason);
  }
  // Only the columns a purchase changes: writing the whole row would rewrite every index of the
  // products table (name, barcode, category, ...) for each product received.
  const std::string updated_at = db::sql_timestamp(tz::utc_now());
  // Each product is written once, with the sum of its lines. If the loop above starts to change
  // another product field, its column must be added here, or the change stays in memory and is
  // lost.
  for (const auto& [id, product] : products) {
    session.exec(
        "UPDATE products SET stock = ?, buy_price = ?, price = ?, default_supplier_id = ?, expiry_date = ?,"
        " updated_at = ? WHERE id = ?",
        db::sql_decimal(product.stock), db::sql_decimal(product.buy_price), db::sql_decimal(product.price),
        product.default_supplier_id, db::sql_timestamp(product.expiry_date), updated_at, id);
  }

  const auto now = tz::utc_now();
  // Written in the same transaction as the stock, so both are kept or undone together.
  p.status = "confirmed";
  p.confirmed_by = user_id;
  p.confirmed_at = now;
  models::update(session, p);
}

// A draft has not touched stock, so the status is all there is to change; its lines stay, and so
// do any stock-only products made for it. A confirmed purchase is refused because its quantities
// are already in stock.
void cancel_purchase(db::Session& session, std::int64_t purchase_id) {
  Purchase p = find_purchase(session, purchase_id);
  if (p.status == "confirmed") throw rules::Refusal(400, "لا يمكن إلغاء فاتورة شراء مؤكدة");
  // Cancelling twice is accepted and writes nothing the second time.
  if (p.status == "cancelled") return;
  p.status = "cancelled";
  models::update(session, p);
}

}  // namespace zentill::purchase_service
