// Suppliers, purchase invoices and stock counts over verified HTTPS to the application served in
// this process. After every scenario each product's stock and each batch's quantity are checked on
// the real file against what their movements say. The races are in real_binary/purchasing_e2e_test.cpp.
#include "support/in_process_backend.hpp"
#include "support/purchasing_shop_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// Runs the purchasing scenarios by sending requests through the fixture's helpers (draft, post,
// put, get) and comparing both the answers and what was stored. Each test builds its own suppliers
// and products, then walks purchases or counts through their states, reusing one reply variable,
// so an id has to be saved before the next call replaces the answer. The tests read stored rows
// through row, scalar and stock_of, because a correct answer alone does not prove what was
// written. Steps within a test depend on the stock and states left by earlier steps, so their
// order matters. Each test ends with expect_agreement, after its last change.
class PurchasingInProcess : public PurchasingShopTest<InProcessBackend> {};

// Checks the faults found in the request record itself, then the silent changes made to accepted
// values. Faults are matched by message and by loc, the path to the offending part of the body.
TEST_F(PurchasingInProcess, RecordRulesOverHttp) {
  const auto s = supplier("Records");
  const auto known = product("معروف", 0);
  struct Case {
    const char* name;
    json line;
    std::string message;  // empty: accepted
  };
  // Each case differs from a valid line in one respect. The two small quantities mark the rounding
  // edge: 0.0005 gets the same refusal as 0, so it is not lifted to 0.001. A product_id of 0
  // counts as no product, which is why the blank name beside it is refused.
  const std::vector<Case> cases = {
      {"blank name",
       {{"product_id", 0}, {"product_name", "   "}, {"unit", "kg"}, {"quantity", 1}, {"purchase_price", 1}},
       "يجب اختيار صنف موجود أو إدخال اسم صنف جديد"},
      {"name without unit",
       {{"product_name", "جديد"}, {"quantity", 1}, {"purchase_price", 1}},
       "وحدة المخزون مطلوبة عند إدخال صنف جديد"},
      {"id with neither", {{"product_id", known}, {"quantity", 1}, {"purchase_price", 1}}, ""},
      {"quantity 0", {{"product_id", known}, {"quantity", 0}, {"purchase_price", 1}}, "الكمية يجب أن تكون أكبر من صفر"},
      {"quantity 0.0004",
       {{"product_id", known}, {"quantity", 0.0004}, {"purchase_price", 1}},
       "الكمية يجب أن تكون أكبر من صفر"},
      {"quantity 0.0005",
       {{"product_id", known}, {"quantity", 0.0005}, {"purchase_price", 1}},
       "الكمية يجب أن تكون أكبر من صفر"},
      {"price -0.01",
       {{"product_id", known}, {"quantity", 1}, {"purchase_price", -0.01}},
       "السعر لا يمكن أن يكون سالباً"},
      {"huge quantity",
       {{"product_id", known}, {"quantity", 1e300}, {"purchase_price", 1}},
       "الكمية تتجاوز الحد المسموح بها (9999999.999)"},
      {"negative minimum",
       {{"product_name", "x"}, {"unit", "u"}, {"min_stock", -1}, {"quantity", 1}, {"purchase_price", 1}},
       "الحد الأدنى لا يمكن أن يكون سالبًا"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line is wrapped with json::array so that items is a list of one object and loc[2] below
    // can be index 0.
    const Reply r = draft(s, json::array({c.line}));
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(record_message(r), c.message);
      const json loc = r.body["detail"][0]["loc"];  // the line, or one field of it
      // The length must be asserted before the indexing below, since reading past the end of a
      // const json array is undefined. A fault of the whole line has three parts, and a fault of
      // one field adds its name.
      ASSERT_GE(loc.size(), 3u) << r.body;
      EXPECT_EQ(loc[1], "items");
      EXPECT_EQ(loc[2], 0);
    }
  }

  // Rounding and cuts, seen in what is stored.
  Reply r = draft(s,
                  json::array({{{"product_name", std::string(250, 'n')},
                                {"unit", std::string(25, 'u')},
                                {"quantity", 1},
                                {"purchase_price", 2.675}}}),
                  {{"invoice_number", std::string(120, '9')}});
  // Over-long texts are accepted and shortened, so this request must succeed before the stored
  // lengths can be read.
  ASSERT_EQ(r.status, 200) << r.body;
  // 120 characters are cut to 100 here, then 250 to 200 and 25 to 20. The texts are plain ASCII,
  // so size() in bytes equals the number of characters.
  EXPECT_EQ(r.body["invoice_number"].get<std::string>().size(), 100u);
  EXPECT_EQ(r.body["items"][0]["product_name"].get<std::string>().size(), 200u);
  EXPECT_EQ(r.body["items"][0]["unit"].get<std::string>().size(), 20u);
  // The double nearest to 2.675 lies slightly below it, so rounding to two places gives 2.67 and
  // not 2.68.
  EXPECT_EQ(r.body["items"][0]["purchase_price"], 2.67);
  // An invoice number made of spaces counts as missing, although one that is too long is only cut.
  EXPECT_EQ(record_message(draft(s, json::array({{{"product_id", known}, {"quantity", 1}, {"purchase_price", 1}}}),
                                 {{"invoice_number", "   "}})),
            "رقم فاتورة الشراء مطلوب");

  // The empty line list is a whole-record rule of the two create records only.
  r = draft(s, json::array());
  // The fault belongs to the record as a whole, so loc stops at body and names no field.
  EXPECT_EQ(record_message(r), "يجب إضافة صنف واحد على الأقل");
  EXPECT_EQ(r.body["detail"][0]["loc"], json({"body"}));
  // The line also names no product, which would add a third entry if the line rule ran. Exactly
  // two entries, for the quantity and the discount, show that it waits until the fields are valid.
  r = draft(s, json::array({{{"quantity", -1}, {"purchase_price", 1}}}), {{"discount_amount", -1}});
  EXPECT_EQ(r.body["detail"].size(), 2u) << r.body;  // field rules all reported, line rule not run

  // Zero is a valid counted quantity, unlike a purchased one: an empty shelf is a result. Only
  // negative counts are refused below.
  const json count_line = {{"product_id", known}, {"counted_quantity", 0}};
  // The count type is trimmed and lowercased before it is compared with the allowed words, so "
  // Monthly " passes and is stored as "monthly".
  r = post("/inventory/counts", {{"count_type", " Monthly "}, {"count_date", "2026-03-01"}, {"items", {count_line}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["count_type"], "monthly");
  const std::int64_t count = r.body["id"];
  EXPECT_EQ(record_message(post("/inventory/counts",
                                {{"count_type", "weekly"}, {"count_date", "2026-03-01"}, {"items", {count_line}}})),
            "نوع الجرد يجب أن يكون daily أو monthly");
  EXPECT_EQ(record_message(post("/inventory/counts", {{"count_type", "daily"},
                                                      {"count_date", "2026-03-01"},
                                                      {"items", {{{"product_id", known}, {"counted_quantity", -1}}}}})),
            "counted_quantity cannot be negative");
  r = post("/inventory/counts", {{"count_type", "daily"}, {"count_date", "2026-03-01"}, {"items", json::array()}});
  EXPECT_EQ(record_message(r), "يجب إضافة صنف واحد على الأقل");
  EXPECT_EQ(r.body["detail"][0]["loc"], json({"body"}));
  // An update may empty the list that creation requires to be filled. The empty array replaces the
  // stored line, whereas leaving items out would be a different request.
  r = put(path("/inventory/counts", count), {{"items", json::array()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body["items"].empty());
  expect_agreement();
}

// Follows the two supplier rules that depend on other rows: a name is unique among active
// suppliers, and a supplier with a confirmed purchase cannot be deactivated.
TEST_F(PurchasingInProcess, SupplierRegister) {
  const auto acme = supplier("Acme Foods");
  // Names are compared after trimming and without regard to case, so this one equals "Acme Foods".
  Reply r = post("/suppliers", {{"name", "  acme FOODS "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "يوجد مورد نشط بنفس الاسم");
  // The second argument makes this supplier inactive, which leaves its name free for the next
  // line.
  const auto old = supplier("Old Trade", false);
  const auto twin = supplier("OLD TRADE");  // only an inactive supplier has the name
  EXPECT_EQ(put(path("/suppliers", acme), {{"name", "Acme Foods"}}).status, 200);  // itself excluded
  // From here two active suppliers share one name, because switching the flag on does not repeat
  // the name test.
  r = put(path("/suppliers", old), {{"is_active", true}});                         // no name test
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["is_active"], true);
  EXPECT_EQ(post("/suppliers", {{"name", "old trade"}}).status, 400);
  // The twin is excluded from its own test, so this refusal comes from the other supplier,
  // reactivated above. While that one was inactive the same rename would have met no active rival.
  EXPECT_EQ(put(path("/suppliers", twin), {{"name", "old trade"}}).status, 400);

  // Null name or flag would break the row: refused as a record fault.
  for (const char* field : {"name", "is_active"}) {
    // Sending null is different from leaving the field out: an absent field keeps its value, while
    // null is refused with 422 and loc names the field.
    r = put(path("/suppliers", acme), {{field, nullptr}});
    EXPECT_EQ(r.status, 422) << field;
    EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", field}));
  }
  // The name is read back to show that the refused null left the row as it was.
  EXPECT_EQ(get(path("/suppliers", acme)).body["name"], "Acme Foods");
  r = get("/suppliers/999");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "المورد غير موجود");
  // The same path answers 403 when called as desk_, while the default caller of get() is given the
  // list further down.
  EXPECT_EQ(send("GET", "/suppliers", nullptr, &desk_).status, 403);

  // Deactivation: drafts and cancelled purchases do not hold it, a confirmed one does.
  const auto item = product("صنف", 0);
  const json line = {{"product_id", item}, {"quantity", 1}, {"purchase_price", 1}};
  // The two purchases get different dates so that the order of the supplier's history can be
  // checked below.
  const std::int64_t d1 = draft(acme, {line}, {{"purchase_date", "2026-01-05"}}).body["id"];
  const std::int64_t d2 = draft(acme, {line}, {{"purchase_date", "2026-02-05"}}).body["id"];
  ASSERT_EQ(post(path("/purchases", d2, "/cancel")).status, 200);
  // At this point the supplier has one draft and one cancelled purchase, and neither blocks the
  // change.
  EXPECT_EQ(put(path("/suppliers", acme), {{"is_active", false}}).status, 200);
  // The supplier must be active again, or the refused deactivation below would have nothing to
  // change.
  EXPECT_EQ(put(path("/suppliers", acme), {{"is_active", true}}).status, 200);
  EXPECT_EQ(post(path("/purchases", d1, "/confirm")).status, 200);
  // The phone is sent along with the refused flag. If the update were applied field by field, the
  // phone could be stored before the refusal, and the null read back below rules that out.
  r = put(path("/suppliers", acme), {{"is_active", false}, {"phone", "0599"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "لا يمكن تعطيل المورد لارتباطه بمشتريات مؤكدة");
  EXPECT_EQ(get(path("/suppliers", acme)).body["phone"], nullptr);  // a refusal changes nothing

  r = get(path("/suppliers", acme, "/purchases"));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 2u);
  // The newest purchase comes first: d2 is dated February and d1 January. Cancelled purchases stay
  // in the history.
  EXPECT_EQ(r.body[0]["id"], d2);
  EXPECT_EQ(r.body[0]["status"], "cancelled");
  EXPECT_EQ(r.body[1]["status"], "confirmed");
  // A purchase date sent without a time is stored as midnight of that day.
  EXPECT_EQ(r.body[1]["purchase_date"], "2026-01-05T00:00:00");
  r = get("/suppliers");
  // Three suppliers exist: Acme and the two that share a name. The refused creations added none.
  ASSERT_EQ(r.body.size(), 3u);
  EXPECT_EQ(r.body[0]["name"], "Acme Foods");  // by name
  expect_agreement();
}

// A draft already writes the new products named on its lines, so this test checks the product rows
// as well as the amounts, without confirming a purchase.
TEST_F(PurchasingInProcess, DraftsNewProductsAndTotals) {
  const auto s = supplier("Grains");
  // Lines with the same new product share one stock-only product.
  Reply r = draft(s, {{{"product_name", "Rice"}, {"unit", "kg"}, {"quantity", 1}, {"purchase_price", 1}},
                      {{"product_name", " rice "}, {"unit", " KG"}, {"quantity", 2}, {"purchase_price", 1}},
                      {{"product_name", "Rice"}, {"unit", "bag"}, {"quantity", 1}, {"purchase_price", 1}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // New products are matched by name and unit together, both trimmed and compared without case. "
  // rice " in " KG" is therefore the first line's product, while Rice by the bag is another one.
  EXPECT_EQ(r.body["items"][0]["product_id"], r.body["items"][1]["product_id"]);
  EXPECT_NE(r.body["items"][0]["product_id"], r.body["items"][2]["product_id"]);
  EXPECT_EQ(r.body["items"][0]["is_sellable"], false);
  EXPECT_EQ(r.body["supplier_name"], "Grains");
  const std::int64_t rice = r.body["items"][0]["product_id"];
  // The row is read directly to see what a product born from a purchase line gets: the purchase's
  // supplier as its default, no barcode, and no permission to be sold yet.
  const models::Product rice_product = row(rice);
  EXPECT_EQ(rice_product.default_supplier_id, s);
  EXPECT_EQ(rice_product.barcode, std::nullopt);
  EXPECT_EQ(rice_product.is_sellable, false);

  // Weighted only where the store sells by weight.
  r = draft(
      s,
      {{{"product_name", "Cheese"}, {"unit", "kg"}, {"is_weighted", true}, {"quantity", 1.5}, {"purchase_price", 1}}});
  // The line asks for a weighted product, but no store profile has been inserted yet, so the flag
  // is dropped without an error.
  EXPECT_EQ(row(r.body["items"][0]["product_id"]).is_weighted, false);
  {
    // The profile is written straight to the database. It must be committed before the next
    // request, whose own session would not see it otherwise, and the block closes this session
    // first.
    db::Session db = engine().session();
    models::StoreProfile p;
    p.store_id = "zentill-0123456789ab";
    p.store_name = "Shop";
    p.country = "PS";
    p.currency = "ILS";
    p.store_type = "supermarket";
    p.initialized_at = tz::utc_now();
    models::insert(db, p);
    db.commit();
  }
  r = draft(
      s,
      {{{"product_name", "Cheese"}, {"unit", "kg"}, {"is_weighted", true}, {"quantity", 1.5}, {"purchase_price", 1}}});
  // The same line as before now keeps its weighted flag, because the profile says supermarket.
  EXPECT_EQ(row(r.body["items"][0]["product_id"]).is_weighted, true);

  // Categories: 0 names none; one that does not exist is refused before anything is written.
  r = draft(s,
            {{{"product_name", "Oats"}, {"unit", "kg"}, {"category_id", 0}, {"quantity", 1}, {"purchase_price", 1}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Category 0 is stored as null, not as a reference to a row with id 0.
  EXPECT_EQ(row(r.body["items"][0]["product_id"]).category_id, std::nullopt);
  // Counted before the refused draft, so that the comparison after it covers exactly that request.
  const auto products_before = scalar("SELECT COUNT(*) FROM products");
  // Bran is valid and stands before the faulty line. If products were created line by line, Bran
  // would remain after the refusal, so the unchanged count shows that categories are checked
  // first.
  r = draft(s,
            {{{"product_name", "Bran"}, {"unit", "kg"}, {"quantity", 1}, {"purchase_price", 1}},
             {{"product_name", "Rye"}, {"unit", "kg"}, {"category_id", 999}, {"quantity", 1}, {"purchase_price", 1}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "الفئة غير موجودة");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), products_before);

  // Totals: a float sum rounded once; line totals each rounded.
  const auto tea = product("شاي", 0, {{"is_weighted", true}, {"unit", "كغ"}, {"sell_without_barcode", false}});
  r = draft(s, {{{"product_id", tea}, {"quantity", 0.5}, {"purchase_price", 0.25}},
                {{"product_id", tea}, {"quantity", 0.5}, {"purchase_price", 0.25}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // 0.5 × 0.25 is 0.125, a tie that rounds to the even 0.12. The subtotal adds the unrounded
  // values, 0.125 + 0.125 = 0.25, where adding the rounded lines would give 0.24.
  EXPECT_EQ(r.body["items"][0]["line_total"], 0.12);
  EXPECT_EQ(r.body["subtotal"], 0.25);
  r = draft(s, {{{"product_id", tea}, {"quantity", 1.0005}, {"purchase_price", 10.00}}});
  // The quantity 1.0005 is stored as 1.0, and the line total of 10.0 agrees with that stored
  // quantity.
  EXPECT_EQ(r.body["items"][0]["quantity"], 1.0);
  EXPECT_EQ(r.body["items"][0]["line_total"], 10.0);
  r = draft(s, {{{"product_id", tea}, {"quantity", 3}, {"purchase_price", 10}}}, {{"discount_amount", 50}});
  // The total stops at zero: 30 − 50 gives 0.0 and not −20. The discount itself is kept at the
  // full 50.
  EXPECT_EQ(r.body["total_amount"], 0.0);
  EXPECT_EQ(r.body["discount_amount"], 50.0);
  const std::int64_t discounted = r.body["id"];
  // Only the invoice number is sent. Lines, subtotal and discount must survive an update that does
  // not mention them.
  r = put(path("/purchases", discounted), {{"invoice_number", "INV-2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["invoice_number"], "INV-2");
  EXPECT_EQ(r.body["subtotal"], 30.0);
  EXPECT_EQ(r.body["discount_amount"], 50.0);
  EXPECT_EQ(r.body["items"].size(), 1u);
  r = put(path("/purchases", discounted),
          {{"items", {{{"product_id", tea}, {"quantity", 8}, {"purchase_price", 10}}}}});
  EXPECT_EQ(r.body["subtotal"], 80.0);
  // 80 − 50 = 30 shows that the full discount was kept. Had it been cut to the earlier subtotal of
  // 30, the total would now be 50.
  EXPECT_EQ(r.body["total_amount"], 30.0);

  // Line checks: missing products listed in line order; expiry before batch.
  r = draft(s, {{{"product_id", 9999}, {"quantity", 1}, {"purchase_price", 1}},
                {{"product_id", tea}, {"quantity", 1}, {"purchase_price", 1}},
                {{"product_id", 8888}, {"quantity", 1}, {"purchase_price", 1}}});
  EXPECT_EQ(r.status, 404);
  // Both unknown ids are reported at once, in line order and not sorted, and the valid product
  // between them is left out.
  EXPECT_EQ(r.body["detail"], "المنتجات غير موجودة أو غير نشطة: [9999, 8888]");
  // This product needs both an expiry date and a batch number. The first draft lacks both but is
  // told only about the date, and the second gives the date so that the batch rule is reached.
  const auto milk = product("حليب", 0, {{"track_expiry", true}, {"track_batch", true}});
  r = draft(s, {{{"product_id", milk}, {"quantity", 1}, {"purchase_price", 1}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"], "يجب إدخال تاريخ انتهاء للمنتج: حليب");
  r = draft(s, {{{"product_id", milk},
                 {"quantity", 1},
                 {"purchase_price", 1},
                 {"expiry_date", "2026-09-01"},
                 {"batch_number", "  "}}});
  // A batch number of spaces counts as none.
  EXPECT_EQ(r.body["detail"], "يجب إدخال رقم دفعة للمنتج: حليب");
  // An edit tests the stored lines again against today's products.
  r = draft(s, {{{"product_id", tea}, {"quantity", 1}, {"purchase_price", 1}}});
  const std::int64_t later = r.body["id"];
  // The product is deactivated after the draft was stored, so the draft now holds a line that
  // could no longer be entered.
  ASSERT_EQ(put("/products/" + std::to_string(tea), {{"is_active", false}}).status, 200);
  // Only the notes are sent, yet the edit is refused, because the stored lines go through the same
  // product check as new ones.
  r = put(path("/purchases", later), {{"notes", "x"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "المنتجات غير موجودة أو غير نشطة: [" + std::to_string(tea) + "]");

  // Supplier 0 means no filter, since taken as an id it would match nothing. Eight drafts were
  // stored above and the refused ones left none, so the lower bound of six holds.
  r = get("/purchases?supplier_id=0&status=draft");
  ASSERT_EQ(r.status, 200);
  EXPECT_GE(r.body.size(), 6u);
  for (const auto& p : r.body) EXPECT_EQ(p["status"], "draft");
  expect_agreement();
}

// Follows confirmation, the step that turns a draft into stock, batches, movements and new product
// prices, and then the changes of state that are refused or repeated.
TEST_F(PurchasingInProcess, ConfirmationAndStates) {
  const auto s = supplier("Dairy");
  const auto milk = product("حليب", 4, {{"track_expiry", true}});
  const auto salt = product("ملح", 2);
  // The three lines differ on purpose: milk has a batch, an expiry date and a selling price, while
  // salt has none of these and appears twice with different prices.
  Reply r = draft(s, {{{"product_id", milk},
                       {"quantity", 6},
                       {"purchase_price", 3.5},
                       {"selling_price", 7},
                       {"expiry_date", "2026-09-01"},
                       {"batch_number", " B-7 "}},
                      {{"product_id", salt}, {"quantity", 3}, {"purchase_price", 1.25}},
                      {{"product_id", salt}, {"quantity", 1}, {"purchase_price", 1.5}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["items"][0]["batch_number"], "B-7");
  const std::int64_t id = r.body["id"];
  r = post(path("/purchases", id, "/confirm"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["status"], "confirmed");
  EXPECT_NE(r.body["confirmed_at"], nullptr);
  // Opening stock plus purchase: 4 + 6 = 10 for milk, and 2 + 3 + 1 = 6 for salt over its two
  // lines.
  EXPECT_EQ(stock_of(milk), 10.0);
  EXPECT_EQ(stock_of(salt), 6.0);
  models::Product p = row(milk);
  EXPECT_EQ(p.price.to_double(), 7.0);  // the line's selling price
  EXPECT_EQ(p.buy_price->to_double(), 3.5);
  // The optional must be checked before it is dereferenced below.
  ASSERT_TRUE(p.expiry_date);
  EXPECT_EQ(time::format_iso(*p.expiry_date), "2026-09-01T00:00:00");
  EXPECT_EQ(p.default_supplier_id, s);
  p = row(salt);
  // The salt lines carry no selling price, so confirmation leaves the product's own price alone.
  EXPECT_EQ(p.price.to_double(), 5.0);       // kept
  EXPECT_EQ(p.buy_price->to_double(), 1.5);  // the last line's price
  r = get("/inventory/batches?product_id=" + std::to_string(milk));
  ASSERT_EQ(r.body.size(), 1u) << r.body;
  EXPECT_EQ(r.body[0]["batch_number"], "B-7");
  // The batch holds the 6 units bought, not the 10 in stock, because the opening 4 belong to no
  // batch.
  EXPECT_EQ(r.body[0]["available_quantity"], 6.0);
  EXPECT_EQ(get("/inventory/batches?product_id=" + std::to_string(salt)).body.size(), 0u);
  r = get("/inventory/movements?movement_type=purchase");
  // One movement is written for each line, not for each product, so salt has two of the three.
  ASSERT_EQ(r.body.size(), 3u);
  for (const auto& m : r.body) {
    EXPECT_EQ(m["reference_id"], id);
    EXPECT_EQ(m["reason"], "شراء من المورد #" + std::to_string(s));
    // The batch must be null exactly when the product is salt, so this one comparison checks both
    // directions.
    EXPECT_EQ(m["batch_id"].is_null(), m["product_id"] == salt);
  }

  // 2.5 of a product sold in whole units: stored in the draft, refused at confirmation.
  r = draft(s, {{{"product_id", salt}, {"quantity", 2.5}, {"purchase_price", 1}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t fraction = r.body["id"];
  r = post(path("/purchases", fraction, "/confirm"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "الكمية للمنتج 'ملح' يجب أن تكون رقمًا صحيحًا");
  // After the refusal the purchase is still a draft and can be corrected, which the end of this
  // test relies on.
  EXPECT_EQ(get(path("/purchases", fraction)).body["status"], "draft");
  EXPECT_EQ(stock_of(salt), 6.0);

  // The state tables.
  struct Step {
    std::string method;
    std::string target;
    int status;
    std::string detail;
  };
  r = draft(s, {{{"product_id", salt}, {"quantity", 1}, {"purchase_price", 1}}});
  // Still a draft here despite the name. The first cancel step in the table below cancels it.
  const std::int64_t cancelled = r.body["id"];
  // The steps run in this order and share state. The first cancel of the second purchase makes the
  // later ones meaningful: cancelling again still answers 200, while editing or confirming it is
  // refused. The confirmed purchase refuses all three actions.
  const std::vector<Step> steps = {
      {"POST", path("/purchases", id, "/confirm"), 400, "لا يمكن تأكيد فاتورة الشراء في حالتها الحالية"},
      {"PUT", path("/purchases", id), 400, "لا يمكن تعديل فاتورة شراء غير مسودة"},
      {"POST", path("/purchases", id, "/cancel"), 400, "لا يمكن إلغاء فاتورة شراء مؤكدة"},
      {"POST", path("/purchases", cancelled, "/cancel"), 200, ""},
      {"POST", path("/purchases", cancelled, "/cancel"), 200, ""},
      {"PUT", path("/purchases", cancelled), 400, "لا يمكن تعديل فاتورة شراء غير مسودة"},
      {"POST", path("/purchases", cancelled, "/confirm"), 400, "لا يمكن تأكيد فاتورة الشراء في حالتها الحالية"},
      {"POST", "/purchases/999/confirm", 404, "فاتورة الشراء غير موجودة"},
      {"POST", "/purchases/999/cancel", 404, "فاتورة الشراء غير موجودة"},
      {"GET", "/purchases/999", 404, "فاتورة الشراء غير موجودة"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.target);
    // Only PUT carries a body, and a valid one, so the refusal must come from the state and not
    // from the record.
    r = send(step.method, step.target, step.method == "PUT" ? json{{"notes", "n"}} : json(nullptr));
    EXPECT_EQ(r.status, step.status) << r.body;
    if (!step.detail.empty()) {
      EXPECT_EQ(r.body["detail"], step.detail);
    }
  }
  EXPECT_EQ(post(path("/purchases", cancelled, "/cancel")).body, json({{"ok", true}}));

  // An emptied draft confirms without moving stock.
  r = put(path("/purchases", fraction), {{"items", json::array()}});
  EXPECT_EQ(r.body["subtotal"], 0.0);
  EXPECT_EQ(post(path("/purchases", fraction, "/confirm")).status, 200);
  EXPECT_EQ(stock_of(salt), 6.0);
  expect_agreement();
}

// Takes a count through draft, submit and approve. Only approval changes stock, and it measures
// the difference afresh at that moment.
TEST_F(PurchasingInProcess, StockCounts) {
  const auto s = supplier("Counts");
  const auto tea = product("شاي", 10);
  const auto rice = product("أرز", 3, {{"track_batch", true}});
  // After this purchase rice has 9 in stock, 6 of them in batch R1 and the opening 3 in no batch.
  Reply r = draft(s, {{{"product_id", rice}, {"quantity", 6}, {"purchase_price", 2}, {"batch_number", "R1"}}});
  ASSERT_EQ(post(path("/purchases", r.body["id"], "/confirm")).status, 200);
  const std::int64_t batch = get("/inventory/batches?product_id=" + std::to_string(rice)).body[0]["id"];
  const auto other = product("سكر", 1);

  auto count = [&](json items) {
    return post("/inventory/counts",
                {{"count_type", "daily"}, {"count_date", "2026-03-02T08:00:00"}, {"items", items}});
  };
  r = count({{{"product_id", tea}, {"counted_quantity", 7}},
             {{"product_id", rice}, {"batch_id", batch}, {"counted_quantity", 4}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["status"], "draft");
  // Tea is compared with its whole stock: 7 − 10 = −3. The rice line names a batch, so it is
  // compared with the 6 in that batch and not with the product's 9.
  EXPECT_EQ(r.body["items"][0]["system_quantity"], 10.0);
  EXPECT_EQ(r.body["items"][0]["difference_quantity"], -3.0);
  EXPECT_EQ(r.body["items"][1]["batch_number"], "R1");
  EXPECT_EQ(r.body["items"][1]["system_quantity"], 6.0);
  const std::int64_t first = r.body["id"];

  // Stock that changes before approval is what approval compares against.
  r = draft(s, {{{"product_id", tea}, {"quantity", 2}, {"purchase_price", 2}}});
  ASSERT_EQ(post(path("/purchases", r.body["id"], "/confirm")).status, 200);
  // A draft cannot be approved directly. The refusal must leave it a draft, or the submit below
  // would fail.
  EXPECT_EQ(post(path("/inventory/counts", first, "/approve")).body["detail"], "لا يمكن اعتماد الجرد قبل إرساله");
  ASSERT_EQ(post(path("/inventory/counts", first, "/submit")).status, 200);
  r = post(path("/inventory/counts", first, "/approve"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["status"], "approved");
  EXPECT_EQ(r.body["items"][0]["system_quantity"], 12.0);
  // The stored line is recalculated on approval: 7 − 12 = −5 replaces the −3 of the draft, and the
  // stock ends at the counted 7.
  EXPECT_EQ(r.body["items"][0]["difference_quantity"], -5.0);
  EXPECT_EQ(stock_of(tea), 7.0);
  EXPECT_EQ(stock_of(rice), 7.0);  // 3 + 6 bought − 2 counted away from the batch
  EXPECT_EQ(get("/inventory/batches?product_id=" + std::to_string(rice)).body[0]["available_quantity"], 4.0);
  r = get("/inventory/movements?movement_type=adjustment_out&product_id=" + std::to_string(tea));
  ASSERT_EQ(r.body.size(), 1u);
  // The quantity of the movement is positive, because its type carries the direction. The unit
  // cost equals the 2 paid in the latest tea purchase.
  EXPECT_EQ(r.body[0]["quantity"], 5.0);
  EXPECT_EQ(r.body[0]["unit_cost"], 2.0);
  EXPECT_EQ(r.body[0]["reason"], "اعتماد جرد مخزني");
  EXPECT_EQ(r.body[0]["reference_type"], "stock_count");

  // One product on two lines; a line that matches; batch id 0 as none; a reason of its own.
  r = count({{{"product_id", other}, {"counted_quantity", 5}},
             {{"product_id", other}, {"counted_quantity", 8}, {"batch_id", 0}, {"adjustment_reason", "وجدنا كرتونة"}},
             {{"product_id", tea}, {"counted_quantity", 7}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["items"][1]["batch_id"], nullptr);
  const std::int64_t second = r.body["id"];
  EXPECT_EQ(post(path("/inventory/counts", second, "/submit")).status, 200);
  r = post(path("/inventory/counts", second, "/approve"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["items"][1]["system_quantity"], 5.0);
  EXPECT_EQ(r.body["items"][2]["difference_quantity"], 0.0);
  EXPECT_EQ(stock_of(other), 8.0);
  r = get("/inventory/movements?movement_type=adjustment_in&product_id=" + std::to_string(other));
  ASSERT_EQ(r.body.size(), 2u);
  // Compared as sets, so the order of the two movements does not matter. A line without its own
  // reason gets the default text.
  EXPECT_EQ(std::set<std::string>({r.body[0]["reason"].get<std::string>(), r.body[1]["reason"].get<std::string>()}),
            std::set<std::string>({"وجدنا كرتونة", "اعتماد جرد مخزني"}));
  // Still the single movement of the first count: a line whose difference is 0 writes none.
  EXPECT_EQ(get("/inventory/movements?movement_type=adjustment_out&product_id=" + std::to_string(tea)).body.size(), 1u);

  // Refusals.
  r = count({{{"product_id", other}, {"batch_id", batch}, {"counted_quantity", 1}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"],
            "Batch #" + std::to_string(batch) + " was not found for product #" + std::to_string(other));
  r = count({{{"product_id", 999}, {"counted_quantity", 1}}});
  EXPECT_EQ(r.body["detail"], "Product not found: 999");
  // A count applies the whole-number rule when it is created, earlier than a purchase does.
  r = count({{{"product_id", tea}, {"counted_quantity", 2.5}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "counted quantity للمنتج 'شاي' يجب أن تكون رقمًا صحيحًا");
  EXPECT_EQ(put(path("/inventory/counts", second), {{"notes", "x"}}).body["detail"],
            "لا يمكن تعديل جلسة جرد غير مسودة");
  EXPECT_EQ(post(path("/inventory/counts", second, "/submit")).body["detail"], "يمكن إرسال الجرد من حالة المسودة فقط");
  // An approved count gets the same refusal as one that was not submitted, since only the
  // submitted state may be approved.
  EXPECT_EQ(post(path("/inventory/counts", second, "/approve")).body["detail"], "لا يمكن اعتماد الجرد قبل إرساله");
  EXPECT_EQ(get("/inventory/counts/999").body["detail"], "جلسة الجرد غير موجودة");
  r = get("/inventory/counts");
  // Only the two accepted counts are listed, so the refused ones stored nothing.
  ASSERT_EQ(r.body.size(), 2u);
  EXPECT_EQ(r.body[0].size(), 5u);
  expect_agreement();
}

}  // namespace
}  // namespace zentill::e2e
