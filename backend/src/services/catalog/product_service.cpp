/*
 * Reads products for the catalog's answers and applies the rules of its writes, refusing by
 * throwing rules::Refusal with an HTTP status and an Arabic text. The list and the single answer
 * share one path: extra barcodes are read first, sorted by product, then joined to each product
 * row while its JSON is written. Creating, preparing and updating first settle the sale mode,
 * which decides whether the product may keep barcodes, then check references before changing rows.
 * Nothing here commits, so a refusal halfway leaves earlier statements of the same call to the
 * caller's transaction.
 */
#include "services/catalog/product_service.hpp"
#include "services/catalog/product_service_detail.hpp"

#include "framework/db/codec.hpp"
#include "framework/json/json_writer.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/catalog/barcode_service.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/store/launcher_service.hpp"
#include "schemas/field_kinds.hpp"
#include "services/store/store_types.hpp"
#include "framework/time/zone.hpp"
#include "framework/rules/refusal.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>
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

// The product a write changes; a stored number of it that no decimal of its column holds refuses
// the write.
std::optional<Product> stored_product(db::Session& session, std::int64_t id) {
  return schemas::reading_stored("المنتج #" + std::to_string(id), [&] { return models::find<Product>(session, id); });
}

// Gives nullopt both for an unknown id and for a product whose is_active is false or NULL, so the
// callers answer the two cases with the same 404.
std::optional<Product> find_active(db::Session& session, std::int64_t id) {
  auto p = stored_product(session, id);
  if (!p || !p->is_active.value_or(false)) return std::nullopt;
  return p;
}

// Unlike find_active this also returns retired products, which is what lets update_product set
// is_active back to true.
Product existing(db::Session& session, std::int64_t id) {
  auto p = stored_product(session, id);
  if (!p) throw rules::Refusal(404, kProductNotFound);
  return std::move(*p);
}

// One extra barcode of the list, read as the row reader reads it; a created_at that the reader
// would refuse fails the answer only if a listed product holds the barcode.
struct Extra {
  std::int64_t product_id = 0;
  std::int64_t id = 0;
  std::string barcode;
  // Null when created_at was readable. Otherwise the caught error, which extras_of throws again
  // once the row's product is really written.
  std::exception_ptr refused;
};

// The rows of a statement of select_list<ProductBarcode>() ordered by product and id.
std::vector<Extra> read_extras(db::Statement& st) {
  std::vector<Extra> out;
  while (st.step()) {
    const db::Row& row = st;
    // The positions follow select_list<ProductBarcode>(): id, product_id, barcode, created_at. The
    // first two are swapped here because Extra starts with product_id.
    Extra e{row.get<std::int64_t>(1), row.get<std::int64_t>(0), row.get<std::string>(2), nullptr};
    try {
      (void)db::get_optional_timestamp(row, 3);
    } catch (const db::Error&) {
      // Kept instead of thrown: the whole-table query also reads barcodes of products that the
      // list leaves out, and a bad date on one of those must not fail the list.
      e.refused = std::current_exception();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The extra barcodes ordered by product, with their product ids apart for the search.
struct Extras {
  // rows[i] and product_ids[i] belong to the same barcode, and both ascend by product id. Changing
  // one without the other breaks the offsets in extras_of.
  std::vector<Extra> rows;
  std::vector<std::int64_t> product_ids;
};

// Copies the ids in the order given and does not sort, so the rows must already come ordered by
// product_id; extras_of searches them by halving.
Extras by_product(std::vector<Extra> rows) {
  Extras out{std::move(rows), {}};
  out.product_ids.reserve(out.rows.size());
  for (const Extra& e : out.rows) out.product_ids.push_back(e.product_id);
  return out;
}

// The span points into all.rows and holds only while that Extras lives unchanged. With product_ids
// 3, 3, 7, product 3 gets rows 0 and 1, and product 5 gets an empty span.
std::span<const Extra> extras_of(const Extras& all, std::int64_t product_id) {
  const auto [from, to] = std::equal_range(all.product_ids.begin(), all.product_ids.end(), product_id);
  const std::span<const Extra> rows{all.rows.data() + (from - all.product_ids.begin()),
                                    static_cast<std::size_t>(to - from)};
  for (const Extra& e : rows) {
    // Throws before the caller writes any of this product's JSON.
    if (e.refused) std::rethrow_exception(e.refused);
  }
  return rows;
}

// A stored money or quantity as the tree wrote its double (NULL as 0.0): from its units where the
// double is their exact quotient.
json::Room& decimal_number(json::Room& r, const std::optional<decimal::Decimal>& value) {
  if (!value) return r.scaled(0, 0);
  // Up to 2^53 a double holds whole units exactly, so units with their number of places, such as
  // 1250 with 2 for 12.50, describe the same value as the double. Larger amounts go through
  // to_double and show that double's rounding.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const std::int64_t units = value->units();
  if (units > -kExact && units < kExact) return r.scaled(units, value->places());
  return r.number(value->to_double());
}

// when_null is the value shown for a NULL column; any stored integer other than 0 counts as true.
json::Room& flag(json::Room& r, const db::Cell& c, bool when_null) {
  return r.raw((c.is_null() ? when_null : c.integer() != 0) ? "true" : "false");
}

// One product of a row of select_list<Product>() with its extra barcodes, as the ProductOut
// record wrote it: each column read as the row reader reads it (a stored form it refuses fails
// the answer), the ones an older row may hold empty written as a new row's values.
void write_product(json::Writer& w, const db::Row& row, std::span<const Extra> extras) {
  // The numbers given to r.member below are positions in this list, so a key added or moved here
  // needs the same change in those calls.
  static const json::Members item{"id",        "barcode",     "name",         "name_en",     "category_id",
                                  "default_supplier_id",      "buy_price",    "price",       "stock",
                                  "min_stock", "unit",        "is_weighted",  "is_sellable", "track_expiry",
                                  "track_batch", "image",     "expiry_date",  "is_active",   "extra_barcodes"};
  static const json::Members extra{"id", "barcode"};
  // Keys, three integers, four numbers, five flags, the date and the brackets.
  static const std::size_t kFixed =
      item.bytes() + 3 * json::kIntegerRoom + 4 * json::kNumberRoom + 5 * 5 + time::kIsoRoom + 2 + 8;
  // For 0 to 17 the column number equals the member number. Member 18 is the barcode list, while
  // columns 18 and 19 are timestamps that are read only so that a malformed one fails the answer.
  const std::int64_t id = row.get<std::int64_t>(0);
  const db::Cell barcode = row.cell(1);
  const std::string_view name = row.get<std::string_view>(2);
  const db::Cell name_en = row.cell(3), category = row.cell(4), supplier = row.cell(5);
  // Money is read with two places and quantities with three. These reads come before the room is
  // taken, so a refused number throws with nothing of this product written.
  const auto buy_price = db::get_optional_decimal(row, 6, 2);
  const auto price = db::get_decimal(row, 7, 2);
  const auto stock = db::get_optional_decimal(row, 8, 3);
  const auto min_stock = db::get_optional_decimal(row, 9, 3);
  const db::Cell unit_cell = row.cell(10);
  const std::string_view unit = unit_cell.is_null() ? models::kDefaultProductUnit : unit_cell.text();
  const db::Cell image = row.cell(15);
  const auto expiry = db::get_optional_timestamp(row, 16);
  (void)db::get_optional_timestamp(row, 18);
  (void)db::get_optional_timestamp(row, 19);
  const auto text_of = [](const db::Cell& c) {
    return c.is_null() ? std::nullopt : std::optional<std::string_view>(c.text());
  };
  const auto barcode_text = text_of(barcode), name_en_text = text_of(name_en), image_text = text_of(image);
  // An upper bound of the text to come, reserved in one step. Whatever is added to the output
  // below must be counted here or in kFixed, the variable-length texts by their size.
  std::size_t most = kFixed + json::string_room(barcode_text.value_or("").size()) + json::string_room(name.size()) +
                     json::string_room(name_en_text.value_or("").size()) + json::string_room(unit.size()) +
                     json::string_room(image_text.value_or("").size());
  // The 2 covers the comma between two barcodes and the closing brace.
  for (const Extra& e : extras) most += extra.bytes() + json::kIntegerRoom + json::string_room(e.barcode.size()) + 2;
  json::Room r = w.room(most);
  r.member(item, 0).integer(id);
  r.member(item, 1).string_or_null(barcode_text);
  r.member(item, 2).string(name);
  r.member(item, 3).string_or_null(name_en_text);
  category.is_null() ? r.member(item, 4).null() : r.member(item, 4).integer(category.integer());
  supplier.is_null() ? r.member(item, 5).null() : r.member(item, 5).integer(supplier.integer());
  decimal_number(r.member(item, 6), buy_price);
  decimal_number(r.member(item, 7), price);
  decimal_number(r.member(item, 8), stock);
  decimal_number(r.member(item, 9), min_stock);
  r.member(item, 10).string(unit);
  flag(r.member(item, 11), row.cell(11), false);
  // is_sellable and is_active show true for a NULL column; the other three flags show false.
  flag(r.member(item, 12), row.cell(12), true);
  flag(r.member(item, 13), row.cell(13), false);
  flag(r.member(item, 14), row.cell(14), false);
  r.member(item, 15).string_or_null(image_text);
  r.member(item, 16);
  if (expiry) {
    // Room for the ISO text and its two quotes. It goes out through raw, so the quotes must be put
    // on by hand.
    char text[time::kIsoRoom + 2];
    text[0] = '"';
    char* end = time::put_iso(text + 1, *expiry);
    *end++ = '"';
    r.raw({text, static_cast<std::size_t>(end - text)});
  } else {
    r.null();
  }
  flag(r.member(item, 17), row.cell(17), true);
  r.member(item, 18).raw("[");
  for (std::size_t k = 0; k < extras.size(); ++k) {
    if (k > 0) r.raw(",");
    r.member(extra, 0).integer(extras[k].id);
    r.member(extra, 1).string(extras[k].barcode);
    r.raw("}");
  }
  r.raw("]}");
}

// A stored foreign key that does not exist would be refused by the database as a fault.
void ensure_references(db::Session& session, const std::optional<std::int64_t>& category_id,
                       const std::optional<std::int64_t>& supplier_id) {
  // An id that is not given passes unchecked. When both ids are unknown, the category's refusal is
  // the one the caller sees.
  if (category_id &&
      !session.scalar<std::optional<std::int64_t>>("SELECT 1 FROM categories WHERE id = ?", *category_id)) {
    throw rules::Refusal(404, "الفئة غير موجودة");
  }
  if (supplier_id &&
      !session.scalar<std::optional<std::int64_t>>("SELECT 1 FROM suppliers WHERE id = ?", *supplier_id)) {
    throw rules::Refusal(404, "المورد غير موجود");
  }
}

// Removes only the rows of product_barcodes; the main barcode is a column of the product and has
// to be cleared separately.
void delete_extras(db::Session& session, std::int64_t product_id) {
  session.exec("DELETE FROM product_barcodes WHERE product_id = ?", product_id);
}

// Today by the computer's own clock and zone (the alerts' calendar), from the system's clock
// source so that tests can set it.
std::chrono::sys_days computer_today() {
  const auto now = tz::utc_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 become March 2025.
  return std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

}  // namespace

// Ordering by id alone is enough for by_product here, since the rows all carry the same
// product_id.
const std::string& detail::_product_barcodes_sql() {
  static const std::string sql = "SELECT " + models::select_list<models::ProductBarcode>() +
                                 " FROM product_barcodes WHERE product_id = ? ORDER BY id";
  return sql;
}

// Without a store profile nothing is sold by weight. Asking for weighted there turns {true, false}
// into {false, true}. Both flags false is the one result for which create_product and
// prepare_for_sale demand a main barcode.
SaleMode resolve_product_sale_mode(db::Session& session, bool is_weighted, bool sell_without_barcode) {
  const auto store = launcher_service::get_store_profile(session);
  const bool supported =
      store && store_types::supports_weighted_products(std::string_view(store->store_type));
  return SaleMode{is_weighted && supported, sell_without_barcode || (is_weighted && !supported)};
}

std::string build_product_query(bool sellable_only, bool by_category) {
  std::string sql = "SELECT " + models::select_list<Product>() + " FROM products WHERE is_active = 1";
  if (sellable_only) sql += " AND is_sellable = 1";
  if (by_category) sql += " AND category_id = ?1";
  // The id settles the order of products with equal names, so that the list does not shuffle
  // between calls.
  return sql + " ORDER BY name, id";
}

// sellable_only has an effect only together with a category. Without one the whole table is read,
// and barcodes of products outside the list are simply never looked up.
std::string build_extras_query(bool sellable_only, bool by_category) {
  std::string sql = "SELECT " + models::select_list<models::ProductBarcode>() + " FROM product_barcodes";
  if (by_category) {
    sql += " WHERE product_id IN (SELECT id FROM products WHERE is_active = 1";
    if (sellable_only) sql += " AND is_sellable = 1";
    sql += " AND category_id = ?1)";
  }
  // The order by product_id is a condition of the binary search in extras_of, not a matter of
  // display.
  return sql + " ORDER BY product_id, id";
}

std::string list_products(db::Session& session, std::optional<std::int64_t> category_id, bool sellable_only) {
  // The extra barcodes first, by product: the whole table when every product may be listed (one
  // pass), those of the category's products otherwise.
  Extras extras;
  {
    db::Statement st = session.prepare(build_extras_query(sellable_only, category_id.has_value()));
    if (category_id) st.bind(1, *category_id);
    extras = by_product(read_extras(st));
  }
  // The list is about as long as the last one of its kind (whole or of a category): taken at once
  // instead of grown a doubling at a time.
  static std::atomic<std::size_t> last_sizes[2] = {0, 0};
  // Lists of one category share slot 1 whatever the category, and the whole list uses slot 0. The
  // number is only a hint for reserve, so relaxed order is enough: a stale value costs spare
  // memory or a regrowth, never a wrong answer.
  std::atomic<std::size_t>& last_size = last_sizes[category_id ? 1 : 0];
  std::string out;
  out.reserve(last_size.load(std::memory_order_relaxed) + 4096);
  {
    // The writer's life ends with this block, before out is measured and returned. product_answer,
    // whose writer is still alive at its return, calls flush itself.
    json::Writer w(out);
    w.begin_array();
    db::Statement st = session.prepare(build_product_query(sellable_only, category_id.has_value()));
    if (category_id) st.bind(1, *category_id);
    while (st.step()) {
      const db::Row& row = st;
      write_product(w, row, extras_of(extras, row.get<std::int64_t>(0)));
    }
    w.end_array();
  }
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// The query does not look at is_active, so a retired product is answered too, with is_active
// false.
std::string product_answer(db::Session& session, std::int64_t product_id) {
  static const std::string sql = "SELECT " + models::select_list<Product>() + " FROM products WHERE id = ?";
  db::Statement product = session.prepare(sql);
  product.bind(1, product_id);
  if (!product.step()) throw rules::Refusal(404, kProductNotFound);
  db::Statement barcodes = session.prepare(detail::_product_barcodes_sql());
  barcodes.bind(1, product_id);
  const Extras extras = by_product(read_extras(barcodes));
  std::string out;
  json::Writer w(out);
  write_product(w, product, extras_of(extras, product_id));
  w.flush();
  return out;
}

Json product_alerts(db::Session& session) {
  const auto today = computer_today();
  // Both ends count as near expiry: if today is the 10th, the 9th is expired, the 10th to the 17th
  // are near, and the 18th is in neither list.
  const auto warning = today + std::chrono::days{7};
  Json out_of_stock = Json::array(), low_stock = Json::array(), expired = Json::array(), near = Json::array();
  static const std::string sql =
      "SELECT " + models::select_list<Product>() + " FROM products WHERE is_active = 1 ORDER BY id";
  for (const db::Row& row : session.query(sql)) {
    const auto p = models::read_row<Product>(row);
    // A NULL stock or minimum counts as 0 in the two lines below, so a product without a stored
    // stock is reported as out of stock.
    const double stock = p.stock ? p.stock->to_double() : 0.0;
    const double min = p.min_stock ? p.min_stock->to_double() : 0.0;
    const Json barcode = json::or_null(p.barcode);
    // The stock lists exclude each other: stock 0 with minimum 5 is only out of stock, stock 5
    // with minimum 5 is low. The expiry test further down is separate, so one product can stand in
    // a stock list and an expiry list.
    if (stock <= 0) {
      out_of_stock.push_back({{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"stock", stock}});
    } else if (stock <= min) {
      low_stock.push_back({{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"stock", stock}, {"min", min}});
    }
    if (p.expiry_date) {
      // Drops the time of day, so a product expiring today is not yet expired, whatever hour is
      // stored.
      const auto day = std::chrono::floor<std::chrono::days>(*p.expiry_date);
      // The first ten characters of the ISO form are the date alone.
      const std::string text = time::format_iso(time::Timestamp{day}).substr(0, 10);
      const Json item = {{"id", p.id}, {"name", p.name}, {"barcode", barcode}, {"expiry", text}};
      if (day < today) {
        expired.push_back(item);
      } else if (day <= warning) {
        near.push_back(item);
      }
    }
  }
  // The sizes must be taken before the lists are moved into details, as a moved list no longer has
  // its items.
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
  // A missing q and one of only white space both give an empty needle, which leaves the search
  // condition out.
  const std::string needle = q ? std::string(unicode::trim(*q)) : std::string();
  // Left joins keep products without a supplier or category; their names then come back as NULL.
  std::string sql = "SELECT p.id, p.name, p.unit, p.stock, p.barcode, s.name, c.name, p.is_weighted, p.is_sellable,"
                    " p.track_expiry, p.track_batch FROM products p"
                    " LEFT JOIN suppliers s ON s.id = p.default_supplier_id"
                    " LEFT JOIN categories c ON c.id = p.category_id WHERE p.is_active = 1";
  if (!needle.empty()) sql += " AND (p.name LIKE :q OR p.barcode LIKE :q)";
  // is_sellable sorts 0 before 1, which puts the stock-only products first and makes the limit cut
  // the sellable ones first.
  sql += " ORDER BY p.is_sellable, p.name, p.id LIMIT :limit";
  db::Statement st = session.prepare(sql);
  // One bind serves both places where :q stands. It depends on the same test as the condition
  // above, because the parameter exists only when that text was added.
  if (!needle.empty()) st.bind("q", "%" + needle + "%");
  // A limit of 0 or less becomes 1, and 100 becomes 30.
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
    // The flags here read NULL as false, is_sellable included, unlike write_product.
    c.is_weighted = st.get<std::optional<bool>>(7).value_or(false);
    c.is_sellable = st.get<std::optional<bool>>(8).value_or(false);
    c.track_expiry = st.get<std::optional<bool>>(9).value_or(false);
    c.track_batch = st.get<std::optional<bool>>(10).value_or(false);
    out.push_back(records::write(c));
  }
  return out;
}

std::int64_t create_product(db::Session& session, const schemas::ProductCreate& in) {
  const SaleMode mode = resolve_product_sale_mode(session, in.is_weighted, in.sell_without_barcode);
  std::optional<std::string> main;
  std::vector<std::string> extras;
  // For a weighted product or one sold without barcode, the barcodes sent are neither checked nor
  // stored.
  if (!mode.is_weighted && !mode.sell_without_barcode) {
    // No current product id is passed, since the product does not exist yet and any holder of the
    // code is another product.
    main = barcode_service::ensure_barcode_available(session, in.barcode, std::nullopt, kMainBarcodeLabel);
    // The database check cannot see repeats within the list, because none of it is stored yet;
    // this set finds them. With main A and extras A, B, B, the A is skipped and the second B is
    // refused with 400.
    std::set<std::string> seen;
    for (const auto& sent : in.extra_barcodes) {
      const std::string label = "الباركود الإضافي (" + sent + ")";
      std::string code = barcode_service::ensure_barcode_available(session, sent, std::nullopt, label);
      // Compares the trimmed code that the check returned, so white space around the sent text
      // does not hide a match.
      if (code == *main) continue;
      if (!seen.insert(code).second) throw rules::Refusal(400, barcode_service::barcode_taken_message(label));
      extras.push_back(std::move(code));
    }
  }
  // Comes before the first insert, so an unknown category or supplier is answered as a 404 instead
  // of a database error.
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
  // Takes the settled mode and not in.is_weighted, which may ask for something the store's type
  // does not support.
  p.is_weighted = mode.is_weighted;
  p.is_sellable = in.is_sellable;
  p.track_expiry = in.track_expiry;
  p.track_batch = in.track_batch;
  p.image = in.image;
  p.expiry_date = in.expiry_date;
  // Must precede the barcode rows: they need p.id, which is only known after this insert.
  models::insert(session, p);
  for (auto& code : extras) {
    models::ProductBarcode row;
    row.product_id = p.id;
    row.barcode = std::move(code);
    models::insert(session, row);
  }
  return p.id;
}

void prepare_for_sale(db::Session& session, std::int64_t product_id, const schemas::ProductPrepareForSale& in) {
  // A retired product cannot be prepared for sale; it gets the same 404 as an unknown id.
  auto found = find_active(session, product_id);
  if (!found) throw rules::Refusal(404, "الصنف المخزني غير موجود");
  Product p = std::move(*found);
  const SaleMode mode = resolve_product_sale_mode(session, in.is_weighted, in.sell_without_barcode);
  ensure_references(session, in.category_id, std::nullopt);
  if (in.name) p.name = *in.name;
  // Category, price, tracking flags and expiry date are replaced even when the request leaves them
  // empty, so a missing category clears the stored one. Name, buy price, minimum stock and unit
  // keep their stored value when not given, and the stock itself is not touched.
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
    p.barcode.reset();
    // The empty list makes this a plain removal of the extra barcodes.
    barcode_service::replace_extra_barcodes(session, p, {});
  } else {
    // Passing p.id lets the product keep a code it already holds. The main barcode has to be set
    // on p before the next call, which skips the product's main barcode when it goes through the
    // list.
    p.barcode = barcode_service::ensure_barcode_available(session, in.barcode, p.id, kMainBarcodeLabel);
    barcode_service::replace_extra_barcodes(session, p, in.extra_barcodes);
  }
  // Up to here p was changed only in memory, while the extra barcodes were already rewritten in
  // the database; a refusal in between relies on the caller not committing.
  models::update(session, p);
}

// Each field's sent mark tells a field left out, which keeps its stored value, from one sent as
// null, which clears it where the column allows that.
void update_product(db::Session& session, std::int64_t product_id, const schemas::ProductUpdate& in) {
  Product p = existing(session, product_id);
  // When is_weighted is not sent, the stored value is used. A product stored as weighted therefore
  // ends in a mode without barcodes on any update, even one that only changes the price.
  const bool wants_weighted = in.is_weighted.sent ? in.is_weighted.value : p.is_weighted.value_or(false);
  const bool wants_without = in.sell_without_barcode.sent && in.sell_without_barcode.value;
  const SaleMode mode = resolve_product_sale_mode(session, wants_weighted, wants_without);
  // Only references that the request changes are looked up; those already stored are left
  // unchecked.
  ensure_references(session, in.category_id.sent ? in.category_id.value : std::nullopt,
                    in.default_supplier_id.sent ? in.default_supplier_id.value : std::nullopt);

  if (in.name.sent) p.name = in.name.value;
  if (in.name_en.sent) p.name_en = in.name_en.value;
  if (in.price.sent) p.price = q2(in.price.value);
  // A buy price sent as null empties the column instead of storing 0.
  if (in.buy_price.sent) p.buy_price = in.buy_price.value ? std::optional(q2(*in.buy_price.value)) : std::nullopt;
  if (in.stock.sent) p.stock = q3(in.stock.value);
  if (in.min_stock.sent) p.min_stock = q3(in.min_stock.value);
  if (in.category_id.sent) p.category_id = in.category_id.value;
  if (in.default_supplier_id.sent) p.default_supplier_id = in.default_supplier_id.value;
  if (in.unit.sent) p.unit = in.unit.value;
  if (in.is_weighted.sent) p.is_weighted = mode.is_weighted;
  if (in.is_sellable.sent) p.is_sellable = in.is_sellable.value;
  if (in.track_expiry.sent) p.track_expiry = in.track_expiry.value;
  if (in.track_batch.sent) p.track_batch = in.track_batch.value;
  if (in.image.sent) p.image = in.image.value;
  if (in.expiry_date.sent) p.expiry_date = in.expiry_date.value;
  if (in.is_active.sent) p.is_active = in.is_active.value;
  // An update can only take barcodes away. Main and extra go together, so none of the old codes
  // still finds the product.
  if (mode.is_weighted || mode.sell_without_barcode) {
    p.barcode.reset();
    delete_extras(session, p.id);
  }
  models::update(session, p);
}

void retire_product(db::Session& session, std::int64_t product_id) {
  Product p = existing(session, product_id);
  // Positive stock alone settles the matter, and the query below is then not run.
  const bool has_stock = p.stock && p.stock->to_double() > 0;
  // The four tables are asked in one statement with the id bound once; LIMIT 1 ends it at the
  // first row found, as only the existence of history matters.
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
  // The row stays and is only marked inactive. Its extra barcodes are deleted and become free for
  // other products, while the main barcode stays in its column and still counts as taken.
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

// The main barcode is asked first and wins; the second query runs only when it finds nothing. Both
// want is_active and is_sellable equal to 1, so a NULL flag hides the product.
std::optional<std::int64_t> find_sellable_product_id(db::Session& session, const std::string& code) {
  auto id = session.scalar<std::optional<std::int64_t>>(detail::_main_barcode_lookup_sql(), code);
  if (!id) id = session.scalar<std::optional<std::int64_t>>(detail::_extra_barcode_lookup_sql(), code);
  return id;
}

std::string find_by_barcode(db::Session& session, const std::string& barcode) {
  // The returned code is the trimmed one, which matters because the lookup compares exactly. Text
  // that is no EAN-13 is refused with 422 here, before any query for a product.
  const std::string code = barcode_service::validate_ean13(std::string_view(barcode));
  const auto id = find_sellable_product_id(session, code);
  if (!id) throw rules::Refusal(404, kProductNotFound);
  return product_answer(session, *id);
}

bool add_extra_barcode(db::Session& session, std::int64_t product_id, const std::string& barcode) {
  Product p = existing(session, product_id);
  if (p.is_weighted.value_or(false)) throw rules::Refusal(400, "المنتجات الموزونة لا تدعم الباركود أو ربطه");
  // With p.id given, the product's own barcodes pass as available, so the two tests that follow
  // are needed to notice a code it already has.
  const std::string code = barcode_service::ensure_barcode_available(session, barcode, p.id);
  // Answering false here or below leaves the database as it was, is_sellable included, so
  // repeating a request is harmless.
  if (p.barcode && *p.barcode == code) return false;
  if (session.scalar<std::optional<std::int64_t>>(
          "SELECT 1 FROM product_barcodes WHERE product_id = ? AND barcode = ?", p.id, code)) {
    return false;
  }
  models::ProductBarcode row;
  row.product_id = p.id;
  row.barcode = code;
  models::insert(session, row);
  // A product that was only kept in stock becomes sellable with its new barcode; otherwise
  // find_sellable_product_id would not return it.
  p.is_sellable = true;
  models::update(session, p);
  return true;
}

void delete_extra_barcode(db::Session& session, std::int64_t product_id, std::int64_t barcode_id) {
  // Both ids must match, so a barcode cannot be deleted through another product's id. A count of 0
  // covers an unknown barcode and one of a different product alike.
  if (session.exec("DELETE FROM product_barcodes WHERE id = ? AND product_id = ?", barcode_id, product_id) == 0) {
    throw rules::Refusal(404, "الباركود غير موجود");
  }
}

// Tests run from general to specific: 404 for a missing or retired product, then 400 for one not
// for sale, a weighted one, and one without a main barcode.
Json printable_barcode(db::Session& session, std::int64_t product_id) {
  auto found = find_active(session, product_id);
  if (!found) throw rules::Refusal(404, kProductNotFound);
  const Product& p = *found;
  if (!p.is_sellable.value_or(false)) throw rules::Refusal(400, "هذا المنتج غير مهيأ للبيع ولا يمكن طباعة باركود له.");
  if (p.is_weighted.value_or(false)) {
    throw rules::Refusal(400, "المنتجات الموزونة لا تدعم طباعة باركود البيع من هذا المسار.");
  }
  // NULL, empty and all-white-space barcodes end in the same refusal. Extra barcodes are not used
  // in place of a missing main one.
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
  // This and the next value are constants because the refusals above let only sellable, unweighted
  // products reach this point.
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
