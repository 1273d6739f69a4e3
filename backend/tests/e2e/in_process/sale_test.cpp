// The sale and the offline sync through the application served in this process over verified
// HTTPS, on a real SQLite file: pricing, the answer, refusals that leave nothing behind, and the
// sync's answer per element. The races and crashes of the sale stay with the real program.
#include "support/in_process_backend.hpp"
#include "support/pos_shop_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// Sells through the invoice and sync requests as a logged-in cashier and compares each answer with
// what the database then holds. A test creates products with known prices and stock, logs in for a
// token that the later calls carry, and opens a cashier session where the session's totals matter.
// Answers are checked first, then scalar, count and stock_of read the stored rows, which shows
// whether a refused or failed sale left anything. Expected stock is the opening amount minus every
// sale made earlier in the same test, so inserting a sale shifts the later numbers.
class SaleInProcess : public PosShopTest<InProcessBackend> {};

// For a weighted product the amount paid is given and the quantity is worked out. For any other
// product the quantity is given and the amount is worked out.
TEST_F(SaleInProcess, LinesArePricedByTheirKindAndTheAnswerIsTheNewSale) {
  const auto w12 = product({"موز", "12.50", "100", true});
  const auto w3 = product({"جبنة", "3.00", "100", true});
  const auto unit = product({"ماء", "2.50", "100"});
  const std::string token = login("cash1");
  const json session = ok(call("POST", "/sessions/open", token));

  // Each line sends one misleading value that must be ignored: the quantity 99 for the weighted
  // product, and the amounts 1 and 9 for the product sold by unit. The method, discount and phone
  // are sent in forms that need tidying.
  const HttpReply sold = call("POST", "/invoices", token,
                             json{{"items", {line(w12, 99, 5), line(w3, 1, 1), line(unit, 3, 1), line(unit, 2.0004, 9)}},
                                 {"payment_method", " Card "},
                                 {"discount", 0.125},
                                 {"customer_name", "سعيد"},
                                 {"customer_phone", "+970 59-123-4567"}});
  const json sale = ok(sold);
  std::vector<std::string> keys;
  // Parsed a second time as ordered_json, because plain json sorts its keys and would hide the
  // order of the answer.
  const auto in_order = nlohmann::ordered_json::parse(sold.body);
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cashier_id", "customer_name", "customer_phone",
                                            "invoice_sent_to_telegram", "invoice_telegram_sent_at",
                                            "invoice_telegram_delivery_status", "payment_method", "total", "discount",
                                            "final_total", "is_cancelled", "is_paid", "created_at", "items"}));
  struct Expected {
    double quantity, price, subtotal;
  };
  // 5 ÷ 12.50 = 0.4 and 1 ÷ 3 = 0.333, where the subtotal stays at the 1.0 paid and is not
  // recomputed as 0.999. By unit, 3 × 2.5 = 7.5, and 2.0004 is rounded to 2 before the
  // whole-number check, giving 5.
  const std::vector<Expected> expected = {{0.4, 12.5, 5.0}, {0.333, 3.0, 1.0}, {3, 2.5, 7.5}, {2, 2.5, 5.0}};
  ASSERT_EQ(sale["items"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sale["items"][i]["quantity"], expected[i].quantity);
    EXPECT_EQ(sale["items"][i]["price"], expected[i].price);
    EXPECT_EQ(sale["items"][i]["subtotal"], expected[i].subtotal);
  }
  EXPECT_EQ(sale["items"][0]["product_is_weighted"], true);
  EXPECT_EQ(sale["items"][2]["product_unit_price"], 2.5);
  // 5 + 1 + 7.5 + 5 = 18.5. The discount of 0.125 is a tie that rounds to the even 0.12, which
  // leaves 18.38.
  EXPECT_EQ(sale["total"], 18.5);
  EXPECT_EQ(sale["discount"], 0.12);
  EXPECT_EQ(sale["final_total"], 18.38);
  EXPECT_EQ(sale["payment_method"], "card");
  // The phone number is reduced to its digits, and the customer row below is stored in the same
  // form.
  EXPECT_EQ(sale["customer_phone"], "970591234567");
  EXPECT_EQ(sale["customer_name"], "سعيد");
  EXPECT_EQ(sale["created_at"].get<std::string>().find('+'), std::string::npos);

  // Stock falls by the rounded quantities: 100 − 0.4, 100 − 0.333, and 100 − 3 − 2 for the two
  // lines of one product.
  EXPECT_EQ(stock_of(w12), "99.600");
  EXPECT_EQ(stock_of(w3), "99.667");
  EXPECT_EQ(stock_of(unit), "95.000");
  const auto id = sale["id"].get<std::int64_t>();
  // Four movements for three products: each line writes its own. With no batches in this test,
  // batch_id is null on all of them.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'sale' AND batch_id IS "
                                 "NULL AND reference_type = 'invoice' AND reference_id = ? AND reason = ?",
                                 id, "بيع عبر الفاتورة #" + std::to_string(id)),
            4);
  EXPECT_EQ(scalar<std::string>("SELECT phone_number FROM customers"), "970591234567");
  // The sale is added to the cashier's open session, with the final total after the discount and
  // not the 18.5 before it.
  EXPECT_EQ(scalar<std::int64_t>("SELECT invoices_count FROM sessions WHERE id = ?", session["id"].get<int>()), 1);
  EXPECT_DOUBLE_EQ(scalar<double>("SELECT total_sales FROM sessions WHERE id = ?", session["id"].get<int>()), 18.38);

  // The discount at the total is allowed; an empty method is cash; no session of cash2 counts nothing.
  const std::string other = login("cash2");
  // A discount equal to the total is the upper limit: 2.5 − 2.5 = 0 is still a sale.
  const json free = ok(call("POST", "/invoices", other,
                            json{{"items", {line(unit, 1)}}, {"discount", 2.5}, {"payment_method", ""}}));
  EXPECT_EQ(free["final_total"], 0.0);
  EXPECT_EQ(free["payment_method"], "cash");
  // The sale of cash2 went through without an open session and did not open one.
  EXPECT_EQ(count("sessions"), 1);
}

// Each refusal is followed by the same question: did any part of the sale stay behind? The
// products are built so that each one runs into a different rule.
TEST_F(SaleInProcess, ARefusedSaleLeavesNothingBehind) {
  const auto apple = product({"تفاح", "2.00", "6"});
  const auto cheap = product({"وزن صفر", "0", "10", true});
  // At 100.00 per unit, a very small payment buys a quantity that rounds to nothing, which the
  // table below uses.
  const auto dear = product({"زعفران", "100.00", "10", true});
  // The last argument makes this product unfit for sale, although it is active and in stock.
  const auto hidden = product({"مخزن", "5.00", "10", false, "0", false});
  const auto batched = product({"حليب", "4.00", "10"});
  // The stock says 10 but the only batch holds 3, so a sale of 5 passes the stock check and fails
  // on the batches.
  batch(batched, "3", "2026-06-01 00:00:00");
  const std::string token = login("cash1");
  ok(call("POST", "/sessions/open", token));

  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // Some amounts sit just past a limit. 0.004 rounds to a price of 0.00, while 0.01 is a valid
  // price but buys 0.01 ÷ 100 = 0.0001, which rounds to 0.000. Apples on two lines are added up, 3
  // + 4 = 7 against a stock of 6. A discount of 2.01 exceeds the total of 2.00. The last case
  // fails on its second line, after a valid line and a valid phone, so it would expose a customer
  // or movement kept by mistake.
  const std::vector<Case> cases = {
      {{{"items", json::array()}}, 400, "يجب إضافة بند واحد على الأقل إلى الفاتورة"},
      {{{"items", {line(apple, 1)}}, {"payment_method", "credit"}}, 400, "طريقة الدفع غير صالحة"},
      {{{"items", {line(apple, 1), line(9999, 1)}}}, 404, "المنتج #9999 غير موجود أو غير نشط"},
      {{{"items", {line(hidden, 1)}}}, 400, "المنتج 'مخزن' غير جاهز للبيع"},
      {{{"items", {line(cheap, 1, 5)}}}, 400, "سعر الوحدة للمنتج 'وزن صفر' غير صالح"},
      {{{"items", {line(dear, 1, 0.004)}}}, 400, "السعر النهائي للمنتج 'زعفران' يجب أن يكون أكبر من صفر"},
      {{{"items", {line(dear, 1, 0.01)}}}, 400, "تعذر احتساب الكمية المباعة للمنتج 'زعفران'"},
      {{{"items", {line(apple, 2.5)}}}, 400, "كمية البيع للمنتج 'تفاح' يجب أن تكون رقمًا صحيحًا"},
      {{{"items", {line(apple, 0)}}}, 400, "كمية البيع للمنتج 'تفاح' يجب أن تكون أكبر من صفر"},
      {{{"items", {line(apple, 3), line(apple, 4)}}}, 400, "مخزون 'تفاح' غير كافٍ — متوفر: 6.000، مطلوب: 7.000"},
      {{{"items", {line(apple, 1)}}, {"discount", -1}}, 400, "الخصم لا يمكن أن يكون سالبًا"},
      {{{"items", {line(apple, 1)}}, {"discount", 2.01}}, 400, "الخصم لا يمكن أن يكون أكبر من إجمالي الفاتورة"},
      {{{"items", {line(apple, 1)}}, {"customer_phone", "123"}}, 400, "رقم الهاتف غير صالح"},
      {{{"items", {line(apple, 1), line(batched, 5)}}, {"customer_phone", "0591234567"}},
       409,
       "دفعات المنتج 'حليب' غير كافية لتغطية البيع الحالي. راجع المخزون والدفعات قبل المتابعة"},
  };
  // All cases run against the same shop without a reset, so anything stored by one of them would
  // still be there for the checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const HttpReply r = call("POST", "/invoices", token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(detail(r), c.detail);
  }
  // A body of the wrong shape is refused with 422, apart from the sale rules above, and a call
  // without a token gets 401.
  EXPECT_EQ(call("POST", "/invoices", token, json{{"items", "x"}}).status, 422);
  EXPECT_EQ(call("POST", "/invoices", "", json{{"items", {line(apple, 1)}}}).status, 401);

  // Every table that a sale writes rows to must still be empty, including customers, since several
  // of the refused sales carried a phone number.
  for (const char* table : {"invoices", "invoice_items", "customers", "stock_movements",
                            "invoice_item_batch_allocations"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(stock_of(apple), "6.000");
  EXPECT_EQ(stock_of(batched), "10.000");
  EXPECT_EQ(scalar<double>("SELECT available_quantity FROM product_batches"), 3.0);
  // The session was opened before the refusals, so its counter would have risen if one of them had
  // been counted.
  EXPECT_EQ(scalar<std::int64_t>("SELECT invoices_count FROM sessions"), 0);
}

TEST_F(SaleInProcess, SyncAnswersEachInvoiceInOrderAndABatchSentTwiceSellsOnce) {
  const auto apple = product({"تفاح", "2.00", "100"});
  const std::string token = login("cash1");
  // One valid sale, one for a product that does not exist, and one valid sale without an offline
  // id.
  const json batch_body = json::array({
      {{"items", {line(apple, 1)}}, {"offline_uuid", "s-1"}},
      {{"items", {line(424242, 1)}}, {"offline_uuid", "s-2"}},
      {{"items", {line(apple, 2)}}},
  });
  // An element of the wrong shape refuses the whole request, unlike a sale that breaks a rule,
  // which fails alone. The valid element beside it must not be stored. A single object in place of
  // a list is refused too.
  EXPECT_EQ(call("POST", "/invoices/sync", token, json::array({batch_body[0], {{"items", 5}}})).status, 422);
  EXPECT_EQ(call("POST", "/invoices/sync", token, batch_body[0]).status, 422);
  EXPECT_EQ(count("invoices"), 0);

  const json first = ok(call("POST", "/invoices/sync", token, batch_body));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["status"], "ok");
  EXPECT_EQ(first[0]["offline_uuid"], "s-1");
  // The failed element keeps its place and its offline id, so the sender can tell which sale to
  // correct, and the element after it is still sold.
  EXPECT_EQ(first[1], (json{{"status", "error"}, {"offline_uuid", "s-2"}, {"detail", "المنتج #424242 غير موجود أو غير نشط"}}));
  EXPECT_EQ(first[2]["status"], "ok");
  EXPECT_TRUE(first[2]["offline_uuid"].is_null());
  EXPECT_EQ(count("invoices"), 2);

  // The identical batch again: the first element is answered with the invoice already stored, the
  // second is tried again and refused again, and the third cannot be recognised, so it is sold
  // once more.
  const json second = ok(call("POST", "/invoices/sync", token, batch_body));
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_NE(second[2]["id"], first[2]["id"]) << "an invoice without an offline id sells again";
  EXPECT_EQ(count("invoices"), 3);
  // 100 − 1 − 2 from the first sync, then 2 more from the repeated element without an id, leaves
  // 95.
  EXPECT_EQ(stock_of(apple), "95.000");
}

// A step of a sync whose shared commit fails stored none of its new sales, and tells so; an
// element answered from an invoice stored before (by an earlier sync, or by this batch's earlier
// step) stays stored with it, while one answered from a sale of the failed step itself does not.
TEST_F(SaleInProcess, ASyncStepWhoseCommitFailsReportsStoredOnlyWhatTheFileHolds) {
  const auto apple = product({"تفاح", "2.00", "100"});
  const std::string token = login("cash1");
  // An invoice with these notes leaves a row that fails the deferred key check at the commit.
  {
    db::Session s = shop_.session();
    // The trigger inserts a reference to parent 99, which does not exist. Because the key is
    // deferred, SQLite accepts the insert and reports the fault only at COMMIT, so every sale of
    // the step appears to succeed until then.
    s.exec_script(
        "CREATE TABLE commit_breaker_parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE commit_breaker(parent_id INTEGER REFERENCES commit_breaker_parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER break_commit AFTER INSERT ON invoices WHEN NEW.notes = 'break-commit'"
        " BEGIN INSERT INTO commit_breaker VALUES (99); END;");
    s.commit();
  }
  // Without a uuid the key is left out altogether, which makes the element a sale that cannot be
  // recognised later. The notes are what set off the trigger.
  const auto element = [&](std::optional<std::string> uuid, const std::string& notes = "") {
    json e = {{"items", {line(apple, 1)}}, {"notes", notes}};
    if (uuid) e["offline_uuid"] = *uuid;
    return e;
  };
  // These two invoices are committed before the large batch, so they must survive whatever happens
  // to it.
  const json earlier = ok(call("POST", "/invoices/sync", token, json::array({element("a-1"), element("b-1")})));
  const json a = earlier[0]["id"], b = earlier[1]["id"];

  // Element 0 repeats an earlier sale and the loop adds 31 new ones, which fills the first step
  // exactly. The elements from index 32 on fall into the second step. Changing the number of
  // elements here would move that boundary.
  json batch = json::array({element("a-1")});  // the first step: 32 elements, committed
  for (int i = 1; i < 32; ++i) batch.push_back(element("n-" + std::to_string(i)));
  batch.push_back(element("n-1"));                      // 32: stored by the first step
  batch.push_back(element("a-1"));                      // 33: stored by the earlier sync
  batch.push_back(element("c-1"));                      // 34: new
  batch.push_back(element("c-1"));                      // 35: answered from 34, in the same step
  batch.push_back(element(std::nullopt));               // 36: new, without an offline id
  batch.push_back(element("e-1", "break-commit"));      // 37: fails the step's commit
  batch.push_back(element("b-1"));                      // 38: stored by the earlier sync
  const json results = ok(call("POST", "/invoices/sync", token, batch));
  ASSERT_EQ(results.size(), batch.size());
  EXPECT_EQ(results[0], (json{{"status", "ok"}, {"offline_uuid", "a-1"}, {"id", a}}));
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(results[i]["status"], "ok") << i;
  // Answered with the id that element 1 received in the same request, because the first step was
  // already committed.
  EXPECT_EQ(results[32], (json{{"status", "ok"}, {"offline_uuid", "n-1"}, {"id", results[1]["id"]}}));
  EXPECT_EQ(results[33], (json{{"status", "ok"}, {"offline_uuid", "a-1"}, {"id", a}}));
  // Elements 34 and 36 were new sales undone by the failed commit, 35 pointed at the undone 34,
  // and 37 caused the failure. Element 36 has no offline id, so value() supplies null for it.
  for (std::size_t i : {34, 35, 36, 37}) {
    EXPECT_EQ(results[i], (json{{"status", "error"}, {"offline_uuid", batch[i].value("offline_uuid", json())},
                                {"detail", "تعذر حفظ هذه الفاتورة، أعد مزامنتها"}}))
        << i;
  }
  // This element comes after the one that breaks the commit and is still answered ok, since its
  // invoice was stored earlier.
  EXPECT_EQ(results[38], (json{{"status", "ok"}, {"offline_uuid", "b-1"}, {"id", b}}));
  // Two invoices from the earlier sync and 31 from the first step. Each sold one apple, so the
  // stock is 100 − 33 = 67, and the failed step took nothing from it.
  EXPECT_EQ(count("invoices"), 2 + 31);
  EXPECT_EQ(stock_of(apple), "67.000");
  for (std::size_t i = 0; i < 32; ++i) {
    // The reported ids are compared with the stored rows, so an ok in the answer is shown to name
    // an invoice that really exists.
    EXPECT_EQ(scalar<std::int64_t>("SELECT id FROM invoices WHERE offline_uuid = ?", batch[i]["offline_uuid"].get<std::string>()),
              results[i]["id"].get<std::int64_t>())
        << i;
  }
}

}  // namespace
}  // namespace zentill::e2e
