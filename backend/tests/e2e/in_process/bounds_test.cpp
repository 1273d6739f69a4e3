// Numbers beyond what the money and quantity columns hold, and texts with control characters,
// sent over verified HTTPS to the application served in this process: each is refused on its
// field before anything is written, no answer carries the decimal layer's own words, and the
// largest accepted values give exact figures all the way to the reports.
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "support/in_process_backend.hpp"
#include "support/fake_bot_api.hpp"
#include "support/scoped_env.hpp"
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

// Each of these five is compared whole with the msg of a 422 entry, so the "Value error, " prefix
// belongs to the expected text. The bound in brackets is part of it too: changing a limit in the
// application means changing it here.
constexpr const char* kMoneyText = "Value error, المبلغ يتجاوز الحد المسموح به (99999999.99)";
constexpr const char* kTotalText = "Value error, المبلغ يتجاوز الحد المسموح به (9999999999.99)";
constexpr const char* kQuantityText = "Value error, الكمية تتجاوز الحد المسموح بها (9999999.999)";
constexpr const char* kTextText = "Value error, النص يحتوي على رموز تحكم غير مسموح بها";
constexpr const char* kUsernameText = "Value error, اسم المستخدم يحتوي على رموز غير مسموح بها";
// From here on the texts carry no prefix. They are compared with the plain string detail of a 400
// answer, or with the detail of one element in a sync answer, and not with a list of field errors.
constexpr const char* kSumText = "إجمالي الفاتورة يتجاوز الحد المسموح به";
constexpr const char* kLineText = "إجمالي البند يتجاوز الحد المسموح به";
constexpr const char* kReturnText = "إجمالي المرتجع يتجاوز الحد المسموح به";
constexpr const char* kReturnedText = "إجمالي المرتجعات على الفاتورة يتجاوز الحد المسموح به";
constexpr const char* kPurchaseLineText = "إجمالي بند الشراء يتجاوز الحد المسموح به";
constexpr const char* kPurchaseText = "إجمالي فاتورة الشراء يتجاوز الحد المسموح به";

// Shared base of the tests. A test seeds rows straight into the database through shop_, talks to
// the served application through client_ or backend_, and then looks at the database again, either
// as a whole with footprint() or column by column.
class Bounds : public ::testing::Test {
 protected:
  // A body sent as written, so that numbers such as 2^64 reach the server digit for digit.
  HttpReply send(const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body) {
    // The body goes out as the given text without passing through a JSON value, because
    // nlohmann::json would hold an integer such as 18446744073709551616 as a double. The JSON
    // content type is sent even when the body is empty, as in a purchase's confirmation.
    return backend_.request({method, target, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body});
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    // For bodies whose numbers survive a JSON value unchanged. Bodies at or past a bound, where
    // the spelling of the number matters, go through send() instead.
    return client_.call(method, target, token, body);
  }

  std::int64_t product(const std::string& name, const std::string& price, const std::string& stock,
                       bool weighted = false) {
    // The row is inserted directly, so none of the checks made on a request apply. That is how a
    // test can store 10000000.999 in stock, a quantity the API refuses. The commit has to come
    // before the first request that uses the returned id.
    db::Session s = shop_.session();
    models::Product p;
    p.name = name;
    // Derived from the name, so products of different names within one test also get different
    // barcodes.
    p.barcode = "b-" + name;
    p.price = Decimal::parse(price);
    // A fixed purchase price, on which the buy value expected from the inventory reports rests:
    // 1.00 × 9999999.999 comes to 10000000.00 once rounded to the cent.
    p.buy_price = Decimal::parse("1.00");
    p.stock = Decimal::parse(stock);
    p.min_stock = Decimal::parse("0");
    p.is_weighted = weighted;
    p.is_sellable = true;
    models::insert(s, p);
    s.commit();
    return p.id;
  }

  // What the file holds, so a refusal can be seen to leave it untouched.
  std::string footprint() {
    // A fresh session on each call, so the text reflects what requests have committed by then. Two
    // footprints are compared as plain strings; a table or column left out here can change without
    // a test noticing, which is why the NUL test counts categories by itself.
    db::Session s = shop_.session();
    std::string out;
    for (const char* table : {"invoices", "invoice_items", "invoice_returns", "purchases", "purchase_items",
                              "stock_counts", "stock_movements", "users"}) {
      out += std::string(table) + "=" + std::to_string(s.scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
    }
    // Read as a plain string because each caller has already inserted a product. group_concat over
    // no rows gives NULL, and the aggregates below, whose tables may still be empty, are therefore
    // read as optionals.
    out += "stock=" + s.scalar<std::string>("SELECT group_concat(id || ':' || stock || ':' || price, ',') FROM products");
    out += " sessions=" + s.scalar<std::optional<std::string>>("SELECT group_concat(total_sales) FROM sessions").value_or("");
    out += " returned=" + s.scalar<std::optional<std::string>>("SELECT group_concat(returned_amount) FROM invoices").value_or("");
    // Status and amount are joined, so a draft that became confirmed shows up even if its total
    // and the number of purchases stayed the same.
    out += " drafts=" + s.scalar<std::optional<std::string>>("SELECT group_concat(status || total_amount) FROM purchases").value_or("");
    out += " products=" + std::to_string(s.scalar<std::int64_t>("SELECT COUNT(*) FROM products"));
    return out;
  }

  // Declaration order matters here. The directory must exist before the shop and the backend are
  // built on its path, and the client needs the backend. Destruction runs the other way round, so
  // the directory goes last, after everything that uses it.
  TempDir dir_;
  Shop shop_{dir_.path()};
  InProcessBackend backend_{dir_.path()};
  ShopClient client_{backend_};
};

std::string with(std::string text, const std::string& key, std::int64_t value) {
  // Replaces every occurrence, searching again from the start each time. The loop ends because the
  // decimal digits put in can never contain a key such as {P}. A text without the key comes back
  // unchanged, so all placeholders can be applied to each body.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), std::to_string(value));
  return text;
}

TEST_F(Bounds, HugeNumbersAreRefusedOnTheirFieldAndWriteNothing) {
  const auto water = product("ماء", "2.50", "100");
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");
  // A real sale of 2 units, so that the return case names an existing invoice and line and can
  // only fail on its quantity. It must come before the footprint is taken, since it writes rows
  // and lowers the stock.
  const json sold = ShopClient::ok(call("POST", "/invoices", cashier, json{{"items", {{{"product_id", water}, {"quantity", 2}, {"price", 0}}}}}));
  const std::int64_t invoice = sold["id"];
  const std::int64_t item = sold["items"][0]["id"];
  db::Session s = shop_.session();
  models::Supplier supplier;
  supplier.name = "مورد";
  supplier.is_active = true;
  models::insert(s, supplier);
  // Committed before any purchase case is sent, because the backend reads the supplier through a
  // session of its own.
  s.commit();

  // One request and the single field error it must bring. The loc is compared as a whole path,
  // list indexes included, so an error reported on the wrong element fails the case.
  struct Case {
    const char* name;
    const char* method;
    std::string target;  // {P} the product
    bool as_admin;
    std::string body;  // {P} the product, {I} the sold line, {V} the invoice, {S} the supplier
    json loc;
    const char* msg;
  };
  const std::string purchase = R"({"supplier_id":{S},"invoice_number":"P-1","purchase_date":"2026-01-02T10:00:00",)";
  // The bounds are on magnitude: -2^63, sent as text, gets the same message as 1e15, and 10000000
  // is the first whole number past 9999999.999. The purchase discount has the wider bound,
  // 9999999999.99. In the sync case only the second element is too large, hence the 1 after
  // "body", and the unchanged footprint shows that the first element was not stored either.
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
       R"({"items":[{"product_id":{P},"quantity":10000000,"price":0}]})", {"body", "items", 0, "quantity"}, kQuantityText},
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
  // Taken once for all cases. Since none may write, each later footprint must equal this one, and
  // a case that did write would make the following ones fail as well.
  const std::string before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four placeholders are filled for every case, whether the body has them or not; the order
    // of the calls makes no difference, as an inserted id is only digits.
    const std::string body = with(with(with(with(c.body, "{P}", water), "{I}", item), "{V}", invoice), "{S}", supplier.id);
    const HttpReply r = send(c.method, with(c.target, "{P}", water), c.as_admin ? admin : cashier, body);
    // Checked ahead of the status, so wording that leaks from the decimal layer is reported even
    // when the status is wrong too.
    EXPECT_EQ(r.body.find("64 bits"), std::string::npos) << r.body;
    // An ASSERT, since the lines below need the list of errors a 422 carries. A failure here ends
    // the whole test and not just this case.
    ASSERT_EQ(r.status, 422) << r.body;
    const json detail = json::parse(r.body)["detail"];
    // Exactly one error: the oversized number must not also set off a second complaint about the
    // same or another field.
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], "value_error");
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["msg"], c.msg);
    EXPECT_EQ(footprint(), before);
  }
  // Two small quantities of one line whose exact sum needs 19 decimal places.
  const HttpReply exact = send("POST", "/returns", cashier,
                               with(with(R"({"invoice_id":{V},"items":[{"invoice_item_id":{I},"quantity":1e-18},)"
                                         R"({"invoice_item_id":{I},"quantity":10}]})",
                                         "{I}", item),
                                    "{V}", invoice));
  // Both quantities lie within the column's bound, so neither field is to blame and the answer is
  // a 400 with a plain text instead of a 422 with a path. Their sum is 10.000000000000000001,
  // which counted in units of 1e-18 is 10000000000000000001, above 2^63 - 1.
  EXPECT_EQ(exact.status, 400) << exact.body;
  EXPECT_EQ(ShopClient::detail(exact), "الرقم خارج الحد المسموح به");
  EXPECT_EQ(footprint(), before);
}

TEST_F(Bounds, TheLargestValuesGiveExactFiguresFromSaleToReports) {
  // The top price, and a stock (written before stock was bounded) that one sale brings down to the
  // top of its column: the line amount is the exact top amount, and the stock's value is exact to
  // the cent (999999999800000.00001), where binary floating point gives 999999999799999.9.
  const auto top = product("أعلى", "99999999.99", "10000000.999");
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");
  const json sold = ShopClient::ok(
      send("POST", "/invoices", cashier, with(R"({"items":[{"product_id":{P},"quantity":1,"price":0}]})", "{P}", top)));
  // The request sent price 0, so this figure comes from the product's stored price. Exact equality
  // of doubles works because the answer's decimal text and the literal parse to the same double; a
  // cent more or less would give another one.
  EXPECT_EQ(sold["final_total"].get<double>(), 99999999.99);
  {
    db::Session s = shop_.session();
    // The subqueries have no WHERE and rely on this test having a single invoice, a single line
    // and a single product. Seeding anything more would leave open which row they read.
    db::Statement st = s.prepare("SELECT final_total, (SELECT subtotal FROM invoice_items), (SELECT stock FROM products) FROM invoices");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(db::get_decimal(st, 0, 2).to_string(), "99999999.99");
    EXPECT_EQ(db::get_decimal(st, 1, 2).to_string(), "99999999.99");
    // 10000000.999 in stock less the 1 sold leaves the largest quantity the column takes, which
    // the reports below then multiply by the top price.
    EXPECT_EQ(db::get_decimal(st, 2, 3).to_string(), "9999999.999");
  }
  // Both routes must give the same figures. With one product in the shop, the item's value and the
  // summary's total are the same number.
  for (const char* target : {"/reports/inventory", "/inventory/overview"}) {
    SCOPED_TRACE(target);
    const json figures = ShopClient::ok(call("GET", target, admin));
    // (100000000 - 0.01) × (10000000 - 0.001) is 1e15 - 100000 - 100000 + 0.00001, which to the
    // cent is 999999999800000.00. The value has few enough digits to be an exact double, so
    // equality is a fair test.
    EXPECT_EQ(figures["items"][0]["sell_value"].get<double>(), 999999999800000.0);
    EXPECT_EQ(figures["summary"]["total_sell_value"].get<double>(), 999999999800000.0);
    EXPECT_EQ(figures["summary"]["total_buy_value"].get<double>(), 10000000.0);  // 1.00 × 9999999.999, to the cent
  }
}

TEST_F(Bounds, InventoryValueBeyondSixtyFourBitsOfCentsStaysRight) {
  // 10 000 products at the top price and the top stock: 1e19 in all, more cents than 64 bits hold.
  {
    db::Session s = shop_.session();
    // All rows go in under one commit. They share price and stock, so every item has the same
    // value and it does not matter which one the reports list first.
    for (int i = 0; i < 10000; ++i) {
      models::Product p;
      p.name = "صنف " + std::to_string(i);
      p.price = Decimal::parse("99999999.99");
      // The same as the selling price, which makes the two totals equal and the expected profit
      // exactly zero.
      p.buy_price = Decimal::parse("99999999.99");
      p.stock = Decimal::parse("9999999.999");
      p.min_stock = Decimal::parse("0");
      models::insert(s, p);
    }
    s.commit();
  }
  const std::string admin = client_.login("admin");
  const json report = ShopClient::ok(call("GET", "/reports/inventory", admin));
  const json overview = ShopClient::ok(call("GET", "/inventory/overview", admin));
  // Computed in floating point, which is good to about 16 digits. The total near 1e19 is therefore
  // compared by relative distance below: 1e-12 leaves room for rounding, while a sum that wrapped
  // around would miss by a large part of its size.
  const double exact = 10000 * 99999999.99 * 9999999.999;
  for (const json& figures : {report, overview}) {
    for (const char* key : {"total_sell_value", "total_buy_value"}) {
      SCOPED_TRACE(key);
      const double reported = figures["summary"][key].get<double>();
      EXPECT_GT(reported, 0);
      EXPECT_LT(std::fabs(reported - exact) / exact, 1e-12) << reported;
    }
    // Zero without a tolerance: at this size two totals rounded differently would already be apart
    // by far more than a cent.
    EXPECT_EQ(figures["summary"]["potential_profit"].get<double>(), 0);
    EXPECT_EQ(figures["items"][0]["sell_value"].get<double>(), 999999999800000.0);  // still to the cent
  }
}

TEST_F(Bounds, ASaleWhoseSumNoTotalHoldsIsRefusedWithItsOwnText) {
  // 9 300 lines at the top price, each within its own column and the stock, whose sum no stored
  // total holds.
  const auto bulk = product("جملة", "99999999.99", "1000000");
  const std::string cashier = client_.login("cash1");
  json items = json::array();
  // 9300 × 99999999.99 is 929999999907.00, far past the 99999999.99 an invoice total may reach.
  // The stock of 1000000 covers the 9300 units, so the refusal can only be about the sum.
  for (int i = 0; i < 9300; ++i) items.push_back({{"product_id", bulk}, {"quantity", 1}, {"price", 0}});
  const std::string before = footprint();
  const HttpReply sale = call("POST", "/invoices", cashier, json{{"items", items}});
  EXPECT_EQ(sale.status, 400) << sale.body.substr(0, 300);
  EXPECT_EQ(ShopClient::detail(sale), kSumText);
  // The sync route answers 200 for the batch and reports the failure on the element, with the same
  // text a direct sale gets in its 400.
  const HttpReply sync = call("POST", "/invoices/sync", cashier, json::array({json{{"items", items}, {"offline_uuid", "big"}}}));
  ASSERT_EQ(sync.status, 200) << sync.body.substr(0, 300);
  const json results = json::parse(sync.body);
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[0]["detail"], kSumText);
  EXPECT_EQ(footprint(), before);
}

// What an answer says: its status with the 422 message, the refusal's text, or each synced
// element's status and text.
std::string outcome(const HttpReply& r) {
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which is neither
  // object nor array, so the function falls through to the status, with the raw body unless the
  // status is 200.
  const json j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("detail")) {
    const json& detail = j["detail"];
    // A list of field errors is reduced to the first one's message, while a string detail is taken
    // as it is. This gives texts such as "422 Value error, ..." or "400 ...", to which the table's
    // expectations are compared whole.
    return std::to_string(r.status) + " " + (detail.is_array() ? detail[0]["msg"] : detail).get<std::string>();
  }
  if (r.status != 200) return std::to_string(r.status) + " " + r.body;
  if (!j.is_array()) return "200";
  std::string out = "200";
  // One word for each element, followed by its text if it has one: a stored element gives "200
  // ok", a refused one "200 error" and the reason.
  for (const json& element : j) out += " " + element["status"].get<std::string>() + (element.contains("detail") ? " " + element["detail"].get<std::string>() : "");
  return out;
}

TEST_F(Bounds, EachColumnHoldsItsLargestValueAndRefusesThePastOnesWritingNothing) {
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");    // without a session
  const std::string in_session = client_.login("cash2");  // with one, whose total is a stored sum
  ASSERT_EQ(call("POST", "/sessions/open", in_session).status, 200);
  // Stocks and prices are chosen so that only the bound under test is hit. Selling 9999999 of this
  // product comes to 99999.99, well inside the money columns, and leaves 0.999 in stock; returning
  // them brings the stock back to exactly 9999999.999.
  const auto bulk = product("جملة", "0.01", "9999999.999");
  const auto bulk_sync = product("جملة مزامنة", "0.01", "9999999");
  // After the case that sells one unit, 9999998 remain, just the quantity the "far past" line asks
  // for. That sale is thus refused for its amount and not for want of stock.
  const auto top = product("أعلى", "99999999.99", "9999999");
  // Two units make 100000000.00, one cent past the column. The next product reaches the column
  // exactly, as 99999999.98 + 0.01 is 99999999.99, while the top price plus that same 0.01 is a
  // cent past it.
  const auto half = product("نصف", "50000000.00", "10");
  const auto near = product("أدنى بقرش", "99999999.98", "10");
  const auto cent = product("قرش", "0.01", "100");
  // Starts 0.999 below the largest stock. Confirming a purchase of 0.999 fills the column exactly,
  // and a further 0.001 would make 10000000.000.
  const auto fill = product("سائب", "1.00", "9999999", true);
  const auto back = product("مرتجع", "1.00", "10");
  const auto edit = product("تعديل", "1.00", "0", true);
  const auto old = product("قديم", "1.00", "0");
  std::int64_t supplier = 0;
  {
    db::Session s = shop_.session();
    models::Supplier row;
    row.name = "مورد";
    row.is_active = true;
    models::insert(s, row);
    s.commit();
    supplier = row.id;
  }
  // Invoices stored before amounts were bounded, with lines (price, quantity, subtotal) of `old`.
  const auto legacy = [&](std::vector<std::tuple<const char*, const char*, const char*>> lines, const char* returned) {
    // Writes the rows directly, since the API would refuse such amounts. The result is the
    // invoice's id with the ids of its lines in the order given, which the return cases use as
    // first and second.
    db::Session s = shop_.session();
    models::Invoice invoice;
    invoice.cashier_id = shop_.id("cash1");
    invoice.total = invoice.final_total = Decimal::parse("999999999999.99");
    invoice.returned_amount = Decimal::parse(returned);
    models::insert(s, invoice);
    std::vector<std::int64_t> items;
    for (const auto& [price, quantity, subtotal] : lines) {
      models::InvoiceItem item;
      item.invoice_id = invoice.id;
      item.product_id = old;
      item.price = Decimal::parse(price);
      item.quantity = Decimal::parse(quantity);
      item.subtotal = Decimal::parse(subtotal);
      items.push_back(models::insert(s, item));
    }
    s.commit();
    return std::make_pair(invoice.id, items);
  };
  // Each invoice reaches a different check on refunds. One unit of the first refunds 99999999.99,
  // and two of the second 100000000.00 on a single line. The third has two lines of 50000000.00,
  // each allowed, whose sum is not. The last already counts 99999999.99 as returned, so one more
  // cent is too much for the invoice.
  const auto top_line = legacy({{"99999999.99", "9999999", "999999989999999.99"}}, "0");
  const auto past_line = legacy({{"50000000.00", "2", "100000000.00"}}, "0");
  const auto two_lines = legacy({{"50000000.00", "1", "50000000.00"}, {"50000000.00", "1", "50000000.00"}}, "0");
  const auto all_returned = legacy({{"0.01", "1", "0.01"}}, "99999999.99");

  // Nothing is sent here. The result is a call to be made later, when the loop reaches its case,
  // and it captures by copy because the arguments are gone by then.
  const auto json_call = [&](const std::string& method, const std::string& target, const std::string& token,
                             const std::string& body) { return [=, this] { return send(method, target, token, body); }; };
  const auto line = [](std::int64_t product_id, const std::string& quantity) {
    return R"({"product_id":)" + std::to_string(product_id) + R"(,"quantity":)" + quantity + R"(,"price":0})";
  };
  const auto lines = [](const std::vector<std::string>& each, int times = 1) {
    std::string out;
    // Repeats the whole list the given number of times. With 1000 it builds an invoice whose lines
    // are each within bounds while their sum is far beyond.
    for (int i = 0; i < times; ++i)
      for (const auto& l : each) out += (out.empty() ? "" : ",") + l;
    return "[" + out + "]";
  };
  const auto sale = [&](const std::string& token, const std::string& items) {
    return json_call("POST", "/invoices", token, R"({"items":)" + items + "}");
  };
  const auto sync = [&](const std::string& items) {
    // Keeps counting across calls, so no two sync requests carry the same offline_uuid. The number
    // is fixed while the table is being built, not when the request goes out.
    static int n = 0;
    return json_call("POST", "/invoices/sync", cashier,
                     R"([{"offline_uuid":"bound-)" + std::to_string(++n) + R"(","items":)" + items + "}]");
  };
  const auto purchase_line = [](std::int64_t product_id, const std::string& quantity, const std::string& price) {
    // The amounts the purchase cases build with this: 100 × 99999999.99 is 9999999999.00, a
    // further 0.99 reaches the column's 9999999999.99 exactly, and a further 1 passes it by a
    // cent. On a single line, 1000 × 10000000 is 10000000000.00, again one cent past.
    return R"({"product_id":)" + std::to_string(product_id) + R"(,"quantity":)" + quantity + R"(,"purchase_price":)" + price + "}";
  };
  const auto purchase_body = [&](const std::string& items) {
    return R"({"supplier_id":)" + std::to_string(supplier) +
           R"(,"invoice_number":"P","purchase_date":"2026-01-02T10:00:00","items":)" + items + "}";
  };
  const auto purchase = [&](const std::string& items) { return json_call("POST", "/purchases", admin, purchase_body(items)); };
  // Held outside the table because the id exists only once a case's preparation has created the
  // purchase. Both helpers below reach it by reference, so each prepared draft replaces the one
  // before.
  std::int64_t draft = 0;  // the purchase the confirm and update cases act on
  const auto make_draft = [&](const std::string& items) {
    // The items are copied into the closure, as the parameter ends with this call. The purchase is
    // created only when the loop runs the preparation.
    return [&, items] { draft = json::parse(purchase(items)().body)["id"]; };
  };
  const auto on_draft = [&](const std::string& method, const std::string& suffix, const std::string& body) {
    // The path is put together at sending time. Built together with the table, it would hold the
    // initial 0 in place of the draft's id.
    return [&, method, suffix, body] { return send(method, "/purchases/" + std::to_string(draft) + suffix, admin, body); };
  };
  const auto a_return = [&](std::int64_t invoice, const std::vector<std::pair<std::int64_t, std::string>>& items) {
    std::string body = R"({"invoice_id":)" + std::to_string(invoice) + R"(,"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i)
      body += std::string(i ? "," : "") + R"({"invoice_item_id":)" + std::to_string(items[i].first) + R"(,"quantity":)" + items[i].second + "}";
    // The body is complete before json_call takes it, so the ids must be known when a_return is
    // called. The legacy invoices' ids are; those of sales made during the loop are not, and go
    // through returned() below.
    return json_call("POST", "/returns", cashier, body + "]}");
  };
  std::int64_t sold_invoice = 0, sold_line = 0, back_invoice = 0, back_line = 0;
  const auto sold = [&](std::int64_t& invoice, std::int64_t& item, std::function<HttpReply()> sale_call) {
    // Sends the sale and also notes the ids of the invoice and its first line for later cases. The
    // two references lead to the variables declared above, which outlive the table.
    return [&, sale_call] {
      const HttpReply r = sale_call();
      // Ids are taken from an accepted sale only. The reply is passed on either way, so the case
      // can still compare its outcome.
      if (r.status == 200) {
        const json j = json::parse(r.body);
        invoice = j["id"];
        item = j["items"][0]["id"];
      }
      return r;
    };
  };
  const auto returned = [&](const std::int64_t& invoice, const std::int64_t& item, std::string quantity) {
    // The ids are read through references when the case runs, after the sale that fills them in,
    // and the inner call is then built and sent at once. Only the quantity is copied.
    return [&, quantity] { return a_return(invoice, {{item, quantity}})(); };
  };
  const auto count = [&](const std::string& counted) {
    return json_call("POST", "/inventory/counts", admin,
                     R"({"count_type":"daily","count_date":"2026-01-02T10:00:00","items":[{"product_id":)" +
                         std::to_string(edit) + R"(,"counted_quantity":)" + counted + "}]}");
  };
  const auto put_stock = [&](std::int64_t id, const std::string& stock) {
    return json_call("PUT", "/products/" + std::to_string(id), admin, R"({"stock":)" + stock + "}");
  };
  const auto new_product = [&](const std::string& field, const std::string& value) {
    // Numbers the names so that each new product's name is different. The field under test is
    // appended to an otherwise valid body, which sells without a barcode and so needs none.
    static int n = 0;
    return json_call("POST", "/products", admin,
                     R"({"name":"حد )" + std::to_string(++n) + R"(","sell_without_barcode":true,"price":1,")" + field +
                         R"(":)" + value + "}");
  };
  const std::string quantity_past = std::string("422 ") + kQuantityText;
  const auto refused = [](const char* text) { return std::string("400 ") + text; };

  // An empty prepare means there is nothing to set up. The expected outcome is written in the form
  // the outcome() function gives.
  struct Case {
    const char* name;
    std::function<void()> prepare;  // before the footprint is taken
    std::function<HttpReply()> send;
    std::string outcome;
  };
  // The cases run in order on one shop and build on each other. The returned cases need the line
  // from "sold at the column", the second purchase confirmation needs the stock filled by the
  // first, and the session cases add up to a total checked at the end. Reordering, removing or
  // repeating an accepted case changes what later ones find.
  const std::vector<Case> cases = {
      // The quantity column, NUMERIC(10, 3), through each way in.
      {"new product's stock at the column", {}, new_product("stock", "9999999.999"), "200"},
      {"new product's stock just past", {}, new_product("stock", "10000000"), quantity_past},
      {"new product's stock far past", {}, new_product("stock", "1e15"), quantity_past},
      {"new product's minimum at the column", {}, new_product("min_stock", "9999999.999"), "200"},
      {"new product's minimum just past", {}, new_product("min_stock", "9999999.9995"), quantity_past},
      {"updated stock at the column", {}, put_stock(edit, "9999999.999"), "200"},
      {"updated stock just past", {}, put_stock(edit, "10000000"), quantity_past},
      {"updated stock far past", {}, put_stock(edit, "1e300"), quantity_past},
      {"counted at the column", {}, count("9999999.999"), "200"},
      {"counted just past", {}, count("10000000"), quantity_past},
      {"counted far past", {}, count("9e15"), quantity_past},
      {"purchased at the column", {}, purchase("[" + purchase_line(cent, "9999999.999", "1") + "]"), "200"},
      {"purchased just past", {}, purchase("[" + purchase_line(cent, "10000000", "1") + "]"), quantity_past},
      {"purchased far past", {}, purchase("[" + purchase_line(cent, "9e15", "1") + "]"), quantity_past},
      {"sold at the column", {}, sold(sold_invoice, sold_line, sale(cashier, lines({line(bulk, "9999999")}))), "200"},
      {"sold just past", {}, sale(cashier, lines({line(bulk, "10000000")})), quantity_past},
      {"sold far past", {}, sale(cashier, lines({line(bulk, "1e15")})), quantity_past},
      {"synced at the column", {}, sync(lines({line(bulk_sync, "9999999")})), "200 ok"},
      {"synced just past", {}, sync(lines({line(bulk_sync, "10000000")})), quantity_past},
      {"synced far past", {}, sync(lines({line(bulk_sync, "1e15")})), quantity_past},
      {"returned at the column", {}, returned(sold_invoice, sold_line, "9999999"), "200"},
      {"returned just past", {}, returned(sold_invoice, sold_line, "10000000"), quantity_past},
      {"returned far past", {}, returned(sold_invoice, sold_line, "1e308"), quantity_past},
      // The stock a change leaves, in the same column.
      {"purchase confirmed up to the column", make_draft("[" + purchase_line(fill, "0.999", "1") + "]"),
       on_draft("POST", "/confirm", ""), "200"},
      {"purchase confirmed a thousandth past", make_draft("[" + purchase_line(fill, "0.001", "1") + "]"),
       on_draft("POST", "/confirm", ""), refused("مخزون المنتج 'سائب' يتجاوز الحد المسموح به")},
      {"purchase confirmed far past", make_draft("[" + purchase_line(fill, "9999999.999", "1") + "]"),
       on_draft("POST", "/confirm", ""), refused("مخزون المنتج 'سائب' يتجاوز الحد المسموح به")},
      {"return up to the column",
       [&] {
         // Sells 5 so that there is a line to return from, then sets the stock to 9999998.999.
         // Returning 1 fills the column; the two cases after it ask for 1 and 4 of the 4 units
         // still returnable, so only the stock bound can refuse them.
         sold(back_invoice, back_line, sale(cashier, lines({line(back, "5")})))();
         put_stock(back, "9999998.999")();
       },
       returned(back_invoice, back_line, "1"), "200"},
      {"return a unit past", {}, returned(back_invoice, back_line, "1"), refused("مخزون المنتج 'مرتجع' يتجاوز الحد المسموح به")},
      {"return far past", {}, returned(back_invoice, back_line, "4"), refused("مخزون المنتج 'مرتجع' يتجاوز الحد المسموح به")},
      // A sale's line amount, total and the session's total, NUMERIC(10, 2).
      {"line amount at the column", {}, sale(cashier, lines({line(top, "1")})), "200"},
      {"line amount a cent past", {}, sale(cashier, lines({line(half, "2")})), refused(kLineText)},
      {"line amount far past", {}, sale(cashier, lines({line(top, "9999998")})), refused(kLineText)},
      {"invoice total at the column", {}, sale(cashier, lines({line(near, "1"), line(cent, "1")})), "200"},
      {"invoice total a cent past", {}, sale(cashier, lines({line(top, "1"), line(cent, "1")})), refused(kSumText)},
      {"invoice total far past", {}, sale(cashier, lines({line(top, "1")}, 1000)), refused(kSumText)},
      // The session's total is a statistic: it passes its column and the sales go on.
      {"session total at the column", {}, sale(in_session, lines({line(top, "1")})), "200"},
      {"session total a cent past", {}, sale(in_session, lines({line(cent, "1")})), "200"},
      {"session total far past", {}, sale(in_session, lines({line(top, "1")})), "200"},
      {"synced line amount at the column", {}, sync(lines({line(top, "1")})), "200 ok"},
      {"synced line amount a cent past", {}, sync(lines({line(half, "2")})), std::string("200 error ") + kLineText},
      {"synced total far past", {}, sync(lines({line(top, "1")}, 1000)), std::string("200 error ") + kSumText},
      // Returns of lines sold before amounts were bounded.
      {"refund of a line at the column", {}, a_return(top_line.first, {{top_line.second[0], "1"}}), "200"},
      {"refund of a line a cent past", {}, a_return(past_line.first, {{past_line.second[0], "2"}}), refused(kLineText)},
      {"refund of a line far past", {}, a_return(top_line.first, {{top_line.second[0], "9999998"}}), refused(kLineText)},
      {"refund total a cent past", {}, a_return(two_lines.first, {{two_lines.second[0], "1"}, {two_lines.second[1], "1"}}),
       refused(kReturnText)},
      {"refunds of an invoice a cent past", {}, a_return(all_returned.first, {{all_returned.second[0], "1"}}),
       refused(kReturnedText)},
      // A purchase's line amount and total, NUMERIC(12, 2).
      {"purchase line at the column", {}, purchase("[" + purchase_line(cent, "100", "99999999.99") + "]"), "200"},
      {"purchase line a cent past", {}, purchase("[" + purchase_line(cent, "1000", "10000000") + "]"), refused(kPurchaseLineText)},
      {"purchase line far past", {}, purchase("[" + purchase_line(cent, "9999999.999", "99999999.99") + "]"),
       refused(kPurchaseLineText)},
      {"purchase total at the column", {},
       purchase("[" + purchase_line(cent, "100", "99999999.99") + "," + purchase_line(cent, "1", "0.99") + "]"), "200"},
      {"purchase total a cent past", {},
       purchase("[" + purchase_line(cent, "100", "99999999.99") + "," + purchase_line(cent, "1", "1") + "]"),
       refused(kPurchaseText)},
      {"purchase total far past", {}, purchase(lines({purchase_line(cent, "100", "99999999.99")}, 100)), refused(kPurchaseText)},
      {"updated purchase total a cent past", make_draft("[" + purchase_line(cent, "1", "1") + "]"),
       on_draft("PUT", "", R"({"items":[)" + purchase_line(cent, "100", "99999999.99") + "," + purchase_line(cent, "1", "1") + "]}"),
       refused(kPurchaseText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs ahead of the footprint, because a draft or sale made as preparation is a write of its
    // own and must not count against the refusal being tested.
    if (c.prepare) c.prepare();
    const std::string before = footprint();
    const HttpReply r = c.send();
    EXPECT_EQ(outcome(r), c.outcome) << r.body.substr(0, 400);
    // A refusal is an answer that does not start with 200, or a sync answer that does but holds an
    // element with an error. Accepted cases are left out, as they are meant to write.
    if (c.outcome.rfind("200", 0) != 0 || c.outcome.find("error") != std::string::npos) {
      EXPECT_EQ(footprint(), before) << "a refusal writes nothing";
    }
  }
  // What the accepted cases left at the top of their columns.
  db::Session s = shop_.session();
  const auto stored = [&](const std::string& sql, std::int64_t id, int places) {
    db::Statement st = s.prepare(sql);
    st.bind_all(id);
    // A query without a row gives "none", so the comparison fails with a readable text.
    return st.step() ? db::get_decimal(st, 0, places).to_string() : std::string("none");
  };
  // Four ways to the same limit: a sale returned in full, a confirmed purchase, an updated and
  // counted stock, and a return on top of an edited stock. The refused attempts in between must
  // have left it alone.
  for (const auto id : {bulk, fill, edit, back}) {
    EXPECT_EQ(stored("SELECT stock FROM products WHERE id = ?", id, 3), "9999999.999") << id;
  }
  // The three accepted sales of the second cashier: 99999999.99 + 0.01 + 99999999.99. The sum is
  // stored in full although it is past the bound an invoice total must keep.
  EXPECT_EQ(stored("SELECT total_sales FROM sessions WHERE user_id = ?", shop_.id("cash2"), 2), "199999999.99");
  EXPECT_EQ(stored("SELECT returned_amount FROM invoices WHERE id = ?", top_line.first, 2), "99999999.99");
}

TEST_F(Bounds, AStockThatPurchasesRaisedPastAHundredThousandCanBeSentBackCountedAndSold) {
  const auto wide = product("واسع", "1.00", "0");
  const std::string admin = client_.login("admin");
  db::Session s = shop_.session();
  models::Supplier supplier;
  supplier.name = "مورد";
  supplier.is_active = true;
  models::insert(s, supplier);
  s.commit();
  // Two purchases of 75000 bring the stock to 150000. Each must be confirmed, since it is the
  // confirmation that adds the goods to the stock.
  for (int i = 0; i < 2; ++i) {
    const json draft = ShopClient::ok(call("POST", "/purchases", admin,
                                           json{{"supplier_id", supplier.id}, {"invoice_number", "P"},
                                                {"purchase_date", "2026-01-02T10:00:00"},
                                                {"items", {{{"product_id", wide}, {"quantity", 75000}, {"purchase_price", 1}}}}}));
    ShopClient::ok(call("POST", "/purchases/" + std::to_string(draft["id"].get<std::int64_t>()) + "/confirm", admin));
  }
  // Looks the product up in the list by its id and returns it as the API presents it, so the test
  // can send back the very values a client would have read.
  const auto read_back = [&] {
    for (const json& p : ShopClient::ok(call("GET", "/products", admin)))
      if (p["id"] == wide) return p;
    return json();
  };
  const std::string target = "/products/" + std::to_string(wide);
  const json read = read_back();
  EXPECT_EQ(read["stock"], 150000);
  json sent_back = json::object();
  // Copies the fields unchanged from the answer. An update check stricter than what purchases can
  // build up would refuse the stock the application has just reported.
  for (const char* key : {"name", "price", "buy_price", "stock", "min_stock", "unit", "is_weighted", "is_sellable"}) sent_back[key] = read[key];
  EXPECT_EQ(ShopClient::ok(call("PUT", target, admin, sent_back))["stock"], 150000);
  const HttpReply counted = call("POST", "/inventory/counts", admin,
                                 json{{"count_type", "daily"}, {"count_date", "2026-01-02T10:00:00"},
                                      {"items", {{{"product_id", wide}, {"counted_quantity", 150000}}}}});
  EXPECT_EQ(counted.status, 200) << counted.body;
  const json sold = ShopClient::ok(call("POST", "/invoices", client_.login("cash1"),
                                        json{{"items", {{{"product_id", wide}, {"quantity", 120000}, {"price", 0}}}}}));
  EXPECT_EQ(sold["final_total"].get<double>(), 120000.0);
  // 150000 less the 120000 sold. The steps before must have kept the stock as it was: the update
  // sent the same figure back and the count found it again.
  EXPECT_EQ(read_back()["stock"], 30000);
}

// A NUL byte after a body's value once ended what the parser read: the value before it was taken
// and the rest dropped. Each kind of route refuses such a body at the NUL and stores nothing.
TEST_F(Bounds, ABodyWithANulAfterItsValueIsRefusedAtTheNulAndStoresNothing) {
  const auto water = product("ماء", "2.50", "100");
  const std::string admin = client_.login("admin");
  const std::string cashier = client_.login("cash1");
  const std::string sale = with(R"({"items":[{"product_id":{P},"quantity":1,"price":0}],"offline_uuid":"n-1"})", "{P}", water);
  const struct {
    const char* name;
    std::string target;
    std::string token;  // empty: none, as the phone holding a pairing code has
    std::string value;
  } cases[] = {
      {"category", "/categories", admin, R"({"name":"a"})"},
      {"sale", "/invoices", cashier, sale},
      {"offline sync", "/invoices/sync", cashier, "[" + sale + "]"},
      {"pairing code", "/sessions/mobile-bootstrap/consume", "", R"({"bootstrap_token":"code"})"},
  };
  // The footprint does not cover this table, and the first case would write to it, so it is
  // counted separately.
  const auto categories = [&] { return shop_.session().scalar<std::int64_t>("SELECT COUNT(*) FROM categories"); };
  const std::string before = footprint();
  const std::int64_t categories_before = categories();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The NUL is built by length, since a "\0" literal would convert to an empty string. A
    // complete value stands on both sides, so a parser stopping at the NUL would find a valid body
    // and accept it.
    const std::string body = c.value + std::string(1, '\0') + c.value;
    HttpCall request{"POST", c.target, {{"Content-Type", "application/json"}}, body};
    // The pairing code case has no token and goes out without the header, so its refusal has to
    // come from the body.
    if (!c.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.token);
    const HttpReply r = backend_.request(request);
    ASSERT_EQ(r.status, 422) << r.body;
    const json detail = json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["type"], "json_invalid");
    // The position is the zero-based offset of the NUL, which equals the length of the value
    // before it. For {"name":"a"} that is 12, so the path is ["body", 12].
    EXPECT_EQ(detail[0]["loc"], json::array({"body", c.value.size()}));
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(categories(), categories_before);
  }
}

TEST_F(Bounds, ControlCharactersInNamesAndUsernamesAreRefused) {
  using namespace std::string_literals;
  const std::string admin = client_.login("admin");
  struct Case {
    // Besides the name, a case holds the route, the body and the path of the one expected error. A
    // null loc marks a body that must be accepted, and its msg is then not read.
    const char* name;
    std::string target;
    json body;
    json loc;  // empty: accepted
    const char* msg;
  };
  const auto user = [](const std::string& name, const std::string& username) {
    return json{{"name", name}, {"username", username}, {"password", "secret-pass"}, {"role", "cashier"}};
  };
  // The s suffix keeps the characters after an embedded NUL, where a plain literal would end. The
  // rules differ by field: usernames and offline ids refuse tabs or line breaks, and usernames
  // also characters that steer text direction, whereas the accepted cases have line breaks and a
  // tab in names.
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
      {"offline id with SOH", "/invoices/sync", json::array({{{"items", json::array()}, {"offline_uuid", "u-\x01"}}}),
       {"body", 0, "offline_uuid"}, kTextText},
      {"offline id with a line break", "/invoices", {{"items", json::array()}, {"offline_uuid", "u-1\nu-2"}},
       {"body", "offline_uuid"}, kTextText},
      {"offline id with a tab", "/invoices", {{"items", json::array()}, {"offline_uuid", "u-1\tu-2"}},
       {"body", "offline_uuid"}, kTextText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = call("POST", c.target, admin, c.body);
    // Accepted cases leave the loop here, before a null msg could be compared.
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
  // Only the accepted cases may have left rows: one user besides the accounts named in the query,
  // one product and no supplier. A refusal that had stored its row anyway would raise one of these
  // counts.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE username NOT IN ('admin','super','cash1','cash2','cash3')"), 1);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM products"), 1);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM suppliers"), 0);
}

// The fake Bot API, listening and named to the app before the app is built.
struct WithDeliveryBot {
  // The members are built in this order, and the bot must be listening first, because its address
  // is what the next member puts into the environment.
  testing::FakeBotApi bot_;
  testing::ScopedEnv api_{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()};
  testing::ScopedEnv token_{"TELEGRAM_BOT_TOKEN", std::string("123:abc")};
};

// The order of the bases matters: WithDeliveryBot is built before Bounds, so both variables are
// set when the backend starts, and it is destroyed after Bounds, so they outlast the backend.
class BoundsDelivery : protected WithDeliveryBot, public Bounds {};

TEST_F(BoundsDelivery, AnInvoiceListingANameStoredWithControlsStillPrints) {
  using namespace std::string_literals;
  // Written before names were checked: a NUL, a bell and an escape inside the product's name.
  const auto tea = shop_.add_product("شاي\0 أخضر\x07 \x1b"s + "ممتاز", false);
  // Seeded directly, as the product above is, so that the customer's name can hold a NUL between
  // its two parts.
  const auto id = shop_.add_invoice(shop_.id("cash1"), "2025-03-15 10:05:00", "محمد\0علي"s, true, {{tea, "2"}});
  // Gives the invoice the same phone number as the customer inserted next, whose row holds a chat
  // id and an activated status.
  shop_.exec("UPDATE invoices SET customer_phone = '0599123456' WHERE id = ?", id);
  shop_.exec(
      "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, created_at, "
      "updated_at) VALUES ('محمد', '0599123456', '777001', 'activated', '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  const std::string token = client_.login("cash1");
  const HttpReply sent = call("POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf", token);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto docs = bot_.requests("sendDocument");
  // Exactly one document must have reached the bot; the lines below read the PDF from that upload.
  ASSERT_EQ(docs.size(), 1u);
  const testing::PdfReader pdf(docs[0].form.at("document").value);
  const std::string text = pdf.text();
  // The words are searched for one by one, which leaves the spacing between them open. The
  // customer's name is expected as one word, because dropping the NUL joins its two parts with no
  // gap.
  for (const char* word : {"شاي", "أخضر", "ممتاز", "محمدعلي"}) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace zentill::e2e
