// The invoice list over the real routes and a real SQLite file, in process: pages, search and
// local months over a hundred invoices with their lines.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "framework/http/app.hpp"
#include "routers/invoices.hpp"
#include "services/sale/invoice_service.hpp"
#include "telegram/alerts.hpp"
#include "framework/time/zone.hpp"
#include "support/finish_request.hpp"
#include "support/pos_shop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zentill {
namespace {

using nlohmann::json;
using testing::Shop;

// Builds a small shop in a temporary SQLite file and sends requests straight into the HTTP app, so
// list, search and month answers come from the real routes. Shop writes rows behind the API's
// back, login signs a token for one of its users, call sends the request, and ok checks the status
// and parses the body. The second test replaces the app's session factory to record the SQL that a
// request runs. The third leaves HTTP aside and compares two invoice_service loaders on the same
// rows.
class InvoiceQueries : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so SECRET_KEY is already in the environment when the key
  // is loaded. Loading must come before login, which signs with that key.
  void SetUp() override {
    auth_service::load_secret_key();
    app_.session_factory = [this] { return std::make_shared<db::Session>(engine_.session()); };
    routers::register_sessions_routes(app_.router);
    routers::register_invoices_routes(app_.router, engine_.opener(), telegram_);
  }

  // Signs a token for the user's id directly, so no password or login route is involved. The name
  // has to be one that Shop knows.
  std::string login(const std::string& username) {
    return auth_service::create_access_token({{"sub", std::to_string(shop_.id(username))}});
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& token) {
    http::Request req(method, target);
    req.headers.emplace_back("authorization", "Bearer " + token);
    return testing::finish_request(app_, req, app_.handle(req));
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
  // wrong status the body is therefore still parsed, and one that is not JSON throws here.
  json ok(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  // Declared first because the engine and the shop both take their path from it. Members are
  // destroyed in reverse order, so the directory outlives the open database.
  testing::TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "zentill.db"));
  testing::ScopedEnv secret_{"SECRET_KEY", std::string("unit-test-secret-0123456789abcdef0123456789")};
  // Pins the local zone, since the month limits checked below depend on it and not on the host's
  // setting.
  tz::ScopedTimezone zone_{std::string_view("Asia/Jerusalem"), std::nullopt};
  Shop shop_{dir_.path()};
  telegram_alerts::Runtime telegram_;  // not started: the sale alerts run in place and read no store chat
  http::App app_;
};

TEST_F(InvoiceQueries, PagesSearchAndMonthsAtSize) {
  const auto c1 = shop_.id("cash1");
  const std::string super = login("super");
  // Asked before any invoice exists: an empty list still counts as one page, and the default size
  // is 50.
  const json empty = ok(call("GET", "/invoices", login("cash3")));
  EXPECT_EQ(empty, (json{{"items", json::array()}, {"total", 0}, {"page", 1}, {"size", 50}, {"pages", 1},
                         {"has_next", false}, {"has_prev", false}}));

  const auto milk = shop_.add_product("حليب", false);
  // 101 is one more than two pages of 50, so page 3 holds a single invoice. Ids start at 1 in the
  // fresh file, so i = 40 becomes invoice 41, the one named "Client 12b".
  for (int i = 0; i < 101; ++i) {
    const std::string name = i == 40 ? "Client 12b" : "Client " + std::to_string(i % 7);
    char at[32];
    // One second apart, from 10:00:00 to 10:01:40 for i = 100, so no two of these invoices tie on
    // time.
    std::snprintf(at, sizeof at, "2025-02-10 10:%02d:%02d", i / 60, i % 60);
    shop_.add_invoice(c1, at, name, true, {{milk, "2"}, {milk, "1"}});
  }
  // The numbers and flags are read for status 200 alone; the 422 rows fill them with zeros.
  struct Page {
    std::string query;
    int status;
    int items, pages, size;
    bool has_next, has_prev;
  };
  // A size of 500 is cut to 200, which holds all 101 invoices on one page. The largest signed
  // 64-bit page number times 200 does not fit in 64 bits, yet the answer must be an empty page
  // with has_prev set, not an error.
  const Page pages[] = {
      {"page=1&size=50", 200, 50, 3, 50, true, false},
      {"page=3&size=50", 200, 1, 3, 50, false, true},
      {"size=500", 200, 101, 1, 200, false, false},
      {"page=9223372036854775807&size=200", 200, 0, 1, 200, false, true},
      {"page=0", 422, 0, 0, 0, false, false},
      {"size=0", 422, 0, 0, 0, false, false},
      {"page=x", 422, 0, 0, 0, false, false},
  };
  for (const auto& p : pages) {
    const http::Response r = call("GET", "/invoices?" + p.query, super);
    ASSERT_EQ(r.status, p.status) << p.query << " " << r.body;
    // A refusal body has none of the paging fields compared below.
    if (p.status != 200) continue;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["items"].size(), std::size_t(p.items)) << p.query;
    EXPECT_EQ(j["pages"], p.pages) << p.query;
    EXPECT_EQ(j["size"], p.size) << p.query;
    EXPECT_EQ(j["has_next"], p.has_next) << p.query;
    EXPECT_EQ(j["has_prev"], p.has_prev) << p.query;
    EXPECT_EQ(j["total"], 101);
  }
  // Newest first, each with its two lines and their product.
  const json first = ok(call("GET", "/invoices?size=2", super));
  // Timestamps in this fixed-width form sort as text in the same order as in time.
  EXPECT_GE(first["items"][0]["created_at"].get<std::string>(), first["items"][1]["created_at"].get<std::string>());
  EXPECT_EQ(first["items"][0]["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["items"][0]["product_name"], "حليب");
  EXPECT_EQ(first["items"][0]["items"][0]["product_unit_price"], 12.5);

  // "12" finds invoice 12 and the names holding 12; letters search names only; a huge number
  // searches names only.
  const json by_12 = ok(call("GET", "/invoices?size=200&search=12", super));
  // Size 200 puts all matches on one page, so the set is complete. Invoice 12 is named "Client 4"
  // (11 % 7) and matches by number, while 41 matches by its name "Client 12b".
  std::set<int> ids;
  for (const auto& item : by_12["items"]) ids.insert(item["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{12, 41})) << by_12.dump();
  // One hit where "12" gave two: the number finds invoice 12, but the text "+1_2" occurs in no
  // name, so "Client 12b" drops out.
  EXPECT_EQ(ok(call("GET", "/invoices?search=%2B1_2", super))["total"], 1) << "+1_2 reads as 12";
  // Letter case is ignored. The remainder i % 7 is 2 for i = 2, 9, ... 100, which makes 15
  // invoices.
  EXPECT_EQ(ok(call("GET", "/invoices?search=client%202", super))["total"], 15);
  EXPECT_EQ(ok(call("GET", "/invoices?search=99999999999999999999", super))["total"], 0);
  // The underscore takes the "1" of "Client 12b"; "Client 2" has no second character for it.
  EXPECT_EQ(ok(call("GET", "/invoices?search=Client%20_2", super))["total"], 1) << "_ stays a wildcard";
  // Decodes to a quote followed by SQL text. No hits shows that it was compared as plain text,
  // because as a condition it would be true for every row.
  EXPECT_EQ(ok(call("GET", "/invoices?search=%27%20OR%201%3D1%20--", super))["total"], 0);

  // Local months: Jerusalem is UTC+2 in winter, UTC+3 from the end of March.
  const auto c2 = shop_.id("cash2");
  // At UTC+2 this is 23:59:59 on 28 February, and one second later is midnight on 1 March. At
  // UTC+3, 20:59:59 on 31 March is 23:59:59 local and 21:00:00 is already 1 April.
  const auto feb_last = shop_.add_invoice(c2, "2025-02-28 21:59:59");
  const auto mar_first = shop_.add_invoice(c2, "2025-02-28 22:00:00");
  const auto mar_last = shop_.add_invoice(c2, "2025-03-31 20:59:59");
  const auto apr_first = shop_.add_invoice(c2, "2025-03-31 21:00:00");
  // The cashier filter keeps to the four invoices just added for cash2.
  const json march = ok(call("GET", "/invoices?month=2025-03&cashier_id=" + std::to_string(c2), super));
  std::set<int> in_march;
  for (const auto& item : march["items"]) in_march.insert(item["id"].get<int>());
  EXPECT_EQ(in_march, (std::set<int>{int(mar_first), int(mar_last)}));
  (void)feb_last;
  (void)apr_first;
  // Wrong width, a month past 12, a word and a full date. The list and the CSV export must refuse
  // the same values.
  for (const char* bad : {"2025-3", "2025-13", "march", "2025-03-01"}) {
    const http::Response r = call("GET", std::string("/invoices?month=") + bad, super);
    ASSERT_EQ(r.status, 422) << bad;
    EXPECT_EQ(json::parse(r.body)["detail"][0]["loc"], (json{"query", "month"})) << bad;
    EXPECT_EQ(call("GET", std::string("/invoices/export/csv?month=") + bad, super).status, 422) << bad;
  }
}

// A page comes straight off an index in its order, newest first (created_at DESC, id DESC), with
// no sort: idx_invoices_cancelled_created ends in the row id, which the covering report index
// cannot give (its further columns sit before the row id).
TEST_F(InvoiceQueries, PagesReadTheirOrderOffAnIndex) {
  const auto c1 = shop_.id("cash1");
  for (int i = 0; i < 30; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-02-10 10:00:%02d", i);
    shop_.add_invoice(c1, at, "Client", i % 3 != 0);
  }
  // Static also because the trace callback is a plain C function pointer, so its lambda cannot
  // capture a local.
  static std::vector<std::string> statements;  // outlives the pooled connection's trace
  statements.clear();
  // Takes the place of the factory from SetUp. SQLite keeps one trace callback per connection, so
  // registering again on a reused connection replaces the old one and no statement is recorded
  // twice.
  app_.session_factory = [this] {
    auto session = std::make_shared<db::Session>(engine_.session());
    sqlite3_trace_v2(
        session->connection().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* statement, void*) {
          // The expanded text has the bound values written in, so it can be explained later
          // without binding anything. SQLite may return null here, and the string must be released
          // with sqlite3_free.
          if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
            statements.emplace_back(sql);
            sqlite3_free(sql);
          }
          return 0;
        },
        nullptr);
    return session;
  };
  const std::string super = login("super");
  const std::string cashier = login("cash1");
  // The last row runs as cash1, so the query built for a cashier is checked as well as those for
  // super.
  const std::pair<std::string, const std::string*> pages[] = {
      {"", &super},
      {"status=paid", &super},
      {"status=unpaid", &super},
      {"status=cancelled", &super},
      {"status=paid&page=3&size=5", &super},
      {"month=2025-02", &super},
      {"month=2025-02&status=paid", &super},
      {"status=paid&payment_method=cash", &super},
      {"cashier_id=" + std::to_string(c1), &super},
      {"status=unpaid", &cashier},
  };
  // Anchored at the end of the statement, so a count or a lookup without this final ordering is
  // passed over.
  const std::regex own_order("ORDER BY created_at DESC, id DESC( LIMIT \\d+ OFFSET \\d+)?$");
  // The shop's session does not come from the traced factory. A traced EXPLAIN would append to
  // statements while the loop below walks it.
  db::Session s = shop_.session();
  for (const auto& [query, token] : pages) {
    statements.clear();
    ok(call("GET", "/invoices?" + query, *token));
    int checked = 0;
    for (const std::string& sql : statements) {
      if (!std::regex_search(sql, own_order)) continue;
      ++checked;
      std::string plan;
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail, where SQLite writes TEMP B-TREE
      // when it has to sort.
      for (const db::Row& row : s.query("EXPLAIN QUERY PLAN " + sql)) plan += row.get<std::string>(3) + "\n";
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << query << "\n" << sql << "\n" << plan;
    }
    // Without this, a change in the SQL's wording would match nothing and let the test pass
    // unchecked.
    EXPECT_GE(checked, 1) << query;
  }
  s.commit();
}


// One invoice read by its id is the invoice as the list shows it: every line in order, a product
// named once per line even when lines share it, a line without product, the cashier's name.
TEST_F(InvoiceQueries, OneInvoiceReadsAsInTheList) {
  const auto c1 = shop_.id("cash1");
  const auto milk = shop_.add_product("حليب", false);
  const auto bread = shop_.add_product("خبز", true);
  // Milk appears on both sides of bread, so grouping lines by product would show up as a wrong
  // order.
  const auto shared = shop_.add_invoice(c1, "2025-02-10 10:00:00", "Client", true, {{milk, "2"}, {bread, "1.5"}, {milk, "1"}});
  const auto orphan = shop_.add_invoice(c1, "2025-02-10 11:00:00", std::nullopt, false, {{bread, "3"}, {milk, "4"}});
  const auto bare = shop_.add_invoice(c1, "2025-02-10 12:00:00");
  // Written with plain SQL to leave a line without a product and an invoice without a cashier.
  shop_.exec("UPDATE invoice_items SET product_id = NULL WHERE invoice_id = ? AND product_id = ?", orphan, bread);
  shop_.exec("UPDATE invoices SET cashier_id = NULL WHERE id = ?", bare);

  db::Session s = shop_.session();
  for (const auto id : {shared, orphan, bare}) {
    invoice_service::InvoiceConditions c;
    // Each clause's placeholder is filled from values by position, so the two lists must grow
    // together.
    c.clauses.push_back("id = ?");
    c.values.emplace_back(id);
    const auto listed = invoice_service::load_invoices(s, c);
    // Must stop here on a mismatch, since front() on an empty list is undefined.
    ASSERT_EQ(listed.size(), 1U) << id;
    const auto one = invoice_service::load_invoice(s, id);
    ASSERT_TRUE(one) << id;
    EXPECT_EQ(invoice_service::invoice_to_dict(*one), invoice_service::invoice_to_dict(listed.front())) << id;
  }
  const invoice_service::Json lines = invoice_service::invoice_to_dict(*invoice_service::load_invoice(s, shared))["items"];
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0]["product_name"], "حليب");
  EXPECT_EQ(lines[1]["product_name"], "خبز");
  EXPECT_EQ(lines[1]["product_is_weighted"], true);
  EXPECT_EQ(lines[2]["product_name"], "حليب");
  // The second milk line keeps its own quantity, 1 and not 2, though it shares the product with
  // the first.
  EXPECT_EQ(lines[2]["quantity"], 1.0);
  const invoice_service::Json orphan_lines = invoice_service::invoice_to_dict(*invoice_service::load_invoice(s, orphan))["items"];
  ASSERT_EQ(orphan_lines.size(), 2U);
  // A line whose product is gone stays in its place with a null name.
  EXPECT_TRUE(orphan_lines[0]["product_name"].is_null());
  EXPECT_EQ(orphan_lines[1]["product_name"], "حليب");
  const invoice_service::Json named = invoice_service::invoice_to_dict(*invoice_service::load_invoice(s, shared));
  EXPECT_FALSE(named["cashier_name"].is_null());
  EXPECT_TRUE(invoice_service::invoice_to_dict(*invoice_service::load_invoice(s, bare))["cashier_name"].is_null());
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(invoice_service::load_invoice(s, bare + 1000));
}

}  // namespace
}  // namespace zentill
