// What one request or client can make the real backend hold or refuse, one scenario a row: the
// dashboard's longest period and the day past it, sales after a session total at the top of its
// column, a burst of scan ids on the scanner link, the WAL file after a load, and money figures
// past 2^53 cents.
#include "framework/db/codec.hpp"
#include "services/scanner/scanner_session_service.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using decimal::Decimal;
using nlohmann::json;
using namespace std::chrono_literals;

class Limits;

struct LimitScenario {
  const char* name;
  std::function<void(Limits&)> run;
};

class Limits : public ::testing::TestWithParam<LimitScenario> {
 public:
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.stderr_text(); }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  std::int64_t product(const std::string& name, const std::string& price, const std::string& stock,
                       const std::string& buy_price = "1.00") {
    db::Session s = shop_.session();
    models::Product p;
    p.name = name;
    p.barcode = "b-" + name;
    p.price = Decimal::parse(price);
    p.buy_price = Decimal::parse(buy_price);
    p.stock = Decimal::parse(stock);
    p.min_stock = Decimal::parse("0");
    p.is_sellable = true;
    models::insert(s, p);
    s.commit();
    return p.id;
  }

  static json sale(std::int64_t product_id, double quantity) {
    return json{{"items", json::array({json{{"product_id", product_id}, {"quantity", quantity}, {"price", 0}}})}};
  }

  std::uintmax_t wal_size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir_.path() / "zentill.db-wal", error);
    return error ? 0 : size;
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
};

void dashboard_period_bound(Limits& t) {
  const std::string admin = t.client_.login("admin");
  const std::string too_long = "Value error, لا يمكن أن تتجاوز الفترة المخصصة عشر سنوات (3653 يومًا)";
  struct Case {
    const char* from;
    const char* to;
    int status;
    std::int64_t days;  // of a 200
  };
  const std::vector<Case> cases = {
      {"2015-01-01", "2024-12-31", 200, 3653},  // ten years holding three leap days: the longest
      {"2016-01-01", "2025-12-31", 200, 3653},
      {"2017-01-01", "2026-12-31", 200, 3652},
      {"2015-01-01", "2025-01-01", 422, 0},  // a day past
      {"1000-01-01", "2025-12-31", 422, 0},
      {"0002-01-01", "2025-12-31", 422, 0},  // "2025" typed with a slip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    const HttpReply r = t.client_.call(
        "GET", std::string("/reports/dashboard?preset=custom&date_from=") + c.from + "&date_to=" + c.to, admin);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    const json body = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(body["period"]["day_count"], c.days);
      const json& days = body["series"]["sales_over_time"];
      ASSERT_EQ(days.size(), static_cast<std::size_t>(c.days));
      EXPECT_EQ(days.front()["key"], c.from);
      EXPECT_EQ(days.back()["key"], c.to);
    } else {
      EXPECT_EQ(body, (json{{"detail", json::array({json{{"type", "value_error"},
                                                          {"loc", json::array({"query", "date_to"})},
                                                          {"msg", too_long},
                                                          {"input", c.to},
                                                          {"ctx", json{{"error", json::object()}}}}})}}));
    }
  }
}

void sales_after_a_session_total_at_its_top(Limits& t) {
  const auto top = t.product("أعلى", "99999999.99", "100");
  const auto small = t.product("صغير", "1.00", "100");
  const std::string cashier = t.client_.login("cash1");
  ASSERT_EQ(t.client_.call("POST", "/sessions/open", cashier).status, 200);
  EXPECT_EQ(t.client_.call("POST", "/invoices", cashier, Limits::sale(top, 1)).status, 200);
  EXPECT_EQ(t.client_.call("POST", "/invoices", cashier, Limits::sale(small, 1)).status, 200) << "a small sale after it";
  EXPECT_EQ(t.client_.call("POST", "/invoices", cashier, Limits::sale(top, 1)).status, 200) << "and a large one";
  json elements = json::array();
  for (const char* id : {"s-1", "s-2"}) {
    json e = Limits::sale(small, 1);
    e["offline_uuid"] = id;
    elements.push_back(e);
  }
  const json synced = ShopClient::ok(t.client_.call("POST", "/invoices/sync", cashier, elements));
  ASSERT_EQ(synced.size(), 2u);
  for (const json& e : synced) EXPECT_EQ(e["status"], "ok") << e.dump();
  // A sale whose own line is past its column is still refused, and counts nowhere.
  const HttpReply past = t.client_.call("POST", "/invoices", cashier, Limits::sale(top, 2));
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(ShopClient::detail(past), "إجمالي البند يتجاوز الحد المسموح به");
  db::Session s = t.shop_.session();
  db::Statement st = s.prepare("SELECT total_sales, invoices_count FROM sessions WHERE user_id = ? AND is_active = 1");
  st.bind_all(t.shop_.id("cash1"));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(db::get_decimal(st, 0, 2).to_string(), "200000002.98") << "the true sum, past NUMERIC(10, 2)";
  EXPECT_EQ(st.get<std::int64_t>(1), 5);
}

void a_burst_of_scan_ids(Limits& t) {
  const std::string cashier = t.client_.login("cash1");
  const HttpReply opened = t.client_.call("POST", "/sessions/open", cashier);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string token = json::parse(opened.body)["session_token"];
  WsClient phone(t.backend_.port(), t.backend_.root_ca(), "/ws/" + token);
  // Codes that are no EAN-13 are answered without a lookup: the scan record is all a scan costs.
  const auto scan = [&](const std::string& id) {
    phone.send_text(json{{"type", "scan_barcode"}, {"barcode", "12"}, {"scan_id", id}}.dump());
  };
  constexpr int kScans = 20000, kBatch = 500;
  for (int first = 0; first < kScans; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) scan("id-" + std::to_string(i));
    for (int i = first; i < first + kBatch; ++i) {
      const json answer = json::parse(phone.read());
      ASSERT_EQ(answer["type"], "product_not_found") << answer.dump();
      ASSERT_EQ(answer["scan_id"], "id-" + std::to_string(i));
    }
  }
  // The burst's newest ids are still known within their two minutes, up to the token's bound;
  // the older ones are forgotten, and neither they nor a new one are taken for repeats.
  const int oldest_kept = kScans - static_cast<int>(scanner_session_service::kWsScanIdsPerSession);
  for (const int i : {kScans - 1, oldest_kept}) {
    const std::string id = "id-" + std::to_string(i);
    scan(id);
    const json answer = json::parse(phone.read());
    EXPECT_EQ(answer["type"], "duplicate_scan_ignored") << id;
    EXPECT_EQ(answer["scan_id"], id);
  }
  for (const std::string& id : {std::string("id-0"), "id-" + std::to_string(oldest_kept - 1), std::string("id-new")}) {
    scan(id);
    EXPECT_EQ(json::parse(phone.read())["type"], "product_not_found") << id;
  }
  phone.close();
}

void the_wal_after_a_load(Limits& t) {
  const auto goods = t.product("بضاعة", "2.50", "1000000");
  // A reader that keeps its snapshot through the load, as a long report does: no checkpoint can
  // copy the load back past it, so the WAL grows with every sale.
  db::Connection reader(t.dir_.path() / "zentill.db", database::sqlite_connection_options());
  reader.exec("BEGIN");
  {
    db::Statement st = reader.prepare("SELECT COUNT(*) FROM invoices");
    ASSERT_TRUE(st.step());
  }
  std::vector<std::string> tokens;
  for (const char* user : {"cash1", "cash2", "cash3"}) tokens.push_back(t.client_.login(user));
  std::atomic<int> refused{0};
  std::vector<std::thread> desks;
  for (const std::string& token : tokens) {
    desks.emplace_back([&, token] {
      std::vector<HttpCall> calls(150, HttpCall{"POST", "/invoices",
                                                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                                Limits::sale(goods, 1).dump()});
      for (const HttpReply& r : https_requests_keepalive(t.backend_.port(), t.backend_.root_ca(), calls)) {
        if (r.status != 200) ++refused;
      }
    });
  }
  for (auto& d : desks) d.join();
  EXPECT_EQ(refused.load(), 0);
  const std::uintmax_t loaded = t.wal_size();
  ASSERT_GT(loaded, 1u << 20) << "the load did not grow the WAL: nothing to see";
  reader.exec("COMMIT");
  // Once quiet, the backend empties it; the deadline is the minute the shop may wait, not a speed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (t.wal_size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.wal_size(), 0u) << "after " << loaded << " bytes";
  // And the sales are all in the file.
  db::Session s = t.shop_.session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 450);
  EXPECT_EQ(t.client_.call("POST", "/invoices", tokens[0], Limits::sale(goods, 1)).status, 200) << "writes go on";
}

void money_past_two_to_the_53_cents(Limits& t) {
  // 12345678.91 × 8765432.123 = 108215210497957.62593: to the cent …957.63, whose nearest double
  // is …957.625; with three stocks at the top price beside it the total is 3108215209897957.63.
  const auto odd = t.product("فردي", "12345678.91", "8765432.123");
  for (int i = 0; i < 3; ++i) t.product("أعلى " + std::to_string(i), "99999999.99", "9999999.999", "0.00");
  const std::string admin = t.client_.login("admin");
  const double item = std::strtod("108215210497957.63", nullptr);
  const double total = std::strtod("3108215209897957.63", nullptr);
  for (const char* target : {"/reports/inventory", "/inventory/overview"}) {
    SCOPED_TRACE(target);
    const json figures = ShopClient::ok(t.client_.call("GET", target, admin));
    bool seen = false;
    for (const json& i : figures["items"]) {
      if (i["id"] != odd) continue;
      seen = true;
      EXPECT_EQ(i["sell_value"].get<double>(), item) << i["sell_value"].dump();
      EXPECT_EQ(i["buy_value"].get<double>(), 8765432.12);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(figures["summary"]["total_sell_value"].get<double>(), total) << figures["summary"].dump();
    EXPECT_EQ(figures["summary"]["total_buy_value"].get<double>(), 8765432.12);
    EXPECT_EQ(figures["summary"]["potential_profit"].get<double>(), std::strtod("3108215201132525.50", nullptr));
  }
}

TEST_P(Limits, Holds) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(
    OneRequestOrClient, Limits,
    ::testing::Values(LimitScenario{"DashboardPeriodUpToTenYears", dashboard_period_bound},
                      LimitScenario{"SalesAfterASessionTotalAtItsTop", sales_after_a_session_total_at_its_top},
                      LimitScenario{"ABurstOfScanIds", a_burst_of_scan_ids},
                      LimitScenario{"TheWalAfterALoad", the_wal_after_a_load},
                      LimitScenario{"MoneyPastTwoToThe53Cents", money_past_two_to_the_53_cents}),
    [](const ::testing::TestParamInfo<LimitScenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentill::e2e
