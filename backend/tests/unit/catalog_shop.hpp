/*
 * Gives each test its own database file in a temporary directory and two ways to reach it: call()
 * and its short-hands run a request through the app in this process, while sessions write and read
 * rows directly. Both ways go through the same engine, so rows committed by one can be read by the
 * other. Rows written directly skip the checks of the routes, which lets a test set up states that
 * a request would refuse. The constructor prepares the signing key and the schema before it adds
 * users, since a user needs a table and a token needs the key.
 */
#pragma once
// A shop database on a real SQLite file with the catalog and inventory routes mounted as the
// application mounts them, an administrator, a supervisor and a cashier with their tokens, and
// short-hands for seeding rows and calling routes without sockets.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "framework/http/app.hpp"
#include "store/models.hpp"
#include "routers/inventory.hpp"
#include "routers/products.hpp"
#include "store/schema_upgrade.hpp"
#include "support/finish_request.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace zentill::testing {

struct Reply {
  int status = 0;
  http::Json body;
};

class CatalogShop {
 public:
  CatalogShop() : engine_(dir_.path() / "shop.db", database::sqlite_connection_options()) {
    ::setenv("SECRET_KEY", "catalog-tests-signing-key-0123456789abcdef", 1);
    auth_service::load_secret_key();
    schema_upgrade::prepare_database(engine_, true);
    // The lambda keeps this object's address, so a shop has to stay where it was built.
    app_.session_factory = [this] { return std::make_shared<db::Session>(engine_.session()); };
    routers::register_products_routes(app_.router);
    routers::register_categories_routes(app_.router);
    routers::register_inventory_routes(app_.router);
    admin = add_user("admin");
    manager = add_user("supervisor");
    cashier = add_user("cashier");
  }

  db::Session session() { return engine_.session(); }
  const db::Engine& engine() const { return engine_; }

  // The counter keeps usernames distinct: the constructor makes admin1, supervisor2 and cashier3.
  // The token is built from the id of the inserted row, with no login.
  std::string add_user(const std::string& role) {
    db::Session s = session();
    models::User u;
    u.name = role;
    u.username = role + std::to_string(++users_);
    u.hashed_password = "x";
    u.role = role;
    models::insert(s, u);
    s.commit();
    return auth_service::create_access_token({{"sub", std::to_string(u.id)}});
  }

  // Clears the old profile first, so a second call changes the store type instead of adding
  // another store.
  void add_store(const std::string& type) {
    db::Session s = session();
    s.exec("DELETE FROM store_profiles");
    models::StoreProfile p;
    p.store_id = "zentill-0123456789ab";
    p.store_name = "متجر";
    p.country = "فلسطين";
    p.currency = "ILS";
    p.store_type = type;
    models::insert(s, p);
    s.commit();
  }

  Reply call(const std::string& method, const std::string& target, const std::optional<http::Json>& body = std::nullopt,
             const std::optional<std::string>& token = std::nullopt) {
    http::Request req(method, target);
    req.headers.emplace_back("authorization", "Bearer " + token.value_or(admin));
    if (body) {
      req.body = body->dump();
      req.headers.emplace_back("content-type", "application/json");
    }
    const http::Response r = finish_request(app_, req, app_.handle(req));
    Reply out;
    out.status = r.status;
    // An empty body becomes a JSON null, because parsing empty text would throw.
    out.body = r.body.empty() ? http::Json() : http::Json::parse(r.body);
    return out;
  }
  Reply get(const std::string& target, const std::optional<std::string>& token = std::nullopt) {
    return call("GET", target, std::nullopt, token);
  }
  Reply post(const std::string& target, const http::Json& body = http::Json::object()) { return call("POST", target, body); }
  Reply put(const std::string& target, const http::Json& body) { return call("PUT", target, body); }
  Reply del(const std::string& target) { return call("DELETE", target); }

  // A product stored straight into the file; `fill` may change any column first.
  template <class F>
  std::int64_t add_product(const std::string& name, F fill) {
    db::Session s = session();
    models::Product p;
    p.name = name;
    // 1000 units at scale 2 is a price of 10.00.
    p.price = decimal::Decimal::from_units(1000, 2);
    fill(p);
    models::insert(s, p);
    s.commit();
    return p.id;
  }
  std::int64_t add_product(const std::string& name) {
    return add_product(name, [](models::Product&) {});
  }

  std::optional<models::Product> product(std::int64_t id) {
    db::Session s = session();
    return models::find<models::Product>(s, id);
  }

  std::int64_t count(const std::string& sql) {
    db::Session s = session();
    return s.scalar<std::int64_t>(sql);
  }

  std::string admin, manager, cashier;

 private:
  // Declared before the engine, which takes its path from here and is destroyed first.
  TempDir dir_;
  db::Engine engine_;
  http::App app_;
  int users_ = 0;
};

// 13-digit codes with their check digit: valid EAN-13 texts for fixtures.
inline std::string ean13(const std::string& twelve) {
  // Needs twelve ASCII digits. For 123456789012 the weights 1 and 3 give 92, so the check digit is
  // 8; the outer remainder turns a 10 into 0.
  int digits[12];
  for (int i = 0; i < 12; ++i) digits[i] = twelve[static_cast<std::size_t>(i)] - '0';
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += digits[i] * (i % 2 == 0 ? 1 : 3);
  return twelve + std::to_string((10 - sum % 10) % 10);
}

}  // namespace zentill::testing
