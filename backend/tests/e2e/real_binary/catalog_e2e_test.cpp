// The catalog and the stock screens over verified HTTPS against the real backend: a manager
// creates a product, the cash desk finds it by its barcodes, and the stock views show it.
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentill::e2e {
namespace {

using nlohmann::json;


// Walks one product through its life: seeded accounts log in, the manager creates it, the cashier
// looks it up, the stock views report it, and it is emptied and deleted. The steps share one
// backend and one database, so each relies on the state left by those before it. The helpers build
// the login and the authorized calls, and requests from the cashier's account check what that role
// may not do.
std::string login(const BackendProcess& backend, const std::string& username) {
  const HttpReply r = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "username=" + username + "&password=" + username + "-pass"});
  // Not fatal, because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body)["access_token"];
}

HttpCall call(std::string method, std::string target, const std::string& token, std::string body = "") {
  HttpCall c{std::move(method), std::move(target), {{"Authorization", "Bearer " + token}}, std::move(body)};
  // Calls without a body, such as GET and DELETE, carry no content type.
  if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return c;
}

TEST(CatalogOverHttps, ProductsBarcodesAndStockViews) {
  TempDir dir;
  {
    db::Engine engine(dir.path() / "zentill.db", database::sqlite_connection_options());
    db::Session s = engine.session();
    models::create_missing_tables(s);
    testing::add_user(s, "boss", "admin");
    testing::add_user(s, "desk", "cashier");
    s.commit();
  }
  BackendProcess backend({}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string boss = login(backend, "boss");
  const std::string desk = login(backend, "desk");

  // A stock of 3 under a minimum of 5 is what puts the product on the low-stock list later.
  const json body = {{"name", "شاي أخضر"}, {"barcode", "1234567890128"}, {"price", 12.5}, {"stock", 3},
                     {"min_stock", 5}, {"extra_barcodes", {"6291041500213"}}};
  HttpReply r = backend.request(call("POST", "/products", boss, body.dump()));
  ASSERT_EQ(r.status, 200) << r.body;
  const json created = json::parse(r.body);
  EXPECT_EQ(created["extra_barcodes"][0]["barcode"], "6291041500213");
  // The barcode already exists by now, yet the cashier gets 403 and not the duplicate error the
  // manager gets next, so the role is what decides.
  EXPECT_EQ(backend.request(call("POST", "/products", desk, body.dump())).status, 403);
  r = backend.request(call("POST", "/products", boss, body.dump()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["detail"], "الباركود الأساسي: موجود مسبقًا");

  for (const char* code : {"1234567890128", "6291041500213"}) {
    r = backend.request(call("GET", std::string("/products/barcode/") + code, desk));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["id"], created["id"]);
  }
  // The check digit for 123456789012 is 8: 26 + 3 x 22 = 92, and 8 more makes 100. Ending in 7,
  // the code is refused as malformed instead of being reported as not found.
  r = backend.request(call("GET", "/products/barcode/1234567890127", desk));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json::parse(r.body)["detail"], "الباركود: باركود EAN-13 غير صالح");

  r = backend.request(call("GET", "/inventory/low-stock", boss));
  ASSERT_EQ(r.status, 200) << r.body;
  const json low = json::parse(r.body);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0]["status"], "low");
  // Comparing the dumped text tells 3 from 3.0, which a numeric comparison would not.
  EXPECT_EQ(low[0]["stock"].dump(), "3");
  EXPECT_EQ(backend.request(call("GET", "/inventory/overview", desk)).status, 403);
  r = backend.request(call("GET", "/inventory/movements?date_from=yesterday", boss));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json::parse(r.body)["detail"][0]["loc"], json({"query", "date_from"}));

  const std::string path = "/products/" + std::to_string(created["id"].get<long long>());
  EXPECT_EQ(backend.request(call("DELETE", path, boss)).status, 409);  // it holds stock
  // The order matters: deletion is refused while 3 pieces remain, and succeeds once the stock is
  // set to 0.
  EXPECT_EQ(backend.request(call("PUT", path, boss, R"({"stock": 0})")).status, 200);
  EXPECT_EQ(backend.request(call("DELETE", path, boss)).status, 200);
  EXPECT_EQ(backend.request(call("GET", "/products/barcode/1234567890128", desk)).status, 404);

  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
