#pragma once
// The point-of-sale shop of the sale and cash-desk tests on a backend of either kind (the real
// program, or the application served in this process): the five users of testing::Shop, products
// and batches written straight into its file, the shop's calls, and reads of what the file holds.
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zentill::e2e {

struct ProductSpec {
  std::string name;
  std::string price;
  std::string stock;
  bool weighted = false;
  std::string min_stock = "0";
  bool sellable = true;
  std::optional<std::string> barcode;
};

// `Backend` is built on the shop's folder, after the shop, from the arguments given first; a
// BackendProcess is started before each test and stopped after it.
template <class Backend>
class PosShopTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  template <class... A>
  explicit PosShopTest(A&&... backend_args) : backend_(std::forward<A>(backend_args)..., dir_.path()) {}
  void SetUp() override {
    if constexpr (std::is_same_v<Backend, BackendProcess>) {
      ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    }
  }
  void TearDown() override {
    if constexpr (std::is_same_v<Backend, BackendProcess>) {
      EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text();
    }
  }

  std::string login(const std::string& username) { return client_.login(username); }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    return client_.call(method, target, token, body);
  }
  static json ok(const HttpReply& r) { return ShopClient::ok(r); }
  static std::string detail(const HttpReply& r) { return ShopClient::detail(r); }

  std::int64_t product(const ProductSpec& spec) {
    db::Session s = shop_.session();
    models::Product p;
    p.name = spec.name;
    p.barcode = spec.barcode;
    p.price = decimal::Decimal::parse(spec.price);
    p.buy_price = decimal::Decimal::parse("1.25");
    p.stock = decimal::Decimal::parse(spec.stock);
    p.min_stock = decimal::Decimal::parse(spec.min_stock);
    p.is_weighted = spec.weighted;
    p.is_sellable = spec.sellable;
    models::insert(s, p);
    s.commit();
    return p.id;
  }

  std::int64_t batch(std::int64_t product_id, const std::string& available, std::optional<std::string> expiry) {
    db::Session s = shop_.session();
    models::ProductBatch b;
    b.product_id = product_id;
    b.received_quantity = decimal::Decimal::parse(available);
    b.available_quantity = decimal::Decimal::parse(available);
    b.purchase_price = decimal::Decimal::parse("1.25");
    if (expiry) b.expiry_date = *time::parse_timestamp(*expiry);
    b.received_at = *time::parse_timestamp("2026-01-01 00:00:00");
    models::insert(s, b);
    s.commit();
    return b.id;
  }

  template <class T, class... A>
  T scalar(const std::string& sql, const A&... args) {
    db::Session s = shop_.session();
    return s.scalar<T>(sql, args...);
  }
  std::int64_t count(const std::string& table) { return scalar<std::int64_t>("SELECT COUNT(*) FROM " + table); }
  std::string stock_of(std::int64_t id) {
    db::Session s = shop_.session();
    db::Statement st = s.prepare("SELECT stock FROM products WHERE id = ?");
    st.bind_all(id);
    st.step();
    return db::get_decimal(st, 0, 3).to_string();
  }

  static json line(std::int64_t product_id, double quantity, double price = 0) {
    return {{"product_id", product_id}, {"quantity", quantity}, {"price", price}};
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  Backend backend_;
  ShopClient client_{backend_};
};

}  // namespace zentill::e2e
