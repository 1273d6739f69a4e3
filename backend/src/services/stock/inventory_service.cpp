/*
 * Moves stock in and out of products and their batches, with quantities kept to three decimal
 * places and money to two. A sale draws batches down in expiry order and leaves an allocation row
 * and a stock movement for each batch used; a return loads those allocations and puts the quantity
 * back into the same batches. The product's own stock is separate: it is changed in memory first
 * and stored by its own call, so the batch functions do not touch it. Nothing here opens a
 * transaction, so the several writes of one call hold together only inside the caller's. The last
 * part is independent and repairs text decoded under the wrong code page.
 */
#include "services/stock/inventory_service.hpp"

#include "framework/rules/refusal.hpp"
#include "framework/db/codec.hpp"
#include "framework/unicode/unicode.hpp"
#include "framework/time/zone.hpp"
#include "schemas/field_kinds.hpp"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <utility>

namespace zentill::inventory_service {

namespace {

constexpr std::string_view kBatchesShort = "دفعات المنتج '{}' غير كافية لتغطية البيع الحالي. راجع المخزون والدفعات قبل المتابعة";

// Replaces the first "{}" only; a pattern without one comes back unchanged.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Blank text counts as zero instead of reaching the parser.
Decimal from_text(std::string_view text, int places) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return Decimal::from_units(0, places);
  return Decimal::parse_rounded(trimmed, places);
}

Decimal zero3() { return Decimal::from_units(0, 3); }

// Compares the value with itself rounded to a whole number: 2.000 is equal, 2.500 is not.
bool has_fraction(const Decimal& value) { return value.quantize(0) != value; }


}  // namespace

Decimal q3(double value) { return Decimal::from_double_text(value, 3); }
Decimal q3(std::string_view text) { return from_text(text, 3); }
// An absent value counts as zero, so a nullable column can go straight into a sum.
Decimal q3(const std::optional<Decimal>& value) { return value ? q3(*value) : zero3(); }
Decimal q3(std::nullopt_t) { return zero3(); }

Decimal q2(double value) { return Decimal::from_double_text(value, 2); }
Decimal q2(std::string_view text) { return from_text(text, 2); }
Decimal q2(const std::optional<Decimal>& value) { return value ? q2(*value) : Decimal::from_units(0, 2); }
Decimal q2(std::nullopt_t) { return Decimal::from_units(0, 2); }

Decimal normalize_product_quantity(const models::Product& product, const Decimal& quantity, std::string_view label) {
  const Decimal value = q3(quantity);
  if (!product.is_weighted.value_or(false) && has_fraction(value)) {
    throw rules::Refusal(400, std::string(label) + " للمنتج '" + product.name + "' يجب أن تكون رقمًا صحيحًا");
  }
  return value;
}

// Changes the object in memory only; write_product_stock stores it.
void set_product_stock_value(models::Product& product, const Decimal& value) { product.stock = q3(value); }

// The JSON type depends on the product: 5.000 goes out as 5.0 when weighted and as the integer 5
// otherwise. A fraction held by a product sold by the piece is still sent as a decimal, so it is
// not hidden by rounding.
Json serialize_product_quantity(const models::Product& product, const Decimal& value) {
  const Decimal rounded = q3(value);
  if (product.is_weighted.value_or(false) || has_fraction(rounded)) return Json(rounded.to_double());
  // With no decimal places left, the units are the whole number itself.
  return Json(rounded.quantize(0).units());
}

Json serialize_product_quantity(const models::Product& product, const std::optional<Decimal>& value) {
  return serialize_product_quantity(product, q3(value));
}

// Works on the object in memory and refuses before changing it. Lowering has no floor here: 2 less
// 5 gives -3, so a caller that needs enough stock must check for it first.
void apply_quantity_to_product(models::Product& product, const Decimal& quantity, bool increase) {
  const Decimal current = q3(product.stock);
  const Decimal delta = normalize_product_quantity(product, quantity);
  const Decimal next = increase ? current + delta : current - delta;
  // Raised past its column the stock could be neither counted nor sent back as read; lowering
  // a stock that an older file holds beyond it stays allowed.
  if (increase && !schemas::fits_quantity(next)) throw rules::Refusal(400, schemas::stock_too_large(product.name));
  set_product_stock_value(product, next);
}

// Stores the stock and the update time alone; other fields changed on the object are not written.
void write_product_stock(db::Session& session, const models::Product& product) {
  session.exec("UPDATE products SET stock = ?, updated_at = ? WHERE id = ?", db::sql_decimal(product.stock),
               db::sql_timestamp(tz::utc_now()), product.id);
}

// The quantity is stored with the sign it is given. The sale and return code here passes positive
// amounts for both, so the direction is told by movement_type.
models::StockMovement create_stock_movement(db::Session& session, std::int64_t product_id,
                                            std::string_view movement_type, const Decimal& quantity,
                                            std::string_view reference_type,
                                            std::optional<std::int64_t> reference_id,
                                            std::optional<std::int64_t> created_by,
                                            std::optional<std::int64_t> batch_id, std::optional<Decimal> unit_cost,
                                            std::optional<std::string> reason) {
  models::StockMovement movement;
  movement.product_id = product_id;
  movement.batch_id = batch_id;
  movement.movement_type = std::string(movement_type);
  movement.quantity = q3(quantity);
  // A missing cost stays null and is not turned into zero, which would read as a known cost of
  // nothing.
  if (unit_cost) movement.unit_cost = q2(*unit_cost);
  movement.reference_type = std::string(reference_type);
  movement.reference_id = reference_id;
  movement.reason = std::move(reason);
  movement.created_by = created_by;
  models::insert(session, movement);
  return movement;
}

// Sorts dated batches first, earliest expiry leading, because `expiry_date IS NULL` is 0 for them;
// SQLite would otherwise put nulls first. Receipt time and then id settle ties, so the order is
// repeatable.
const std::string& allocation_batches_sql() {
  static const std::string sql = "SELECT " + models::select_list<models::ProductBatch>() +
                                 " FROM product_batches WHERE product_id = ? AND available_quantity > 0"
                                 " ORDER BY expiry_date IS NULL, expiry_date, received_at, id";
  return sql;
}

// Returns true once the whole quantity is taken from batches, and false with nothing written when
// the quantity is not positive or no batch holds stock. Selling 5 from batches of 3 and 4 takes 3
// from the first, which becomes depleted, then 2 from the second, which keeps 2. The item must
// already be stored, since the allocations refer to its id.
bool allocate_invoice_item_batches(db::Session& session, const models::Product& product,
                                   const models::InvoiceItem& item, const Decimal& quantity,
                                   std::optional<std::int64_t> reference_id, std::optional<std::int64_t> created_by,
                                   std::optional<Decimal> unit_cost, std::optional<std::string> reason) {
  Decimal remaining = q3(quantity);
  if (remaining <= zero3()) return false;

  // One read of the batches that still hold stock, served by
  // idx_product_batches_product_available_expiry; an expired batch is taken too, and first.
  static const std::string sql = allocation_batches_sql();
  // Read in full before the first update, so the query is not still running over rows that the
  // loop below changes.
  std::vector<models::ProductBatch> batches;
  for (const db::Row& row : session.query(sql, product.id)) {
    try {
      batches.push_back(models::read_row<models::ProductBatch>(row));
    } catch (const decimal::DecimalOverflow&) {
      throw rules::Refusal(400, schemas::stored_number_unreadable("دفعات المنتج '" + product.name + "'"));
    }
  }
  if (batches.empty()) return false;

  // The total is checked before any write, so a shortage leaves each batch as it was.
  Decimal available = zero3();
  for (const auto& b : batches) available += q3(b.available_quantity);
  if (available < remaining) throw rules::Refusal(409, fill(kBatchesShort, product.name));

  for (auto& batch : batches) {
    if (remaining <= zero3()) break;
    const Decimal held = q3(batch.available_quantity);
    const Decimal take = remaining < held ? remaining : held;
    batch.available_quantity = q3(held - take);
    // The status changes only when the batch runs out; a partly used batch keeps the one it has.
    if (batch.available_quantity <= zero3()) batch.status = std::string(models::to_text(models::BatchStatusEnum::depleted));
    session.exec("UPDATE product_batches SET available_quantity = ?, status = ? WHERE id = ?",
                 db::sql_decimal(batch.available_quantity), batch.status, batch.id);

    // Records how much came from which batch; restore_invoice_item_batches later relies on it to
    // find where a return belongs and how much of it is still open.
    models::InvoiceItemBatchAllocation allocation;
    allocation.invoice_item_id = item.id;
    allocation.batch_id = batch.id;
    allocation.quantity = take;
    allocation.returned_quantity = zero3();
    models::insert(session, allocation);

    create_stock_movement(session, product.id, kMovementSale, take, kReferenceInvoice, reference_id, created_by,
                          batch.id, unit_cost, reason);
    remaining = q3(remaining - take);
  }
  return true;
}

// Gathers what restore_invoice_item_batches needs. The left join keeps an allocation whose batch
// row is gone, with its batch left empty.
InvoiceItemWithAllocations load_invoice_item_allocations(db::Session& session, const models::InvoiceItem& item) {
  InvoiceItemWithAllocations out;
  out.item = item;
  if (item.product_id) out.product = models::find<models::Product>(session, *item.product_id);
  static const std::string sql =
      "SELECT " + models::select_list<models::InvoiceItemBatchAllocation>("a") + ", b.id IS NOT NULL, " +
      models::select_list<models::ProductBatch>("b") +
      " FROM invoice_item_batch_allocations a LEFT JOIN product_batches b ON b.id = a.batch_id"
      " WHERE a.invoice_item_id = ? ORDER BY a.created_at IS NOT NULL, a.created_at, a.id";
  // The number of allocation columns is also the zero-based index of the flag after them: with 6
  // columns they sit at 0 to 5, the flag at 6 and the batch from 7.
  static const int batch_flag = column_count(models::select_list<models::InvoiceItemBatchAllocation>());
  for (const db::Row& row : session.query(sql, item.id)) {
    ItemAllocation a;
    a.allocation = models::read_row<models::InvoiceItemBatchAllocation>(row);
    // Without a matching batch its columns are all null, so they are read only when the flag is
    // set.
    if (row.get<bool>(batch_flag)) a.batch = models::read_row<models::ProductBatch>(row, batch_flag + 1);
    out.allocations.push_back(std::move(a));
  }
  return out;
}

// Puts a returned quantity back in allocation order, up to what each allocation has not yet had
// returned. With allocations of 3 and 2, and 1 already returned on the first, a return of 3
// restores 2 and then 1. Returns false when the item has no allocations, true otherwise, including
// for a quantity of zero, which writes nothing.
bool restore_invoice_item_batches(db::Session& session, InvoiceItemWithAllocations& item, const Decimal& quantity,
                                  std::optional<std::int64_t> reference_id, std::optional<std::int64_t> created_by,
                                  std::optional<Decimal> unit_cost, std::optional<std::string> reason) {
  if (item.allocations.empty()) return false;
  const Decimal wanted = q3(quantity);
  const auto restorable = [](const ItemAllocation& a) {
    return q3(q3(a.allocation.quantity) - q3(a.allocation.returned_quantity));
  };

  // Checked before any change, so that a refusal leaves the rows in hand as they were.
  Decimal room = zero3();
  // An allocation whose batch is gone adds no room, as there is no row to put the stock back into.
  for (const auto& a : item.allocations) {
    if (a.batch && restorable(a) > zero3()) room += restorable(a);
  }
  if (room < wanted) {
    const std::string name = item.product ? item.product->name
                             : item.item.product_id ? std::to_string(*item.item.product_id)
                                                    : std::string();
    throw rules::Refusal(409, "تعذر إعادة كمية المرتجع إلى دفعات الصنف '" + name + "' بالكامل");
  }

  Decimal remaining = wanted;
  const std::string depleted(models::to_text(models::BatchStatusEnum::depleted));
  for (auto& a : item.allocations) {
    if (remaining <= zero3()) break;
    if (!a.batch) continue;
    const Decimal free = restorable(a);
    if (free <= zero3()) continue;
    const Decimal restored = remaining < free ? remaining : free;
    // A reference into the caller's item, so the rows in hand follow the database and a second
    // return on the same item sees what this one restored.
    models::ProductBatch& batch = *a.batch;
    batch.available_quantity = q3(q3(batch.available_quantity) + restored);
    // Only a depleted batch is made active again; a batch with another status gets its quantity
    // back but keeps that status.
    if (batch.available_quantity > zero3() && batch.status == depleted) {
      batch.status = std::string(models::to_text(models::BatchStatusEnum::active));
    }
    session.exec("UPDATE product_batches SET available_quantity = ?, status = ? WHERE id = ?",
                 db::sql_decimal(batch.available_quantity), batch.status, batch.id);
    a.allocation.returned_quantity = q3(q3(a.allocation.returned_quantity) + restored);
    session.exec("UPDATE invoice_item_batch_allocations SET returned_quantity = ? WHERE id = ?",
                 db::sql_decimal(a.allocation.returned_quantity), a.allocation.id);
    // An item without a product id takes the product from the batch.
    create_stock_movement(session, item.item.product_id.value_or(batch.product_id), kMovementSaleReturn, restored,
                          kReferenceReturn, reference_id, created_by, batch.id, unit_cost, reason);
    remaining = q3(remaining - restored);
  }
  return true;
}

// When a batch is named, one that is missing or belongs to another product counts as 0.0; the
// product's whole stock is not used in its place.
Json product_system_quantity(const models::Product& product, const models::ProductBatch* batch, bool names_batch) {
  if (names_batch) {
    if (!batch || batch->product_id != product.id) return Json(0.0);
    return Json(q3(batch->available_quantity).to_double());
  }
  return serialize_product_quantity(product, product.stock);
}

Json product_system_quantity(db::Session& session, std::int64_t product_id, std::optional<std::int64_t> batch_id) {
  // An id of 0 means no batch, the same as an absent one.
  if (batch_id && *batch_id != 0) {
    db::Statement st = session.prepare("SELECT available_quantity FROM product_batches WHERE id = ? AND product_id = ?");
    st.bind_all(*batch_id, product_id);
    if (!st.step()) return Json(0.0);
    return Json(db::get_decimal(st, 0, 3).to_double());
  }
  const auto product = models::find<models::Product>(session, product_id);
  if (!product) return Json(0.0);
  return serialize_product_quantity(*product, product->stock);
}

// Counts commas, so it fits only lists whose expressions contain none, and an empty list still
// gives 1.
int column_count(std::string_view select_list) {
  int n = 1;
  for (char c : select_list) n += c == ',';
  return n;
}

// ---- stored text repair ---------------------------------------------------------------------

namespace {

// Windows-1252 characters of the bytes 0x80..0x9F (0 where the code page has none).
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Gives the byte that would have been shown as this character: U+2020 is entry 6 of the table, so
// 0x86. Values up to 0xFF stand for themselves, which covers the bytes without a character of
// their own; the zero entries cannot match, because 0 has already returned.
std::optional<int> cp1252_byte(char32_t cp) {
  if (cp <= 0xFF) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
    if (kCp1252High[i] == cp) return static_cast<int>(0x80 + i);
  }
  return std::nullopt;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    // Advances i past the sequence and gives a negative value for a malformed one.
    U8_NEXT(bytes, i, length, cp);
    out.push_back(cp < 0 ? 0xFFFD : static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace

// Undoes UTF-8 that was read as Windows-1252 by turning each character back into its byte and
// keeping the result only if it is valid UTF-8. "Ù…" gives the bytes D9 85, which are the letter
// "م". Whenever a step does not fit, the trimmed text comes back as it was; blank text gives
// nullopt.
std::optional<std::string> repair_mojibake_text(std::string_view text) {
  const std::string trimmed(unicode::trim(text));
  if (trimmed.empty()) return std::nullopt;
  // Ø, Ù, Ã in UTF-8: the lead bytes of Arabic (and of other two-byte letters) read as Latin-1.
  if (trimmed.find("\xC3\x98") == std::string::npos && trimmed.find("\xC3\x99") == std::string::npos &&
      trimmed.find("\xC3\x83") == std::string::npos) {
    return trimmed;
  }
  if (!unicode::is_valid_utf8(trimmed)) return trimmed;
  std::string bytes;
  for (char32_t cp : code_points(trimmed)) {
    const auto b = cp1252_byte(cp);
    // A character outside the code page, such as a real Arabic letter, shows that the text was not
    // wholly misread, so none of it is changed.
    if (!b) return trimmed;
    bytes.push_back(static_cast<char>(*b));
  }
  // Ordinary text can hold one of the marker letters too: "Ø5" would give D8 35, which is not
  // valid UTF-8, so it is kept.
  if (bytes.empty() || !unicode::is_valid_utf8(bytes)) return trimmed;
  return bytes;
}

// An absent text is passed on as an empty one and so gives nullopt as well.
std::optional<std::string> repair_mojibake_text(const std::optional<std::string>& text) {
  return repair_mojibake_text(std::string_view(text ? *text : std::string()));
}

}  // namespace zentill::inventory_service
