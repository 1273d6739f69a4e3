/*
 * Records sales, singly or as a batch of offline invoices, and starts the Telegram alerts
 * afterwards. Each sale takes the write lock, looks for an invoice already stored under the same
 * offline id, and otherwise checks, writes and commits. The result carries lines, final total and
 * products with their reduced stock to the alert step, or the stored invoice when the request is a
 * repeat. Alerts and the answer come only after the commit, so a failure there does not undo the
 * sale. In a batch each invoice succeeds or fails alone.
 */
#include "services/sale/sale_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/json/optional.hpp"
#include "framework/log/log.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/field_kinds.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/store/launcher_service.hpp"
#include "framework/time/zone.hpp"
#include "store/settings.hpp"
#include "telegram/alerts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>

namespace zentill::sale_service {

namespace {

namespace inv = inventory_service;
namespace svc = invoice_service;
using decimal::Decimal;

// Written in lower case because the sent method is lowered before it is compared.
constexpr std::array<std::string_view, 3> VALID_PAYMENT_METHODS = {"card", "cash", "digital"};
constexpr const char* kNoLines = "يجب إضافة بند واحد على الأقل إلى الفاتورة";
constexpr const char* kBadPaymentMethod = "طريقة الدفع غير صالحة";
constexpr const char* kNegativeDiscount = "الخصم لا يمكن أن يكون سالبًا";
constexpr const char* kDiscountAboveTotal = "الخصم لا يمكن أن يكون أكبر من إجمالي الفاتورة";
constexpr const char* kSaleFailed = "خطأ في إنشاء الفاتورة: ";

rules::Refusal bad_request(const std::string& text) { return rules::Refusal(400, text); }

// A sale the database could not store (a full disk, an I/O error, a constraint): 500 with what
// SQLite said; the server's log line of the answer gives it with the route.
rules::Refusal not_recorded(const std::exception& e) {
  return rules::Refusal(500, kSaleFailed + std::string(e.what()), std::string("the sale was not recorded: ") + e.what());
}

// The result of an offline invoice the sync could not store. The batch itself is answered 200, so
// a failure that is no rule's refusal leaves its own log line.
Json sync_refused(const Json& offline_uuid, const std::exception& e) {
  const auto* refusal = dynamic_cast<const rules::Refusal*>(&e);
  // A refusal below 500 goes only into the result. For the rest the log prefers the refusal's
  // cause over the text the client gets.
  if (!refusal || refusal->status >= 500) {
    log::error("the offline invoice " + offline_uuid.dump() + " was not stored: " +
               (refusal && !refusal->cause.empty() ? refusal->cause : std::string(e.what())));
  }
  return {{"status", "error"}, {"offline_uuid", offline_uuid}, {"detail", e.what()}};
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

std::string sale_reason(std::int64_t invoice_id) { return "بيع عبر الفاتورة #" + std::to_string(invoice_id); }

// Gives nullopt when no invoice carries the id, which tells record_sale to go on with a new sale.
std::optional<svc::InvoiceView> find_by_offline_uuid(db::Session& db, const std::string& uuid) {
  const auto id = db.scalar<std::optional<std::int64_t>>("SELECT id FROM invoices WHERE offline_uuid = ?", uuid);
  if (!id) return std::nullopt;
  return svc::load_invoice(db, *id);
}

// An empty method means cash and " Card " becomes card. A method of blanks alone is not empty, so
// it is trimmed to nothing and refused.
std::string normalized_payment_method(const std::string& sent) {
  std::string method = unicode::lower(unicode::trim(sent.empty() ? std::string("cash") : sent));
  if (std::find(VALID_PAYMENT_METHODS.begin(), VALID_PAYMENT_METHODS.end(), method) == VALID_PAYMENT_METHODS.end()) {
    throw bad_request(kBadPaymentMethod);
  }
  return method;
}

// Active products among the lines' ids, read in one query.
std::map<std::int64_t, models::Product> read_products(db::Session& db, const std::vector<schemas::InvoiceItemCreate>& items) {
  // The ids travel as one JSON array in a single bound parameter, so the SQL text is the same for
  // any number of lines and can be static. A repeated id, as in [3,3,8], still gives one row per
  // product.
  Json ids = Json::array();
  for (const auto& item : items) ids.push_back(item.product_id);
  static const std::string sql = "SELECT " + models::select_list<models::Product>() +
                                 " FROM products WHERE is_active = 1 AND id IN (SELECT value FROM json_each(?))";
  std::map<std::int64_t, models::Product> out;
  for (const db::Row& row : db.query(sql, ids.dump())) {
    // Caught per row so that the refusal can name the product. The handler reads the id from
    // column 0, so id must stay the first column of the product's select list.
    try {
      auto product = models::read_row<models::Product>(row);
      out.emplace(product.id, std::move(product));
    } catch (const decimal::DecimalOverflow&) {
      throw bad_request(schemas::stored_number_unreadable("المنتج #" + std::to_string(row.get<std::int64_t>(0))));
    }
  }
  return out;
}

// Works out quantity, unit price and subtotal in one of two ways. For a weighted product the sent
// price is the amount charged and the sent quantity is ignored; for others the sent quantity
// counts and the sent price is ignored. The unit price is the product's stored one in both cases.
SoldLine prepare_line(const models::Product& product, const schemas::InvoiceItemCreate& item) {
  const std::string name = quoted(product.name);
  SoldLine line;
  line.product_id = product.id;
  line.product_name = product.name;
  if (product.is_weighted.value_or(false)) {
    // Sold by the amount charged: the quantity follows from the shelf price.
    line.unit_price = inv::q2(product.price);
    const Decimal amount = inv::q2(item.price);
    // Also keeps the division below from meeting a zero divisor.
    if (line.unit_price <= Decimal()) throw bad_request("سعر الوحدة للمنتج " + name + " غير صالح");
    if (amount <= Decimal()) throw bad_request("السعر النهائي للمنتج " + name + " يجب أن يكون أكبر من صفر");
    // The exact quotient rounded once to 0.001: for operands of two places this equals rounding a
    // 28-digit quotient, which is never within 1e-28 of a tie.
    line.quantity = Decimal::divide(amount, line.unit_price, 3);
    // A tiny amount can round to no quantity: 0.01 at 100.00 a unit is 0.0001, which becomes 0.000
    // and is refused.
    if (line.quantity <= Decimal()) throw bad_request("تعذر احتساب الكمية المباعة للمنتج " + name);
    // The amount is kept and not recomputed from the rounded quantity: 1.23 at 100.00 gives 0.012,
    // which would multiply back to only 1.20.
    line.subtotal = amount;
  } else {
    line.quantity = inv::normalize_product_quantity(product, item.quantity, kSaleQuantityLabel);
    if (line.quantity <= Decimal()) {
      throw bad_request(std::string(kSaleQuantityLabel) + " للمنتج " + name + " يجب أن تكون أكبر من صفر");
    }
    // Three pieces at 2.99 give a subtotal of 8.97.
    line.unit_price = inv::q2(product.price);
    // In 128 bits: the top price times the top quantity needs 10^20 units of 0.00001.
    line.subtotal = Decimal::multiply(line.unit_price, line.quantity, 2);
  }
  if (!schemas::fits_money(line.subtotal)) throw bad_request(schemas::kLineTotalTooLarge);
  return line;
}

// Does nothing for a cashier without an active session. It runs before the sale's commit, so the
// counters are stored together with the invoice.
void count_in_session(db::Session& db, std::int64_t user_id, const Decimal& final_total) {
  auto session = svc::active_session(db, user_id);
  if (!session) return;
  session->invoices_count = session->invoices_count.value_or(0) + 1;
  // A statistic: the sale goes on whatever it holds. The true sum is stored, past the column's
  // width too (SQLite keeps it, to the cent up to 2^53 cents); a sum that 64 bits of cents no
  // longer hold leaves the counter where it is.
  try {
    // The count raised above is kept even when this sum overflows, because the exception comes
    // before the assignment.
    session->total_sales = inv::q2(session->total_sales) + final_total;
  } catch (const decimal::DecimalOverflow&) {
  }
  session->last_activity_at = tz::utc_now();
  models::update(db, *session);
}

// The sale's checks and writes inside its open savepoint; releases it (the shared commit stores them).
void sell(db::Session& db, const models::User& user, const schemas::InvoiceCreate& in, RecordedSale& out) {
  // All checks on lines, stock, total and discount come before the first write. From the customer
  // lookup on, the code writes, and the lines then use the invoice's id.
  if (in.items.empty()) throw bad_request(kNoLines);
  const std::string payment_method = normalized_payment_method(in.payment_method);

  auto products = read_products(db, in.items);
  std::vector<std::int64_t> order;  // products by first appearance
  std::map<std::int64_t, Decimal> requested;
  // Lines stay separate and in request order in the result, while quantities are gathered per
  // product for the stock check.
  for (const auto& item : in.items) {
    const auto found = products.find(item.product_id);
    if (found == products.end()) {
      throw rules::Refusal(404, "المنتج #" + std::to_string(item.product_id) + " غير موجود أو غير نشط");
    }
    const models::Product& product = found->second;
    if (!product.is_sellable.value_or(false)) throw bad_request("المنتج " + quoted(product.name) + " غير جاهز للبيع");
    out.lines.push_back(prepare_line(product, item));
    // With 5 in stock, two lines of 3 would each pass alone; gathered as 6 they are refused.
    auto [at, first] = requested.try_emplace(product.id, Decimal::from_units(0, 3));
    if (first) order.push_back(product.id);
    at->second = inv::q3(at->second + out.lines.back().quantity);
  }

  for (std::int64_t id : order) {
    const models::Product& product = products.at(id);
    // Compared at three places, the same precision as the gathered quantities, so selling exactly
    // the whole stock is allowed.
    const Decimal available = inv::q3(product.stock);
    if (available < requested.at(id)) {
      throw bad_request("مخزون " + quoted(product.name) + " غير كافٍ — متوفر: " + available.to_string(3) +
                        "، مطلوب: " + requested.at(id).to_string(3));
    }
  }

  // Rounded to cents before the checks, so the value tested is the value stored. A total of 20.00
  // less 2.50 gives 17.50.
  const Decimal discount = inv::q2(in.discount);
  Decimal total = Decimal::from_units(0, 2);
  for (const auto& line : out.lines) total += line.subtotal;
  total = inv::q2(total);
  if (!schemas::fits_money(total)) throw bad_request(schemas::kInvoiceTotalTooLarge);
  if (discount.is_negative()) throw bad_request(kNegativeDiscount);
  // A discount equal to the total passes and makes the final total 0.00.
  if (discount > total) throw bad_request(kDiscountAboveTotal);
  Decimal final_total = inv::q2(total - discount);
  if (final_total.is_negative()) final_total = Decimal::from_units(0, 2);

  models::Invoice invoice;
  invoice.cashier_id = user.id;
  invoice.customer_name = in.customer_name;
  invoice.customer_phone = in.customer_phone;
  // Without a phone number no customer is looked up or created, and the invoice keeps the name as
  // sent.
  if (in.customer_phone && !in.customer_phone->empty()) {
    const models::Customer customer =
        customer_telegram_service::get_or_create_customer(db, in.customer_name, in.customer_phone);
    // A name already held by the customer wins over the sent one; the phone is the customer's
    // stored number, which may be written differently from the sent one.
    invoice.customer_name = customer.customer_name ? customer.customer_name : in.customer_name;
    invoice.customer_phone = customer.phone_number;
  }
  invoice.payment_method = payment_method;
  invoice.total = total;
  invoice.discount = discount;
  invoice.final_total = final_total;
  invoice.notes = in.notes;
  invoice.is_paid = in.is_paid;
  // An empty id is left null. SQLite lets many nulls stand in a unique column, while two empty
  // strings would collide.
  if (in.offline_uuid && !in.offline_uuid->empty()) invoice.offline_uuid = in.offline_uuid;
  models::insert(db, invoice);

  const std::string reason = sale_reason(invoice.id);
  for (const auto& line : out.lines) {
    // A reference, so each line lowers the same product: stock 10 with lines of 2 and 3 becomes 8,
    // then 5. Copying it here would make the second write forget the first.
    models::Product& product = products.at(line.product_id);
    models::InvoiceItem item;
    item.invoice_id = invoice.id;
    item.product_id = product.id;
    item.quantity = inv::q3(line.quantity);
    item.price = inv::q2(line.unit_price);
    item.subtotal = inv::q2(line.subtotal);
    // Inserted before the batches are allocated, since the allocation is handed this item.
    models::insert(db, item);

    inv::apply_quantity_to_product(product, line.quantity, false);
    inv::write_product_stock(db, product);
    // The cost recorded with the stock is the product's buy price at the moment of sale.
    const std::optional<Decimal> unit_cost = product.buy_price;
    // When the batch allocation answers false, one sale movement for the full quantity records the
    // line instead.
    if (!inv::allocate_invoice_item_batches(db, product, item, line.quantity, invoice.id, user.id, unit_cost, reason)) {
      inv::create_stock_movement(db, product.id, inv::kMovementSale, line.quantity, inv::kReferenceInvoice, invoice.id,
                                 user.id, std::nullopt, unit_cost, reason);
    }
  }

  count_in_session(db, user.id, final_total);
  db.commit();

  // Filled only after the commit, so a commit that throws leaves no invoice id in the result. The
  // lines were already added during the checks.
  out.invoice_id = invoice.id;
  out.final_total = final_total;
  out.customer_name = invoice.customer_name;
  // These copies carry the stock left after the sale, which the alerts compare with the minimum.
  // Each product appears once, however many lines it had.
  for (std::int64_t id : order) out.products.push_back(products.at(id));
}

// Plain decimal with at least one digit after the point: 2.0, 0.75, 12.5.
std::string plain_number(const Decimal& value) { return Json(value.to_double()).dump(); }

// One try covers the whole sale, so an alert that throws also skips this sale's later ones, but
// not those of other sales in a batch.
void start_alerts(const telegram_alerts::Runtime& telegram, const RecordedSale& sale, const models::User& user,
                  bool with_details) {
  try {
    for (const auto& product : sale.products) {
      const double stock = inv::q3(product.stock).to_double();
      const double minimum = inv::q3(product.min_stock).to_double();
      const std::string barcode = product.barcode.value_or("");
      // Tested first because a stock of 0 also lies at or below a minimum of 5 and would otherwise
      // be announced as low. A stock of 3 with that minimum is low.
      if (stock <= 0) {
        telegram_alerts::alert_out_of_stock(telegram, product.name, barcode);
      } else if (stock <= minimum) {
        telegram_alerts::alert_low_stock(telegram, product.name, barcode, stock, minimum);
      }
    }
    // Called for every sale that gets this far; no size limit is tested here.
    telegram_alerts::alert_large_invoice(telegram, sale.invoice_id, sale.final_total.to_double(), user.name);
    if (with_details) {
      std::string summary;
      for (const auto& line : sale.lines) {
        if (!summary.empty()) summary += "\n";
        summary += item_summary_line(line);
      }
      telegram_alerts::alert_invoice_details(telegram, sale.invoice_id, sale.final_total.to_double(), user.name,
                                             summary, sale.customer_name);
    }
  } catch (const std::exception& e) {
    // The sale is committed; a failing alert never reaches its answer.
    log::warning(std::string("sale alerts not started: ") + e.what());
  }
}

// Copies a chosen set of fields from the full invoice dictionary. Each key must exist there,
// because at() throws for a missing one, and by then the sale is already committed. A repeated
// offline sale is answered with the full dictionary instead.
Json new_sale_answer(const svc::InvoiceView& view) {
  const Json listed = svc::invoice_to_dict(view);
  Json out = Json::object();
  for (const char* key : {"id", "cashier_id", "customer_name", "customer_phone", "invoice_sent_to_telegram",
                          "invoice_telegram_sent_at", "invoice_telegram_delivery_status", "payment_method", "total",
                          "discount", "final_total", "is_cancelled", "is_paid", "created_at", "items"}) {
    out[key] = listed.at(key);
  }
  return out;
}

}  // namespace

// A line of 0.625 with a subtotal of 5.00 reads as the name followed by ×0.625 = 5.0.
std::string item_summary_line(const SoldLine& line) {
  return "▫️ " + line.product_name + " ×" + plain_number(line.quantity) + " = " + plain_number(inv::q2(line.subtotal));
}

// Details are sent when the unscoped switch is true, or when both of the store's own switches are.
// Only the word true counts, in upper or lower case. A failure to open the session or read the
// store's switches means no details rather than an error.
bool invoice_details_enabled(const db::SessionOpener& open) {
  try {
    const auto is_true = [](const std::optional<std::string>& v) { return v && unicode::lower(*v) == "true"; };
    db::Session session = open();
    std::optional<std::string> unscoped;
    // Has its own try so that a failure here still lets the store's switches decide.
    try {
      unscoped = settings::system_setting_value(session, "telegram_auto_send_invoices", "false");
    } catch (const std::exception&) {
      // As the store's switches below would: an unreadable unscoped one counts as off.
      unscoped = "false";
    }
    if (is_true(unscoped)) return true;
    // The owner's switch in the launcher lives under the store's own keys.
    const auto store = launcher_service::get_store_profile(session);
    // Without a store profile the lookups below get no store id.
    const std::optional<std::string> store_id = store ? std::optional<std::string>(store->store_id) : std::nullopt;
    return is_true(launcher_service::get_scoped_store_setting_value(session, store_id, "telegram_enabled", "false")) &&
           is_true(launcher_service::get_scoped_store_setting_value(session, store_id, "telegram_auto_send", "false"));
  } catch (const std::exception&) {
    return false;
  }
}

// Gives either a new sale or, in replay, the invoice already stored under the same offline id. A
// client that resends a sale after losing the answer therefore gets the first invoice back, and
// stock is not taken twice. Failures leave as a Refusal with the session closed.
RecordedSale record_sale(db::Session& db, const models::User& user, const schemas::InvoiceCreate& in) {
  RecordedSale out;
  const bool has_uuid = in.offline_uuid && !in.offline_uuid->empty();
  // Closes the session first, so the write lock is not held during the access check. That check
  // can refuse a user who may not see the stored invoice.
  const auto answer_replay = [&](svc::InvoiceView stored) {
    db.close();
    svc::ensure_invoice_access(stored.invoice, user);
    out.replay = std::move(stored);
    return out;
  };
  try {
    // The lock is taken before the lookup. Otherwise two requests with the same offline id could
    // both find nothing and both go on to sell.
    db.begin_write();
    if (has_uuid) {
      if (auto stored = find_by_offline_uuid(db, *in.offline_uuid)) return answer_replay(std::move(*stored));
    }
    sell(db, user, in, out);
    return out;
  } catch (const rules::Refusal&) {
    // Refusal derives from std::exception, so this handler must stay above the general one, or a
    // 400 would be reported as a 500.
    db.close();
    throw;
  } catch (const decimal::DecimalOverflow&) {
    // Every field is bounded when read; only a sum of very many lines gets here.
    db.close();
    throw rules::Refusal(400, schemas::kInvoiceTotalTooLarge);
  } catch (const db::Error& e) {
    // Ends the failed write first; the session can be used again after closing, and the lookup
    // below relies on that.
    db.close();
    // The insert found the offline id stored though the check did not (a defence: both run under
    // the one write lock): that sale is the answer.
    if (has_uuid && e.code() == SQLITE_CONSTRAINT_UNIQUE) {
      std::optional<svc::InvoiceView> stored;
      try {
        stored = find_by_offline_uuid(db, *in.offline_uuid);
      } catch (const std::exception&) {
      }
      db.close();
      // If nothing is stored under this offline id, the unique constraint that failed was another
      // one and the error is reported as a failed sale.
      if (stored) return answer_replay(std::move(*stored));
    }
    throw not_recorded(e);
  } catch (const std::exception& e) {
    db.close();
    throw not_recorded(e);
  }
}

// Must follow record_sale. Alerts start before the invoice is read back, so they go out even if
// building the answer fails.
Json alert_and_answer(db::Session& db, const RecordedSale& sale, const models::User& user,
                      const db::SessionOpener& open, const telegram_alerts::Runtime& telegram) {
  // A repeated sale starts no alerts, since they belong to its first recording.
  if (sale.replay) return svc::invoice_to_dict(*sale.replay);
  start_alerts(telegram, sale, user, invoice_details_enabled(open));
  // Read back from the database so that the answer shows the invoice as stored.
  auto view = svc::load_invoice(db, sale.invoice_id);
  db.close();
  if (!view) {
    throw rules::Refusal(500, kSaleFailed + std::string("invoice not found after commit"),
                         "the sale's invoice was not found after its commit");
  }
  return new_sale_answer(*view);
}

// Handles the invoices from begin up to but not including end and appends one result for each, in
// order. A caller can therefore work in slices with one batch: of 250 invoices, the slice 200 to
// 300 stops at 250.
void sync_offline_invoices(db::Session& db, const models::User& user, const std::vector<schemas::InvoiceCreate>& invoices,
                           std::size_t begin, std::size_t end, SyncedBatch& batch) {
  for (std::size_t i = begin; i < end && i < invoices.size(); ++i) {
    const schemas::InvoiceCreate& in = invoices[i];
    const Json uuid = json::or_null(in.offline_uuid);
    Json result = Json::object();
    try {
      RecordedSale sale = record_sale(db, user, in);
      result["status"] = "ok";
      result["offline_uuid"] = uuid;
      // A repeat is also answered ok, with the id of the stored invoice, so sending a batch again
      // gives the same ids.
      result["id"] = sale.replay ? sale.replay->invoice.id : sale.invoice_id;
      // Only new sales are kept for the alerts. The move comes last because the id is read from
      // the sale above.
      if (!sale.replay) batch.recorded.push_back(std::move(sale));
    } catch (const std::exception& e) {
      // Replaces the whole object, so no field of a half-built ok result remains.
      result = sync_refused(uuid, e);
    }
    // Closed after each invoice, whatever its outcome, so the next one begins its own write.
    db.close();
    batch.results.push_back(std::move(result));
  }
}

// Expects a batch whose sales are already recorded. One with only repeats or failures returns
// before any settings are read.
void start_batch_alerts(const SyncedBatch& batch, const models::User& user, const db::SessionOpener& open,
                        const telegram_alerts::Runtime& telegram) {
  if (batch.recorded.empty()) return;
  // Read once for the batch: a long one has tens of thousands of sales.
  const bool with_details = invoice_details_enabled(open);
  for (const auto& sale : batch.recorded) start_alerts(telegram, sale, user, with_details);
}

// Maps each offline id that has an invoice to that invoice's id; ids without one are simply absent
// from the map.
std::map<std::string, std::int64_t> stored_offline_invoices(db::Session& db, const std::vector<std::string>& offline_uuids) {
  std::map<std::string, std::int64_t> out;
  if (offline_uuids.empty()) return out;
  const Json uuids(offline_uuids);
  static const std::string sql =
      "SELECT offline_uuid, id FROM invoices WHERE offline_uuid IN (SELECT value FROM json_each(?))";
  // The error handler replaces invalid UTF-8 with a substitute character. By default dump would
  // throw, and one malformed id would fail the lookup for all the others.
  for (const db::Row& row : db.query(sql, uuids.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    out.emplace(row.get<std::string>(0), row.get<std::int64_t>(1));
  }
  return out;
}

}  // namespace zentill::sale_service
