/*
 * Runs cashier sessions and their one-time phone pairing codes, and reads, filters, pages, exports
 * and marks paid the invoices of past sales. The paged list, its total and the CSV export all take
 * an InvoiceConditions, whose clauses and values are filled side by side and later bound by
 * position. Stored rows are gathered into InvoiceView objects, which are then turned into JSON or
 * CSV text. A cashier's limit to its own invoices is a clause in the list conditions, but a
 * separate check after the read when one invoice is asked for by id.
 */
#include "services/sale/invoice_service.hpp"

#include "framework/json/optional.hpp"
#include "framework/rules/refusal.hpp"
#include "services/accounts/auth_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/csv/csv.hpp"
#include "framework/db/codec.hpp"
#include "framework/json/json_writer.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/auth_schemas.hpp"
#include "schemas/field_kinds.hpp"
#include "schemas/pos_schemas.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

namespace zentill::invoice_service {

namespace {

using decimal::Decimal;

// Built on the first call and kept for the process. The text ends in a blank, so callers append
// their WHERE directly.
const std::string& session_select() {
  static const std::string sql = "SELECT " + models::select_list<models::Session>() + " FROM sessions ";
  return sql;
}

// The digest and its expiry are dropped together, and only in the record in memory: the caller
// still has to run models::update.
void clear_bootstrap(models::Session& s) {
  s.mobile_bootstrap_token.reset();
  s.mobile_bootstrap_expires_at.reset();
}

using json::iso_or_null;
using json::number_or_zero;
using json::or_null;

}  // namespace

// ---- cashier sessions ---------------------------------------------------------------------

std::optional<Timestamp> session_last_seen(const models::Session& session) {
  // A session with no recorded activity counts from its opening. With neither time the answer is
  // none, which open_session takes as still live.
  return session.last_activity_at ? session.last_activity_at : session.opened_at;
}

std::optional<models::Session> active_session(db::Session& db, std::int64_t user_id) {
  // The loop runs at most once because of LIMIT 1. Should several rows be active, the highest id
  // wins.
  for (const db::Row& row :
       db.query(session_select() + "WHERE user_id = ? AND is_active = 1 ORDER BY id DESC LIMIT 1", user_id)) {
    return models::read_row<models::Session>(row);
  }
  return std::nullopt;
}

models::Session open_session(db::Session& db, std::int64_t user_id) {
  // One reading of the clock serves both the staleness test and the new session's opened_at.
  const Timestamp now = tz::utc_now();
  if (auto current = active_session(db, user_id)) {
    const auto last_seen = session_last_seen(*current);
    // An age of exactly kSessionStaleSeconds is still live, and so is a session without any time
    // to measure from.
    if (!last_seen || now - *last_seen <= std::chrono::seconds(kSessionStaleSeconds)) return *current;
    current->is_active = false;
    // The idle stretch is left out of the session: one last seen at 10:00 and found stale at 15:00
    // is closed as of 10:00. A pairing digest may stay on the row, since consume_mobile_bootstrap
    // looks only at active sessions.
    current->closed_at = last_seen;
    current->disconnect_reason = "timeout";
    current->is_abnormal = true;
    models::update(db, *current);
  }
  models::Session fresh;
  fresh.user_id = user_id;
  fresh.session_token = crypto::uuid4();
  fresh.opened_at = now;
  models::insert(db, fresh);
  // Read back by its new id, so the caller gets the row as stored and not just the fields set
  // here.
  return *models::find<models::Session>(db, fresh.id);
}

void close_session(db::Session& db, std::int64_t user_id) {
  auto current = active_session(db, user_id);
  // Closing when nothing is open does nothing, so a repeated call is harmless.
  if (!current) return;
  current->is_active = false;
  current->closed_at = tz::utc_now();
  current->disconnect_reason = "manual_close";
  current->is_abnormal = false;
  clear_bootstrap(*current);
  models::update(db, *current);
}

// The same code gives the same digest each time, which is what lets consume_mobile_bootstrap find
// a session by comparing digests in SQL.
std::string code_digest(const std::string& code) { return crypto::sha256_hex(code); }

MobileBootstrap create_mobile_bootstrap(db::Session& db, std::int64_t user_id, const std::string& session_token) {
  std::optional<models::Session> session;
  // User and token must both match, so another user's session token gets the same 404 as an
  // unknown one.
  for (const db::Row& row :
       db.query(session_select() + "WHERE user_id = ? AND session_token = ? AND is_active = 1 LIMIT 1", user_id,
                session_token)) {
    session = models::read_row<models::Session>(row);
  }
  if (!session) throw rules::Refusal(404, kSessionNotActive);
  const Timestamp now = tz::utc_now();
  MobileBootstrap out{crypto::random_token(kBootstrapCodeBytes),
                      now + std::chrono::minutes(kMobileBootstrapTtlMinutes)};
  // The row has room for one digest, so writing this one is what ends an earlier code.
  session->mobile_bootstrap_token = code_digest(out.bootstrap_token);
  session->mobile_bootstrap_expires_at = out.expires_at;
  // Asking for a pairing code counts as activity and puts off the session's staleness.
  session->last_activity_at = now;
  models::update(db, *session);
  return out;
}

Json consume_mobile_bootstrap(db::Session& db, const std::string& raw_code) {
  // Blanks around a typed or pasted code would change its digest, so they go before hashing.
  const std::string code(unicode::trim(raw_code));
  if (code.empty()) throw rules::Refusal(400, kBootstrapEmpty);
  std::optional<models::Session> session;
  for (const db::Row& row :
       db.query(session_select() + "WHERE mobile_bootstrap_token = ? AND is_active = 1 ORDER BY id DESC LIMIT 1",
                code_digest(code))) {
    session = models::read_row<models::Session>(row);
  }
  std::optional<models::User> user;
  if (session && session->user_id) user = models::find<models::User>(db, *session->user_id);
  // A session whose user is not found is answered like an unknown code, and nothing is written in
  // either case.
  if (!session || !user) throw rules::Refusal(404, kBootstrapNotFound);

  const Timestamp now = tz::utc_now();
  const auto expires = session->mobile_bootstrap_expires_at;
  // Cleared in memory before the checks, so whichever update runs below stores the code as spent.
  // The expiry is copied out first because this call wipes it.
  clear_bootstrap(*session);
  // A refused code is spent all the same.
  if (!user->is_active.value_or(false)) {
    models::update(db, *session);
    throw rules::KeptRefusal(403, kAccountDisabled);
  }
  // A code is still good at the very moment it expires. One stored without an expiry counts as
  // expired.
  if (!expires || *expires < now) {
    models::update(db, *session);
    throw rules::KeptRefusal(410, kBootstrapExpired);
  }
  // Made before the update: if this throws, no spent code has been written by this call.
  const std::string access_token =
      auth_service::create_access_token({{"sub", std::to_string(user->id)}, {"role", user->role.value_or("")}},
                                auth_service::user_tokens_valid_from(db, user->id));
  session->last_activity_at = now;
  models::update(db, *session);
  Json answer = Json::object();
  answer["access_token"] = access_token;
  answer["session_token"] = session->session_token.value_or("");
  answer["user"] = {{"id", user->id},
                    {"username", user->username},
                    {"name", user->name},
                    {"role", or_null(user->role)},
                    {"phone", or_null(user->phone)},
                    {"cashier_number", json::or_null(user->cashier_number)},
                    {"is_active", user->is_active.value_or(false)}};
  return answer;
}

// ---- invoices -------------------------------------------------------------------------------

void ensure_invoice_access(const models::Invoice& invoice, const models::User& user) {
  // Only the role "cashier" is held to its own invoices. An invoice without a cashier_id is
  // refused to it too, as an empty optional equals no id.
  if (user.role == "cashier" && invoice.cashier_id != user.id) throw rules::Refusal(403, kInvoiceForbidden);
}

namespace {

// The price comes from the sold line and product_unit_price from the product row as it is now, so
// the two can differ. The product_* fields are null when the line has no product, apart from
// product_id, which the line itself holds.
Json line_dict(const InvoiceLine& line) {
  const auto& item = line.item;
  const auto& product = line.product;
  Json out = Json::object();
  out["id"] = item.id;
  out["product_id"] = json::or_null(item.product_id);
  out["quantity"] = item.quantity.to_double();
  out["price"] = item.price.to_double();
  out["subtotal"] = item.subtotal.to_double();
  out["product_name"] = product ? Json(product->name) : Json(nullptr);
  out["product_barcode"] = product ? or_null(product->barcode) : Json(nullptr);
  out["product_unit"] = product ? or_null(product->unit) : Json(nullptr);
  out["product_unit_price"] = product ? Json(product->price.to_double()) : Json(nullptr);
  out["product_is_weighted"] = product ? Json(product->is_weighted.value_or(false)) : Json(nullptr);
  return out;
}

Json lines_dict(const InvoiceView& view) {
  Json items = Json::array();
  for (const auto& line : view.lines) items.push_back(line_dict(line));
  return items;
}

// Two decimals, with a missing amount as 0.00, so sums and CSV cells need no null checks.
Decimal money(const std::optional<Decimal>& value) {
  return value ? value->quantize(2) : Decimal::from_units(0, 2);
}

}  // namespace

Json invoice_to_dict(const InvoiceView& view) {
  const auto& inv = view.invoice;
  // A final total of 100.00 with 30.00 returned leaves a net of 70.00.
  Decimal net = money(inv.final_total) - money(inv.returned_amount);
  // Returns above the final total do not make the net negative: 50.00 less 60.00 becomes 0.00.
  if (net.is_negative()) net = Decimal::from_units(0, 2);
  Json out = Json::object();
  out["id"] = inv.id;
  out["cashier_id"] = json::or_null(inv.cashier_id);
  out["cashier_name"] = or_null(view.cashier_name);
  out["customer_name"] = or_null(inv.customer_name);
  out["customer_phone"] = or_null(inv.customer_phone);
  out["invoice_sent_to_telegram"] = inv.invoice_sent_to_telegram.value_or(false);
  out["invoice_telegram_sent_at"] = iso_or_null(inv.invoice_telegram_sent_at);
  out["invoice_telegram_delivery_status"] = or_null(inv.invoice_telegram_delivery_status);
  out["payment_method"] = or_null(inv.payment_method);
  out["total"] = number_or_zero(inv.total);
  out["discount"] = number_or_zero(inv.discount);
  out["final_total"] = number_or_zero(inv.final_total);
  out["returned_amount"] = number_or_zero(inv.returned_amount);
  out["net_total"] = net.quantize(2).to_double();
  out["is_cancelled"] = inv.is_cancelled.value_or(false);
  out["is_paid"] = inv.is_paid.value_or(false);
  out["is_returned"] = inv.is_returned.value_or(false);
  out["created_at"] = iso_or_null(inv.created_at);
  out["items"] = lines_dict(view);
  return out;
}

// The stored values of the list form, in the record's keys and order (no cashier name, no net).
Json invoice_to_detail_dict(const InvoiceView& view) {
  return records::shape(schemas::InvoiceOut::record(), invoice_to_dict(view));
}

// With no clauses the text is empty, so callers can append it to any SELECT on invoices without a
// test.
std::string InvoiceConditions::where() const {
  if (clauses.empty()) return {};
  std::string out = " WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += " AND ";
    // The brackets keep the OR of the search clause inside its own condition. Without them
    // "cashier_id = ? AND id = ? OR customer_name LIKE ..." would let the name branch match other
    // cashiers' invoices.
    out += "(" + clauses[i] + ")";
  }
  return out;
}

InvoiceConditions build_invoice_conditions(const models::User& user, const std::optional<std::string>& month,
                                           const std::optional<std::string>& status,
                                           const std::optional<std::string>& payment_method,
                                           std::optional<std::int64_t> cashier_id) {
  // Values are bound by position, so each "?" added to a clause needs its value pushed in the same
  // order.
  InvoiceConditions c;
  if (user.role == "cashier") {
    c.clauses.push_back("cashier_id = ?");
    c.values.emplace_back(user.id);
  } else if (cashier_id && *cashier_id != 0) {
    // A cashier_id of 0 means the same as none: no filter.
    c.clauses.push_back("cashier_id = ?");
    c.values.emplace_back(*cashier_id);
  }
  if (month && !month->empty()) {
    const tz::TimeRange range = tz::local_month_range(*month);
    // The end is excluded, so an invoice made exactly at the start of a local month belongs to
    // that month alone. For "2024-03" the bounds are the local starts of March and of April.
    c.clauses.push_back("created_at >= ? AND created_at < ?");
    c.values.emplace_back(db::sql_timestamp(range.start));
    c.values.emplace_back(db::sql_timestamp(range.end));
  }
  // A cancelled invoice is listed under neither paid nor unpaid, whatever its is_paid says.
  if (status == "paid") {
    c.clauses.push_back("is_cancelled = 0 AND is_paid = 1");
  } else if (status == "unpaid") {
    c.clauses.push_back("is_cancelled = 0 AND is_paid = 0");
  } else if (status == "cancelled") {
    c.clauses.push_back("is_cancelled = 1");
  }
  if (payment_method && !payment_method->empty()) {
    c.clauses.push_back("payment_method = ?");
    c.values.emplace_back(*payment_method);
  }
  return c;
}

std::optional<std::int64_t> search_number(const std::string& text) {
  // Digits of other scripts become ASCII first, so "١٢" reads as 12 and the checks below deal with
  // plain bytes.
  const std::string s = unicode::ascii_digits(unicode::trim(text));
  std::size_t i = 0;
  bool negative = false;
  // A "+" is dropped and only a minus is remembered, because std::from_chars does not accept a
  // leading plus.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      digits += ch;
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and "1__0"
      // give none.
      last_digit = true;
    } else if (ch == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // Empty text or a lone sign is not a number.
  if (digits.empty()) return std::nullopt;
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value that does not fit, such as 9223372036854775808, gives none, and the caller then
  // searches by name only.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void apply_invoice_search(InvoiceConditions& c, const std::optional<std::string>& search) {
  if (!search || search->empty()) return;
  // A number is looked for both ways: "12" finds invoice 12 and also customers with "12" in their
  // name.
  if (auto id = search_number(*search)) {
    c.clauses.push_back("id = ? OR customer_name LIKE '%' || ? || '%'");
    // The id goes first and the text second, in the order of the two placeholders in the clause.
    c.values.emplace_back(*id);
    c.values.emplace_back(*search);
  } else {
    c.clauses.push_back("customer_name LIKE '%' || ? || '%'");
    c.values.emplace_back(*search);
  }
}

namespace {

// SQL parameters count from 1, so index is the last one used and is raised before each bind. It is
// returned so that a caller can carry on numbering.
int bind_values(db::Statement& st, const std::vector<SqlValue>& values, int index = 0) {
  for (const auto& v : values) {
    ++index;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      st.bind_int64(index, *n);
    } else {
      st.bind_text(index, std::get<std::string>(v));
    }
  }
  return index;
}

// Runs `sql`, whose parameters are the conditions' values, then limit and offset when `paged`.
template <class F>
void each_row(db::Session& db, const std::string& sql, const InvoiceConditions& c, bool paged, std::int64_t limit,
              std::int64_t offset, F&& f) {
  db::Statement st = db.prepare(sql);
  int index = bind_values(st, c.values);
  // After two condition values, limit takes parameter 3 and offset parameter 4. The SQL text has
  // to end in these two placeholders exactly when paged is true.
  if (paged) {
    st.bind_int64(++index, limit);
    st.bind_int64(++index, offset);
  }
  while (st.step()) f(static_cast<const db::Row&>(st));
}

}  // namespace

std::vector<InvoiceView> load_invoices(db::Session& db, const InvoiceConditions& c, std::optional<std::int64_t> limit,
                                       std::int64_t offset) {
  const bool paged = limit.has_value();
  // The follow-up queries embed this selection with the same conditions, order and page, so they
  // reach the same invoices as the first one. The id settles ties in created_at; without it,
  // invoices of the same moment could change places between statements or pages.
  const std::string ids = "SELECT id FROM invoices" + c.where() + " ORDER BY created_at DESC, id DESC" +
                          (paged ? " LIMIT ? OFFSET ?" : "");
  std::vector<InvoiceView> views;
  // Maps an invoice id to its index in views. An index stays valid while the vector grows, which a
  // pointer would not.
  std::map<std::int64_t, std::size_t> position;
  each_row(db,
           "SELECT " + models::select_list<models::Invoice>() + " FROM invoices" + c.where() +
               " ORDER BY created_at DESC, id DESC" + (paged ? " LIMIT ? OFFSET ?" : ""),
           c, paged, limit.value_or(0), offset, [&](const db::Row& row) {
             // The index is taken before the push, when the size equals the place the new view
             // will get. Column 0 is the id.
             position[row.get<std::int64_t>(0)] = views.size();
             views.push_back(InvoiceView{models::read_row<models::Invoice>(row), {}, std::nullopt});
           });
  // With no invoices there is nothing to attach, so the other three queries are skipped.
  if (views.empty()) return views;

  // Filled before the lines are read, so that each line can take its product at once. A product
  // sold on several lines is read once and copied to each.
  std::map<std::int64_t, models::Product> products;
  each_row(db,
           "SELECT " + models::select_list<models::Product>() +
               " FROM products WHERE id IN (SELECT product_id FROM invoice_items WHERE invoice_id IN (" + ids + "))",
           c, paged, limit.value_or(0), offset,
           [&](const db::Row& row) { products.emplace(row.get<std::int64_t>(0), models::read_row<models::Product>(row)); });

  each_row(db,
           "SELECT " + models::select_list<models::InvoiceItem>() + " FROM invoice_items WHERE invoice_id IN (" + ids +
               ") ORDER BY id",
           c, paged, limit.value_or(0), offset, [&](const db::Row& row) {
             auto item = models::read_row<models::InvoiceItem>(row);
             const auto at = item.invoice_id ? position.find(*item.invoice_id) : position.end();
             // A line that belongs to none of the loaded invoices is skipped.
             if (at == position.end()) return;
             std::optional<models::Product> product;
             if (item.product_id) {
               // A product that is not found leaves the line with its product_id only.
               if (auto p = products.find(*item.product_id); p != products.end()) product = p->second;
             }
             views[at->second].lines.push_back(InvoiceLine{std::move(item), std::move(product)});
           });

  std::map<std::int64_t, std::string> cashiers;
  each_row(db,
           "SELECT id, name FROM users WHERE id IN (SELECT cashier_id FROM invoices WHERE id IN (" + ids + "))", c,
           paged, limit.value_or(0), offset,
           [&](const db::Row& row) { cashiers.emplace(row.get<std::int64_t>(0), row.get<std::string>(1)); });
  for (auto& view : views) {
    // An invoice without a cashier, or whose cashier is not among the users, keeps an empty
    // cashier_name.
    if (!view.invoice.cashier_id) continue;
    if (auto it = cashiers.find(*view.invoice.cashier_id); it != cashiers.end()) view.cashier_name = it->second;
  }
  return views;
}

std::optional<InvoiceView> load_invoice(db::Session& db, std::int64_t invoice_id) {
  // Keyed reads only: the list's IN (subquery) forms build a temporary table per statement,
  // which cost a new sale's answer more than its own reads.
  auto invoice = models::find<models::Invoice>(db, invoice_id);
  // None means that no such invoice exists. Access is not checked here; reachable_invoice does
  // that.
  if (!invoice) return std::nullopt;
  InvoiceView view{std::move(*invoice), {}, std::nullopt};
  static const std::string items_sql =
      "SELECT " + models::select_list<models::InvoiceItem>() + " FROM invoice_items WHERE invoice_id = ? ORDER BY id";
  for (const db::Row& row : db.query(items_sql, invoice_id)) {
    view.lines.push_back(InvoiceLine{models::read_row<models::InvoiceItem>(row), std::nullopt});
  }
  // Each product once, as the list reads them.
  std::map<std::int64_t, std::optional<models::Product>> products;
  for (auto& line : view.lines) {
    if (!line.item.product_id) continue;
    auto at = products.find(*line.item.product_id);
    // The result is kept even when no product was found, so a missing one is not looked up again
    // for later lines.
    if (at == products.end()) at = products.emplace(*line.item.product_id, models::find<models::Product>(db, *line.item.product_id)).first;
    line.product = at->second;
  }
  if (view.invoice.cashier_id) {
    view.cashier_name = db.scalar<std::optional<std::string>>("SELECT name FROM users WHERE id = ?", *view.invoice.cashier_id);
  }
  return view;
}

std::string get_invoices(db::Session& db, const InvoiceConditions& c, std::int64_t page, std::int64_t size) {
  size = std::min(size, kMaxPageSize);
  // A page far beyond the end stays a valid (empty) page instead of overflowing the offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Page 3 of size 50 starts at offset 100. The comparison divides instead of multiplying, so it
  // cannot overflow itself, and it needs a size of at least 1.
  const std::int64_t offset = page - 1 > kMax / size ? kMax : (page - 1) * size;
  // The same conditions without limit and offset, so the total counts all matching invoices and
  // not just this page.
  db::Statement count_st = db.prepare("SELECT COUNT(*) FROM invoices" + c.where());
  bind_values(count_st, c.values);
  count_st.step();
  const std::int64_t total = count_st.get<std::int64_t>(0);
  // Assigning an empty statement lets go of the finished count before the list is read.
  count_st = db::Statement();

  // Each invoice is written as it is made, so the page never exists as one document tree.
  std::string out;
  json::Writer w(out);
  w.begin_object().key("items").begin_array();
  for (const auto& view : load_invoices(db, c, size, offset)) {
    // Stored text that is not valid UTF-8 gets replacement characters; the default handler would
    // throw and lose the whole page.
    w.raw(invoice_to_dict(view).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  w.end_array();
  // Division rounded up: 101 invoices at size 50 give (101 + 49) / 50 = 3 pages.
  const std::int64_t full_pages = (total + size - 1) / size;
  w.key("total").integer(total).key("page").integer(page).key("size").integer(size);
  // An empty list reports one page, while has_next below works with the real count of 0 and stays
  // false.
  w.key("pages").integer(total == 0 ? 1 : full_pages);
  w.key("has_next").boolean(page < full_pages);  // page * size < total, without the overflow
  w.key("has_prev").boolean(page > 1);
  w.end_object();
  return out;
}

namespace {

InvoiceView reachable_invoice(db::Session& db, const models::User& user, std::int64_t invoice_id) {
  auto view = load_invoice(db, invoice_id);
  // Existence is checked before access, so a cashier gets 404 for an unknown id and 403 for
  // another cashier's invoice.
  if (!view) throw rules::Refusal(404, kInvoiceNotFound);
  ensure_invoice_access(view->invoice, user);
  // Dereferencing the optional does not move by itself, so without std::move the view and its
  // lines would be copied.
  return std::move(*view);
}

}  // namespace

Json get_invoice(db::Session& db, const models::User& user, std::int64_t invoice_id) {
  return invoice_to_detail_dict(reachable_invoice(db, user, invoice_id));
}

void mark_invoice_paid(db::Session& db, const models::User& user, std::int64_t invoice_id) {
  auto invoice = schemas::reading_stored("الفاتورة #" + std::to_string(invoice_id),
                                         [&] { return models::find<models::Invoice>(db, invoice_id); });
  if (!invoice) throw rules::Refusal(404, kInvoiceNotFound);
  ensure_invoice_access(*invoice, user);
  // Writes this one column and leaves the rest of the row alone. Marking a paid invoice again
  // changes nothing.
  db.exec("UPDATE invoices SET is_paid = 1 WHERE id = ?", invoice_id);
}

bool is_month_text(const std::string& text) {
  // The length comes first, so the fixed positions read below all exist.
  if (text.size() != 7 || text[4] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  // "2024-12" passes; "2024-00", "2024-13" and the year "0000" do not.
  return month >= 1 && month <= 12 && text.substr(0, 4) != "0000";
}

namespace {

constexpr const char* kDash = "—";

std::string payment_label(const std::optional<std::string>& method) {
  if (method == "cash") return "نقدي";
  if (method == "card") return "بطاقة";
  if (method == "digital") return "رقمي";
  // A method without a label is shown as stored, and a missing one as an empty cell.
  return method.value_or("");
}

// Only a missing value becomes the dash; an empty text stays empty.
std::string or_dash(const std::optional<std::string>& value) { return value ? *value : std::string(kDash); }

}  // namespace

void append_invoices_csv_header(std::string& out) {
  // The mark at the start lets spreadsheet programs recognise the text as UTF-8, which the Arabic
  // headers need.
  out += csv::kByteOrderMark;
  csv::Row row(out);
  // These thirteen headers stand in the order of the cells in append_invoice_csv_row; a column
  // added to one has to be added to the other.
  for (const char* header : {"رقم الفاتورة", "التاريخ", "الوقت", "الكاشير", "العميل", "الهاتف", "طريقة الدفع", "المجموع",
                             "الخصم", "الإجمالي", "مدفوعة", "ملغاة", "المنتجات"}) {
    row.field(header);
  }
  row.end();
}

void append_invoice_csv_row(std::string& out, const InvoiceView& view) {
  const auto& inv = view.invoice;
  // Both stay empty when the invoice has no created_at.
  std::string date, clock;
  if (inv.created_at) {
    const tz::LocalTime local = tz::to_local(*inv.created_at);
    // Floor gives the local midnight, and the rest is the time of day: 2024-03-05 14:07:09 splits
    // into "2024-03-05" and "14:07:09".
    const auto day = std::chrono::floor<std::chrono::days>(local.wall);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(local.wall - day)};
    // Each cell written in one piece: a chain of string additions here made GCC 12 warn of
    // overlapping copies it had imagined.
    char buf[32];
    const int date_len = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                                       unsigned(ymd.day()));
    // snprintf answers a negative number on failure, which would turn into a huge length; the cell
    // is left empty instead.
    date.assign(buf, static_cast<std::size_t>(std::max(date_len, 0)));
    const int clock_len = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned(hms.hours().count()),
                                        unsigned(hms.minutes().count()), unsigned(hms.seconds().count()));
    clock.assign(buf, static_cast<std::size_t>(std::max(clock_len, 0)));
  }
  std::string products;
  for (std::size_t i = 0; i < view.lines.size(); ++i) {
    const auto& line = view.lines[i];
    if (i > 0) products += " | ";
    // A line whose product is missing shows "#" and its product id, such as "#17", or a bare "#"
    // without an id.
    products += line.product ? line.product->name
                             : "#" + (line.item.product_id ? std::to_string(*line.item.product_id) : std::string());
    products += " ×" + line.item.quantity.to_string(1);
  }
  // Names, phones, the method and the products are text from users; the rest is the system's own.
  csv::Row(out)
      .field(std::to_string(inv.id))
      .field(date)
      .field(clock)
      .text(or_dash(view.cashier_name))
      .text(or_dash(inv.customer_name))
      .text(or_dash(inv.customer_phone))
      .text(payment_label(inv.payment_method))
      .field(money(inv.total).to_string())
      .field(money(inv.discount).to_string())
      .field(money(inv.final_total).to_string())
      .field(inv.is_paid.value_or(false) ? "نعم" : "لا")
      .field(inv.is_cancelled.value_or(false) ? "نعم" : "لا")
      .text(products)
      .end();
}

void write_invoices_csv(db::Session& db, const InvoiceConditions& c,
                        const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  // The spare 4096 bytes leave room for the row that crosses the limit, since the size is tested
  // only after a whole row is added.
  out.reserve(kChunk + 4096);
  append_invoices_csv_header(out);
  // One statement, one invoice at a time: each invoice's rows (one per line, or one without
  // lines) come together, newest invoice first, its lines in id order, as the list reads them.
  const std::string invoice_columns = models::select_list<models::Invoice>("i");
  // The commas give the position of the first item column. Three invoice columns have two commas
  // and fill 0 to 2, u.name takes 3, and the items start at 2 + 2 = 4. This holds only while
  // select_list puts no comma inside a column.
  const int item_first = static_cast<int>(std::count(invoice_columns.begin(), invoice_columns.end(), ',')) + 2;
  const std::string item_columns = models::select_list<models::InvoiceItem>("ii");
  // One more than the commas is the number of item columns, so five of them starting at 4 put p.id
  // at 9.
  const int product_first = item_first + static_cast<int>(std::count(item_columns.begin(), item_columns.end(), ',')) + 1;
  // The conditions sit in an inner SELECT because they name columns without an alias, and "id"
  // would be ambiguous among the joined tables. The left joins keep invoices without a cashier or
  // lines. The ordering keeps an invoice's rows together, which the grouping below depends on.
  const std::string sql = "SELECT " + invoice_columns + ", u.name, " + item_columns +
                          ", p.id, p.name FROM (SELECT * FROM invoices" + c.where() +
                          ") AS i LEFT JOIN users u ON u.id = i.cashier_id"
                          " LEFT JOIN invoice_items ii ON ii.invoice_id = i.id"
                          " LEFT JOIN products p ON p.id = ii.product_id"
                          " ORDER BY i.created_at DESC, i.id DESC, ii.id";
  // The invoice being gathered; its row is written once all its lines are in.
  std::optional<InvoiceView> view;
  const auto finish_view = [&] {
    if (!view) return;
    append_invoice_csv_row(out, *view);
    view.reset();
    if (out.size() >= kChunk) {
      // The buffer is cleared right after, so the callback has to use or copy the text before it
      // returns.
      write(out);
      out.clear();
    }
  };
  each_row(db, sql, c, false, 0, 0, [&](const db::Row& row) {
    const auto id = row.get<std::int64_t>(0);
    if (!view || view->invoice.id != id) {
      // Has to come before the emplace, which would overwrite the finished invoice unwritten.
      finish_view();
      view.emplace(InvoiceView{models::read_row<models::Invoice>(row), {}, std::nullopt});
      // The column just before the items is u.name, null when the join found no user.
      if (view->invoice.cashier_id && !row.is_null(item_first - 1)) {
        view->cashier_name = row.get<std::string>(item_first - 1);
      }
    }
    // A null item id comes from the left join, so the invoice is written with an empty products
    // cell.
    if (row.is_null(item_first)) return;  // no lines
    InvoiceLine line{models::read_row<models::InvoiceItem>(row, item_first), std::nullopt};
    if (!row.is_null(product_first)) {
      // Only the id and name are selected and filled, so this product suits the CSV row but not
      // invoice_to_dict, which also reads its price and unit.
      line.product.emplace();
      line.product->id = row.get<std::int64_t>(product_first);
      line.product->name = row.get<std::optional<std::string>>(product_first + 1).value_or("");
    }
    view->lines.push_back(std::move(line));
  });
  // The last invoice has no following row to finish it.
  finish_view();
  // Sends what is left below the chunk size. With no matching invoices this is the header alone.
  if (!out.empty()) write(out);
}

std::string invoices_csv_file_name(const std::optional<std::string>& month) {
  const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(tz::utc_now())};
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", int(today.year()), unsigned(today.month()), unsigned(today.day()));
  // For the month "2024-03" exported on 5 April 2024 the name is "invoices_2024-03_20240405.csv".
  // The month is used as given, so it should have passed is_month_text.
  return "invoices_" + (month && !month->empty() ? *month : std::string("all")) + "_" + stamp + ".csv";
}

}  // namespace zentill::invoice_service
