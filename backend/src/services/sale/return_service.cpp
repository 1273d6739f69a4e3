/*
 * Takes back goods from a sold invoice and reads stored returns as JSON. A return loads the
 * invoice with its lines, merges the request by invoice line, and checks each line against what
 * earlier returns left. It then writes, in order, product stock, the invoice's returned amount,
 * the return row and its items with their batch restores. A refusal is thrown as an exception and
 * can come after some stock has been written, so the work needs one surrounding transaction that
 * the caller abandons on failure. Both readers build their JSON through the same row loader and
 * dictionary builder.
 */
#include "services/sale/return_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "schemas/field_kinds.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/sale/invoice_service.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zentill::return_service {

namespace {

namespace inv = inventory_service;
namespace svc = invoice_service;
using decimal::Decimal;
using Json = nlohmann::ordered_json;

constexpr std::string_view kReturnQuantityLabel = "كمية الإرجاع";
constexpr const char* kCancelledInvoice = "لا يمكن إرجاع فاتورة ملغاة";
constexpr const char* kNoLines = "يجب تحديد بند واحد على الأقل";
constexpr const char* kQuantityNotPositive = "كمية الإرجاع يجب أن تكون أكبر من صفر";

std::string default_reason(std::int64_t invoice_id) { return "إرجاع على الفاتورة #" + std::to_string(invoice_id); }

// Shortest plain form with at least one digit after the point: 3.0, 0.25.
std::string plain_decimal(const Decimal& value) {
  std::string text = value.to_string();
  // A whole number leaves here, before the trimming below could turn 10 into 1.
  if (text.find('.') == std::string::npos) return text + ".0";
  while (text.back() == '0') text.pop_back();
  // For 3.000 the loop leaves "3." and this puts one zero back, giving 3.0.
  if (text.back() == '.') text += '0';
  return text;
}

struct LoadedInvoice {
  models::Invoice invoice;
  std::vector<models::InvoiceItem> items;
};

// Gives nullopt for an unknown invoice. An invoice without lines comes back with an empty vector,
// and each line then asked for is refused as not found.
std::optional<LoadedInvoice> _load_invoice(db::Session& db, std::int64_t invoice_id) {
  auto invoice = models::find<models::Invoice>(db, invoice_id);
  if (!invoice) return std::nullopt;
  LoadedInvoice out{std::move(*invoice), {}};
  static const std::string sql =
      "SELECT " + models::select_list<models::InvoiceItem>() + " FROM invoice_items WHERE invoice_id = ? ORDER BY id";
  for (const db::Row& row : db.query(sql, invoice_id)) out.items.push_back(models::read_row<models::InvoiceItem>(row));
  return out;
}

// What earlier returns of this invoice took back of the line, added up exactly.
Decimal _returned_quantity_for_item(db::Session& db, std::int64_t invoice_id, std::int64_t invoice_item_id) {
  // Rows are read at three places and added as Decimal, so no binary rounding gets into the
  // remaining quantity; a line never returned before gives zero.
  Decimal sum = Decimal::from_units(0, 3);
  for (const db::Row& row :
       db.query("SELECT ri.quantity FROM invoice_return_items ri JOIN invoice_returns r ON r.id = ri.return_id"
                " WHERE r.original_invoice_id = ? AND ri.invoice_item_id = ?",
                invoice_id, invoice_item_id)) {
    sum += db::get_decimal(row, 0, 3);
  }
  return sum;
}

// A checked line waiting for its return row: the items can be stored only once the return has an
// id, so all lines are checked first and kept here.
struct ReturnLine {
  models::InvoiceItem sold;
  std::int64_t product_id = 0;
  Decimal quantity;
  Decimal price;
  // Taken from the product's buy price at the time of the return, while price is the one stored on
  // the sold line.
  Decimal unit_cost;
  Decimal refund;
};

struct ReturnItemRow {
  models::InvoiceReturnItem item;
  // Empty when the product row no longer exists, since the query joins products with LEFT JOIN.
  std::optional<std::string> product_name;
};

// The lines of the returns that `where` selects (a condition on r, the invoice_returns row, with
// one bound id), by return id.
std::map<std::int64_t, std::vector<ReturnItemRow>> load_return_items(db::Session& db, const std::string& where,
                                                                     std::int64_t id) {
  // The condition becomes part of the SQL text, so callers pass fixed text and hand the value over
  // as the bound id.
  const std::string sql = "SELECT " + models::select_list<models::InvoiceReturnItem>("ri") +
                          ", p.name FROM invoice_return_items ri JOIN invoice_returns r ON r.id = ri.return_id"
                          " LEFT JOIN products p ON p.id = ri.product_id WHERE " +
                          where + " ORDER BY ri.id";
  // The name is selected straight after the item's own columns, so its zero-based index equals
  // their count: after seven columns, 0 to 6, it would be 7.
  static const int name_column = inv::column_count(models::select_list<models::InvoiceReturnItem>());
  std::map<std::int64_t, std::vector<ReturnItemRow>> out;
  for (const db::Row& row : db.query(sql, id)) {
    ReturnItemRow r{models::read_row<models::InvoiceReturnItem>(row), row.get<std::optional<std::string>>(name_column)};
    out[r.item.return_id].push_back(std::move(r));
  }
  return out;
}

// The listing of an invoice's returns asks for invoice_item_id on each item and the answer to a
// new return leaves it out; otherwise both have the same shape. A stored null total becomes 0.0.
Json return_dict(const models::InvoiceReturn& r, const std::vector<ReturnItemRow>& rows, bool with_item_id) {
  Json items = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["id"] = row.item.id;
    if (with_item_id) item["invoice_item_id"] = row.item.invoice_item_id;
    item["product_id"] = row.item.product_id;
    item["product_name"] = json::or_null(row.product_name);
    item["quantity"] = row.item.quantity.to_double();
    item["price"] = row.item.price.to_double();
    item["subtotal"] = row.item.subtotal.to_double();
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["id"] = r.id;
  out["original_invoice_id"] = r.original_invoice_id;
  out["cashier_id"] = r.cashier_id;
  out["total_refunded"] = r.total_refunded ? r.total_refunded->to_double() : 0.0;
  out["reason"] = json::or_null(r.reason);
  out["refund_method"] = json::or_null(r.refund_method);
  out["created_at"] = json::iso_or_null(r.created_at);
  out["items"] = std::move(items);
  return out;
}

}  // namespace

// Needs an open write transaction. Stock is written inside the checking loop, so a refusal on the
// second line leaves the first line's stock change for the caller to roll back. The amount limits
// are tested after that loop as well.
std::int64_t record_return(db::Session& db, const models::User& user, const schemas::ReturnCreate& in) {
  auto loaded = _load_invoice(db, in.invoice_id);
  if (!loaded) throw rules::Refusal(404, svc::kInvoiceNotFound);
  models::Invoice& invoice = loaded->invoice;
  svc::ensure_invoice_access(invoice, user);
  // A null flag counts as not cancelled.
  if (invoice.is_cancelled.value_or(false)) throw rules::Refusal(400, kCancelledInvoice);
  if (in.items.empty()) throw rules::Refusal(400, kNoLines);

  // Lines naming the same invoice line are one request, in order of first appearance.
  std::vector<std::int64_t> order;
  // With 2 left of a line, entries of 1.5 and 1 would each pass alone; summed to 2.5 they are
  // refused.
  std::map<std::int64_t, Decimal> requested;
  for (const auto& item : in.items) {
    auto [at, first] = requested.try_emplace(item.invoice_item_id, Decimal());
    if (first) order.push_back(item.invoice_item_id);
    at->second += Decimal::from_double_text(item.quantity);
  }

  std::map<std::int64_t, models::Product> products;  // shared by lines of one product
  std::vector<ReturnLine> lines;
  for (std::int64_t item_id : order) {
    // Only this invoice's lines are searched, so the id of a line on another invoice is refused as
    // not found.
    const auto sold = std::find_if(loaded->items.begin(), loaded->items.end(),
                                   [&](const models::InvoiceItem& i) { return i.id == item_id; });
    if (sold == loaded->items.end()) {
      throw rules::Refusal(404, "Invoice item #" + std::to_string(item_id) + " was not found on this invoice");
    }
    const Decimal wanted = requested.at(item_id);
    if (wanted <= Decimal()) throw rules::Refusal(400, kQuantityNotPositive);

    // Of 5 sold with 2 already returned, 3 remain. The result is held at zero, so the message
    // below never shows a negative remainder.
    Decimal remaining = sold->quantity - _returned_quantity_for_item(db, invoice.id, item_id);
    if (remaining.is_negative()) remaining = Decimal();
    // A sold line without a product id uses 0 here and skips the lookup.
    const std::int64_t product_id = sold->product_id.value_or(0);
    auto product_at = products.find(product_id);
    // The product is read before the quantity check because that refusal shows its name, or the id
    // when there is no such product. A missing product is itself refused only afterwards.
    if (product_at == products.end() && sold->product_id) {
      if (auto p = models::find<models::Product>(db, product_id)) product_at = products.emplace(product_id, *p).first;
    }
    if (wanted > remaining) {
      const std::string name = product_at != products.end() ? product_at->second.name : std::to_string(product_id);
        throw rules::Refusal(400, "كمية الإرجاع (" + plain_decimal(wanted) + ") أكبر من المتبقي (" +
                                    plain_decimal(remaining) + ") للمنتج '" + name + "'");
    }
    if (product_at == products.end()) {
      throw rules::Refusal(404, "المنتج غير موجود: " + std::to_string(product_id));
    }
    models::Product& product = product_at->second;
    // The normalized quantity, not the requested one, goes on into stock, refund and the stored
    // item.
    const Decimal quantity = inv::normalize_product_quantity(product, wanted, kReturnQuantityLabel);
    // A request that rounds to nothing (0.0004 of a unit) would store an empty return.
    if (quantity <= Decimal()) throw rules::Refusal(400, kQuantityNotPositive);
    // The map holds the changed product, so a second line of the same product builds on the first:
    // stock 5 becomes 7 after returning 2, then 8 after 1 more.
    inv::apply_quantity_to_product(product, quantity, true);
    inv::write_product_stock(db, product);

    // Refunded at the line's full unit price (the invoice's discount is not shared out). Lines
    // sold before amounts were bounded may give more than a line amount holds.
    const double refund = decimal::round_binary(sold->price.to_double() * quantity.to_double(), 2);
    // Three units sold at 12.50 give 37.50 back, whatever discount the invoice had.
    if (!schemas::fits_money(refund)) throw rules::Refusal(400, schemas::kLineTotalTooLarge);
    lines.push_back(ReturnLine{*sold, product.id, quantity, sold->price, inv::q2(product.buy_price),
                               Decimal::from_double_text(refund, 2)});
  }

  Decimal total = Decimal::from_units(0, 2);
  for (const auto& line : lines) total += line.refund;
  total = inv::q2(total);
  if (!schemas::fits_money(total)) throw rules::Refusal(400, schemas::kReturnTotalTooLarge);

  invoice.returned_amount = inv::q2(invoice.returned_amount) + total;
  if (!schemas::fits_money(*invoice.returned_amount)) throw rules::Refusal(400, schemas::kReturnedAmountTooLarge);
  // Refunds ignore the discount, so the sum can pass the final total: lines of 100.00 sold for
  // 90.00 can give back 100.00. That is why this tests for at least, not equal, and why the flag
  // can be set while some quantity is still left. Nothing here clears it.
  if (*invoice.returned_amount >= inv::q2(invoice.final_total)) invoice.is_returned = true;
  db.exec("UPDATE invoices SET returned_amount = ?, is_returned = ? WHERE id = ?",
          db::sql_decimal(*invoice.returned_amount), invoice.is_returned.value_or(false), invoice.id);

  // Stored before the items, which take its id as their return_id.
  models::InvoiceReturn row;
  row.original_invoice_id = invoice.id;
  row.cashier_id = user.id;
  row.total_refunded = total;
  row.reason = in.reason;
  row.refund_method = in.refund_method;
  models::insert(db, row);

  // The fallback text goes only to the batch and movement records; the return row keeps the reason
  // as it was sent, even when empty.
  const std::string reason = in.reason && !in.reason->empty() ? *in.reason : default_reason(invoice.id);
  for (const auto& line : lines) {
    models::InvoiceReturnItem item;
    item.return_id = row.id;
    item.invoice_item_id = line.sold.id;
    item.product_id = line.product_id;
    item.quantity = line.quantity;
    item.price = line.price;
    item.subtotal = line.refund;
    models::insert(db, item);
    // Read now, not with the invoice: an earlier line of this return may have refilled a batch
    // that this line was taken from too.
    auto allocations = inv::load_invoice_item_allocations(db, line.sold);
    // When the batch restore answers false, one sale-return movement for the full quantity records
    // the line instead.
    if (!inv::restore_invoice_item_batches(db, allocations, line.quantity, row.id, user.id, line.unit_cost, reason)) {
      inv::create_stock_movement(db, line.product_id, inv::kMovementSaleReturn, line.quantity, inv::kReferenceReturn,
                                 row.id, user.id, std::nullopt, line.unit_cost, reason);
    }
  }
  return row.id;
}

Json get_invoice_returns(db::Session& db, const models::User& user, std::int64_t invoice_id) {
  const auto invoice = models::find<models::Invoice>(db, invoice_id);
  if (!invoice) throw rules::Refusal(404, svc::kInvoiceNotFound);
  svc::ensure_invoice_access(*invoice, user);
  // All items come in one query and are matched to their return by id below, rather than one query
  // for each return.
  const auto items = load_return_items(db, "r.original_invoice_id = ?", invoice_id);
  Json out = Json::array();
  static const std::string sql = "SELECT " + models::select_list<models::InvoiceReturn>() +
                                 " FROM invoice_returns WHERE original_invoice_id = ? ORDER BY created_at DESC, id DESC";
  for (const db::Row& row : db.query(sql, invoice_id)) {
    const auto r = models::read_row<models::InvoiceReturn>(row);
    const auto at = items.find(r.id);
    // A return without stored items is listed with an empty array.
    out.push_back(return_dict(r, at == items.end() ? std::vector<ReturnItemRow>{} : at->second, true));
  }
  return out;
}

std::int64_t create_return(db::Session& db, const models::User& user, const schemas::ReturnCreate& in) {
  try {
    return record_return(db, user, in);
  } catch (const decimal::DecimalOverflow&) {
    // Each quantity is bounded, but their exact sum may need more than 64 bits (1e-18 beside 10).
    throw rules::Refusal(400, schemas::kNumberOutOfRange);
  }
}

// The id must belong to a stored return, such as the one create_return has just given; the row is
// used without a test for absence.
Json return_answer(db::Session& db, std::int64_t return_id) {
  const auto stored = models::find<models::InvoiceReturn>(db, return_id);
  const auto items = load_return_items(db, "r.id = ?", return_id);
  const auto at = items.find(return_id);
  const Json answer = return_dict(*stored, at == items.end() ? std::vector<ReturnItemRow>{} : at->second, false);
  return records::shape(schemas::ReturnOut::record(), answer);
}

}  // namespace zentill::return_service
