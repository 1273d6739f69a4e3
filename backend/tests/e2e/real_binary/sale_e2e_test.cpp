// The sale and returns over verified HTTPS against the real backend: replays and concurrent
// cashiers, returns with their races, crashes mid-sale, and the manager's alerts against a fake
// Bot API. What one request answers is in in_process/sale_test.cpp.
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pos_shop_test.hpp"
#include "support/shop_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// Runs the shared shop fixture against the real backend process and passes it extra environment
// variables. googletest builds a new fixture object for each test, and the stock and row counts
// expected below assume a shop without earlier invoices.
class SaleTest : public PosShopTest<BackendProcess> {
 protected:
  // TEST_F constructs the fixture without arguments, which the empty default allows;
  // SaleAlertsTest passes its bot settings through here.
  explicit SaleTest(std::map<std::string, std::string> env = {}) : PosShopTest(std::move(env)) {}
};

TEST_F(SaleTest, ARepeatedOfflineIdIsNeverSoldTwice) {
  const auto apple = product({"تفاح", "2.00", "1000"});
  const std::string cash1 = login("cash1");
  const json first = ok(call("POST", "/invoices", cash1,
                             json{{"items", {line(apple, 2)}}, {"offline_uuid", "desk-1-0001"}}));
  // The replay carries other lines on purpose. Sold anew they would come to 8 x 2.00 = 16.00 in
  // two items, so a net total of 4.0 with one item proves that the stored sale was answered.
  const json again = ok(call("POST", "/invoices", cash1,
                             json{{"items", {line(apple, 7), line(apple, 1)}}, {"offline_uuid", "desk-1-0001"}}));
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["cashier_name"], "اسم cash1");
  EXPECT_EQ(again["net_total"], 4.0);
  EXPECT_EQ(again["items"].size(), 1u);
  EXPECT_EQ(stock_of(apple), "998.000");

  // Another cashier may not see it through a replay; a supervisor may.
  const HttpReply foreign = call("POST", "/invoices", login("cash2"),
                                 json{{"items", {line(apple, 1)}}, {"offline_uuid", "desk-1-0001"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(detail(foreign), "لا تملك صلاحية الوصول إلى هذه الفاتورة");
  EXPECT_EQ(ok(call("POST", "/invoices", login("super"),
                    json{{"items", {line(apple, 1)}}, {"offline_uuid", "desk-1-0001"}}))["id"],
            first["id"]);

  // An empty offline id is no id: both sales are stored.
  ok(call("POST", "/invoices", cash1, json{{"items", {line(apple, 1)}}, {"offline_uuid", ""}}));
  ok(call("POST", "/invoices", cash1, json{{"items", {line(apple, 1)}}, {"offline_uuid", ""}}));
  // The three are the first sale and the two with an empty id; the replays by cash1 and the
  // supervisor and the refused one by cash2 added none.
  EXPECT_EQ(count("invoices"), 3);

  // Fifty posts of one offline invoice at once make one invoice, and every answer is that one.
  std::vector<std::future<HttpReply>> posts;
  const json body{{"items", {line(apple, 3)}}, {"offline_uuid", "desk-1-0002"}};
  for (int i = 0; i < 50; ++i) {
    // launch::async gives each post its own thread. Under the default policy a post could be
    // deferred until get() and the requests would run one after another. The tasks share body and
    // cash1 by reference and only read them.
    posts.push_back(std::async(std::launch::async, [&] { return call("POST", "/invoices", cash1, body); }));
  }
  std::set<std::int64_t> ids;
  // ok() is applied to each of the fifty answers, so losing the race may not show as an error;
  // equal ids collapse in the set to one.
  for (auto& p : posts) ids.insert(ok(p.get())["id"].get<std::int64_t>());
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE offline_uuid = 'desk-1-0002'"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT id FROM invoices WHERE offline_uuid = 'desk-1-0002'"), *ids.begin());
  // 998 less the two single units sold with an empty id is 996, and less 3 for the one invoice
  // that came out of the fifty posts is 993.
  EXPECT_EQ(stock_of(apple), "993.000");
}

// A sale the database refuses (a trigger here; a full disk fails the same write) is answered 500
// with SQLite's words and leaves one log line with its route and cause, as does an offline
// invoice it refuses in a sync; refusals below 500 leave none, and no line holds a token or a
// password.
TEST_F(SaleTest, ASaleTheDatabaseRefusesLeavesOneLogLineWithItsRouteAndCause) {
  const auto bread = product({"خبز", "1.00", "100"});
  const std::string token = login("cash1");
  // These three refusals come first so that a log line for one of them would raise the count of
  // two checked at the end.
  EXPECT_EQ(call("POST", "/invoices", token, json{{"items", json::array()}}).status, 400);
  EXPECT_EQ(call("POST", "/invoices", "not-a-token", json{{"items", {line(bread, 1)}}}).status, 401);
  EXPECT_EQ(call("GET", "/invoices/999999", token).status, 404);

  shop_.exec("CREATE TRIGGER refuse_invoices BEFORE INSERT ON invoices "
             "BEGIN SELECT RAISE(ABORT, 'no room left for the invoice'); END");
  // The query string is here only for the log check below, which expects the route without it.
  const HttpReply failed = call("POST", "/invoices?desk=7", token, json{{"items", {line(bread, 1)}}});
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves open what
  // follows the cause.
  EXPECT_EQ(detail(failed).rfind("خطأ في إنشاء الفاتورة: no room left for the invoice", 0), 0u) << detail(failed);
  // The trigger is still in place. A sync as a whole answers 200 even when an invoice in it fails;
  // the failure stands in that invoice's own entry.
  const json results = ok(call("POST", "/invoices/sync", token,
                               json::array({json{{"items", {line(bread, 1)}}, {"offline_uuid", "desk-9-0001"}}})));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "error");
  shop_.exec("DROP TRIGGER refuse_invoices");
  // With the trigger gone the same sale must pass, so the refused writes left nothing behind that
  // blocks the next one.
  ok(call("POST", "/invoices", token, json{{"items", {line(bread, 1)}}}));

  // Each line is out before its answer leaves.
  const std::string out = backend_.stdout_text();
  std::vector<std::string> errors;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("ERROR:", 0) == 0) errors.push_back(l);
  }
  // An ASSERT, because the checks below index both entries. The order is that of the requests: the
  // single sale first, then the sync.
  ASSERT_EQ(errors.size(), 2u) << out;
  EXPECT_EQ(errors[0].rfind("ERROR:    POST /invoices answered 500: the sale was not recorded: "
                            "no room left for the invoice",
                            0),
            0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("ERROR:    the offline invoice \"desk-9-0001\" was not stored: the sale was not "
                            "recorded: no room left for the invoice",
                            0),
            0u)
      << errors[1];
  EXPECT_EQ(errors[0].find("desk=7"), std::string::npos) << "the route, not the query";
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(out.find("cash1-pass"), std::string::npos);
}

// Sixteen clients with three attempts each make 48 requests for one unit apiece, so 10 must sell
// and 38 must be refused. As the two counts add up to 48, no request may end with another status.
TEST_F(SaleTest, SixteenCashiersRaceForTheLastTenUnits) {
  const auto milk = product({"حليب", "4.00", "10"});
  // The batches hold 4 + 6 = 10 units, exactly the product's stock, so each unit sold has to come
  // from a batch.
  const auto soon = batch(milk, "4", "2026-03-01 00:00:00");
  const auto later = batch(milk, "6", "2026-09-01 00:00:00");
  const std::vector<std::string> tokens = {login("cash1"), login("cash2"), login("cash3"), login("super")};
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < 16; ++c) {
    // c is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and stays alive until the futures are collected.
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::vector<int> statuses;
      for (int attempt = 0; attempt < 3; ++attempt) {
        // Four logins serve sixteen clients, so each token is used by four of them at once.
        const HttpReply r = call("POST", "/invoices", tokens[c % tokens.size()], json{{"items", {line(milk, 1)}}});
        if (r.status != 200) {
          // Each sale takes one unit, so a refusal is right only when nothing is left; any other
          // amount in the message would mean a unit was refused while in stock.
          EXPECT_EQ(detail(r).find("مخزون 'حليب' غير كافٍ — متوفر: 0.000"), 0u) << r.body;
        }
        statuses.push_back(r.status);
      }
      return statuses;
    }));
  }
  int sold = 0, refused = 0;
  for (auto& c : clients) {
    for (int status : c.get()) {
      if (status == 200) ++sold;
      if (status == 400) ++refused;
    }
  }
  EXPECT_EQ(sold, 10);
  EXPECT_EQ(refused, 38);
  EXPECT_EQ(stock_of(milk), "0.000");
  // The same ten units must appear in the invoice items, in the batch allocations and in the stock
  // movements; a lost update in the race would make these sums differ.
  EXPECT_EQ(scalar<double>("SELECT SUM(quantity) FROM invoice_items"), 10.0);
  EXPECT_EQ(scalar<double>("SELECT SUM(quantity) FROM invoice_item_batch_allocations"), 10.0);
  EXPECT_EQ(scalar<double>("SELECT SUM(quantity) FROM stock_movements WHERE movement_type = 'sale' AND batch_id IS NOT NULL"),
            10.0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM stock_movements WHERE batch_id IS NULL"), 0);
  // Both batches must end empty, and a batch with nothing left changes its status to depleted.
  for (auto id : {soon, later}) {
    EXPECT_EQ(scalar<double>("SELECT available_quantity FROM product_batches WHERE id = ?", id), 0.0);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM product_batches WHERE id = ?", id), "depleted");
  }
  // The batch that expires first went first: its four units are the first four sales.
  EXPECT_EQ(scalar<std::int64_t>("SELECT MAX(ii.invoice_id) FROM invoice_item_batch_allocations a JOIN invoice_items ii "
                                 "ON ii.id = a.invoice_item_id WHERE a.batch_id = ?",
                                 soon),
            scalar<std::int64_t>("SELECT MIN(id) + 3 FROM invoices"));
}

TEST_F(SaleTest, ReturnsTakeBackWhatRemainsIntoTheBatchesItCameFrom) {
  // The stock of 20 is more than the 2 + 10 units held in batches. A sale of 5 takes 2 from the
  // batch that expires first and 3 from the one without a date, leaving 0 and 7.
  const auto unit = product({"عصير", "10.00", "20"});
  const auto soon = batch(unit, "2", "2026-02-01 00:00:00");
  const auto later = batch(unit, "10", std::nullopt);
  const auto w1 = product({"جبنة", "3.00", "10", true});
  const auto w2 = product({"زيتون", "3.00", "10", true});
  const auto plain = product({"خبز", "10.00", "100"});
  const std::string cash1 = login("cash1");
  // For a weighted product the third argument is the money charged and the weight follows from the
  // price: 1 at 3.00 gives 0.333, and 0.9 at 3.00 gives 0.300.
  const json sold = ok(call("POST", "/invoices", cash1,
                            json{{"items", {line(unit, 5), line(w1, 0, 1), line(w2, 0, 0.9), line(plain, 2)}}}));
  const auto invoice = sold["id"].get<std::int64_t>();
  // Finds an invoice line's id by its place in the sale: 0 is the juice, 1 and 2 are the weighted
  // products, 3 is the bread. This relies on the answer keeping the order of the request.
  const auto item = [&](int i) { return sold["items"][i]["id"].get<std::int64_t>(); };
  // Posts a return and hands back the raw reply, so that refusals can be examined as well as
  // successes. With on left at 0 it goes to the invoice above; another id replaces it. The reason
  // is left out of the body when none is given.
  const auto ret = [&](const std::string& token, json items, std::optional<std::string> reason = std::nullopt,
                       std::int64_t on = 0) {
    json body{{"invoice_id", on ? on : invoice}, {"items", std::move(items)}};
    if (reason) body["reason"] = *reason;
    return call("POST", "/returns", token, body);
  };
  const auto rline = [](std::int64_t id, double q) { return json{{"invoice_item_id", id}, {"quantity", q}}; };

  // Two request lines of one invoice line are one request of 2; they go back to the batch taken first.
  const json first = ok(ret(cash1, {rline(item(0), 1), rline(item(0), 1)}));
  EXPECT_EQ(first["total_refunded"], 20.0);
  ASSERT_EQ(first["items"].size(), 1u);
  EXPECT_EQ(first["items"][0]["quantity"], 2.0);
  EXPECT_FALSE(first["items"][0].contains("invoice_item_id"));
  // The batch had given its 2 units to the sale and now has both back, which makes it active
  // again; the other one stays at 10 - 3 = 7.
  EXPECT_EQ(scalar<double>("SELECT available_quantity FROM product_batches WHERE id = ?", soon), 2.0);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM product_batches WHERE id = ?", soon), "active");
  EXPECT_EQ(scalar<double>("SELECT available_quantity FROM product_batches WHERE id = ?", later), 7.0);
  EXPECT_EQ(scalar<std::string>("SELECT reason FROM stock_movements WHERE movement_type = 'sale_return'"),
            "إرجاع على الفاتورة #" + std::to_string(invoice));
  // 20 less 5 sold plus 2 returned.
  EXPECT_EQ(stock_of(unit), "17.000");

  struct Refusal {
    json items;
    int status;
    std::string detail;
  };
  // Of the 5 units sold 2 are already back, so 3 remain and a request for 4 is too many. The row
  // with item 987654 pairs a valid bread line with an unknown one: the whole request has to fail,
  // which the bread's unchanged stock of 98 confirms after the loop.
  const std::vector<Refusal> refusals = {
      {{rline(item(0), 4)}, 400, "كمية الإرجاع (4.0) أكبر من المتبقي (3.0) للمنتج 'عصير'"},
      {{rline(item(0), 1.5)}, 400, "كمية الإرجاع للمنتج 'عصير' يجب أن تكون رقمًا صحيحًا"},
      {{rline(item(0), 0)}, 400, "كمية الإرجاع يجب أن تكون أكبر من صفر"},
      // Quantities that round to nothing at three places, on a whole-unit and on a weighted line.
      {{rline(item(0), 0.0004)}, 400, "كمية الإرجاع يجب أن تكون أكبر من صفر"},
      {{rline(item(0), 0.0005)}, 400, "كمية الإرجاع يجب أن تكون أكبر من صفر"},
      {{rline(item(1), 0.0004)}, 400, "كمية الإرجاع يجب أن تكون أكبر من صفر"},
      {{rline(item(3), 1), rline(987654, 1)}, 404, "Invoice item #987654 was not found on this invoice"},
      {json::array(), 400, "يجب تحديد بند واحد على الأقل"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.items.dump());
    const HttpReply reply = ret(cash1, r.items);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(detail(reply), r.detail);
  }
  EXPECT_EQ(ret(cash1, {rline(item(0), 1)}, std::nullopt, 999999).status, 404);
  const HttpReply foreign = ret(login("cash2"), {rline(item(3), 1)});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(detail(foreign), "لا تملك صلاحية الوصول إلى هذه الفاتورة");
  // Only the first return is stored; none of the refused requests left a row.
  EXPECT_EQ(count("invoice_returns"), 1);
  EXPECT_EQ(stock_of(plain), "98.000");

  // 0.333 at 3.00 refunds 1.00; a weighted line without batches gets one movement with the reason.
  const std::string super = login("super");
  // The supervisor may return goods on cash1's invoice, which was refused to cash2 above. The
  // amount is 0.333 x 3.00 = 0.999, rounded to 1.00.
  EXPECT_EQ(ok(ret(super, {rline(item(1), 0.333)}, "تالف"))["total_refunded"], 1.0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'sale_return' AND "
                                 "batch_id IS NULL AND product_id = ? AND reason = 'تالف' AND reference_type = 'return'",
                                 w1),
            1);
  // Quantities add up exactly: 0.1 three times takes back all of 0.300, then nothing remains.
  for (int i = 0; i < 3; ++i) ok(ret(cash1, {rline(item(2), 0.1)}));
  // In binary floating point 0.3 - 0.1 - 0.1 gives slightly less than 0.1, and the third return
  // would be refused as too large. This request for 0.001 then shows that exactly 0.0 remains.
  EXPECT_EQ(detail(ret(cash1, {rline(item(2), 0.001)})), "كمية الإرجاع (0.001) أكبر من المتبقي (0.0) للمنتج 'زيتون'");
  EXPECT_EQ(stock_of(w2), "10.000");

  // Overlapping returns of one line: of eight requests for one unit with three remaining, three pass.
  std::vector<std::future<int>> racing;
  for (int i = 0; i < 8; ++i) {
    racing.push_back(std::async(std::launch::async, [&] { return ret(cash1, {rline(item(0), 1)}).status; }));
  }
  int passed = 0;
  // The comparison yields 1 or 0, so this counts the answers with status 200.
  for (auto& r : racing) passed += r.get() == 200;
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(stock_of(unit), "20.000");
  // The first return and the three that won the race bring all 5 units back: 2 in the first batch
  // and 10 in the second. The 8 units of stock outside the batches are not part of this sum.
  EXPECT_EQ(scalar<double>("SELECT SUM(available_quantity) FROM product_batches"), 12.0);

  const json listed = ok(call("GET", "/returns/invoice/" + std::to_string(invoice), cash1));
  // One return of 2 units, one by the supervisor, three of 0.1 and three from the race make eight.
  // The newest stands first, so back() is the very first return.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_GE(listed[0]["id"].get<int>(), listed[1]["id"].get<int>());
  // The list names the invoice line of each returned item, which the answer to the return itself
  // leaves out.
  EXPECT_EQ(listed.back()["items"][0]["invoice_item_id"], item(0));
  EXPECT_EQ(listed.back()["items"][0]["product_name"], "عصير");
  EXPECT_EQ(call("GET", "/returns/invoice/" + std::to_string(invoice), login("cash2")).status, 403);
  EXPECT_EQ(call("GET", "/returns/invoice/424242", cash1).status, 404);

  // The discount is not shared out: 100.00 less 10.00, returned whole, refunds 100.00.
  const auto goods = product({"علبة", "10.00", "10"});
  const json discounted = ok(call("POST", "/invoices", cash1, json{{"items", {line(goods, 10)}}, {"discount", 10}}));
  const auto d_item = discounted["items"][0]["id"].get<std::int64_t>();
  const auto d_id = discounted["id"].get<std::int64_t>();
  EXPECT_EQ(ok(call("GET", "/returns/invoice/" + std::to_string(d_id), cash1)), json::array());
  EXPECT_EQ(ok(ret(cash1, {rline(d_item, 5)}, std::nullopt, d_id))["total_refunded"], 50.0);
  // Half of the goods is back, so the invoice does not count as returned until the second half
  // follows.
  EXPECT_FALSE(scalar<bool>("SELECT is_returned FROM invoices WHERE id = ?", d_id));
  ok(ret(cash1, {rline(d_item, 5)}, std::nullopt, d_id));
  EXPECT_TRUE(scalar<bool>("SELECT is_returned FROM invoices WHERE id = ?", d_id));
  EXPECT_EQ(scalar<double>("SELECT returned_amount FROM invoices WHERE id = ?", d_id), 100.0);
  const json page = ok(call("GET", "/invoices?search=" + std::to_string(d_id), cash1));
  // 90.00 was charged and 100.00 refunded, which would come to -10.00; the list is expected to
  // show 0.0 instead.
  EXPECT_EQ(page["items"][0]["net_total"], 0.0);
}

// Sales answered 200 survive a SIGKILL of the server at any moment; nothing is half-written.
TEST_F(SaleTest, KilledWhileSellingTheFileStaysWholeAndNoAnsweredSaleIsLost) {
  // The stock is large enough that no sale runs out. The first two products have a batch holding
  // their full stock and the third has none, so both ways of booking stock are hit by the kills.
  std::vector<std::int64_t> products;
  for (int i = 0; i < 3; ++i) {
    products.push_back(product({"صنف " + std::to_string(i), "3.00", "100000"}));
    if (i < 2) batch(products.back(), "100000", "2027-01-01 00:00:00");
  }
  const std::string token = login("cash1");
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Shared by the four clients and written under the mutex; the main thread reads it without the
  // lock only after joining them.
  std::map<std::string, std::int64_t> answered;  // offline id -> invoice id
  // Each client sells until told to stop. The client number and the counter n make every offline
  // id unique, so a repeated id is always a resend of the same sale.
  const auto sell = [&](int client) {
    for (int n = 0; !stop; ++n) {
      const std::string uuid = "crash-" + std::to_string(client) + "-" + std::to_string(n);
      // The first line's quantity runs through 1, 2, 3. Each invoice has exactly three lines,
      // which is what the check for half-written invoices counts on.
      const json body{{"items", {line(products[0], 1 + n % 3), line(products[1], 2), line(products[2], 1)}},
                      {"offline_uuid", uuid}};
      // A sale whose answer was lost is sent again with its offline id until one answer arrives.
      while (!stop) {
        try {
          const HttpReply r = call("POST", "/invoices", token, body);
          if (r.status == 200) {
            std::lock_guard lock(mutex);
            // Only a sale whose 200 arrived is noted here. One that was stored but whose answer
            // was lost in a kill enters the map once its resend is answered.
            answered[uuid] = json::parse(r.body)["id"].get<std::int64_t>();
            // Every fourth sale, n = 0, 4, 8 and so on, gives back one unit of its first line. If
            // a kill cuts this return off, the exception leads to a resend of the sale, whose
            // answer leads to the return being sent again. The number of returns is therefore not
            // predictable, and the checks below compare sums from the database instead.
            if (n % 4 == 0) {
              const json items = json::parse(r.body)["items"];
              (void)call("POST", "/returns", token,
                         json{{"invoice_id", answered[uuid]},
                              {"items", {{{"invoice_item_id", items[0]["id"]}, {"quantity", 1}}}}});
            }
            break;
          }
          // A lost connection is expected here, but an answer with another status is not: it fails
          // the test and ends this client.
          ADD_FAILURE() << r.status << " " << r.body;
          return;
        } catch (const std::exception&) {
          // The server is down or restarting; the short pause keeps the client from retrying in a
          // tight loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) clients.emplace_back(sell, c);
  // Each round sells for 700 ms, kills the process and starts it again after 100 ms. The clients
  // keep the token from before the first kill, so it has to stay valid across restarts: a 401
  // would be reported as a failure.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    backend_.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  }
  // Gives the clients time to resend, after the last restart, what the kill interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& c : clients) c.join();
  // With an empty map the loop over the answered sales would check nothing and pass.
  ASSERT_FALSE(answered.empty()) << "no sale was answered between the kills";

  db::Session s = shop_.session();
  EXPECT_EQ(s.scalar<std::string>("PRAGMA integrity_check"), "ok");
  for (const auto& [uuid, id] : answered) {
    EXPECT_EQ(s.scalar<std::optional<std::int64_t>>("SELECT id FROM invoices WHERE offline_uuid = ?", uuid), id) << uuid;
  }
  // An invoice and its three lines belong to one transaction; a kill between their writes must
  // leave either all of them or none.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE (SELECT COUNT(*) FROM invoice_items WHERE "
                                   "invoice_id = invoices.id) <> 3"),
            0);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_returns r WHERE NOT EXISTS (SELECT 1 FROM "
                                   "invoice_return_items WHERE return_id = r.id)"),
            0);
  // Recomputes each product from its invoice and return lines and compares that with the stock,
  // the movements and the batch. If 1, 2 and 3 units were sold and 1 came back, the stock must be
  // 100000 - 6 + 1 = 99995. COALESCE covers the products without returns, where SUM over no rows
  // is NULL.
  for (std::size_t i = 0; i < products.size(); ++i) {
    SCOPED_TRACE(i);
    const auto p = products[i];
    const double sold = s.scalar<double>("SELECT COALESCE(SUM(quantity), 0) FROM invoice_items WHERE product_id = ?", p);
    const double back =
        s.scalar<double>("SELECT COALESCE(SUM(quantity), 0) FROM invoice_return_items WHERE product_id = ?", p);
    EXPECT_EQ(s.scalar<double>("SELECT stock FROM products WHERE id = ?", p), 100000 - sold + back);
    EXPECT_EQ(s.scalar<double>("SELECT COALESCE(SUM(quantity), 0) FROM stock_movements WHERE product_id = ? AND "
                               "movement_type = 'sale'",
                               p),
              sold);
    EXPECT_EQ(s.scalar<double>("SELECT COALESCE(SUM(quantity), 0) FROM stock_movements WHERE product_id = ? AND "
                               "movement_type = 'sale_return'",
                               p),
              back);
    if (i < 2) {
      EXPECT_EQ(s.scalar<double>("SELECT available_quantity FROM product_batches WHERE product_id = ?", p),
                100000 - sold + back);
    }
  }
}

// Listening before the backend is told where.
struct WithBotApi {
  std::unique_ptr<testing::FakeBotApi> bot_ = std::make_unique<testing::FakeBotApi>();
};

// Bases are constructed in the order they are listed, so the fake bot exists when the constructor
// asks for its address to build the backend's environment. With the two swapped, bot_ would be
// read before it was made. Destruction runs the other way round, so the bot also outlives the
// backend fixture.
class SaleAlertsTest : protected WithBotApi, public SaleTest {
 protected:
  SaleAlertsTest()
      : SaleTest({{"TELEGRAM_BOT_TOKEN", "123:abc"}, {"ZENTILL_TELEGRAM_API_BASE", bot_->base_url()}}) {}
  // Adds the store and its manager's chat once the base has set up the shop, and commits so that
  // the backend's own connection sees them.
  void SetUp() override {
    SaleTest::SetUp();
    db::Session s = shop_.session();
    testing::ShopRows{s}.store_with_manager_chat("متجر", "777");
    s.commit();
  }
  // Deleting first leaves one row for the key at most, and nullopt leaves none, which is a
  // different case from a row with some other value. The backend is not restarted after a change,
  // so it has to pick up the new value at a later sale.
  void set(const std::string& key, const std::optional<std::string>& value) {
    shop_.exec("DELETE FROM system_settings WHERE key = ?", key);
    if (value) shop_.exec("INSERT INTO system_settings (key, value) VALUES (?, ?)", key, *value);
  }
  // A snapshot of the messages the bot has received so far; each call asks again, which the
  // waiting below depends on.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : bot_->requests("sendMessage")) out.push_back(r.json["text"]);
    return out;
  }
  // Counts messages, not occurrences: one that holds the part twice adds 1.
  std::size_t containing(const std::string& part) {
    std::size_t n = 0;
    for (const auto& t : texts()) n += t.find(part) != std::string::npos;
    return n;
  }
  // Waits until `count` messages hold `part` (10 s at most); answers how many there are then.
  std::size_t wait_containing(const std::string& part, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (containing(part) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counts once more after the wait, so that messages beyond the expected number show up if they
    // have arrived by then.
    return containing(part);
  }
};

TEST_F(SaleAlertsTest, StockAlertsAndTheInvoiceDetailsSwitch) {
  // Selling 5 of 7 leaves 2, below the minimum of 5, which calls for the low stock alert. The
  // angle brackets in the name test the escaping in the message.
  const auto low = product({"قهوة <مطحونة>", "1.00", "7", false, "5", true, std::string("6291041500213")});
  const auto gone = product({"شاي", "1.00", "7"});
  const auto banana = product({"موز", "12.50", "100", true, "0"});
  const std::string token = login("cash1");
  // The tea is sold in two lines, 3 + 4 = 7, which empties it; that must give one sold-out alert,
  // not one per line.
  const json stock_sale{{"items", {line(low, 5), line(gone, 3), line(gone, 4)}}, {"offline_uuid", "alerts-1"}};
  ok(call("POST", "/invoices", token, stock_sale));
  // The two requests are the low stock alert and the sold-out alert; the details switch has not
  // been set yet.
  ASSERT_TRUE(bot_->wait_for_requests(2));
  // A replay starts no alert: a sale's alerts are queued before its answer, so those it would
  // have started are out before the details alerts of the later sales below, which are awaited.
  ok(call("POST", "/invoices", token, stock_sale));

  // Only "true" in any case sends the details; "yes" and a missing row do not (their lines,
  // ×0.4, would be counted twice more below).
  for (const std::optional<std::string>& value : {std::optional<std::string>("yes"), std::optional<std::string>()}) {
    set("telegram_auto_send_invoices", value);
    // 5 charged at 12.50 makes a weight of 0.4, the same as in the next sale, so a details message
    // sent here by mistake would raise the count of that line above one.
    ok(call("POST", "/invoices", token, json{{"items", {line(banana, 0, 5)}}}));
  }
  set("telegram_auto_send_invoices", "TRUE");
  ok(call("POST", "/invoices", token, json{{"items", {line(banana, 0, 5)}}, {"customer_name", "ليلى"}}));
  // The owner's switch in the launcher: both store-scoped flags.
  set("telegram_auto_send_invoices", std::nullopt);
  set("telegram_enabled:zentill-0123456789ab", "true");
  set("telegram_auto_send:zentill-0123456789ab", "True");
  // 2.5 at 12.50 is 0.2, a weight no other sale here has, so its line can be told apart.
  ok(call("POST", "/invoices", token, json{{"items", {line(banana, 0, 2.5)}}}));
  // Two messages are due: one for the sale under "TRUE" and one for the sale under the store's own
  // flags.
  EXPECT_EQ(wait_containing("فاتورة جديدة", 2), 2u);
  // A weighted line shows what was sold and charged.
  EXPECT_EQ(containing("▫️ موز ×0.4 = 5.0"), 1u);
  EXPECT_EQ(containing("▫️ موز ×0.2 = 2.5"), 1u);
  EXPECT_EQ(containing("👤 العميل: ليلى"), 1u);
  // Still one alert of each kind, although the sale behind them was posted twice.
  EXPECT_EQ(containing("نفد المخزون"), 1u);
  EXPECT_EQ(containing("تنبيه مخزون منخفض"), 1u);
  EXPECT_EQ(containing("📦 المخزون الحالي: <b>2.0</b>\n🔔 الحد الأدنى: 5.0"), 1u);
  EXPECT_EQ(containing("قهوة &lt;مطحونة&gt;"), 1u) << "names escaped once";
}

TEST_F(SaleAlertsTest, TheSyncAlertsOnlyForTheSalesItStored) {
  // Selling 3 of 7 leaves 4, below the minimum of 5, so the first sale alone starts an alert.
  // Storing the repeated one too would bring the stock to 1 and start a second.
  const auto low = product({"حليب", "1.00", "7", false, "5"});
  const std::string token = login("cash1");
  const json sale{{"items", {line(low, 3)}}, {"offline_uuid", "sync-alert-1"}};
  const json refused{{"items", json::array()}, {"offline_uuid", "sync-alert-2"}};
  // The invoice without items stands between the two copies, so its refusal must not keep the sync
  // from handling the entry after it.
  const json results = ok(call("POST", "/invoices/sync", token, json::array({sale, refused, sale})));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[1]["status"], "error");
  EXPECT_EQ(results[2]["status"], "ok");
  EXPECT_EQ(results[2]["id"], results[0]["id"]) << "the repeated id answers the stored sale";
  EXPECT_EQ(count("invoices"), 1);
  // A later sale's alert is queued after every alert the sync started, so each of those has been
  // taken by a worker before it; the workers deliver in any order, so both are waited for.
  const auto last = product({"ملح", "1.00", "1"});
  // The only unit is sold, so this alert names the salt and reports it as sold out. Its text
  // differs from the low stock alert that is counted below.
  ok(call("POST", "/invoices", token, json{{"items", {line(last, 1)}}}));
  ASSERT_EQ(wait_containing("ملح", 1), 1u);
  // Waits for at least one alert and stops the test if none comes; the next line then requires
  // that there is exactly one.
  ASSERT_GE(wait_containing("تنبيه مخزون منخفض", 1), 1u);
  EXPECT_EQ(containing("تنبيه مخزون منخفض"), 1u) << "one stored sale, one alert";
}

}  // namespace
}  // namespace zentill::e2e
