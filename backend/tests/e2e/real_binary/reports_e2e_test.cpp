// The dashboard and the operational reports over verified HTTPS against the real backend, on
// rows written straight into its database file.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "framework/time/zone.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/shop_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::utc;

// A shop database with one administrator; rows are added before start().
struct ReportShop {
  // Members are built top to bottom and destroyed bottom to top. The directory has to exist before
  // the engine opens a file in it, and the backend process is gone before the session, the engine
  // and the directory are torn down.
  TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  db::Session s = engine.session();
  testing::ShopRows rows{s};
  std::int64_t admin = 0;
  std::unique_ptr<BackendProcess> backend;
  std::string token;

  // The tables are created here because rows go in before the backend has ever run. The
  // administrator is the first user added, so the id is 1, which the employee activity check
  // relies on.
  ReportShop() {
    models::create_missing_tables(s);
    admin = rows.user("boss", "admin");
  }

  // Commits the rows, launches the backend on the same directory and signs the administrator's
  // token. Rows have to be written before this call, since the commit is what lets another process
  // see them. It returns void because ASSERT_TRUE can only be used in such a function.
  void start(std::map<std::string, std::string> env = {}) {
    s.commit();
    // Set after the caller's map is taken in, so it wins over a value given there. The tests'
    // local days and hours are all worked out for this zone.
    env["APP_TIMEZONE"] = "Asia/Jerusalem";
    backend = std::make_unique<BackendProcess>(env, dir.path());
    ASSERT_TRUE(backend->start()) << backend->stderr_text();
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    // No login takes place: the token is signed with the secret found in the backend's own
    // environment, so the backend object has to exist first. It stays valid for an hour, longer
    // than a test needs.
    token = auth_service::detail::_sign_token({{"sub", std::to_string(admin)}, {"role", "admin"}, {"exp", exp}},
                              backend->env()["SECRET_KEY"]);
  }

  // Sends one request as the administrator and hands back the reply unchecked, for tests that look
  // at headers, raw text or a refusal. The JSON content type is added only when there is a body.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") const {
    HttpCall c{method, target, {{"Authorization", "Bearer " + token}}, body};
    if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
    return backend->request(c);
  }

  // The status is checked with EXPECT, so a wrong one is reported together with the body and the
  // test goes on. A body that is not JSON makes json::parse throw, which ends the test.
  json get(const std::string& target, int status = 200) const {
    const HttpReply r = call("GET", target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return json::parse(r.body);
  }
};

// Runs on a shop without sales, so the figures depend on nothing but the period. It checks how
// preset and dates become a first day, a last day and a label, and which combinations are refused.
TEST(ReportsDashboard, PeriodsTheirDaysAndTheirRefusals) {
  ReportShop shop;
  shop.start();

  // A date inside the month stands for the whole month: the 17th gives the 1st to the 29th, 2024
  // being a leap year.
  const json month = shop.get("/reports/dashboard?preset=month&date_from=2024-02-17");
  EXPECT_EQ(month["period"], json::parse(R"({"preset":"month","date_from":"2024-02-01","date_to":"2024-02-29",
                                             "label":"شهر 02/2024","day_count":29})"));
  // The size is asserted before the first element is read, because indexing a const json array
  // past its end is undefined.
  ASSERT_EQ(month["series"]["sales_over_time"].size(), 29u);
  EXPECT_EQ(month["series"]["sales_over_time"][0],
            json::parse(R"({"key":"2024-02-01","label":"01/02","gross_sales":0.0,"net_sales":0.0,"returns":0.0})"));
  EXPECT_EQ(month["series"]["returns_vs_sales"], month["series"]["sales_over_time"]);
  // A period without sales: every figure zero, 24 empty hours, nothing ranked, no insight.
  EXPECT_EQ(month["kpis"], json::parse(R"({"gross_sales":0.0,"net_sales":0.0,"total_returns":0.0,"return_count":0,
      "invoice_count":0,"average_invoice_value":0.0,"low_stock_products_count":0,"near_expiry_products_count":0,
      "estimated_inventory_margin":0.0,"top_selling_product_name":null,"top_selling_product_qty":null})"));
  EXPECT_EQ(month["series"]["hourly_sales"].size(), 24u);
  EXPECT_EQ(month["series"]["hourly_sales"][14], json::parse(R"({"hour":14,"label":"14:00","invoices":0,"gross_sales":0.0})"));
  EXPECT_TRUE(month["insights"].empty());
  EXPECT_TRUE(month["tables"]["payment_methods"].empty());

  // One query with the period it should resolve to; days is also the expected length of the daily
  // series.
  struct Case {
    std::string query;
    std::string preset, from, to, label;
    int days;
  };
  // The preset is read without regard to case, and weeks run from Monday to Sunday, so Sunday the
  // 19th belongs to the week that began on the 13th. An unknown preset such as year falls back to
  // the month. A custom period includes both ends, so equal dates make one day. The today preset
  // follows date_from when one is given and keeps its label.
  const Case cases[] = {
      {"preset=Week&date_from=2024-05-19", "week", "2024-05-13", "2024-05-19", "هذا الأسبوع", 7},  // a Sunday
      {"preset=year&date_from=2024-05-03", "month", "2024-05-01", "2024-05-31", "شهر 05/2024", 31},
      {"preset=custom&date_from=2024-05-10&date_to=2024-05-10", "custom", "2024-05-10", "2024-05-10", "فترة مخصصة", 1},
      {"preset=today&date_from=2024-05-01", "today", "2024-05-01", "2024-05-01", "اليوم", 1},
  };
  for (const Case& c : cases) {
    const json d = shop.get("/reports/dashboard?" + c.query);
    EXPECT_EQ(d["period"]["preset"], c.preset) << c.query;
    EXPECT_EQ(d["period"]["date_from"], c.from) << c.query;
    EXPECT_EQ(d["period"]["date_to"], c.to) << c.query;
    EXPECT_EQ(d["period"]["label"], c.label) << c.query;
    EXPECT_EQ(d["period"]["day_count"], c.days) << c.query;
    EXPECT_EQ(d["series"]["sales_over_time"].size(), static_cast<std::size_t>(c.days)) << c.query;
  }

  // A period whose dates contradict each other or are incomplete is refused with 422 and a plain
  // sentence in detail, unlike the parameter errors below.
  EXPECT_EQ(shop.get("/reports/dashboard?preset=custom&date_from=2024-05-10&date_to=2024-05-09", 422)["detail"],
            "تاريخ النهاية يجب أن يكون بعد تاريخ البداية.");
  EXPECT_EQ(shop.get("/reports/dashboard?preset=custom&date_from=2024-05-10", 422)["detail"],
            "يجب تحديد تاريخ البداية والنهاية للفترة المخصصة.");
  // An unreadable date also gives a plain string, while a cashier_id that is not a number gives a
  // list whose loc names the parameter. Clients have to cope with both shapes.
  EXPECT_TRUE(shop.get("/reports/dashboard?preset=today&date_from=15/03/2025", 422)["detail"].is_string());
  const json wrong_type = shop.get("/reports/dashboard?cashier_id=abc", 422);
  EXPECT_EQ(wrong_type["detail"][0]["loc"], json::parse(R"(["query","cashier_id"])"));
  // Every parameter is optional: the bare path is answered too.
  EXPECT_EQ(shop.call("GET", "/reports/dashboard").status, 200);
}

// Asia/Jerusalem: clocks go forward on 2025-03-28 at 02:00 and back on 2025-10-26 at 02:00.
TEST(ReportsDashboard, LocalDaysAndHoursFollowTheClockChanges) {
  // Invoice times are stored in UTC and have to be grouped by local day, at +02 in winter and +03
  // in summer. The March amounts are powers of two, so a wrong sum shows which invoice landed on
  // the wrong day.
  ReportShop shop;
  auto& r = shop.rows;
  r.invoice({"2025-02-28 22:30:00", "1.00"});          // March 1st, 00:30
  r.invoice({"2025-03-27 22:30:00", "2.00"});          // March 28th, 00:30 (+02)
  r.invoice({"2025-03-28 21:30:00", "4.00"});          // March 29th, 00:30 (+03)
  r.invoice({"2025-03-31 21:30:00", "8.00"});          // April 1st, 00:30
  r.invoice({"2025-03-27 22:00:00", "16.00"});         // first instant of March 28th
  r.invoice({"2025-03-28 20:59:59.999999", "32.00"});  // last instant of March 28th (23 hours)
  r.invoice({"2025-10-25 20:59:59", "0.10"});          // October 25th, 23:59:59
  r.invoice({"2025-10-25 21:00:00", "0.20"});          // first instant of October 26th
  r.invoice({"2025-10-26 21:59:59", "0.40"});          // October 26th, 23:59:59 (25 hours)
  r.invoice({"2025-10-26 22:00:00", "0.80"});          // October 27th
  shop.start();

  // A month without a day is accepted as date_from. Five invoices fall in March: 1 + 2 + 4 + 16 +
  // 32 = 55. The 8.00 one is already on April 1st in local time, though its UTC date is March
  // 31st.
  const json march = shop.get("/reports/dashboard?preset=month&date_from=2025-03");
  EXPECT_EQ(march["kpis"]["invoice_count"], 5);
  EXPECT_EQ(march["kpis"]["gross_sales"], 55.0);
  const json& days = march["series"]["sales_over_time"];
  ASSERT_EQ(days.size(), 31u);
  // Stored on February 28th in UTC, but half past midnight on March 1st locally.
  EXPECT_EQ(days[0]["gross_sales"], 1.0);
  EXPECT_EQ(days[27]["key"], "2025-03-28");
  // The short day holds 2 + 16 + 32 = 50. A fixed 24 hour day from its first instant would also
  // take in the 4.00 invoice of the 29th, sold 23.5 hours later.
  EXPECT_EQ(days[27]["gross_sales"], 50.0);
  EXPECT_EQ(days[28]["gross_sales"], 4.0);
  EXPECT_EQ(days[30]["gross_sales"], 0.0);
  const json& hours = march["series"]["hourly_sales"];
  // Hours are local as well and add up over the whole month: 1, 2, 4 and 16 were sold between
  // 00:00 and 00:59, which makes 23. The 32.00 invoice at 23:59:59 is alone in the last hour.
  EXPECT_EQ(hours[0]["invoices"], 4);
  EXPECT_EQ(hours[0]["gross_sales"], 23.0);
  EXPECT_EQ(hours[23]["invoices"], 1);

  const json october = shop.get("/reports/dashboard?preset=month&date_from=2025-10-01");
  const json& oct_days = october["series"]["sales_over_time"];
  EXPECT_EQ(oct_days[24]["gross_sales"], 0.1);
  // The long day holds 0.20 + 0.40. Adding these as doubles gives 0.6000000000000001, so the exact
  // comparison holds only if the sum is made in decimals or rounded.
  EXPECT_EQ(oct_days[25]["gross_sales"], 0.6);
  EXPECT_EQ(oct_days[26]["gross_sales"], 0.8);

  // The daily report has to cut its days at the same instants as the dashboard: three invoices on
  // the 23 hour day, two on the 25 hour day.
  const json short_day = shop.get("/reports/daily?date=2025-03-28");
  EXPECT_EQ(short_day["date"], "2025-03-28");
  EXPECT_EQ(short_day["invoice_count"], 3);
  EXPECT_EQ(short_day["gross_sales"], 50.0);
  const json long_day = shop.get("/reports/daily?date=2025-10-26");
  EXPECT_EQ(long_day["invoice_count"], 2);
  EXPECT_EQ(long_day["gross_sales"], 0.6);
}

// June has two invoices, 100.00 by c1 on a card and 50.00 by c2 in cash. It also has two refunds
// of May invoices, one of which was cancelled. The refunds count on the day they were made, not on
// the day of the sale.
TEST(ReportsDashboard, FiltersCategoryModeAndReturnsOfOlderOrCancelledInvoices) {
  ReportShop shop;
  auto& r = shop.rows;
  const auto a = r.category("A"), b = r.category("B");
  const auto c1 = r.user("c1"), c2 = r.user("c2");
  const auto pa1 = r.product("pa1", a), pa2 = r.product("pa2", a), pa3 = r.product("pa3", a), pb = r.product("pb", b);
  const auto inv1 = r.invoice({"2024-06-10 09:00:00", "100.00", c1, "card"});
  r.line(inv1, pa1, "1", "10.00");
  r.line(inv1, pa2, "1", "20.00");
  r.line(inv1, pa3, "1", "30.00");
  r.line(inv1, pb, "1", "40.00");
  r.line(r.invoice({"2024-06-11 09:00:00", "50.00", c2, "cash"}), pb, "1", "50.00");
  const auto old = r.invoice({"2024-05-20 09:00:00", "70.00", c1, "cash"});
  const auto old_line = r.line(old, pa1, "7", "70.00");
  const auto cancelled = r.invoice({"2024-05-21 09:00:00", "30.00", c1, "cash", true});
  const auto cancelled_line = r.line(cancelled, pa2, "3", "30.00");
  // The refund of 2 pa1 belongs to a valid invoice and lowers June's figures. The refund of 3 pa2
  // belongs to the cancelled one, so the dashboard has to leave it out.
  r.refund_line(r.refund(old, "2024-06-12 09:00:00", "20.00"), old_line, pa1, "2", "20.00");
  r.refund_line(r.refund(cancelled, "2024-06-12 10:00:00", "30.00"), cancelled_line, pa2, "3", "30.00");
  shop.start();

  const std::string june = "/reports/dashboard?preset=month&date_from=2024-06";
  const json all = shop.get(june);
  EXPECT_EQ(all["kpis"]["gross_sales"], 150.0);
  EXPECT_EQ(all["kpis"]["invoice_count"], 2);
  // Only the 20.00 refund is counted, and the average is taken after returns: (150 - 20) / 2 = 65.
  EXPECT_EQ(all["kpis"]["total_returns"], 20.0);
  EXPECT_EQ(all["kpis"]["return_count"], 1);
  EXPECT_EQ(all["kpis"]["average_invoice_value"], 65.0);
  EXPECT_EQ(all["series"]["sales_over_time"][11]["returns"], 20.0);
  std::vector<std::string> ranked;
  for (const auto& p : all["tables"]["top_products"]) ranked.push_back(p["name"]);
  // Net quantities are pb 2, pa3 1, pa2 1 and pa1 1 - 2 = -1. Between pa3 and pa2 the higher
  // revenue comes first. Had the cancelled invoice's refund counted, pa2 would be at -2 and last.
  EXPECT_EQ(ranked, (std::vector<std::string>{"pb", "pa3", "pa2", "pa1"}));
  EXPECT_EQ(all["tables"]["top_products"][3]["net_qty"], -1.0);
  // B earned 40 + 50 = 90. A comes to 30 + 20 + (10 - 20) = 40, so a return may push a product
  // below zero and still lowers its category.
  EXPECT_EQ(all["tables"]["category_performance"][0]["category_name"], "B");
  EXPECT_EQ(all["tables"]["category_performance"][1]["net_revenue"], 40.0);
  EXPECT_EQ(all["kpis"]["top_selling_product_name"], "pb");
  bool leading = false;
  for (const auto& i : all["insights"]) {
    if (i["id"] == "leading_category") {
      leading = true;
      EXPECT_EQ(i["body"], "الفئة الأعلى أداءً هي B بصافي مبيعات 90.00.");
    }
  }
  EXPECT_TRUE(leading);

  // With a category, the sums come from the matching lines and not from the invoice totals: the
  // 100.00 invoice counts as 10 + 20 + 30 = 60, in its payment method too. The pb-only invoice
  // drops out of the count.
  const json by_category = shop.get(june + "&category_id=" + std::to_string(a));
  EXPECT_EQ(by_category["kpis"]["gross_sales"], 60.0);
  EXPECT_EQ(by_category["kpis"]["invoice_count"], 1);
  EXPECT_EQ(by_category["kpis"]["total_returns"], 20.0);
  EXPECT_EQ(by_category["series"]["payment_methods"],
            json::parse(R"([{"payment_method":"card","label":"بطاقة","count":1,"amount":60.0}])"));
  // Sold at 09:00 UTC, which is 12:00 in June.
  EXPECT_EQ(by_category["series"]["hourly_sales"][12]["invoices"], 1);

  EXPECT_EQ(shop.get(june + "&cashier_id=" + std::to_string(c2))["kpis"]["gross_sales"], 50.0);
  // The refund is of an invoice made by c1, so it does not show up under c2.
  EXPECT_EQ(shop.get(june + "&cashier_id=" + std::to_string(c2))["kpis"]["return_count"], 0);
  // The encoded spaces and the capital letter are ignored: the value is trimmed and lowered before
  // it is compared.
  EXPECT_EQ(shop.get(june + "&payment_method=%20Card%20")["kpis"]["gross_sales"], 100.0);

  // The cancelled invoice's refund counts only where every return counts.
  const json summary = shop.get("/reports/returns-summary?date=2024-06-12&month=2024-06");
  // 20 + 30: this report includes the refund of the cancelled invoice.
  EXPECT_EQ(summary["day"]["total_refunded"], 50.0);
  EXPECT_EQ(summary["day"]["return_count"], 2);
  // A day with a return and no sale goes negative. The average has no invoices to divide by and is
  // then the integer 0, not 0.0, which a comparison alone would not tell apart.
  const json daily = shop.get("/reports/daily?date=2024-06-12");
  EXPECT_EQ(daily["returned_total"], 20.0);
  EXPECT_EQ(daily["total_sales"], -20.0);
  EXPECT_TRUE(daily["average"].is_number_integer());
  EXPECT_EQ(daily["average"], 0);
}

// Products taken off sale keep their place among the period's products and categories, though
// the stock alerts only look at the active ones.
TEST(ReportsDashboard, ProductsNoLongerActiveStillCountAmongThePeriodsProducts) {
  // Covers a product sold and then retired, and one retired product whose only trace in June is a
  // return of a May sale. The May invoice itself lies outside the period.
  ReportShop shop;
  auto& r = shop.rows;
  const auto a = r.category("A");
  const auto active = r.product("active", a);
  const auto retired = r.product("retired", a, "0");
  const auto returned_only = r.product("returned only", std::nullopt, "0");
  const auto june = r.invoice({"2024-06-10 09:00:00", "70.00", shop.admin, "cash"});
  r.line(june, active, "1", "10.00");
  r.line(june, retired, "2", "60.00");
  const auto may = r.invoice({"2024-05-20 09:00:00", "8.00", shop.admin, "cash"});
  r.refund_line(r.refund(may, "2024-06-12 09:00:00", "8.00"), r.line(may, returned_only, "1", "8.00"), returned_only,
                "1", "8.00");
  // Written through the shop's own session, so the change is committed with the rows when start()
  // runs.
  shop.s.exec("UPDATE products SET is_active = 0 WHERE id IN (?, ?)", retired, returned_only);
  shop.start();

  // Without a filter all three are ranked, by net quantity 2, 1 and -1. With the category filter
  // the returned product disappears, because it has no category.
  for (const std::string& filter : std::vector<std::string>{"", "&category_id=" + std::to_string(a)}) {
    const json d = shop.get("/reports/dashboard?preset=month&date_from=2024-06" + filter);
    std::vector<std::string> ranked;
    for (const auto& p : d["tables"]["top_products"]) ranked.push_back(p["name"]);
    const auto expected = filter.empty() ? std::vector<std::string>{"retired", "active", "returned only"}
                                         : std::vector<std::string>{"retired", "active"};
    EXPECT_EQ(ranked, expected) << filter;
    const json& retired_point = d["tables"]["top_products"][0];
    EXPECT_EQ(retired_point["category_name"], "A");
    EXPECT_EQ(retired_point["gross_revenue"], 60.0);
    EXPECT_EQ(retired_point["stock"], 0.0);
    EXPECT_EQ(retired_point["min_stock"], 5.0);
    EXPECT_EQ(d["tables"]["category_performance"][0]["gross_revenue"], 70.0);
    // Out of stock but retired: no stock alert.
    EXPECT_EQ(d["alerts"]["out_of_stock_count"], 0);
  }
  const json all = shop.get("/reports/dashboard?preset=month&date_from=2024-06");
  EXPECT_TRUE(all["tables"]["top_products"][2]["category_name"].is_null());
  EXPECT_EQ(all["tables"]["top_products"][2]["net_qty"], -1.0);
  // Products without a category are gathered under a label of their own, whereas the product row
  // itself keeps null.
  EXPECT_EQ(all["tables"]["category_performance"][1]["category_name"], "غير مصنف");
}

// Looks an insight up by id and copies its text if asked. When it is not found, body keeps
// whatever an earlier call put there, so the text should be read only after a true result.
bool has_insight(const json& doc, const std::string& id, std::string* body = nullptr) {
  for (const auto& i : doc["insights"]) {
    if (i["id"] == id) {
      if (body) *body = i["body"];
      return true;
    }
  }
  return false;
}

// Each month is built to sit at the edge of one rule, so that a small change in a threshold or a
// tie break changes which insight appears or what it says.
TEST(ReportsDashboard, InsightsAndTheirNumbers) {
  ReportShop shop;
  auto& r = shop.rows;
  const auto x = r.product("X");
  const auto w = r.product("W");
  // January: 1000.00 sold, 80.00 refunded in three returns; February: the same in two.
  for (const auto& [month, parts] : {std::pair{std::string("2024-01"), std::vector<std::string>{"30.00", "30.00", "20.00"}},
                                     std::pair{std::string("2024-02"), std::vector<std::string>{"40.00", "40.00"}}}) {
    const auto inv = r.invoice({month + "-10 10:00:00", "1000.00"});
    const auto item = r.line(inv, x, "10", "1000.00");
    int day = 11;
    for (const auto& amount : parts) {
      // Each refund gets a day of its own, starting on the 11th, and returns one unit for the
      // given amount.
      r.refund_line(r.refund(inv, month + "-" + std::to_string(day++) + " 10:00:00", amount), item, x, "1", amount);
    }
  }
  // March: nine invoices, one line of 2.5 units.
  const auto first_of_march = r.invoice({"2024-03-01 08:00:00", "5.00"});
  // The fractional quantity shows how the insight's text and the key figure treat 2.5 differently.
  r.line(first_of_march, w, "2.5", "25.00");
  // These eight and the one on the 1st make nine invoices, one fewer than April's ten.
  for (int i = 1; i < 9; ++i) r.invoice({"2024-03-0" + std::to_string(i + 1) + " 08:00:00", "5.00"});
  r.line(r.invoice({"2024-03-20 08:00:00", "0.00", std::nullopt, "cash", true}), w, "9", "1.00");  // cancelled
  // April: five invoices at 10:00 and five at 14:00 local, equal amounts; May: 14:00 sells more.
  for (int i = 0; i < 5; ++i) {
    r.invoice({"2024-04-0" + std::to_string(i + 1) + " 07:15:00", "10.00"});
    r.invoice({"2024-04-0" + std::to_string(i + 1) + " 11:15:00", "10.00"});
    r.invoice({"2024-05-0" + std::to_string(i + 1) + " 07:15:00", "10.00"});
    r.invoice({"2024-05-0" + std::to_string(i + 1) + " 11:15:00", "20.00"});
  }
  shop.start();

  std::string body;
  // No preset is sent, yet the sale on the 10th and its refunds are included, so the month is the
  // default. 80 of 1000 is 8.0%.
  const json january = shop.get("/reports/dashboard?date_from=2024-01");
  ASSERT_TRUE(has_insight(january, "high_returns", &body));
  EXPECT_EQ(body, "قيمة المرتجعات تمثل 8.0% من إجمالي المبيعات في هذه الفترة.");
  // February has the same 8% but only two returns: the share alone does not raise the warning, the
  // number of returns matters as well.
  EXPECT_FALSE(has_insight(shop.get("/reports/dashboard?date_from=2024-02"), "high_returns"));

  const json march = shop.get("/reports/dashboard?date_from=2024-03");
  // Nine invoices are too few to name a busiest hour; April's ten are enough.
  EXPECT_FALSE(has_insight(march, "peak_hour"));
  ASSERT_TRUE(has_insight(march, "top_product", &body));
  // The sentence drops the half unit and says 2, while the key figure stays at 2.5. The cancelled
  // invoice's 9 units are in neither.
  EXPECT_EQ(body, "أكثر منتج مبيعًا خلال هذه الفترة هو W بصافي كمية 2.");
  EXPECT_EQ(march["kpis"]["top_selling_product_qty"], 2.5);

  // Hours are compared by invoice count first. In April both have five invoices and equal sales,
  // so the earlier one wins. In May the counts tie again, but 14:00 sold 100.00 against 50.00.
  ASSERT_TRUE(has_insight(shop.get("/reports/dashboard?date_from=2024-04"), "peak_hour", &body));
  EXPECT_EQ(body, "أعلى نشاط بيع خلال الفترة كان حول الساعة 10:00 بعدد 5 فاتورة.");
  ASSERT_TRUE(has_insight(shop.get("/reports/dashboard?date_from=2024-05"), "peak_hour", &body));
  EXPECT_EQ(body, "أعلى نشاط بيع خلال الفترة كان حول الساعة 14:00 بعدد 5 فاتورة.");
}

// One product per state in category C, plus one with no stock outside it that the category filter
// has to hide. The product called low has exactly its minimum, which already counts as low.
TEST(ReportsDashboard, StockAndExpiryAlerts) {
  ReportShop shop;
  auto& r = shop.rows;
  const auto c = r.category("C");
  r.product("in stock", c, "50", "5");
  const auto out = r.product("out", c, "0", "5");
  const auto low = r.product("low", c, "5", "5");
  // Cut to microseconds so that the expiry date computed below matches the text of the stored one.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto expired = r.product("expired", c, "50", "5", now - std::chrono::days(3));
  r.product("later", c, "50", "5", now + std::chrono::days(40));
  r.product("elsewhere", std::nullopt, "0", "5");
  shop.start();

  // The raw reply is kept next to the parsed one because nlohmann treats 5 and 5.0 as equal. Only
  // the text can show that the fraction part was sent.
  const HttpReply reply = shop.call("GET", "/reports/dashboard?preset=today&category_id=" + std::to_string(c));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json d = json::parse(reply.body);
  // Alerts count low and out of stock separately, one each, while the key figure adds them up to
  // 2. The list puts the product that is out first.
  EXPECT_EQ(d["alerts"]["low_stock_count"], 1);
  EXPECT_EQ(d["alerts"]["out_of_stock_count"], 1);
  EXPECT_EQ(d["alerts"]["near_expiry_count"], 1);
  EXPECT_EQ(d["kpis"]["low_stock_products_count"], 2);
  EXPECT_EQ(d["alerts"]["low_stock"], json::parse(R"([
      {"id":)" + std::to_string(out) + R"(,"name":"out","barcode":null,"stock":0.0,"min_stock":5.0,"expiry_date":null,"days_left":null,"status":"out"},
      {"id":)" + std::to_string(low) + R"(,"name":"low","barcode":null,"stock":5.0,"min_stock":5.0,"expiry_date":null,"days_left":null,"status":"low"}])"));
  // Near expiry takes in what has already expired, with a negative number of days left. The
  // product expiring in 40 days is too far off to appear.
  const json& e = d["alerts"]["near_expiry"][0];
  EXPECT_EQ(e["id"], expired);
  EXPECT_EQ(e["days_left"], -3);
  EXPECT_EQ(e["status"], "expired");
  EXPECT_TRUE(e["min_stock"].is_null());
  EXPECT_EQ(e["expiry_date"], tz::local_iso(now - std::chrono::days(3)));
  // Whole quantities keep their fraction part on the wire.
  EXPECT_NE(reply.body.find(R"("min_stock":5.0)"), std::string::npos);
  std::string body;
  ASSERT_TRUE(has_insight(d, "low_stock_attention", &body));
  EXPECT_EQ(body, "هناك 2 منتجًا يحتاج متابعة مخزنية، منها 1 نافد تمامًا.");
}

TEST(ReportsOperational, DailyReturnsUsersCsvSellersExpiryAndActivity) {
  ReportShop shop;
  auto& r = shop.rows;
  // The quotes and the comma in this name test the quoting of the CSV export further down.
  const auto sara = r.user("sara", "cashier", true, "Sara \"S\", Ltd");
  r.user("omar", "supervisor", true, "Omar");
  r.user("gone", "cashier", false);
  const auto p = r.product("P");
  const auto older = r.invoice({"2024-07-01 09:00:00", "50.00", sara});
  const auto older_line = r.line(older, p, "5", "50.00");
  r.invoice({"2024-07-10 09:00:00", "10.00", sara});
  r.invoice({"2024-07-10 09:30:00", "5.00", sara, "cash", false, false});  // unpaid
  r.refund(older, "2024-07-10 10:00:00", "30.00");
  // Two lines of 1.5 and 2 units in one return, then two returns of 1.5 units each: these show
  // where item counts lose their fractions.
  const auto r1 = r.refund(older, "2024-07-11 10:00:00", "5.00");
  r.refund_line(r1, older_line, p, "1.5", "3.00");
  r.refund_line(r1, older_line, p, "2", "2.00");
  r.refund_line(r.refund(older, "2024-07-12 10:00:00", "1.50"), older_line, p, "1.5", "1.50");
  r.refund_line(r.refund(older, "2024-07-12 11:00:00", "1.50"), older_line, p, "1.5", "1.50");
  // Four products sold on July 15th, by no user.
  const auto sold = r.invoice({"2024-07-15 09:00:00", "0.30"});
  // By quantity the order is s1, s2, s3, s4, but s2 earned more than s1, so ranking by revenue
  // would be noticed.
  std::vector<std::int64_t> ranked;
  for (const auto& [name, qty, revenue] : {std::tuple{"s1", "4", "0.10"}, std::tuple{"s2", "3", "0.20"},
                                           std::tuple{"s3", "2", "0.00"}, std::tuple{"s4", "1", "0.00"}}) {
    ranked.push_back(r.product(name));
    r.line(sold, ranked.back(), qty, revenue);
  }
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const auto soon = r.product("soon", std::nullopt, "1", "0", now + minutes(30));
  const auto just_gone = r.product("just gone", std::nullopt, "1", "0", now - minutes(30));
  // 108 hours are four and a half days. The half day of slack keeps the answer at 4 however long
  // the test takes to get there.
  const auto four_and_half = r.product("four and a half", std::nullopt, "1", "0", now + hours(108));
  r.product("far", std::nullopt, "1", "0", utc("2090-01-01 00:00:00"));
  // The sessions cover an open one gone quiet, an open one still active, two closed ones, and an
  // open one followed by a newer closed one.
  const auto idle = r.user("idle"), online = r.user("online"), closed = r.user("closed"), pref = r.user("pref");
  r.session(idle, true, now - hours(2), now - seconds(301));
  r.session(online, true, now - hours(2), now - seconds(30));
  r.session(closed, false, now - hours(9), now - hours(8), now - hours(8));
  r.session(closed, false, now - hours(3), now - hours(1), now - hours(1));
  r.session(pref, true, now - hours(5), now - seconds(10));
  r.session(pref, false, now - hours(1), now - minutes(30), now - minutes(30));
  shop.start();

  // Unpaid invoices count as sales: 10 + 5 = 15 gross, less the 30.00 refund gives -15, and over
  // two invoices -7.5.
  const json daily = shop.get("/reports/daily?date=2024-07-10");
  EXPECT_EQ(daily, json::parse(R"({"date":"2024-07-10","gross_sales":15.0,"total_sales":-15.0,"paid_total":10.0,
      "unpaid_total":5.0,"returned_total":30.0,"invoice_count":2,"average":-7.5})"));

  // 1.5 + 2 is 3.5 units, reported as 3.
  EXPECT_EQ(shop.get("/reports/returns-summary?date=2024-07-11&month=2024-07")["day"]["items_count"], 3);
  const json twelfth = shop.get("/reports/returns-summary?date=2024-07-12&month=2024-07");
  // Each return of 1.5 units is cut to 1 before adding, giving 2 and not 3. The month is 3 + 1 + 1
  // = 5, as the 30.00 refund has no lines.
  EXPECT_EQ(twelfth["day"], json::parse(R"({"total_refunded":3.0,"return_count":2,"items_count":2})"));
  EXPECT_EQ(twelfth["month"], json::parse(R"({"total_refunded":38.0,"return_count":4,"items_count":5})"));
  // A month or day that does not exist is refused as a parameter error that names the parameter.
  const json bad_month = shop.get("/reports/returns-summary?month=2024-13", 422);
  EXPECT_EQ(bad_month["detail"][0]["loc"], json::parse(R"(["query","month"])"));
  EXPECT_EQ(shop.get("/reports/cashiers?date=20240732", 422)["detail"][0]["loc"], json::parse(R"(["query","date"])"));

  const json users = shop.get("/reports/cashiers?date=2024-07-10&month=2024-07");
  std::vector<std::string> order;
  for (const auto& u : users) order.push_back(u["username"]);
  // Sorted by the day's total, highest first: sara is at -15 and comes last although she leads the
  // month. Users with equal totals keep the order they were added in, and the inactive one is
  // missing.
  EXPECT_EQ(order, (std::vector<std::string>{"boss", "omar", "idle", "online", "closed", "pref", "sara"}));
  EXPECT_EQ(users.back()["day"], json::parse(R"({"date":"2024-07-10","count":2,"total":-15.0})"));
  // 50 + 10 + 5 = 65 sold less 38 refunded leaves 27. The sale of July 15th has no user and is in
  // nobody's figures.
  EXPECT_EQ(users.back()["month"], json::parse(R"({"month":"2024-07","count":3,"total":27.0})"));

  const HttpReply csv = shop.call("GET", "/reports/cashiers/export/csv?date=2024-07-20&month=2024-08");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8-sig");
  // The file name carries the requested date and then the day of the export, here taken in UTC.
  const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                static_cast<unsigned>(today.day()));
  EXPECT_EQ(csv.header("content-disposition"), std::string("attachment; filename=\"cashiers_2024-07-20_") + stamp + ".csv\"");
  // The file starts with a UTF-8 byte order mark and its lines end in CRLF. A field with a comma
  // or a quote is quoted and its inner quotes are doubled. Nobody sold anything in this period, so
  // the rows stay in the order the users were added.
  std::string expected = "\xEF\xBB\xBF" "الكاشير,الدور,فواتير اليوم,مبيعات اليوم,فواتير الشهر,مبيعات الشهر\r\n"
                         "boss,admin,0,0.00,0,0.00\r\n\"Sara \"\"S\"\", Ltd\",cashier,0,0.00,0,0.00\r\n"
                         "Omar,supervisor,0,0.00,0,0.00\r\n";
  for (const char* u : {"idle", "online", "closed", "pref"}) expected += std::string(u) + ",cashier,0,0.00,0,0.00\r\n";
  EXPECT_EQ(csv.body, expected);

  const auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& row : list) out.push_back(row["name"]);
    return out;
  };
  using Names = std::vector<std::string>;
  struct TopCase {
    int top_n;
    Names top, bottom;
  };
  // The bottom list starts from the least sold. A negative number leaves that many off the end of
  // each list: -1 keeps three of the four, so the two lists may overlap. Zero gives two empty
  // lists, and asking for all four leaves nothing for the bottom.
  for (const TopCase& c : {TopCase{2, {"s1", "s2"}, {"s4", "s3"}}, TopCase{0, {}, {}},
                           TopCase{-2, {"s1", "s2"}, {"s4", "s3"}}, TopCase{-1, {"s1", "s2", "s3"}, {"s4", "s3", "s2"}},
                           TopCase{4, {"s1", "s2", "s3", "s4"}, {}}}) {
    const HttpReply reply =
        shop.call("GET", "/reports/sales-insights?date=2024-07-15&month=2024-06&top_n=" + std::to_string(c.top_n));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json day = json::parse(reply.body)["day"];
    EXPECT_EQ(names(day["top"]), c.top) << c.top_n;
    EXPECT_EQ(names(day["bottom"]), c.bottom) << c.top_n;
    // Checked on the raw text because 0.1 + 0.2 in doubles would be written as
    // 0.30000000000000004. The comma after 0.3 rules that out.
    EXPECT_NE(reply.body.find(R"("total_revenue":0.3,)"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(shop.get("/reports/sales-insights?date=2024-07-15")["day"]["top"][0],
            json::parse(R"({"product_id":)" + std::to_string(ranked[0]) + R"(,"name":"s1","barcode":null,"qty_sold":4.0,"revenue":0.1})"));

  const json week = shop.get("/reports/expiry?days=7");
  std::vector<std::int64_t> ids;
  std::vector<std::string> statuses;
  for (const auto& i : week["items"]) {
    ids.push_back(i["id"]);
    statuses.push_back(i["status"]);
  }
  // Sorted by expiry, with the expired product included. Products without an expiry date are not
  // listed.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{just_gone, soon, four_and_half}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"expired", "expires_today", "warning"}));
  EXPECT_EQ(week["items"][2]["days_left"], 4);
  EXPECT_EQ(week["threshold_days"], 7);
  EXPECT_EQ(week["total"], 3);
  EXPECT_EQ(week["expired"], 1);
  // The product that expires today counts among the warnings, so there are two.
  EXPECT_EQ(week["warning"], 2);
  EXPECT_EQ(shop.get("/reports/expiry?days=3")["total"], 2);
  // A limit far beyond any calendar date still has to be answered, with every dated product. The
  // same number below zero gives none, not even the expired one.
  const json everything = shop.get("/reports/expiry?days=1000000000000");
  EXPECT_EQ(everything["total"], 4);
  EXPECT_EQ(everything["items"][3]["expiry_date"], "2090-01-01T00:00:00");
  EXPECT_EQ(shop.get("/reports/expiry?days=-1000000000000")["total"], 0);

  const json activity = shop.get("/reports/employee-activity");
  std::map<std::string, json> by_user;
  // Keyed by username, so the order of the reply is not tested. The seven are the active users.
  for (const auto& a : activity) by_user[a["username"]] = a;
  EXPECT_EQ(by_user.size(), 7u);
  // 301 seconds without activity is already idle; 30 seconds is still online.
  EXPECT_EQ(by_user["idle"]["status"], "idle");
  EXPECT_EQ(by_user["idle"]["working_hours"], 2.0);
  EXPECT_EQ(by_user["online"]["status"], "online");
  EXPECT_EQ(by_user["closed"]["status"], "offline");
  // The latest closed session alone is counted, from three hours ago to one hour ago. The earlier
  // hour is not added.
  EXPECT_EQ(by_user["closed"]["working_hours"], 2.0);
  // An open session is preferred to a closed one that started later, so the hours and the opening
  // time come from five hours ago.
  EXPECT_EQ(by_user["pref"]["status"], "online");
  EXPECT_EQ(by_user["pref"]["working_hours"], 5.0);
  EXPECT_EQ(by_user["pref"]["invoices_count"], 4);
  EXPECT_EQ(by_user["pref"]["total_sales"], 55.5);
  EXPECT_EQ(by_user["pref"]["opened_at"], tz::local_iso(now - hours(5)));
  EXPECT_EQ(by_user["boss"], json::parse(R"({"id":1,"name":"boss","username":"boss","role":"admin","status":"offline",
      "last_activity":null,"opened_at":null,"working_hours":0.0,"invoices_count":0,"total_sales":0.0})"));

  const json inventory = shop.get("/reports/inventory?low_stock_only=true");
  // The filter narrows the items but not the summary, which counts all nine products of this shop.
  EXPECT_EQ(inventory["summary"]["total_products"], 9);
  for (const auto& item : inventory["items"]) EXPECT_TRUE(item["is_low"]) << item;

  // An empty text and a missing one get the same 400, while a body that is not an object fails
  // validation with 422.
  EXPECT_EQ(shop.call("POST", "/reports/send-telegram", R"({"message":""})").status, 400);
  EXPECT_EQ(json::parse(shop.call("POST", "/reports/send-telegram", "{}").body)["detail"], "الرسالة فارغة");
  EXPECT_EQ(shop.call("POST", "/reports/send-telegram", "[1]").status, 422);
}

// Names and roles are the users' own text: the export writes them so that a spreadsheet shows
// them as text and never runs them as formulas.
TEST(ReportsOperational, TheCashierExportWritesUsersTextAsTextCells) {
  ReportShop shop;
  struct Case {
    std::string name, cell;
  };
  // A leading =, +, -, @, tab or carriage return gets an apostrophe in front, and the usual CSV
  // quoting comes after it. So =HYPERLINK("x") first becomes '=HYPERLINK("x") and is then quoted
  // with its quotes doubled. A tab needs no quotes, a carriage return does. In the A=B name the
  // sign is not at the start, so only the comma matters.
  const std::vector<Case> cases = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+972 shop", "'+972 shop"},
      {"-Omar", "'-Omar"},
      {"@home", "'@home"},
      {"\tTab", "'\tTab"},
      {"\rCR", "\"'\rCR\""},
      {"A=B, C", "\"A=B, C\""},
      {"سارة", "سارة"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) shop.rows.user("u" + std::to_string(i), "cashier", true, cases[i].name);
  // Roles are free text as well and go through the same treatment as names.
  shop.rows.user("odd", "=1+1", true, "Odd role");
  shop.start();
  const HttpReply csv = shop.call("GET", "/reports/cashiers/export/csv?date=2024-07-20&month=2024-08");
  ASSERT_EQ(csv.status, 200) << csv.body;
  std::string expected = "\xEF\xBB\xBF" "الكاشير,الدور,فواتير اليوم,مبيعات اليوم,فواتير الشهر,مبيعات الشهر\r\n"
                         "boss,admin,0,0.00,0,0.00\r\n";
  for (const Case& c : cases) expected += c.cell + ",cashier,0,0.00,0,0.00\r\n";
  expected += "Odd role,'=1+1,0,0.00,0,0.00\r\n";
  EXPECT_EQ(csv.body, expected);
}

TEST(ReportsOperational, TheTextReachesTheManagersChatUnchanged) {
  // Declared before the shop so that it outlives the backend that calls it.
  testing::FakeBotApi bot;
  ReportShop shop;
  // The chat is looked up through a setting whose key ends in the store's id, so the id in both
  // inserts has to be the same.
  shop.s.exec("INSERT INTO store_profiles (store_id, store_name, country, currency, store_type, initialized_at, "
              "created_at, updated_at) VALUES ('zentill-0123456789ab', 'متجر', 'PS', 'ILS', 'supermarket', "
              "'2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')");
  shop.s.exec("INSERT INTO system_settings (key, value, updated_at) VALUES "
              "('telegram_store_chat_id:zentill-0123456789ab', '5550001', '2025-01-01 00:00:00.000000')");
  shop.start({{"ZENTILL_TELEGRAM_API_BASE", bot.base_url()}, {"TELEGRAM_BOT_TOKEN", "123456:report-token"}});
  // The tag, the line break, the ampersand and the Arabic letters would each show any escaping or
  // re-encoding on the way.
  const std::string text = "<b>تقرير اليوم</b>\nالمبيعات: 120.50 & المرتجعات: 0";
  const HttpReply sent = shop.call("POST", "/reports/send-telegram", json({{"message", text}}).dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::parse(sent.body), json({{"ok", true}}));
  const auto calls = bot.requests("sendMessage");
  // Asserted before the first call is read; it also proves the message was sent once.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0].json.dump()), (json{{"chat_id", "5550001"}, {"text", text}, {"parse_mode", "HTML"}}));

  // Telegram refuses: the manager is told it was not sent.
  bot.script("sendMessage", {400, R"({"ok":false,"description":"Bad Request: can't parse entities"})"});
  // Telegram's 400 is not passed on as such. The manager's own request was well formed, so the
  // reply is 503.
  EXPECT_EQ(shop.call("POST", "/reports/send-telegram", R"({"message":"<b>broken"})").status, 503);
}

// Without a token the answer is 401; with a valid token of someone who is not a manager it is 403.
TEST(ReportsOperational, ManagersOnly) {
  ReportShop shop;
  const auto cashier = shop.rows.user("cash");
  shop.start();
  EXPECT_EQ(shop.backend->get("/reports/daily").status, 401);
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  // The token claims the admin role but names a user stored as a cashier. The 403 below shows that
  // the role is taken from the database and not from the token.
  const std::string token =
      auth_service::detail::_sign_token({{"sub", std::to_string(cashier)}, {"role", "admin"}, {"exp", exp}}, shop.backend->env()["SECRET_KEY"]);
  for (const char* target : {"/reports/dashboard", "/reports/cashiers/export/csv", "/reports/employee-activity"}) {
    EXPECT_EQ(shop.backend->request({"GET", target, {{"Authorization", "Bearer " + token}}, ""}).status, 403) << target;
  }
}

}  // namespace
}  // namespace zentill::e2e
