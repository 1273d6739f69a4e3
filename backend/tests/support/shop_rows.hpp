/*
 * Each row helper fills a model, inserts it through the session the caller supplied and hands back
 * an id for the rows that depend on it. Parents therefore come first: a product and an invoice
 * before the line that joins them, and that line and a refund before the refund's own line.
 * Nothing here commits, so the caller must do so before another session can see the rows. Amounts
 * and times given as text go through dec and utc.
 */
#pragma once
// Rows of a shop written straight into a database file, in the stored forms: users, products,
// invoices with their lines, returns with theirs, cashier sessions. Times are UTC text.
#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zentill::testing {

// A mistyped time throws with its text in the message, so the test fails where the mistake is.
inline time::Timestamp utc(const std::string& text) {
  const auto t = time::parse_timestamp(text);
  if (!t) throw std::invalid_argument("bad test time " + text);
  return *t;
}

inline decimal::Decimal dec(const std::string& text) { return decimal::Decimal::parse(text); }

// Holds only a reference, so the session must outlive this object.
struct ShopRows {
  db::Session& s;

  std::int64_t user(const std::string& username, const std::string& role = "cashier", bool active = true,
                    const std::string& name = "") {
    models::User u;
    u.name = name.empty() ? username : name;
    u.username = username;
    // Plain text, not a password hash: these users are there to own rows, not to log in.
    u.hashed_password = "not-a-login";
    u.role = role;
    u.is_active = active;
    return models::insert(s, u);
  }

  // The shop's one store profile (not committed).
  std::int64_t store_profile(const std::string& store_id, const std::string& store_name,
                             const std::string& store_type = "supermarket") {
    models::StoreProfile p;
    p.store_id = store_id;
    p.store_name = store_name;
    p.country = "PS";
    p.currency = "ILS";
    p.store_type = store_type;
    return models::insert(s, p);
  }

  std::int64_t category(const std::string& name) {
    models::Category c;
    c.name = name;
    return models::insert(s, c);
  }

  // By default the stock of 100 lies well above the minimum of 5, there is no expiry date, and a
  // unit sold at 10.00 and bought at 6.00 earns 4.00. A test of low stock, expiry or profit
  // overrides just the values it needs.
  std::int64_t product(const std::string& name, std::optional<std::int64_t> category_id = std::nullopt,
                       const std::string& stock = "100", const std::string& min_stock = "5",
                       std::optional<time::Timestamp> expiry = std::nullopt, const std::string& price = "10.00",
                       const std::string& buy_price = "6.00") {
    models::Product p;
    p.name = name;
    p.category_id = category_id;
    p.stock = dec(stock);
    p.min_stock = dec(min_stock);
    p.expiry_date = expiry;
    p.price = dec(price);
    p.buy_price = dec(buy_price);
    return models::insert(s, p);
  }

  // The time of the sale has no default and must be set. Left alone, the rest describes a paid
  // cash sale of 10.00 that is not cancelled and has no cashier.
  struct Sale {
    std::string at;
    std::string total = "10.00";
    std::optional<std::int64_t> cashier;
    std::string payment = "cash";
    bool cancelled = false;
    bool paid = true;
  };

  std::int64_t invoice(const Sale& sale) {
    models::Invoice i;
    i.cashier_id = sale.cashier;
    i.payment_method = sale.payment;
    i.total = dec(sale.total);
    // The same amount as the total, so these invoices carry no discount. Lines are added
    // separately with line() and do not change it.
    i.final_total = dec(sale.total);
    i.is_cancelled = sale.cancelled;
    i.is_paid = sale.paid;
    i.created_at = utc(sale.at);
    return models::insert(s, i);
  }

  std::int64_t line(std::int64_t invoice_id, std::int64_t product_id, const std::string& qty,
                    const std::string& subtotal) {
    models::InvoiceItem it;
    it.invoice_id = invoice_id;
    it.product_id = product_id;
    it.quantity = dec(qty);
    // The price column takes the subtotal, not a price per unit: a quantity of "2" with a subtotal
    // of "20.00" stores a price of 20.00.
    it.price = dec(subtotal);
    it.subtotal = dec(subtotal);
    return models::insert(s, it);
  }

  // The refunded total is stored as given, and refund_line() does not add to it, so the caller
  // keeps the two in step. Unless told otherwise, the cashier is the user with id 1.
  std::int64_t refund(std::int64_t invoice_id, const std::string& at, const std::string& total,
                      std::int64_t cashier = 1) {
    models::InvoiceReturn r;
    r.original_invoice_id = invoice_id;
    r.cashier_id = cashier;
    r.total_refunded = dec(total);
    r.created_at = utc(at);
    return models::insert(s, r);
  }

  // return_id is what refund() gave and item_id what line() gave for the sold line. The price
  // again takes the whole subtotal.
  std::int64_t refund_line(std::int64_t return_id, std::int64_t item_id, std::int64_t product_id,
                           const std::string& qty, const std::string& subtotal) {
    models::InvoiceReturnItem ri;
    ri.return_id = return_id;
    ri.invoice_item_id = item_id;
    ri.product_id = product_id;
    ri.quantity = dec(qty);
    ri.price = dec(subtotal);
    ri.subtotal = dec(subtotal);
    return models::insert(s, ri);
  }

  // The store profile, with the manager's Telegram chat linked to it.
  std::string store_with_manager_chat(const std::string& store_name, const std::string& chat_id,
                                      const std::string& store_id = "zentill-0123456789ab") {
    store_profile(store_id, store_name);
    // The store's id is part of the key, so the link belongs to that store alone. The id returned
    // is this text, not the number of a row.
    s.exec("INSERT INTO system_settings (key, value) VALUES (?, ?)", "telegram_store_chat_id:" + store_id, chat_id);
    return store_id;
  }

  // The active flag and the closing time are stored independently, so a closed session needs both
  // false and a time. The count of 4 and the sales of 55.50 are fixed and not worked out from
  // invoices.
  std::int64_t session(std::int64_t user_id, bool active, time::Timestamp opened,
                       std::optional<time::Timestamp> last_seen, std::optional<time::Timestamp> closed = std::nullopt) {
    models::Session cs;
    cs.user_id = user_id;
    cs.is_active = active;
    cs.opened_at = opened;
    cs.last_activity_at = last_seen;
    cs.closed_at = closed;
    cs.invoices_count = 4;
    cs.total_sales = dec("55.50");
    return models::insert(s, cs);
  }
};

}  // namespace zentill::testing
