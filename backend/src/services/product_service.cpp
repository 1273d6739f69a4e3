/*
 * Serves the product catalog: listing, alerts, setup, editing, retiring and barcode lookup. A
 * write loads or builds a Product, settles how it is sold through resolve_product_sale_mode,
 * checks its references and barcodes, and only then stores it; the rules are enforced by throwing
 * rules::Refusal. The sale mode decides whether a product may hold barcodes at all, so creating,
 * preparing and updating go through the same resolution. A main barcode lives on the product row
 * and extra ones in product_barcodes, which is why reads and removals deal with both places.
 * Products are never deleted here, only marked inactive.
 */
#include "services/product_service.hpp"
#include "services/product_service_detail.hpp"

#include "framework/db/codec.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/barcode_service.hpp"
#include "services/inventory_service.hpp"
#include "services/launcher_service.hpp"
#include "services/store_types.hpp"
#include "framework/time/zone.hpp"
#include "framework/rules/refusal.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

namespace zentill::product_service {

namespace {

using inventory_service::q2;
using inventory_service::q3;
using models::Product;

constexpr const char* kProductNotFound = "المنتج غير موجود";
constexpr const char* kMainBarcodeLabel = "الباركود الأساسي";

// A null is_active counts as inactive. Returning none instead of throwing lets each caller refuse
// with its own message.
std::optional<Product> find_active(db::Session& session, std::int64_t id) {
  auto p = models::find<Product>(session, id);
  if (!p || !p->is_active.value_or(false)) return std::nullopt;
  return p;
}

// Inactive products are returned too, which is what lets update_product switch one back on.
Product existing(db::Session& session, std::int64_t id) {
  auto p = models::find<Product>(session, id);
  if (!p) throw rules::Refusal(404, kProductNotFound);
  return std::move(*p);
}

std::vector<models::ProductBarcode> extras_of(db::Session& session, std::int64_t product_id) {
  std::vector<models::ProductBarcode> out;
  for (const db::Row& row : session.query(detail::_product_barcodes_sql(), product_id)) out.push_back(models::read_row<models::ProductBarcode>(row));
  return out;
}

// A stored foreign key that does not exist would be refused by the database as a fault.
void ensure_references(db::Session& session, const std::optional<std::int64_t>& category_id,
                       const std::optional<std::int64_t>& supplier_id) {
  // An empty id means no reference and passes unchecked; the query itself yields a row only when
  // the id exists.
  if (category_id &&
      !session.scalar<std::optional<std::int64_t>>("SELECT 1 FROM categories WHERE id = ?", *category_id)) {
    throw rules::Refusal(404, "الفئة غير موجودة");
  }
  if (supplier_id &&
      !session.scalar<std::optional<std::int64_t>>("SELECT 1 FROM suppliers WHERE id = ?", *supplier_id)) {
    throw rules::Refusal(404, "المورد غير موجود");
  }
}

void delete_extras(db::Session& session, std::int64_t product_id) {
  session.exec("DELETE FROM product_barcodes WHERE product_id = ?", product_id);
}

// Today by the computer's own clock and zone (the alerts' calendar), from the system's clock
// source so that tests can set it.
std::chrono::sys_days computer_today() {
  const auto now = tz::utc_now();
  // to_time_t takes only the system clock's own duration, hence the cast first.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0: 125, 2 and 9 become 9 March 2025.
  return std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

}  // namespace

// The text is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::string& detail::_product_barcodes_sql() {
  static const std::string sql = "SELECT " + models::select_list<models::ProductBarcode>() +
                                 " FROM product_barcodes WHERE product_id = ? ORDER BY id";
  return sql;
}

// A weighted product is possible only where the store's type supports it; a missing store profile
// counts as no support. Where it is not supported, the request falls back to a sale without
// barcode: is_weighted true and sell_without_barcode false give {false, true}, while a supporting
// store gives {true, false}.
SaleMode resolve_product_sale_mode(db::Session& session, bool is_weighted, bool sell_without_barcode) {
  const auto store = launcher_service::get_store_profile(session);
  const bool supported =
      store && store_types::supports_weighted_products(std::string_view(store->store_type));
  return SaleMode{is_weighted && supported, sell_without_barcode || (is_weighted && !supported)};
}

// With by_category the text contains ?1, which the caller must bind before stepping, as
// list_products does.
std::string build_product_query(bool sellable_only, bool by_category) {
  std::string sql = "SELECT " + models::select_list<Product>() + " FROM products WHERE is_active = 1";
  if (sellable_only) sql += " AND is_sellable = 1";
  if (by_category) sql += " AND category_id = ?1";
  return sql + " ORDER BY name, id";
}

// Runs two queries whatever the number of products: the products by name, then their extra
// barcodes by product id, merged in memory.
std::vector<ProductWithBarcodes> list_products(db::Session& session, std::optional<std::int64_t> category_id,
                                               bool sellable_only) {
  const std::string sql = build_product_query(sellable_only, category_id.has_value());
  std::vector<ProductWithBarcodes> out;
  {
    // This statement ends with the block, before the second one is prepared.
    db::Statement st = session.prepare(sql);
    if (category_id) st.bind(1, *category_id);
    while (st.step()) out.push_back({models::read_row<Product>(st), {}});
  }
  if (out.empty()) return out;
  // All extra barcodes of the listed products in one query, handed out by product id.
  std::string where = "SELECT id FROM products WHERE is_active = 1";
  // These conditions must stay the same as those of build_product_query. A narrower set here would
  // leave listed products without their extra barcodes.
  if (sellable_only) where += " AND is_sellable = 1";
  if (category_id) where += " AND category_id = ?1";
  const std::string extras_sql = "SELECT " + models::select_list<models::ProductBarcode>() +
                                 " FROM product_barcodes WHERE product_id IN (" + where + ") ORDER BY product_id, id";
  // The answer must stay in name order while the merge needs id order, so positions are sorted
  // instead of the products. Listed ids 9, 4, 6 give the order 1, 2, 0.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return out[a].product.id < out[b].product.id; });
  db::Statement st = session.prepare(extras_sql);
  if (category_id) st.bind(1, *category_id);
  // Both sides ascend by product id, so k only moves forward, and it stays put while further rows
  // of the same product arrive.
  std::size_t k = 0;
  while (st.step()) {
    auto row = models::read_row<models::ProductBarcode>(st);
    while (k < order.size() && out[order[k]].product.id < row.product_id) ++k;
    // A row whose product is not in the list is passed over.
    if (k < order.size() && out[order[k]].product.id == row.product_id) {
      out[order[k]].extra_barcodes.push_back(std::move(row));
    }
  }
  return out;
}

Json products_answer(const std::vector<ProductWithBarcodes>& products) {
  Json list = Json::array();
  for (const auto& p : products) list.push_back(schemas::product_out(p.product, p.extra_barcodes));
  return list;
}

Json product_answer(db::Session& session, std::int64_t product_id) {
  const Product p = existing(session, product_id);
  return schemas::product_out(p, extras_of(session, product_id));
}

// Stock and expiry are judged separately, so one product can appear in a stock list and in an
// expiry list. Within each pair it appears at most once.
Json product_alerts(db::Session& session) {
  const auto today = computer_today();
  const auto warning = today + std::chrono::days{7};
  Json out_of_stock = Json::array(), low_stock = Json::array(), expired = Json::array(), near = Json::array();
  static const std::string sql =
      "SELECT " + models::select_list<Product>() + " FROM products WHERE is_active = 1 ORDER BY id";
  for (const db::Row& row : session.query(sql)) {
    const auto p = models::read_row<Product>(row);
    // A null stock counts as 0 and so as out of stock. With a null minimum a product can never be
    // low, since a stock of 0 or less is caught first.
    const double stock = p.stock ? p.stock->to_double() : 0.0;
    const double min = p.min_stock ? p.min_stock->to_double() : 0.0;
    const Json barcode = p.barcode ? Json(*p.barcode) : Json(nullptr);
    // The order matters: stock 0 with minimum 5 is out of stock only, while stock 5 with minimum 5
    // is already low.
    if (stock <= 0) {
      out_of_stock.push_back({{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"stock", stock}});
    } else if (stock <= min) {
      low_stock.push_back({{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"stock", stock}, {"min", min}});
    }
    if (p.expiry_date) {
      // The time of day is dropped so that whole days are compared.
      const auto day = std::chrono::floor<std::chrono::days>(*p.expiry_date);
      const std::string text = time::format_iso(time::Timestamp{day}).substr(0, 10);
      const Json item = {{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"expiry", text}};
      // A product is still good on its expiry day. If today is the 10th, the 9th is expired, the
      // 10th to the 17th are near, and the 18th is not reported.
      if (day < today) {
        expired.push_back(item);
      } else if (day <= warning) {
        near.push_back(item);
      }
    }
  }
  // The sizes are taken before the arrays are moved into the details below.
  Json counts = {{"out_of_stock", out_of_stock.size()},
                 {"low_stock", low_stock.size()},
                 {"expired", expired.size()},
                 {"near_expiry", near.size()}};
  Json details = {{"out_of_stock", std::move(out_of_stock)},
                  {"low_stock", std::move(low_stock)},
                  {"expired", std::move(expired)},
                  {"near_expiry", std::move(near)}};
  return Json{{"counts", std::move(counts)}, {"details", std::move(details)}};
}

Json setup_candidates(db::Session& session, std::optional<std::string> q, std::int64_t limit) {
  // A missing search text and one of blanks only both mean no filter.
  const std::string needle = q ? std::string(unicode::trim(*q)) : std::string();
  // The left joins keep products that have no supplier or category. The reads below go by
  // position, so a new column belongs at the end of this list.
  std::string sql = "SELECT p.id, p.name, p.unit, p.stock, p.barcode, s.name, c.name, p.is_weighted, p.is_sellable,"
                    " p.track_expiry, p.track_batch FROM products p"
                    " LEFT JOIN suppliers s ON s.id = p.default_supplier_id"
                    " LEFT JOIN categories c ON c.id = p.category_id WHERE p.is_active = 1";
  if (!needle.empty()) sql += " AND (p.name LIKE :q OR p.barcode LIKE :q)";
  // Ascending order puts products not yet sellable first, those with a null flag included.
  sql += " ORDER BY p.is_sellable, p.name, p.id LIMIT :limit";
  db::Statement st = session.prepare(sql);
  // The parameter exists only when the filter was added above, so both tests must agree. One
  // binding serves both uses of :q.
  if (!needle.empty()) st.bind("q", "%" + needle + "%");
  // A limit outside 1 to 30 is pulled to the nearer end: 0 becomes 1 and 500 becomes 30.
  st.bind("limit", std::clamp<std::int64_t>(limit, 1, 30));
  Json out = Json::array();
  while (st.step()) {
    schemas::ProductSetupCandidateOut c;
    c.id = st.get<std::int64_t>(0);
    c.name = st.get<std::string>(1);
    c.unit = st.get<std::optional<std::string>>(2);
    c.stock = st.get<std::optional<double>>(3).value_or(0.0);
    c.barcode = st.get<std::optional<std::string>>(4);
    c.supplier_name = st.get<std::optional<std::string>>(5);
    c.category_name = st.get<std::optional<std::string>>(6);
    c.is_weighted = st.get<std::optional<bool>>(7).value_or(false);
    c.is_sellable = st.get<std::optional<bool>>(8).value_or(false);
    c.track_expiry = st.get<std::optional<bool>>(9).value_or(false);
    c.track_batch = st.get<std::optional<bool>>(10).value_or(false);
    out.push_back(records::write(c));
  }
  return out;
}

// Checks everything first, then inserts the product and its extra barcodes, and returns the new
// id.
std::int64_t create_product(db::Session& session, const schemas::ProductCreate& in) {
  const SaleMode mode = resolve_product_sale_mode(session, in.is_weighted, in.sell_without_barcode);
  std::optional<std::string> main;
  std::vector<std::string> extras;
  // In the other modes the sent barcodes are ignored, not refused, and the product is stored with
  // none.
  if (!mode.is_weighted && !mode.sell_without_barcode) {
    main = barcode_service::ensure_barcode_available(session, in.barcode, std::nullopt, kMainBarcodeLabel);
    // Catches a code repeated within the request, which no query could find because nothing is
    // inserted yet. With main A and extras A, B, B, the A is skipped silently and the second B is
    // refused.
    std::set<std::string> seen;
    for (const auto& sent : in.extra_barcodes) {
      const std::string label = "الباركود الإضافي (" + sent + ")";
      std::string code = barcode_service::ensure_barcode_available(session, sent, std::nullopt, label);
      if (code == *main) continue;
      if (!seen.insert(code).second) throw rules::Refusal(400, barcode_service::barcode_taken_message(label));
      extras.push_back(std::move(code));
    }
  }
  // The last check before the first insert, so a refusal up to here leaves no half-made product.
  ensure_references(session, in.category_id, in.default_supplier_id);

  Product p;
  p.barcode = main;
  p.name = in.name;
  p.name_en = in.name_en;
  p.category_id = in.category_id;
  p.default_supplier_id = in.default_supplier_id;
  p.buy_price = q2(in.buy_price);
  p.price = q2(in.price);
  p.stock = q3(in.stock);
  p.min_stock = q3(in.min_stock);
  p.unit = in.unit;
  p.is_weighted = mode.is_weighted;
  p.is_sellable = in.is_sellable;
  p.track_expiry = in.track_expiry;
  p.track_batch = in.track_batch;
  p.image = in.image;
  p.expiry_date = in.expiry_date;
  // The product must go in first: its id is read afterwards for the barcode rows.
  models::insert(session, p);
  for (auto& code : extras) {
    models::ProductBarcode row;
    row.product_id = p.id;
    row.barcode = std::move(code);
    models::insert(session, row);
  }
  return p.id;
}

// Turns an active stock item into a sellable product. Name, purchase price, minimum stock and unit
// keep their stored values when not given; category, price, tracking flags and expiry date are
// always overwritten, so an empty category or expiry date clears the stored one.
void prepare_for_sale(db::Session& session, std::int64_t product_id, const schemas::ProductPrepareForSale& in) {
  auto found = find_active(session, product_id);
  if (!found) throw rules::Refusal(404, "الصنف المخزني غير موجود");
  Product p = std::move(*found);
  const SaleMode mode = resolve_product_sale_mode(session, in.is_weighted, in.sell_without_barcode);
  // The default supplier is not changed here, so there is none to check.
  ensure_references(session, in.category_id, std::nullopt);
  if (in.name) p.name = *in.name;
  p.category_id = in.category_id;
  if (in.buy_price) p.buy_price = q2(*in.buy_price);
  p.price = q2(in.price);
  if (in.min_stock) p.min_stock = q3(*in.min_stock);
  if (in.unit) p.unit = *in.unit;
  p.is_weighted = mode.is_weighted;
  p.track_expiry = in.track_expiry;
  p.track_batch = in.track_batch;
  p.expiry_date = in.expiry_date;
  p.is_sellable = true;
  if (mode.is_weighted || mode.sell_without_barcode) {
    // A product sold by weight or without barcode keeps no code: the main one is cleared and the
    // empty list replaces the extras.
    p.barcode.reset();
    barcode_service::replace_extra_barcodes(session, p, {});
  } else {
    // The new main barcode is set on p before the extras are replaced, because that call receives
    // p as well.
    p.barcode = barcode_service::ensure_barcode_available(session, in.barcode, p.id, kMainBarcodeLabel);
    barcode_service::replace_extra_barcodes(session, p, in.extra_barcodes);
  }
  models::update(session, p);
}

// Changes only the fields marked as sent; an inactive product can be updated too.
void update_product(db::Session& session, std::int64_t product_id, const schemas::ProductUpdate& in) {
  Product p = existing(session, product_id);
  // Without a sent flag the stored one decides, so the mode is resolved even for an update that
  // touches neither flag. Selling without barcode counts only when it is sent as true.
  const bool wants_weighted = in.is_weighted.sent ? in.is_weighted.value : p.is_weighted.value_or(false);
  const bool wants_without = in.sell_without_barcode.sent && in.sell_without_barcode.value;
  const SaleMode mode = resolve_product_sale_mode(session, wants_weighted, wants_without);
  // References that were not sent are passed as empty and not checked again.
  ensure_references(session, in.category_id.sent ? in.category_id.value : std::nullopt,
                    in.default_supplier_id.sent ? in.default_supplier_id.value : std::nullopt);

  if (in.name.sent) p.name = in.name.value;
  if (in.name_en.sent) p.name_en = in.name_en.value;
  if (in.price.sent) p.price = q2(in.price.value);
  // A purchase price sent as null clears the stored one, unlike one that was not sent.
  if (in.buy_price.sent) p.buy_price = in.buy_price.value ? std::optional(q2(*in.buy_price.value)) : std::nullopt;
  if (in.stock.sent) p.stock = q3(in.stock.value);
  if (in.min_stock.sent) p.min_stock = q3(in.min_stock.value);
  if (in.category_id.sent) p.category_id = in.category_id.value;
  if (in.default_supplier_id.sent) p.default_supplier_id = in.default_supplier_id.value;
  if (in.unit.sent) p.unit = in.unit.value;
  // Stores the resolved flag, not the sent one, so a store without weighted support never gets
  // true from here.
  if (in.is_weighted.sent) p.is_weighted = mode.is_weighted;
  if (in.is_sellable.sent) p.is_sellable = in.is_sellable.value;
  if (in.track_expiry.sent) p.track_expiry = in.track_expiry.value;
  if (in.track_batch.sent) p.track_batch = in.track_batch.value;
  if (in.image.sent) p.image = in.image.value;
  if (in.expiry_date.sent) p.expiry_date = in.expiry_date.value;
  if (in.is_active.sent) p.is_active = in.is_active.value;
  // Only removes barcodes; no branch of this update sets one.
  if (mode.is_weighted || mode.sell_without_barcode) {
    p.barcode.reset();
    delete_extras(session, p.id);
  }
  models::update(session, p);
}

// Takes a product out of the catalog by marking it inactive, and refuses with 409 once it has
// stock or any history.
void retire_product(db::Session& session, std::int64_t product_id) {
  Product p = existing(session, product_id);
  const bool has_stock = p.stock && p.stock->to_double() > 0;
  // The query is skipped when there is stock. Otherwise one row from any of the four tables is
  // enough, and LIMIT 1 ends the search there; ?1 is bound once for all four.
  const bool has_history =
      has_stock ||
      session
          .scalar<std::optional<std::int64_t>>(
              "SELECT 1 FROM purchase_items WHERE product_id = ?1 UNION ALL"
              " SELECT 1 FROM product_batches WHERE product_id = ?1 UNION ALL"
              " SELECT 1 FROM stock_movements WHERE product_id = ?1 UNION ALL"
              " SELECT 1 FROM invoice_items WHERE product_id = ?1 LIMIT 1",
              product_id)
          .has_value();
  if (has_history) {
    throw rules::Refusal(
        409, "لا يمكن حذف هذا الصنف من صفحة المنتجات لأنه مرتبط بالمخزون أو المشتريات أو الحركات السابقة");
  }
  // The row stays with its main barcode, but the sale lookups ask for active products and no
  // longer find it.
  p.is_active = false;
  delete_extras(session, p.id);
  models::update(session, p);
}

const char* detail::_main_barcode_lookup_sql() {
  return "SELECT id FROM products WHERE barcode = ? AND is_active = 1 AND is_sellable = 1 LIMIT 1";
}

const char* detail::_extra_barcode_lookup_sql() {
  return "SELECT p.id FROM product_barcodes b JOIN products p ON p.id = b.product_id"
         " WHERE b.barcode = ? AND p.is_active = 1 AND p.is_sellable = 1 LIMIT 1";
}

// The extra barcodes are searched only when no main barcode matches, so a main barcode wins.
// Inactive or unsellable products give none in both reads.
std::optional<std::int64_t> find_sellable_product_id(db::Session& session, const std::string& code) {
  auto id = session.scalar<std::optional<std::int64_t>>(detail::_main_barcode_lookup_sql(), code);
  if (!id) id = session.scalar<std::optional<std::int64_t>>(detail::_extra_barcode_lookup_sql(), code);
  return id;
}

Json find_by_barcode(db::Session& session, const std::string& barcode) {
  // The lookup uses the text returned by the validation, not the one sent.
  const std::string code = barcode_service::validate_ean13(std::string_view(barcode));
  const auto id = find_sellable_product_id(session, code);
  if (!id) throw rules::Refusal(404, kProductNotFound);
  return product_answer(session, *id);
}

// Returns true when a barcode was added and false when the product already holds it as its main or
// an extra one, in which case nothing is written.
bool add_extra_barcode(db::Session& session, std::int64_t product_id, const std::string& barcode) {
  Product p = existing(session, product_id);
  if (p.is_weighted.value_or(false)) throw rules::Refusal(400, "المنتجات الموزونة لا تدعم الباركود أو ربطه");
  const std::string code = barcode_service::ensure_barcode_available(session, barcode, p.id);
  if (p.barcode && *p.barcode == code) return false;
  if (session.scalar<std::optional<std::int64_t>>(
          "SELECT 1 FROM product_barcodes WHERE product_id = ? AND barcode = ?", p.id, code)) {
    return false;
  }
  models::ProductBarcode row;
  row.product_id = p.id;
  row.barcode = code;
  models::insert(session, row);
  // Linking a barcode also makes the product sellable; the early returns above leave that flag as
  // it was.
  p.is_sellable = true;
  models::update(session, p);
  return true;
}

void delete_extra_barcode(db::Session& session, std::int64_t product_id, std::int64_t barcode_id) {
  // Both ids must match, so a barcode of another product is answered with 404 and stays in place.
  if (session.exec("DELETE FROM product_barcodes WHERE id = ? AND product_id = ?", barcode_id, product_id) == 0) {
    throw rules::Refusal(404, "الباركود غير موجود");
  }
}

// Only an active, sellable, unweighted product with a main barcode passes; extra barcodes are not
// considered as a substitute.
Json printable_barcode(db::Session& session, std::int64_t product_id) {
  auto found = find_active(session, product_id);
  if (!found) throw rules::Refusal(404, kProductNotFound);
  const Product& p = *found;
  if (!p.is_sellable.value_or(false)) throw rules::Refusal(400, "هذا المنتج غير مهيأ للبيع ولا يمكن طباعة باركود له.");
  if (p.is_weighted.value_or(false)) {
    throw rules::Refusal(400, "المنتجات الموزونة لا تدعم طباعة باركود البيع من هذا المسار.");
  }
  // A null barcode and a blank one both end up empty and are refused below.
  const std::string main(unicode::trim(p.barcode.value_or("")));
  if (main.empty()) {
    throw rules::Refusal(400, "طباعة الباركود متاحة فقط للمنتجات العادية التي تملك باركودًا أساسيًا.");
  }
  schemas::PrintableBarcodeOut out;
  out.product_id = p.id;
  out.product_name = p.name;
  out.barcode = main;
  out.source = "primary";
  out.unit = p.unit;
  out.price = p.price.to_double();
  // The two flags are constants because the checks above have already settled them.
  out.is_weighted = false;
  out.is_sellable = true;
  return records::write(out);
}

std::vector<models::Category> list_categories(db::Session& session) {
  static const std::string sql = "SELECT " + models::select_list<models::Category>() + " FROM categories ORDER BY id";
  std::vector<models::Category> out;
  for (const db::Row& row : session.query(sql)) out.push_back(models::read_row<models::Category>(row));
  return out;
}

}  // namespace zentill::product_service
