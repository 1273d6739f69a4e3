/*
 * Builds a database file with its tables and users, then lets a test add rows and read them back.
 * The Shop object owns the engine, and its helpers each open a session of their own and commit
 * before returning, so another session sees the rows at once. Users are looked up by username
 * through the ids noted at construction. Amounts are fixed, so tests choose who, when and which
 * products, not the prices.
 */
#pragma once
// A shop database for the point-of-sale tests: five users (admin, super, cash1..cash3, each with
// the password "<username>-pass" at a low bcrypt cost), and helpers that write products and
// invoices straight into the file.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "store/models.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::testing {

// A user whose password is "<username>-pass", hashed at a low bcrypt cost; its id.
inline std::int64_t add_user(db::Session& s, const std::string& username, const std::string& role,
                             const std::string& name = {}) {
  models::User u;
  u.name = name.empty() ? username : name;
  u.username = username;
  u.hashed_password = auth_service::detail::_bcrypt_hash(username + "-pass", 4);
  u.role = role;
  // Not committed here: the caller does that, as the Shop constructor does once for all its users.
  return models::insert(s, u);
}

class Shop {
 public:
  explicit Shop(const std::filesystem::path& folder) : engine_(folder / "zentill.db", database::sqlite_connection_options()) {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    for (const auto& [username, role] : std::vector<std::pair<std::string, std::string>>{
             {"admin", "admin"}, {"super", "supervisor"}, {"cash1", "cashier"}, {"cash2", "cashier"},
             {"cash3", "cashier"}}) {
      // The display name differs from the username, so a test can tell which of the two an answer
      // shows.
      ids_[username] = add_user(s, username, role, "اسم " + username);
    }
    s.commit();
  }

  // Throws std::out_of_range for a username that the constructor did not add.
  std::int64_t id(const std::string& username) { return ids_.at(username); }
  db::Session session() { return engine_.session(); }

  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    db::Session s = engine_.session();
    s.exec(sql, args...);
    s.commit();
  }

  std::int64_t add_product(const std::string& name, bool weighted) {
    db::Session s = engine_.session();
    models::Product p;
    p.name = name;
    p.price = decimal::Decimal::parse("12.50");
    p.is_weighted = weighted;
    models::insert(s, p);
    s.commit();
    // The id is read from the model, which insert has filled in.
    return p.id;
  }

  // Adds an invoice and its lines in one commit. The totals are the same whatever the lines are:
  // 100.00 less a discount of 10.00 gives 90.00. Each line is a product id with its quantity as
  // decimal text.
  std::int64_t add_invoice(std::int64_t cashier, const std::string& created_utc,
                           std::optional<std::string> customer = std::nullopt, bool paid = true,
                           std::vector<std::pair<std::int64_t, std::string>> lines = {}) {
    db::Session s = engine_.session();
    models::Invoice inv;
    inv.cashier_id = cashier;
    inv.customer_name = std::move(customer);
    inv.total = decimal::Decimal::parse("100.00");
    inv.discount = decimal::Decimal::parse("10.00");
    inv.final_total = decimal::Decimal::parse("90.00");
    inv.is_paid = paid;
    // created_utc must be a text that parse_timestamp accepts, since the result is used directly.
    inv.created_at = *time::parse_timestamp(created_utc);
    models::insert(s, inv);
    for (const auto& [product, quantity] : lines) {
      models::InvoiceItem item;
      item.invoice_id = inv.id;
      item.product_id = product;
      item.quantity = decimal::Decimal::parse(quantity);
      item.price = decimal::Decimal::parse("12.50");
      // The subtotal stays 12.50 for any quantity, so a line of "3" is stored with 12.50 too.
      item.subtotal = decimal::Decimal::parse("12.50");
      models::insert(s, item);
    }
    s.commit();
    return inv.id;
  }

 private:
  db::Engine engine_;
  std::map<std::string, std::int64_t> ids_;
};

}  // namespace zentill::testing
