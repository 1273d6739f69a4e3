/*
 * Runs each test against a shop in a temporary folder, with tests acting through HTTP calls and
 * checking the results in the database file itself. SetUp writes the tables and two users, brings
 * up the backend on that folder, then logs both users in, and later calls depend on those tokens.
 * Requests pass through send, which acts as the boss unless given another token. The direct reads
 * and the agreement check open their own sessions on the shared engine, so they see what was
 * committed whatever the API answers.
 */
#pragma once
// The purchasing tests' shop on a backend of either kind (the real program, or the application
// served in this process): a manager and a cash desk, products and suppliers made through the
// API, and the check that every stock and batch agrees with its movements.
#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <type_traits>

namespace zentill::e2e {

// body is null when the answer was empty and a discarded JSON value when it was not JSON, so a
// parse problem never throws here.
struct PurchasingReply {
  int status = 0;
  nlohmann::json body;
};

// `Backend` (a BackendProcess or an InProcessBackend) is built on the shop's folder once the
// users are written.
template <class Backend>
class PurchasingShopTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Reply = PurchasingReply;

  void SetUp() override {
    {
      // The inner scope ends this session before the backend opens the same folder, so setup holds
      // no session on the file by then.
      db::Session s = engine().session();
      models::create_missing_tables(s);
      testing::add_user(s, "boss", "admin");
      testing::add_user(s, "desk", "cashier");
      s.commit();
    }
    // The separate process has to be started and may fail to, which ends SetUp before the logins.
    // The other kind is used as soon as it is constructed.
    if constexpr (std::is_same_v<Backend, BackendProcess>) {
      backend_ = std::make_unique<BackendProcess>(std::map<std::string, std::string>{}, dir_.path());
      ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
    } else {
      backend_ = std::make_unique<Backend>(dir_.path());
    }
    boss_ = login("boss");
    desk_ = login("desk");
  }

  void TearDown() override {
    if constexpr (std::is_same_v<Backend, BackendProcess>) {
      // TearDown also runs after a failed SetUp, when the backend may not have been built yet.
      if (backend_) {
        EXPECT_EQ(backend_->stop(), 0) << backend_->stderr_text();
      }
    }
  }

  // Opens the database on first use and keeps that one engine for the rest of the test.
  db::Engine& engine() {
    if (!engine_)
      engine_ = std::make_unique<db::Engine>(dir_.path() / "zentill.db", database::sqlite_connection_options());
    return *engine_;
  }


  std::string login(const std::string& username) { return login_as(*backend_, username); }

  // A null body sends neither content nor a Content-Type header. To act as the cash desk, pass the
  // address of desk_ as the token.
  PurchasingReply send(const std::string& method, const std::string& target, const json& body = nullptr,
             const std::string* token = nullptr) const {
    HttpCall c{method, target, {{"Authorization", "Bearer " + (token ? *token : boss_)}}, ""};
    if (!body.is_null()) {
      c.body = body.dump();
      c.headers.emplace_back("Content-Type", "application/json");
    }
    const HttpReply r = backend_->request(c);
    PurchasingReply out{r.status, nullptr};
    if (!r.body.empty()) out.body = json::parse(r.body, nullptr, false);
    return out;
  }
  PurchasingReply get(const std::string& target) const { return send("GET", target); }
  // The default is an empty object rather than null, so a post without a body argument still sends
  // {} as JSON.
  PurchasingReply post(const std::string& target, const json& body = json::object()) const { return send("POST", target, body); }
  PurchasingReply put(const std::string& target, const json& body) const { return send("PUT", target, body); }

  // A product of the catalog (sold without barcode), remembered with the stock it starts with.
  std::int64_t product(const std::string& name, double stock, json extra = json::object()) {
    json body = {{"name", name}, {"price", 5}, {"buy_price", 2.5}, {"stock", stock}, {"sell_without_barcode", true}};
    // Keys in extra replace the defaults or add to them: {"price": 8} changes the price and leaves
    // buy_price at 2.5.
    body.update(extra);
    const PurchasingReply r = post("/products", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::int64_t id = r.body["id"];
    // expect_agreement starts from this figure, so opening stock belongs in the stock argument and
    // not in extra.
    base_[id] = stock;
    return id;
  }

  std::int64_t supplier(const std::string& name, bool active = true) {
    const PurchasingReply r = post("/suppliers", {{"name", name}, {"is_active", active}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["id"];
  }

  // Every purchase gets the same invoice number and date unless extra replaces them.
  json purchase_body(std::int64_t supplier_id, json items, json extra = json::object()) {
    json body = {{"supplier_id", supplier_id},
                 {"invoice_number", "INV-1"},
                 {"purchase_date", "2026-03-01T10:00:00"},
                 {"items", std::move(items)}};
    body.update(extra);
    return body;
  }

  // The status is left unchecked, so a test can use this for purchases it expects to be refused.
  PurchasingReply draft(std::int64_t supplier_id, json items, json extra = json::object()) {
    return post("/purchases", purchase_body(supplier_id, std::move(items), std::move(extra)));
  }

  // The product must exist, because the first row is read without a check.
  double stock_of(std::int64_t product_id) {
    db::Session s = engine().session();
    return db::get_decimal(*s.query("SELECT stock FROM products WHERE id = ?", product_id).begin(), 0, 3).to_double();
  }

  // A missing product fails the test but returns an empty record, so the test runs on to its end.
  models::Product row(std::int64_t product_id) {
    db::Session s = engine().session();
    auto p = models::find<models::Product>(s, product_id);
    EXPECT_TRUE(p) << product_id;
    return p.value_or(models::Product{});
  }

  std::int64_t scalar(const std::string& sql) {
    db::Session s = engine().session();
    return s.scalar<std::int64_t>(sql);
  }

  // Every product's stock is what the catalog gave it plus the net of its movements; every batch
  // holds the net of the movements that carry it.
  void expect_agreement() {
    db::Session s = engine().session();
    // Quantities are summed as positive for the three listed types and negative for every other
    // type, so a new incoming type must be added to this list.
    const std::string sign =
        "CASE WHEN m.movement_type IN ('purchase', 'adjustment_in', 'sale_return') THEN m.quantity ELSE -m.quantity "
        "END";
    for (const db::Row& row : s.query("SELECT p.id, p.stock, COALESCE((SELECT SUM(" + sign +
                                      ") FROM stock_movements m WHERE m.product_id = p.id), 0) FROM products p")) {
      const auto id = row.get<std::int64_t>(0);
      const double base = base_.contains(id) ? base_[id] : 0.0;
      // With an opening stock of 10, a purchase of 5 and an outgoing movement of 2, the sum is 3
      // and the stock must be 13. Products not made through product() start from 0.
      EXPECT_NEAR(row.get<double>(1), base + row.get<double>(2), 1e-9) << "product " << id;
    }
    for (const db::Row& row : s.query("SELECT b.id, b.available_quantity, COALESCE((SELECT SUM(" + sign +
                                      ") FROM stock_movements m WHERE m.batch_id = b.id), 0) FROM product_batches b")) {
      // Batches have no opening figure, so their movements alone must account for what is
      // available.
      EXPECT_NEAR(row.get<double>(1), row.get<double>(2), 1e-9) << "batch " << row.get<std::int64_t>(0);
    }
  }

  // path("/purchases", 7, "/items") gives "/purchases/7/items".
  static std::string path(const std::string& prefix, std::int64_t id, const std::string& rest = "") {
    return prefix + "/" + std::to_string(id) + rest;
  }

  // Declared first so that it is destroyed last, after the backend and the engine that use files
  // in it.
  TempDir dir_;
  std::unique_ptr<db::Engine> engine_;
  std::unique_ptr<Backend> backend_;
  std::string boss_;
  std::string desk_;
  std::map<std::int64_t, double> base_;
};

// The message of a one-entry 422 answer of record validation, and its location.
inline std::string record_message(const PurchasingReply& r) {
  // Any other answer comes back as its status and body, so a failed comparison shows what really
  // arrived.
  if (r.status != 422 || !r.body["detail"].is_array() || r.body["detail"].empty())
    return "status " + std::to_string(r.status) + " " + r.body.dump();
  std::string m = r.body["detail"][0]["msg"];
  // The prefix is 13 characters long, so "Value error, too low" becomes "too low".
  if (m.rfind("Value error, ", 0) == 0) m = m.substr(13);
  return m;
}

}  // namespace zentill::e2e
