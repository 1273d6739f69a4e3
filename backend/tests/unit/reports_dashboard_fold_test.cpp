// The dashboard's figures as its passes fold them, built in this process on a real database file:
// the head of the product ranking among many products and ties, payment methods in the
// spellings they were stored in, and product ids far beyond the small ones.
#include "store/database.hpp"
#include "store/schema_upgrade.hpp"
#include "services/reports/reports_analytics_service.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentill {
namespace {

namespace ra = reports_analytics_service;
using Json = ra::Json;

struct DashboardShop {
  testing::TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  db::Session s = engine.session();
  testing::ShopRows rows{s};

  DashboardShop() {
    schema_upgrade::prepare_database(engine, true);
    rows.user("boss", "admin");  // user 1, who takes the returns
  }

  // The month's dashboard, whole or for one category; midday sales fall inside it in any zone.
  Json month(const std::string& month, std::optional<std::int64_t> category = std::nullopt) {
    s.commit();
    db::Session reader = engine.session();
    return ra::build_reports_dashboard(reader, "month", month, std::nullopt, std::nullopt, category, std::nullopt);
  }
};

std::vector<std::string> names(const Json& list, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p[key]);
  return out;
}

std::string insight_body(const Json& doc, const std::string& id) {
  for (const auto& i : doc["insights"]) {
    if (i["id"] == id) return i["body"];
  }
  return "";
}

// Seventeen products, each sold on one line; the lines are written latest day first, so the
// order of their ids (which breaks ties) runs against the order in which the pass meets them.
TEST(DashboardFolds, TheRankingsHeadAmongManyProductsBreaksTiesByTheFirstLine) {
  DashboardShop shop;
  auto& r = shop.rows;
  const auto a = r.category("A"), b = r.category("B"), c = r.category("C");
  struct Sold {
    std::string name;
    std::int64_t category;
    std::string qty, amount;
    int day;  // of June
  };
  // p3..p10 tie on both figures; p16 ties category C with category B on net revenue.
  const std::vector<Sold> sold = {
      {"p0", a, "5", "50.00", 2},  {"p1", a, "5", "50.00", 3},  {"p2", a, "5", "60.00", 1},  {"p3", a, "3", "30.00", 4},
      {"p4", a, "3", "30.00", 5},  {"p5", a, "3", "30.00", 6},  {"p6", a, "3", "30.00", 7},  {"p7", a, "3", "30.00", 8},
      {"p8", b, "3", "30.00", 9},  {"p9", b, "3", "30.00", 10}, {"p10", b, "3", "30.00", 11}, {"p11", b, "4", "10.00", 12},
      {"p12", b, "2", "99.00", 13}, {"p13", b, "1", "10.00", 14}, {"p14", b, "1", "10.00", 15}, {"p15", b, "1", "10.00", 16},
      {"p16", c, "1", "229.00", 17}};
  std::vector<std::int64_t> ids;
  for (const Sold& p : sold) ids.push_back(r.product(p.name, p.category, "100", "5"));
  r.product("never sold", a);
  // p16's line first of all, then from the latest day back (p1's line before p0's).
  const auto sell = [&](std::size_t i) {
    const std::string day = (sold[i].day < 10 ? "2024-06-0" : "2024-06-") + std::to_string(sold[i].day);
    r.line(r.invoice({day + " 12:00:00", sold[i].amount}), ids[i], sold[i].qty, sold[i].amount);
  };
  sell(16);
  for (std::size_t i = 16; i-- > 0;) sell(i);

  const Json d = shop.month("2024-06");
  const std::vector<std::string> head = {"p2", "p1", "p0", "p11", "p10", "p9", "p8", "p7", "p6", "p5"};
  EXPECT_EQ(names(d["tables"]["top_products"]), head);
  EXPECT_EQ(names(d["series"]["top_products"]), head);
  EXPECT_EQ(d["kpis"]["top_selling_product_name"], "p2");
  EXPECT_EQ(d["kpis"]["top_selling_product_qty"], 5.0);
  EXPECT_EQ(d["tables"]["top_products"][3]["gross_revenue"], 10.0);
  EXPECT_EQ(d["tables"]["top_products"][3]["category_name"], "B");
  // A: 310.00; B and C 229.00 each, C's product met first.
  EXPECT_EQ(names(d["tables"]["category_performance"], "category_name"), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(d["tables"]["category_performance"][0]["net_revenue"], 310.0);
  EXPECT_EQ(d["tables"]["category_performance"][0]["sold_qty"], 30.0);
  // Slow movers are p13..p16; p16 ranks first among them though it is read last.
  EXPECT_EQ(insight_body(d, "slow_moving_product"),
            "p16 يملك مخزونًا أعلى من الحد الأدنى لكن مبيعاته ضعيفة خلال الفترة الحالية.");

  // In category mode the same head among the category's products.
  const Json only_b = shop.month("2024-06", b);
  EXPECT_EQ(names(only_b["tables"]["top_products"]),
            (std::vector<std::string>{"p11", "p10", "p9", "p8", "p12", "p15", "p14", "p13"}));
  EXPECT_EQ(insight_body(only_b, "slow_moving_product"),
            "p15 يملك مخزونًا أعلى من الحد الأدنى لكن مبيعاته ضعيفة خلال الفترة الحالية.");
}

// Methods count as their lower-case form whatever the case they were stored in; NULL and the
// empty text are "unknown". Among equal amounts the method met first (by invoice id) comes first.
TEST(DashboardFolds, PaymentMethodsCountAsTheirLowerCaseFormInEverySpelling) {
  DashboardShop shop;
  auto& r = shop.rows;
  struct Paid {
    const char* method;  // nullptr: NULL
    const char* total;
  };
  const std::vector<Paid> june = {{"Cash", "10.00"}, {"card", "20.00"}, {"CASH", "10.00"}, {"", "5.00"},
                                  {"Card", "30.00"}, {"cash", "10.00"}, {nullptr, "5.00"}, {"mobile", "10.00"},
                                  {"digital", "40.00"}};
  for (const Paid& p : june) {
    const auto id = r.invoice({"2024-06-10 12:00:00", p.total, std::nullopt, p.method ? p.method : ""});
    if (!p.method) shop.s.exec("UPDATE invoices SET payment_method = NULL WHERE id = ?", id);
  }
  // July: more spellings than are remembered as stored, each method twice in two cases.
  for (int i = 0; i < 40; ++i) {
    const std::string m = "m" + std::to_string(i);
    r.invoice({"2024-07-10 12:00:00", std::to_string(i + 1) + ".00", std::nullopt, m});
    r.invoice({"2024-07-11 12:00:00", std::to_string(i + 1) + ".00", std::nullopt, "M" + std::to_string(i)});
  }

  const Json d = shop.month("2024-06");
  EXPECT_EQ(d["tables"]["payment_methods"], Json::parse(R"([
    {"payment_method":"card","label":"بطاقة","count":2,"amount":50.0},
    {"payment_method":"digital","label":"تحويل / رقمي","count":1,"amount":40.0},
    {"payment_method":"cash","label":"نقدًا","count":3,"amount":30.0},
    {"payment_method":"unknown","label":"unknown","count":2,"amount":10.0},
    {"payment_method":"mobile","label":"mobile","count":1,"amount":10.0}])"));
  EXPECT_EQ(d["series"]["payment_methods"], d["tables"]["payment_methods"]);

  const Json july = shop.month("2024-07");
  const Json& methods = july["tables"]["payment_methods"];
  ASSERT_EQ(methods.size(), 40u);
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const int n = 39 - static_cast<int>(i);  // the largest amount first
    EXPECT_EQ(methods[i]["payment_method"], "m" + std::to_string(n)) << i;
    EXPECT_EQ(methods[i]["count"], 2) << i;
    EXPECT_EQ(methods[i]["amount"], 2.0 * (n + 1)) << i;
  }
  EXPECT_EQ(july["kpis"]["invoice_count"], 80);
}

// Ids past the small ones that most shops have are tallied apart; their figures, their returns
// and an inactive one among them come out as those of any other product.
TEST(DashboardFolds, ProductsWithLargeIdsCountAsAnyOther) {
  DashboardShop shop;
  auto& r = shop.rows;
  const auto a = r.category("A");
  const auto small = r.product("small", a);
  std::vector<std::int64_t> large;
  for (const std::int64_t id : {std::int64_t{70000}, std::int64_t{5'000'000'000}, std::int64_t{65536}}) {
    const auto p = r.product("id " + std::to_string(id), a);
    shop.s.exec("UPDATE products SET id = ? WHERE id = ?", id, p);
    large.push_back(id);
  }
  shop.s.exec("UPDATE products SET is_active = 0 WHERE id = ?", large[1]);
  const auto inv = r.invoice({"2024-06-10 12:00:00", "100.00"});
  r.line(inv, small, "1", "10.00");
  const auto big_line = r.line(inv, large[0], "4", "40.00");
  r.line(inv, large[1], "3", "45.00");
  r.line(inv, large[2], "0.5", "5.00");
  r.refund_line(r.refund(inv, "2024-06-11 12:00:00", "20.00"), big_line, large[0], "2", "20.00");

  const Json d = shop.month("2024-06");
  const Json& top = d["tables"]["top_products"];
  EXPECT_EQ(names(top), (std::vector<std::string>{"id 5000000000", "id 70000", "small", "id 65536"}));
  EXPECT_EQ(top[0]["product_id"], 5'000'000'000);
  EXPECT_EQ(top[0]["gross_revenue"], 45.0);
  EXPECT_EQ(top[1]["sold_qty"], 4.0);
  EXPECT_EQ(top[1]["returned_qty"], 2.0);
  EXPECT_EQ(top[1]["net_revenue"], 20.0);
  EXPECT_EQ(top[3]["net_qty"], 0.5);
  EXPECT_EQ(d["tables"]["category_performance"][0]["net_revenue"], 80.0);
  EXPECT_EQ(d["kpis"]["total_returns"], 20.0);
}

}  // namespace
}  // namespace zentill
