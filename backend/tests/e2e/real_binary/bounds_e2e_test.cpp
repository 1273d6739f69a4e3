// Numbers beyond what the money and quantity columns hold, and texts with control characters,
// sent to the real backend over verified HTTPS: each is refused on its field before anything is
// written, no answer carries the decimal layer's own words, and the largest accepted values give
// exact figures all the way to the reports.
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::Shop;
using decimal::Decimal;

// Each test seeds a shop database in a temporary folder, starts the backend on that folder, sends
// requests as a cashier or administrator, and then checks both the answer and the stored rows. The
// refusal tests run tables of cases through one loop, and some compare a text snapshot of the
// tables taken before and after. The exactness tests work the other way: they store extreme prices
// and stocks, then read the sums back from the API and, after a sale, from the database. Rows
// inserted directly bypass the API's checks, which is how states that a request could not create
// are set up.
constexpr const char* kMoneyText = "Value error, المبلغ يتجاوز الحد المسموح به (99999999.99)";
constexpr const char* kTotalText = "Value error, المبلغ يتجاوز الحد المسموح به (9999999999.99)";
constexpr const char* kQuantityText = "Value error, الكمية تتجاوز الحد المسموح بها (99999.999)";
constexpr const char* kTextText = "Value error, النص يحتوي على رموز تحكم غير مسموح بها";
constexpr const char* kUsernameText = "Value error, اسم المستخدم يحتوي على رموز غير مسموح بها";
// This text has no "Value error" prefix because it is expected as the plain detail of a 400, or of
// one sync result, and not as an entry in a 422 list of fields.
constexpr const char* kSumText = "إجمالي الفاتورة يتجاوز الحد المسموح به";

class Bounds : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a backend that
  // did not start. TearDown still runs.
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.stderr_text(); }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  // A body sent as written, so that numbers such as 2^64 reach the server digit for digit.
  HttpReply send(const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body) {
    // Passing 18446744073709551616 through a json object would turn it into a double and write it
    // out again in exponent form, so cases about exact digits must use this and not call().
    return backend_.request({method, target, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body});
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    return client_.call(method, target, token, body);
  }

  // Inserts straight into the database and returns the new row's id. No request limit applies
  // here, so a test may ask for a stock of 1000000000, far above what one request may carry. The
  // commit is needed before the backend, a separate process, can see the row.
  std::int64_t product(const std::string& name, const std::string& price, const std::string& stock) {
    db::Session s = shop_.session();
    models::Product p;
    p.name = name;
    p.barcode = "b-" + name;
    p.price = Decimal::parse(price);
    p.buy_price = Decimal::parse("1.00");
    p.stock = Decimal::parse(stock);
    p.min_stock = Decimal::parse("0");
    p.is_weighted = false;
    p.is_sellable = true;
    models::insert(s, p);
    s.commit();
    return p.id;
  }

  // What the file holds, so a refusal can be seen to leave it untouched.
  std::string footprint() {
    db::Session s = shop_.session();
    std::string out;
    for (const char* table : {"invoices", "invoice_items", "invoice_returns", "purchases", "purchase_items",
                              "stock_counts", "stock_movements", "users"}) {
      out += std::string(table) + "=" + std::to_string(s.scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    out += "stock=" + s.scalar<std::string>("SELECT group_concat(id || ':' || stock || ':' || price, ',') FROM products");
    out += " products=" + std::to_string(s.scalar<std::int64_t>("SELECT COUNT(*) FROM products"));
    return out;
  }

  // The order of these members matters: the folder must exist before the shop and the backend that
  // use it, and it is destroyed after them. The client refers to the backend, so it comes last.
  TempDir dir_;
  Shop shop_{dir_.path()};
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
};

// Replaces every occurrence of the key and returns the text unchanged when there is none, so calls
// can be nested for placeholders a body may lack. The loop ends because the inserted digits can
// never contain a key such as {P}.
std::string with(std::string text, const std::string& key, std::int64_t value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), std::to_string(value));
  return text;
}

TEST_F(Bounds, HugeNumbersAreRefusedOnTheirFieldAndWriteNothing) {
  const auto water = product("ماء", "2.50", "100");
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");
  // A real sale of 2 pieces gives the return cases an existing invoice and line to name, so that
  // only their quantity is wrong.
  const json sold = ShopClient::ok(call("POST", "/invoices", cashier, json{{"items", {{{"product_id", water}, {"quantity", 2}, {"price", 0}}}}}));
  const std::int64_t invoice = sold["id"];
  const std::int64_t item = sold["items"][0]["id"];
  // The supplier is written directly and committed before any case runs, so the purchase bodies
  // refer to a supplier the backend can find.
  db::Session s = shop_.session();
  models::Supplier supplier;
  supplier.name = "مورد";
  supplier.is_active = true;
  models::insert(s, supplier);
  s.commit();

  struct Case {
    const char* name;
    const char* method;
    std::string target;  // {P} the product
    bool as_admin;
    std::string body;  // {P} the product, {I} the sold line, {V} the invoice, {S} the supplier
    // The path of the offending field as the answer must give it, with list positions as numbers.
    json loc;
    const char* msg;
  };
  // An unfinished JSON object: it ends after a comma, and each purchase case appends the remaining
  // fields and the closing brace.
  const std::string purchase = R"({"supplier_id":{S},"invoice_number":"P-1","purchase_date":"2026-01-02T10:00:00",)";
  // Every body has exactly one bad field, because the loop expects exactly one entry in the
  // answer. 100000 is the first whole number above 99999.999. In the sync case the first element
  // is valid and the second is not, so the expected path has index 1, and the unchanged footprint
  // shows that the good element was not sold on its own. The purchase discount is held to the
  // larger limit for totals, unlike prices and the sale discount.
  const std::vector<Case> cases = {
      {"sale quantity 1e15", "POST", "/invoices", false, R"({"items":[{"product_id":{P},"quantity":1e15,"price":0}]})",
       {"body", "items", 0, "quantity"}, kQuantityText},
      {"sale quantity 1e308", "POST", "/invoices", false, R"({"items":[{"product_id":{P},"quantity":1e308,"price":0}]})",
       {"body", "items", 0, "quantity"}, kQuantityText},
      {"sale quantity 2^64", "POST", "/invoices", false,
       R"({"items":[{"product_id":{P},"quantity":18446744073709551616,"price":0}]})", {"body", "items", 0, "quantity"},
       kQuantityText},
      {"sale quantity -2^63 as text", "POST", "/invoices", false,
       R"({"items":[{"product_id":{P},"quantity":"-9223372036854775808","price":0}]})", {"body", "items", 0, "quantity"},
       kQuantityText},
      {"sale quantity just past the bound", "POST", "/invoices", false,
       R"({"items":[{"product_id":{P},"quantity":100000,"price":0}]})", {"body", "items", 0, "quantity"}, kQuantityText},
      {"sale discount 1e308", "POST", "/invoices", false,
       R"({"items":[{"product_id":{P},"quantity":1,"price":0}],"discount":1e308})", {"body", "discount"}, kMoneyText},
      {"sale line price 1e308", "POST", "/invoices", false,
       R"({"items":[{"product_id":{P},"quantity":1,"price":1e308}]})", {"body", "items", 0, "price"}, kMoneyText},
      {"sync element quantity 1e15", "POST", "/invoices/sync", false,
       R"([{"items":[{"product_id":{P},"quantity":1,"price":0}],"offline_uuid":"u-1"},{"items":[{"product_id":{P},"quantity":1e15,"price":0}],"offline_uuid":"u-2"}])",
       {"body", 1, "items", 0, "quantity"}, kQuantityText},
      {"return quantity 1e308", "POST", "/returns", false,
       R"({"invoice_id":{V},"items":[{"invoice_item_id":{I},"quantity":1e308}]})", {"body", "items", 0, "quantity"},
       kQuantityText},
      {"purchase quantity 9e15", "POST", "/purchases", true,
       purchase + R"("items":[{"product_id":{P},"quantity":9e15,"purchase_price":1}]})", {"body", "items", 0, "quantity"},
       kQuantityText},
      {"purchase price 1e15", "POST", "/purchases", true,
       purchase + R"("items":[{"product_id":{P},"quantity":1,"purchase_price":1e15}]})",
       {"body", "items", 0, "purchase_price"}, kMoneyText},
      {"purchase discount 1e308", "POST", "/purchases", true,
       purchase + R"("discount_amount":1e308,"items":[{"product_id":{P},"quantity":1,"purchase_price":1}]})",
       {"body", "discount_amount"}, kTotalText},
      {"new product price 1e15", "POST", "/products", true, R"({"name":"غالي","barcode":"x1","price":1e15})",
       {"body", "price"}, kMoneyText},
      {"new product stock 9e15", "POST", "/products", true, R"({"name":"كثير","barcode":"x2","price":1,"stock":9e15})",
       {"body", "stock"}, kQuantityText},
      {"product update price 1e15", "PUT", "/products/{P}", true, R"({"price":1e15})", {"body", "price"}, kMoneyText},
      {"counted stock 9e15", "POST", "/inventory/counts", true,
       R"({"count_type":"daily","count_date":"2026-01-02T10:00:00","items":[{"product_id":{P},"counted_quantity":9e15}]})",
       {"body", "items", 0, "counted_quantity"}, kQuantityText},
  };
  // Taken after the setup sale, so that sale belongs to the baseline.
  const std::string before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = with(with(with(with(c.body, "{P}", water), "{I}", item), "{V}", invoice), "{S}", supplier.id);
    const HttpReply r = send(c.method, with(c.target, "{P}", water), c.as_admin ? admin : cashier, body);
    // Checked before the status, so leaked wording is reported even when the status is wrong too.
    EXPECT_EQ(r.body.find("64 bits"), std::string::npos) << r.body;
    // This must be fatal: the lines below assume a body with a detail list, which another status
    // may not have.
    ASSERT_EQ(r.status, 422) << r.body;
    const json detail = json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], "value_error");
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["msg"], c.msg);
    // Compared inside the loop, so a stray write is reported under the case that caused it.
    EXPECT_EQ(footprint(), before);
  }
  // Two small quantities of one line whose exact sum needs 19 decimal places.
  const HttpReply exact = send("POST", "/returns", cashier,
                               with(with(R"({"invoice_id":{V},"items":[{"invoice_item_id":{I},"quantity":1e-18},)"
                                         R"({"invoice_item_id":{I},"quantity":10}]})",
                                         "{I}", item),
                                    "{V}", invoice));
  // Each quantity is within its bound, so the answer is a 400 with one text and not a 422 on a
  // field. The sum is 10.000000000000000001, which counted in units of 1e-18 is just over 1e19,
  // while a signed 64-bit number ends near 9.22e18.
  EXPECT_EQ(exact.status, 400) << exact.body;
  EXPECT_EQ(ShopClient::detail(exact), "الرقم خارج الحد المسموح به");
  EXPECT_EQ(footprint(), before);
}

TEST_F(Bounds, TheLargestValuesGiveExactFiguresFromSaleToReports) {
  // The top price and a stock that no single line may exceed: the line amount is the exact product.
  const auto top = product("أعلى", "99999999.99", "99999.999");
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");
  const json sold = ShopClient::ok(
      send("POST", "/invoices", cashier, with(R"({"items":[{"product_id":{P},"quantity":99999,"price":0}]})", "{P}", top)));
  // The line was sent with price 0, yet the total uses the stored price: 99999 x 99999999.99 =
  // 9999899999000.01. Comparing doubles for equality works because the literal and the parsed
  // answer round the same digits to the same double.
  EXPECT_EQ(sold["final_total"].get<double>(), 9999899999000.01);
  {
    db::Session s = shop_.session();
    // The inner query has no condition and relies on the single invoice line this test creates.
    // Reading decimals from the database checks the stored figure without passing through a
    // double.
    db::Statement st = s.prepare("SELECT final_total, (SELECT subtotal FROM invoice_items) FROM invoices");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(db::get_decimal(st, 0, 2).to_string(), "9999899999000.01");
    EXPECT_EQ(db::get_decimal(st, 1, 2).to_string(), "9999899999000.01");
  }
  const json report = ShopClient::ok(call("GET", "/reports/inventory", admin));
  // 0.999 x 99999999.99 = 99899999.99001, which rounds to 99899999.99.
  EXPECT_EQ(report["summary"]["total_sell_value"].get<double>(), 99899999.99);  // 0.999 left at the top price
  const json overview = ShopClient::ok(call("GET", "/inventory/overview", admin));
  EXPECT_EQ(overview["summary"]["total_sell_value"].get<double>(), 99899999.99);
}

TEST_F(Bounds, InventoryValueBeyondSixtyFourBitsOfCentsStaysRight) {
  // 10 000 products at the top price and the top stock: 1e17 in all, more cents than 64 bits hold.
  {
    // All rows go in with one commit, and the block closes the session before the backend is asked
    // for its reports.
    db::Session s = shop_.session();
    for (int i = 0; i < 10000; ++i) {
      models::Product p;
      p.name = "صنف " + std::to_string(i);
      p.price = Decimal::parse("99999999.99");
      p.buy_price = Decimal::parse("99999999.99");
      p.stock = Decimal::parse("99999.999");
      p.min_stock = Decimal::parse("0");
      models::insert(s, p);
    }
    s.commit();
  }
  const std::string admin = client_.login("admin");
  const json report = ShopClient::ok(call("GET", "/reports/inventory", admin));
  const json overview = ShopClient::ok(call("GET", "/inventory/overview", admin));
  // One product is worth 9999999899000.00001, so the total is about 9.99999990e16, or
  // 9.99999990e18 cents, above the signed 64-bit limit of about 9.22e18. A double keeps only some
  // 16 digits of that, hence the relative tolerances below.
  const double exact = 10000 * 99999999.99 * 99999.999;
  for (const char* key : {"total_sell_value", "total_buy_value"}) {
    SCOPED_TRACE(key);
    const double reported = report["summary"][key].get<double>();
    // A sum that wrapped around would come out negative, which this reports plainly.
    EXPECT_GT(reported, 0);
    EXPECT_LT(std::fabs(reported - exact) / exact, 1e-12) << reported;
    EXPECT_LT(std::fabs(overview["summary"][key].get<double>() - exact) / exact, 1e-9);
  }
  // Buying and selling prices are equal, so the two totals must cancel to exactly zero, however
  // large they are.
  EXPECT_EQ(report["summary"]["potential_profit"].get<double>(), 0);
  EXPECT_EQ(report["items"][0]["sell_value"].get<double>(), 9999999899000.0);  // still to the cent
}

TEST_F(Bounds, ASaleWhoseSumNoTotalHoldsIsRefusedWithItsOwnText) {
  // Stock grown past any one line (purchases add up), so that 9 300 lines pass the stock check
  // and only their sum, above 9.2e16, cannot be held.
  const auto bulk = product("جملة", "99999999.99", "1000000000");
  const std::string cashier = client_.login("cash1");
  json items = json::array();
  // Each line is worth 999989999900001 cents. 9223 such lines still fit in a signed 64-bit count
  // of cents and 9224 do not, so keep the number above that when changing it.
  for (int i = 0; i < 9300; ++i) items.push_back({{"product_id", bulk}, {"quantity", 99999}, {"price", 0}});
  const std::string before = footprint();
  const HttpReply sale = call("POST", "/invoices", cashier, json{{"items", items}});
  EXPECT_EQ(sale.status, 400) << sale.body.substr(0, 300);
  EXPECT_EQ(ShopClient::detail(sale), kSumText);
  const HttpReply sync = call("POST", "/invoices/sync", cashier, json::array({json{{"items", items}, {"offline_uuid", "big"}}}));
  // Sync answers 200 for the batch as a whole and reports the refusal inside the element's own
  // result.
  ASSERT_EQ(sync.status, 200) << sync.body.substr(0, 300);
  const json results = json::parse(sync.body);
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[0]["detail"], kSumText);
  // One comparison covers both attempts, the direct sale and the sync.
  EXPECT_EQ(footprint(), before);
}

TEST_F(Bounds, ControlCharactersInNamesAndUsernamesAreRefused) {
  using namespace std::string_literals;
  const std::string admin = client_.login("admin");
  struct Case {
    const char* name;
    std::string target;
    json body;
    json loc;  // empty: accepted
    const char* msg;
  };
  // The password and role are valid, so only the name or the username can be the reason for a
  // refusal.
  const auto user = [](const std::string& name, const std::string& username) {
    return json{{"name", name}, {"username", username}, {"password", "secret-pass"}, {"role", "cashier"}};
  };
  // Usernames are held to a stricter rule than other texts: tabs, line breaks and the invisible
  // direction marks U+202E, U+2067 and U+061C are refused there, while names may contain tabs and
  // line breaks. Arabic letters are fine in both.
  const std::vector<Case> cases = {
      {"username with NUL", "/users", user("أحمد", "ahmad\0x"s), {"body", "username"}, kUsernameText},
      {"username with ESC", "/users", user("أحمد", "\x1b[2Jahmad"), {"body", "username"}, kUsernameText},
      {"username with a line break", "/users", user("أحمد", "ahmad\nroot"), {"body", "username"}, kUsernameText},
      {"username with a tab", "/users", user("أحمد", "ahmad\tx"), {"body", "username"}, kUsernameText},
      {"username reversed by RLO", "/users", user("أحمد", "\u202enimda"), {"body", "username"}, kUsernameText},
      {"username with an isolate", "/users", user("أحمد", "ad\u2067min"), {"body", "username"}, kUsernameText},
      {"username with the Arabic letter mark", "/users", user("أحمد", "\u061cadmin"), {"body", "username"},
       kUsernameText},
      {"user name with NUL", "/users", user("أحمد\0"s, "ahmad1"), {"body", "name"}, kTextText},
      {"Arabic username", "/users", user("سارة\nالثانية", "سارة2"), json(), nullptr},
      {"product named with NUL", "/products", {{"name", "شاي\0أخضر"s}, {"barcode", "p1"}, {"price", 3}},
       {"body", "name"}, kTextText},
      {"product unit with BEL", "/products", {{"name", "شاي"}, {"barcode", "p2"}, {"price", 3}, {"unit", "علبة\x07"}},
       {"body", "unit"}, kTextText},
      {"product with a tab and line breaks", "/products",
       {{"name", "شاي\tأخضر"}, {"name_en", "green\r\ntea"}, {"sell_without_barcode", true}, {"price", 3}}, json(),
       nullptr},
      {"supplier address with ESC", "/suppliers", {{"name", "مورد"}, {"address", "\x1b]0;x\x07"}}, {"body", "address"},
       kTextText},
      {"category with NUL", "/categories", {{"name", "\0"s}}, {"body", "name"}, kTextText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = call("POST", c.target, admin, c.body);
    if (c.loc.is_null()) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 422) << r.body;
    const json detail = json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["msg"], c.msg);
  }
  db::Session s = shop_.session();
  // The listed usernames are the shop's own accounts, so the one left over is the accepted Arabic
  // username. A new account in the shop fixture must be added to this list.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE username NOT IN ('admin','super','cash1','cash2','cash3')"), 1);
  // Only the product with a tab and line breaks was accepted, and this test adds no product
  // directly.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM products"), 1);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM suppliers"), 0);
}

// Runs the same fixture against a fake bot server. The backend is stopped in the inherited
// TearDown, before any member is destroyed, so the fake server outlives it.
class BoundsDelivery : public Bounds {
 protected:
  void SetUp() override {
    // The environment must be filled in before the base SetUp, which starts the process that reads
    // it.
    backend_.env()["ZENTILL_TELEGRAM_API_BASE"] = bot_.base_url();
    backend_.env()["TELEGRAM_BOT_TOKEN"] = "123:abc";
    Bounds::SetUp();
  }
  testing::FakeBotApi bot_;
};

TEST_F(BoundsDelivery, AnInvoiceListingANameStoredWithControlsStillPrints) {
  using namespace std::string_literals;
  // Written before names were checked: a NUL, a bell and an escape inside the product's name.
  const auto tea = shop_.add_product("شاي\0 أخضر\x07 \x1b"s + "ممتاز", false);
  const auto id = shop_.add_invoice(shop_.id("cash1"), "2025-03-15 10:05:00", "محمد\0علي"s, true, {{tea, "2"}});
  // The invoice gets the phone number of the customer row inserted next. Their names differ, so
  // the phone is what the two have in common.
  shop_.exec("UPDATE invoices SET customer_phone = '0599123456' WHERE id = ?", id);
  shop_.exec(
      "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, created_at, "
      "updated_at) VALUES ('محمد', '0599123456', '777001', 'activated', '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  const std::string token = client_.login("cash1");
  const HttpReply sent = call("POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf", token);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto docs = bot_.requests("sendDocument");
  ASSERT_EQ(docs.size(), 1u);
  const testing::PdfReader pdf(docs[0].form.at("document").value);
  const std::string text = pdf.text();
  // The customer was stored as two parts with a NUL between them. Finding them joined as one word
  // shows that the NUL was dropped and the text after it was kept.
  for (const char* word : {"شاي", "أخضر", "ممتاز", "محمدعلي"}) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace zentill::e2e
