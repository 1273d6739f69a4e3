// Racing writers of purchase invoices and stock counts over verified HTTPS against the real
// backend: one outcome each, stock moved once, every product's stock and batch agreeing with its
// movements on the real file. The other purchasing scenarios are in in_process/purchasing_test.cpp.
#include "support/purchasing_shop_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;

class Purchasing : public PurchasingShopTest<BackendProcess> {};

// Racing writers of one draft or one count: one outcome, stock moved once.
TEST_F(Purchasing, RacingConfirmCancelAndApprovals) {
  const auto s = supplier("Race");
  json lines = json::array();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    lines.push_back({{"product_name", "صنف " + std::to_string(i)},
                     {"unit", "قطعة"},
                     {"quantity", 2},
                     {"purchase_price", 1.5},
                     {"batch_number", "L" + std::to_string(i)}});
  }
  Reply r = draft(s, lines);
  ASSERT_EQ(r.status, 200);
  ASSERT_GT(r.body.dump().size(), 16u * 1024);
  const std::int64_t id = r.body["id"];

  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { statuses[i] = post(path("/purchases", id, i % 2 ? "/cancel" : "/confirm")).status; });
  }
  for (auto& t : threads) t.join();
  const std::string status = get(path("/purchases", id)).body["status"];
  int confirms_ok = 0;
  for (int i = 0; i < 8; i += 2) confirms_ok += statuses[i] == 200;
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 400) << st;
  if (status == "confirmed") {
    EXPECT_EQ(confirms_ok, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE reference_type = 'purchase'"), 300);
  } else {
    EXPECT_EQ(status, "cancelled");
    EXPECT_EQ(confirms_ok, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
  }
  expect_agreement();

  const auto tea = product("شاي", 10);
  r = post("/inventory/counts", {{"count_type", "daily"},
                                 {"count_date", "2026-03-02"},
                                 {"items", {{{"product_id", tea}, {"counted_quantity", 4}}}}});
  const std::int64_t count = r.body["id"];
  ASSERT_EQ(post(path("/inventory/counts", count, "/submit")).status, 200);
  std::vector<int> approvals(4);
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { approvals[i] = post(path("/inventory/counts", count, "/approve")).status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(approvals.begin(), approvals.end(), 200), 1);
  EXPECT_EQ(std::count(approvals.begin(), approvals.end(), 400), 3);
  EXPECT_EQ(stock_of(tea), 4.0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE reference_type = 'stock_count'"), 1);
  expect_agreement();
}

}  // namespace
}  // namespace zentill::e2e
