// A store file brought back from elsewhere may hold any 64-bit number in its money and quantity
// columns. The real backend, on a shop of a few hundred sales into which such numbers are written
// with raw SQLite, answers every report, list and view (with its figures, or refusing a stored
// form it cannot show as a list refuses one), refuses the writes that would compute with them,
// stays up, and no sanitizer has anything to report.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "schemas/field_kinds.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/shop_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Builds a shop in a temporary store file, starts the real backend on it, and writes 64-bit
// extremes into chosen cells through a second connection while the server runs. The first test
// records each route's answer on ordinary data, then for each case plants the values, sends the
// same routes again, compares, and puts the old values back. The second test plants two values and
// checks the dashboard's sums against those read before. Both share the shop's connection, row ids
// and signed tokens, so the shop has to be filled, and then started, before a request is sent.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The lower end has no positive counterpart in 64 bits: negating -2^63 overflows, so it exercises
// arithmetic that 2^63-1 does not.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The shop: a category, 150 products (one of which, "target", takes the edge values), 400 sales
// of today with their lines, returns, batches and movements; one manager and one cashier.
struct ExtremesShop {
  // Declaration order matters. The engine opens a file inside this folder, so the folder comes
  // first, and destruction runs in reverse: the backend goes before the engine, and the folder
  // goes last.
  TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  std::int64_t admin = 0, cashier = 0, category = 0;
  std::int64_t target = 0, twin = 0, third = 0;  // products
  std::int64_t invoice = 0, line = 0;       // a sale of the target and its line
  std::int64_t refund = 0, refund_line = 0;  // a return against it
  std::int64_t batch = 0, movement = 0;
  std::int64_t purchase = 0;                // a draft buying the target
  // Fixed once when the shop is made, so a run that crosses midnight still asks for the day its
  // sales carry. It is a UTC day, which is why start() gives the backend UTC as its time zone.
  sys_days today = floor<days>(system_clock::now());  // of the sales, named in every report's query
  std::unique_ptr<BackendProcess> backend;
  std::string admin_token, cashier_token;

  // Everything is written in one transaction, and the session ends with the constructor, so the
  // server started later finds a complete, committed shop.
  ExtremesShop() {
    db::Session s = engine.session();
    models::create_missing_tables(s);
    testing::ShopRows rows{s};
    admin = rows.user("boss", "admin");
    cashier = rows.user("desk", "cashier");
    category = rows.category("مواد");
    // Spreads times from 00:05 up to 10:04 of the day; the modulo keeps every one of them on that
    // day. For example, at(30) is 00:35.
    const auto at = [&](int minute) {
      return time::format_storage(time::Timestamp{today} + minutes{5 + minute % 600});
    };
    // Ten days ahead falls inside the 30 days that the expiry route asks for.
    const auto soon = std::optional<time::Timestamp>(time::Timestamp{today} + days{10});
    std::vector<std::int64_t> products;
    // The remainders mix the rows: every third product gets the category, every seventh the small
    // figure 2, every eleventh the near date. For i = 3 the call passes the category, "43", no
    // date, "8.50" and "5.25".
    for (int i = 0; i < 150; ++i) {
      products.push_back(rows.product("صنف " + std::to_string(i), i % 3 == 0 ? std::optional(category) : std::nullopt,
                                      std::to_string(i % 7 == 0 ? 2 : 40 + i), "5", i % 11 == 0 ? soon : std::nullopt,
                                      std::to_string(5 + i % 20) + ".50", std::to_string(2 + i % 9) + ".25"));
    }
    // The indexes are relied on further down. Product 3 is in the category (3 % 3 is 0) while 4
    // and 5 are in none, so a report filtered by category meets only one of the three; and the
    // expected batch message quotes the name ending in 3.
    target = products[3];
    twin = products[4];
    third = products[5];
    for (int n = 0; n < 400; ++n) {
      // The lines need the invoice's id, so it is inserted with a zero total, which is replaced
      // once its lines have been added up.
      const std::int64_t id = rows.invoice({at(n), "0.00", cashier, n % 3 ? "cash" : "card"});
      std::int64_t cents = 0;
      // Gives one to three lines per sale. For n = 1 there are two, of 187 and 188 cents, written
      // as "1.87" and "1.88", and the invoice total becomes 3.75.
      for (int k = 0; k <= n % 3; ++k) {
        const std::int64_t product = products[static_cast<std::size_t>((n * 7 + k * 13) % 150)];
        const std::int64_t amount = 150 + (n * 37 + k) % 4000;
        cents += amount;
        // The two digits after the point are written separately so that a zero among them is kept:
        // 205 cents gives "2.05", not "2.5".
        rows.line(id, product, std::to_string(1 + k), std::to_string(amount / 100) + "." + std::to_string(amount % 100 / 10) + std::to_string(amount % 10));
      }
      s.exec("UPDATE invoices SET total = ?, final_total = ? WHERE id = ?", static_cast<double>(cents) / 100,
             static_cast<double>(cents) / 100, id);
      // Returns one piece from the first line of every thirteenth sale. That line has quantity 1
      // and is worth at least 150 cents, so a refund of 1.50 never exceeds it.
      if (n % 13 == 0) {
        const auto item = s.scalar<std::int64_t>("SELECT MIN(id) FROM invoice_items WHERE invoice_id = ?", id);
        const auto pid = s.scalar<std::int64_t>("SELECT product_id FROM invoice_items WHERE id = ?", item);
        rows.refund_line(rows.refund(id, at(n + 1), "1.50", cashier), item, pid, "1", "1.50");
      }
    }
    // The target's own sale: enough pieces for a return in every case, and a return already made.
    invoice = rows.invoice({at(30), "120.00", cashier});
    // 1000 pieces for 120.00 make 0.12 a piece, the amount refunded below for one. Each return
    // that succeeds uses up another piece, and the test sends one on every pass over the routes.
    line = rows.line(invoice, target, "1000", "120.00");
    refund = rows.refund(invoice, at(31), "0.12", cashier);
    refund_line = rows.refund_line(refund, line, target, "1", "0.12");
    models::ProductBatch b;
    b.product_id = target;
    b.batch_number = "L-1";
    b.expiry_date = soon;
    b.received_quantity = testing::dec("50");
    b.available_quantity = testing::dec("50");
    b.purchase_price = testing::dec("3.00");
    b.received_at = time::Timestamp{today};
    batch = models::insert(s, b);
    models::StockMovement m;
    m.product_id = target;
    m.movement_type = "adjustment";
    m.quantity = testing::dec("4");
    m.unit_cost = testing::dec("3.00");
    m.reference_type = "manual";
    m.created_at = time::Timestamp{today};
    movement = models::insert(s, m);
    models::Supplier supplier;
    supplier.name = "مورد";
    // The supplier has to be inserted before the purchase, which reads the new id from the object
    // itself.
    models::insert(s, supplier);
    models::Purchase p;
    p.supplier_id = supplier.id;
    p.invoice_number = "P-1";
    p.purchase_date = time::Timestamp{today};
    // Kept equal to its single line, 10 pieces at 3.00, so the purchase is consistent before any
    // value is planted.
    p.subtotal = p.total_amount = testing::dec("30.00");
    p.created_by = admin;
    purchase = models::insert(s, p);
    models::PurchaseItem pi;
    pi.purchase_id = purchase;
    pi.product_id = target;
    pi.quantity = testing::dec("10");
    pi.purchase_price = testing::dec("3.00");
    pi.line_total = testing::dec("30.00");
    models::insert(s, pi);
    s.commit();
  }

  // Kept apart from the constructor because a gtest ASSERT returns from the function it is in,
  // which works in a void function but not in a constructor.
  void start() {
    backend = std::make_unique<BackendProcess>(std::map<std::string, std::string>{{"APP_TIMEZONE", "UTC"}}, dir.path());
    ASSERT_TRUE(backend->start()) << backend->stderr_text();
    // One hour from now, in seconds since the epoch; the tokens have to outlast every pass over
    // the routes.
    const auto exp = duration_cast<seconds>(system_clock::now().time_since_epoch() + hours(1)).count();
    // The tokens are signed here instead of being fetched by a login, so the key must be the one
    // this backend process was given, and it can be read only once the process object exists.
    const std::string key = backend->env()["SECRET_KEY"];
    admin_token = auth_service::detail::_sign_token({{"sub", std::to_string(admin)}, {"role", "admin"}, {"exp", exp}}, key);
    cashier_token =
        auth_service::detail::_sign_token({{"sub", std::to_string(cashier)}, {"role", "cashier"}, {"exp", exp}}, key);
  }

  HttpReply call(const std::string& token, const std::string& method, const std::string& target_path,
                 const std::string& body = "") const {
    HttpCall c{method, target_path, {{"Authorization", "Bearer " + token}}, body};
    if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
    return backend->request(c);
  }
};

// One stored value written over another: table, column, the row (a member of the shop) and the value.
struct Write {
  // Both names are pasted into SQL text, since a table or column cannot be bound as a parameter.
  // They come only from the literals in the case table.
  std::string table, column;
  // A pointer to member, so that a case names a row without holding its id; the id is read as
  // shop.*w.row when the value is written or restored.
  std::int64_t ExtremesShop::*row;
  std::int64_t value;
};

// A request and who sends it.
struct Route {
  std::string name;
  std::string method, target;
  bool as_cashier = false;
  std::string body;
};

// Lists the requests in sending order, reads before writes, so that within a pass the lists are
// read before that pass's own sale, return and count. The names are the keys by which the cases
// state what they expect, so renaming a route means renaming it there too.
std::vector<Route> routes(const ExtremesShop& shop) {
  const year_month_day today{shop.today};
  char first[16], day[16];
  std::snprintf(first, sizeof first, "%04d-%02u-01", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                static_cast<unsigned>(today.day()));
  // One query string carries both a day and its month, for instance date=2026-01-15&month=2026-01,
  // the month being the first seven characters of the first-of-month text.
  const std::string on = std::string("date=") + day + "&month=" + std::string(first).substr(0, 7);
  const std::string from = std::string("&date_from=") + day;
  const std::string invoice = std::to_string(shop.invoice);
  const std::string target = std::to_string(shop.target);
  return {
      {"dashboard today", "GET", "/reports/dashboard?preset=today" + from},
      {"dashboard week", "GET", "/reports/dashboard?preset=week" + from},
      {"dashboard month", "GET", "/reports/dashboard?preset=month" + from},
      {"dashboard custom", "GET", std::string("/reports/dashboard?preset=custom&date_from=") + first + "&date_to=" + day},
      {"dashboard category", "GET", "/reports/dashboard?preset=month" + from + "&category_id=" + std::to_string(shop.category)},
      {"dashboard payment", "GET", "/reports/dashboard?preset=month" + from + "&payment_method=cash"},
      {"daily", "GET", "/reports/daily?" + on},
      {"returns summary", "GET", "/reports/returns-summary?" + on},
      {"cashiers", "GET", "/reports/cashiers?" + on},
      {"cashiers csv", "GET", "/reports/cashiers/export/csv?" + on},
      {"sales insights", "GET", "/reports/sales-insights?" + on},
      {"stock report", "GET", "/reports/inventory"},
      {"expiry report", "GET", "/reports/expiry?days=30"},
      {"employee activity", "GET", "/reports/employee-activity"},
      {"products", "GET", "/products"},
      {"product alerts", "GET", "/products/alerts"},
      {"inventory overview", "GET", "/inventory/overview"},
      {"inventory stock", "GET", "/inventory/stock"},
      {"low stock", "GET", "/inventory/low-stock"},
      {"near expiry", "GET", "/inventory/near-expiry"},
      {"batches", "GET", "/inventory/batches"},
      {"movements", "GET", "/inventory/movements"},
      {"counts", "GET", "/inventory/counts"},
      {"purchases", "GET", "/purchases"},
      {"invoices", "GET", "/invoices"},
      {"invoice", "GET", "/invoices/" + invoice},
      {"invoice returns", "GET", "/returns/invoice/" + invoice},
      {"invoices csv", "GET", "/invoices/export/csv"},
      {"sale", "POST", "/invoices", true, R"({"items":[{"product_id":)" + target + R"(,"quantity":1,"price":0}]})"},
      {"return", "POST", "/returns", true,
       R"({"invoice_id":)" + invoice + R"(,"items":[{"invoice_item_id":)" + std::to_string(shop.line) +
           R"(,"quantity":1}]})"},
      {"product change", "PUT", "/products/" + target, false, R"({"min_stock":5})"},
      {"invoice paid", "PUT", "/invoices/" + invoice + "/pay", false, "{}"},
      {"purchase change", "PUT", "/purchases/" + std::to_string(shop.purchase), false, R"({"notes":"مراجعة"})"},
      {"count", "POST", "/inventory/counts", false,
       R"({"count_type":"daily","count_date":"2026-01-02T10:00:00","items":[{"product_id":)" + target +
           R"(,"counted_quantity":7}]})"},
  };
}

// The keys of an answer's objects, in order, through its objects and the first element of its
// arrays: what an edge value may change is the figures, never the shape.
std::string shape(const json& j) {
  // The object {"a":1,"b":[{"c":2}]} becomes {a:,b:[{c:,}],}. The library's default object sorts
  // its keys, so the order in the reply does not matter. A plain value adds nothing, so a number
  // and a null look alike, and an array of plain values looks like an empty one.
  if (j.is_object()) {
    std::string out = "{";
    for (const auto& [key, value] : j.items()) out += key + ":" + shape(value) + ",";
    return out + "}";
  }
  if (j.is_array()) return j.empty() ? "[]" : "[" + shape(j.front()) + "]";
  return "";
}

// Shapes agree where both have them: an array empty in one of the two says nothing.
bool same_shape(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::size_t i = 0, k = 0;
  // Walks both texts together. With {x:[],} against {x:[{c:,}],} the two agree up to the bracket,
  // then the empty pair is matched with the whole bracketed part of the other text, and the walk
  // goes on at the comma.
  while (i < a.size() && k < b.size()) {
    if (a.compare(i, 2, "[]") == 0 && b[k] == '[') {
      int depth = 0;
      // The first round counts the opening bracket itself, so the depth is 1 before it is tested.
      // The index moves on before each test and so ends just past the matching closing bracket,
      // nested arrays included.
      do depth += b[k] == '[' ? 1 : b[k] == ']' ? -1 : 0;
      while (++k < b.size() && depth > 0);
      i += 2;
    } else if (b.compare(k, 2, "[]") == 0 && a[i] == '[') {
      // The same skip with the roles exchanged, for when the empty array is in the second text.
      int depth = 0;
      do depth += a[i] == '[' ? 1 : a[i] == ']' ? -1 : 0;
      while (++i < a.size() && depth > 0);
      k += 2;
    } else if (a[i++] != b[k++]) {
      return false;
    }
  }
  // Both texts must be used up; otherwise a shape that is only the beginning of the other would
  // pass.
  return i == a.size() && k == b.size();
}

TEST(StoredExtremes, EveryRouteAnswersOrRefusesAndTheBackendStaysUp) {
  ExtremesShop shop;
  shop.start();
  const std::vector<Route> all = routes(shop);
  const auto send = [&](const Route& r) {
    return shop.call(r.as_cashier ? shop.cashier_token : shop.admin_token, r.method, r.target, r.body);
  };
  // Before any edge value: every route answers, and its shape is kept.
  std::map<std::string, std::string> shapes;
  // This pass also carries out every write once, so the cases start from a shop that already has
  // this sale, return, payment and count in it.
  for (const Route& r : all) {
    const HttpReply reply = send(r);
    ASSERT_EQ(reply.status, 200) << r.name << ": " << reply.body.substr(0, 300);
    // Parsing without exceptions marks a body that is not JSON as discarded. The CSV exports thus
    // get no shape, and later only their status is checked.
    const json j = json::parse(reply.body, nullptr, false);
    if (!j.is_discarded()) shapes[r.name] = shape(j);
  }

  // A write that reads an unreadable stored number is turned away with its text.
  const std::string product_text = schemas::stored_number_unreadable("المنتج #" + std::to_string(shop.target));
  const std::string count_text = schemas::stored_number_unreadable("أصناف الجرد");
  const std::string batch_text = schemas::stored_number_unreadable("دفعات المنتج 'صنف 3'");
  const std::string return_text = schemas::kNumberOutOfRange;
  const std::string purchase_text = schemas::stored_number_unreadable("فاتورة الشراء أو أصنافها");
  const std::string invoice_text = schemas::stored_number_unreadable("الفاتورة #" + std::to_string(shop.invoice));
  // The lists that read each product (the invoices' too, with their lines' products) refuse it.
  const std::set<std::string> product_lists = {"products", "product alerts", "inventory overview", "inventory stock",
                                               "low stock", "invoices", "invoice"};
  const auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // States only the exceptions. A route named in neither set must answer 200 with its recorded
  // shape, and the refused set is looked at first. A misspelt name would match no route, and the
  // real one would then be expected to answer 200.
  struct Case {
    std::string name;
    std::vector<Write> writes;
    std::set<std::string> refused;                   // 500 "Internal Server Error", as a list refuses a stored form
    std::map<std::string, std::string> turned_away;  // writes answered 400 with this text
  };
  using S = ExtremesShop;
  // Paying the invoice is absent because it is expected to succeed whatever the product holds.
  const std::map<std::string, std::string> product_writes = {
      {"sale", product_text}, {"return", return_text}, {"count", count_text}, {"product change", product_text},
      {"purchase change", purchase_text}};
  // Three products are needed because (2^63-1)^2 is just under 2^126: two of them still fit a
  // signed 128-bit sum, three do not. The two invoice totals differ in the same way: other
  // positive sales push 2^63-1 past the top of 64 bits, but bring -2^63 back into range, so only
  // the first makes the daily and cashier reports refuse.
  const std::vector<Case> cases = {
      {"price -2^63", {{"products", "price", &S::target, kMin}}, product_lists, product_writes},
      {"stock 2^63-1", {{"products", "stock", &S::target, kMax}}, product_lists, product_writes},
      {"stock -2^63", {{"products", "stock", &S::target, kMin}}, product_lists, product_writes},
      {"buying price 2^63-1", {{"products", "buy_price", &S::target, kMax}}, product_lists, product_writes},
      {"price -2^63, buying price and stock 2^63-1",
       {{"products", "price", &S::target, kMin}, {"products", "buy_price", &S::target, kMax},
        {"products", "stock", &S::target, kMax}},
       product_lists,
       product_writes},
      // Three products whose values' products pass 128 bits once added up: the stock values and
      // the margin are refused; a category holding one of them answers.
      {"three products at the top price and stock",
       {{"products", "price", &S::target, kMax}, {"products", "stock", &S::target, kMax},
        {"products", "price", &S::twin, kMax}, {"products", "stock", &S::twin, kMax},
        {"products", "price", &S::third, kMax}, {"products", "stock", &S::third, kMax}},
       with(product_lists, {"dashboard today", "dashboard week", "dashboard month", "dashboard custom",
                            "dashboard payment", "stock report"}),
       product_writes},
      // The SQL sums of the operational reports refuse a total past 64 bits; the dashboard folds
      // in 128 and answers.
      {"invoice total 2^63-1",
       {{"invoices", "total", &S::invoice, kMax}, {"invoices", "final_total", &S::invoice, kMax}},
       {"daily", "cashiers", "cashiers csv", "invoice", "invoice returns", "invoices csv"},
       {{"return", return_text}, {"invoice paid", invoice_text}}},
      {"invoice total -2^63",
       {{"invoices", "total", &S::invoice, kMin}, {"invoices", "final_total", &S::invoice, kMin}},
       {"invoice", "invoice returns", "invoices csv"},
       {{"return", return_text}, {"invoice paid", invoice_text}}},
      {"invoice line 2^63-1", {{"invoice_items", "subtotal", &S::line, kMax}, {"invoice_items", "price", &S::line, kMax}},
       {"sales insights", "invoice", "invoices csv"},
       {{"return", return_text}}},
      {"invoice line quantity -2^63", {{"invoice_items", "quantity", &S::line, kMin}},
       {"invoice", "invoices csv"},
       {{"return", return_text}}},
      {"refund 2^63-1 and its line -2^63",
       {{"invoice_returns", "total_refunded", &S::refund, kMax}, {"invoice_return_items", "subtotal", &S::refund_line, kMin}},
       {"daily", "returns summary", "cashiers", "cashiers csv", "invoice returns"},
       {}},
      {"batch 2^63-1 and movement -2^63",
       {{"product_batches", "available_quantity", &S::batch, kMax}, {"stock_movements", "quantity", &S::movement, kMin}},
       {"batches", "movements", "near expiry"},
       {{"sale", batch_text}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values the case writes over, to be put back after it.
    std::vector<std::string> before;
    {
      // The session has its own block so that it is committed and closed before any request:
      // another process cannot see uncommitted rows, and an open write transaction would block the
      // server's own writes.
      db::Session s = shop.engine.session();
      for (const Write& w : c.writes) {
        // quote() returns the old value as an SQL literal, so a number, a text or a NULL can be
        // pasted back with its type, without this code knowing which it was.
        before.push_back(s.scalar<std::string>("SELECT quote(" + w.column + ") FROM " + w.table + " WHERE id = ?", shop.*w.row));
        s.exec("UPDATE " + w.table + " SET " + w.column + " = ? WHERE id = ?", w.value, shop.*w.row);
        // Reads the cell back, so that a value which did not land is reported here and not as a
        // puzzling answer from a route.
        EXPECT_EQ(s.scalar<std::int64_t>("SELECT " + w.column + " FROM " + w.table + " WHERE id = ?", shop.*w.row), w.value);
      }
      s.commit();
    }
    for (const Route& r : all) {
      SCOPED_TRACE(r.name);
      const HttpReply reply = send(r);
      if (c.refused.count(r.name)) {
        EXPECT_EQ(reply.status, 500) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.body, "Internal Server Error");
      } else if (const auto text = c.turned_away.find(r.name); text != c.turned_away.end()) {
        EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
        // The whole body is compared, so a further key beside the text fails as well.
        EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"detail", text->second}})) << reply.body.substr(0, 300);
      } else {
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        // Moves on to the next route instead of ending the test, so the other routes are still
        // checked and the old values are still put back.
        if (reply.status != 200) continue;
        const json j = json::parse(reply.body, nullptr, false);
        if (shapes.count(r.name)) {
          ASSERT_FALSE(j.is_discarded()) << reply.body.substr(0, 300);
          EXPECT_TRUE(same_shape(shape(j), shapes[r.name])) << shape(j) << "\n" << shapes[r.name];
        }
      }
    }
    // Runs after every route has answered and before the next case plants its values, so that the
    // cases do not add up.
    db::Session s = shop.engine.session();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const Write& w = c.writes[i];
      // The saved literal is joined into the statement, not bound: bound, it would arrive as text,
      // with its quotes or the word NULL as characters.
      s.exec("UPDATE " + w.table + " SET " + w.column + " = " + before[i] + " WHERE id = ?", shop.*w.row);
    }
    s.commit();
  }
  EXPECT_EQ(shop.backend->get("/health").status, 200);
  EXPECT_TRUE(shop.backend->running());
  const std::string err = shop.backend->stderr_text();
  // Staying up is not proof enough, as the undefined behaviour sanitizer by default prints its
  // "runtime error" line and lets the process continue. The error output is therefore searched
  // too.
  for (const char* report : {"runtime error", "AddressSanitizer", "UndefinedBehaviorSanitizer", "LeakSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err.substr(0, 4000);
  }
}

// The figures an edge value makes are the exact sums in 128 bits, never a wrapped 64-bit figure:
// the dashboard's sales with one invoice and one line at 2^63-1 (whole units, so their cents
// saturate at 2^63-1), against the same dashboard before.
TEST(StoredExtremes, DashboardFiguresAddUpPastSixtyFourBits) {
  ExtremesShop shop;
  shop.start();
  const auto dashboard = [&] {
    char day[16];
    const year_month_day d{shop.today};
    std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    const HttpReply reply = shop.call(shop.admin_token, "GET", std::string("/reports/dashboard?preset=today&date_from=") + day);
    // An EXPECT, since this lambda returns a value and an ASSERT could not return from it.
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    return json::parse(reply.body);
  };
  // Finds the product by id, because its rank may change once its line holds the huge value. If it
  // is missing, the failure is recorded and a null is returned.
  const auto target_entry = [&](const json& doc) {
    for (const json& p : doc["series"]["top_products"]) {
      if (p["product_id"] == shop.target) return p;
    }
    ADD_FAILURE() << "the target is not ranked";
    return json();
  };
  const json before = dashboard();
  std::int64_t old_total = 0, old_line = 0;
  {
    db::Session s = shop.engine.session();
    // Read in cents before being overwritten: 120.00 gives 12000. The later comparison needs what
    // was added to the sum, not the new value alone.
    old_total = s.scalar<std::int64_t>("SELECT CAST(ROUND(final_total * 100) AS INTEGER) FROM invoices WHERE id = ?", shop.invoice);
    old_line = s.scalar<std::int64_t>("SELECT CAST(ROUND(subtotal * 100) AS INTEGER) FROM invoice_items WHERE id = ?", shop.line);
    // The invoice's total and its line are set separately because they feed different figures: the
    // first the sales totals, the second the product's revenue.
    s.exec("UPDATE invoices SET final_total = ? WHERE id = ?", kMax, shop.invoice);
    s.exec("UPDATE invoice_items SET subtotal = ? WHERE id = ?", kMax, shop.line);
    s.commit();
  }
  // About 9.22e16 in currency units: 2^63-1 cents less the old 12000, divided by 100.
  const double added_total = (static_cast<double>(kMax) - static_cast<double>(old_total)) / 100.0;
  const double added_line = (static_cast<double>(kMax) - static_cast<double>(old_line)) / 100.0;
  const json after = dashboard();
  // A relative tolerance, since doubles near 9.2e16 lie 16 apart and an exact match cannot be
  // asked for. 1e-12 allows about 92,000 there, while a sum wrapped to the negative side would
  // miss by twice the whole figure.
  const auto near = [](double got, double want) { return std::fabs(got / want - 1.0) < 1e-12; };
  const double gross = before["kpis"]["gross_sales"].get<double>() + added_total;
  EXPECT_GT(after["kpis"]["gross_sales"].get<double>(), 9e16);
  EXPECT_TRUE(near(after["kpis"]["gross_sales"].get<double>(), gross)) << after["kpis"];
  // The returns are taken from the earlier answer, as nothing planted here touches a refund.
  EXPECT_TRUE(near(after["kpis"]["net_sales"].get<double>(), gross - before["kpis"]["total_returns"].get<double>()))
      << after["kpis"];
  // Three ways of splitting the same sales, by hour, payment method and day. Each must add up to
  // the same gross, so a series that lost or wrapped the large invoice shows here even if the
  // headline figure is right.
  double hours = 0, methods = 0, days = 0;
  for (const json& h : after["series"]["hourly_sales"]) hours += h["gross_sales"].get<double>();
  for (const json& m : after["series"]["payment_methods"]) methods += m["amount"].get<double>();
  for (const json& d : after["series"]["sales_over_time"]) days += d["gross_sales"].get<double>();
  EXPECT_TRUE(near(hours, gross)) << hours;
  EXPECT_TRUE(near(methods, gross)) << methods;
  EXPECT_TRUE(near(days, gross)) << days;
  const json was = target_entry(before), is = target_entry(after);
  EXPECT_TRUE(near(is["gross_revenue"].get<double>(), was["gross_revenue"].get<double>() + added_line)) << is;
  EXPECT_TRUE(near(is["net_revenue"].get<double>(), was["net_revenue"].get<double>() + added_line)) << is;
  // Only the line's amount was changed, so the number of pieces sold less returned must stay as it
  // was.
  EXPECT_EQ(is["net_qty"], was["net_qty"]);
  EXPECT_EQ(shop.backend->get("/health").status, 200);
  EXPECT_EQ(shop.backend->stderr_text().find("runtime error"), std::string::npos) << shop.backend->stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
