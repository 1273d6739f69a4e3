// The stock rules on a real SQLite file: rounding, whole quantities, stock values, batch
// allocation of a sold line and its return (with the caller's rollback), the system quantity,
// repair of double-encoded text, and the stock views with their routes.
#include "framework/rules/refusal.hpp"
#include "catalog_shop.hpp"
#include "services/stock/inventory_service.hpp"
#include "framework/time/zone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace zentill {
namespace {

namespace inv = inventory_service;
using decimal::Decimal;
using http::Json;
using testing::CatalogShop;
using namespace std::chrono;

// Amounts are written as text so that the expected values are exact decimals and never pass
// through binary floating point.
Decimal d(std::string_view text) { return Decimal::parse(text); }

time::Timestamp at(int y, unsigned m, unsigned day, int h = 0, int min = 0, int s = 0) {
  // The result is a UTC time with no zone applied. The type day is written out in full because the
  // parameter of the same name hides it.
  return sys_days{year{y} / month{m} / std::chrono::day{day}} + hours{h} + minutes{min} + seconds{s};
}

TEST(StockRounding, ShortestTextThenHalfToEven) {
  // The double is taken by its shortest text, 2.0005, which lies halfway between 2.000 and 2.001;
  // the even last digit wins. The next line is also a tie and goes up to 2.002 for the same
  // reason.
  EXPECT_EQ(inv::q3(2.0005).to_string(), "2.000");
  EXPECT_EQ(inv::q3(2.0015).to_string(), "2.002");
  EXPECT_EQ(inv::q2(1.005).to_string(), "1.00");
  // The double nearest 1.015 lies slightly below it, so rounding the binary value would give 1.01.
  // Rounding its text sees a true tie and gives 1.02.
  EXPECT_EQ(inv::q2(1.015).to_string(), "1.02");
  EXPECT_EQ(inv::q3(0.1).to_string(), "0.100");
  EXPECT_EQ(inv::q3(std::string_view(" 2.0005 ")).to_string(), "2.000");
  EXPECT_EQ(inv::q2(d("2.675")).to_string(), "2.68");
  // Empty text and absent values count as zero rather than as errors, and still carry the full
  // three decimals.
  EXPECT_EQ(inv::q3(std::string_view("")).to_string(), "0.000");
  EXPECT_EQ(inv::q3(std::nullopt).to_string(), "0.000");
  EXPECT_EQ(inv::q3(std::optional<Decimal>{}).to_string(), "0.000");
  EXPECT_EQ(inv::q2(7).to_string(), "7.00");
}

TEST(StockQuantities, WholeUnitsForProductsThatAreNotWeighted) {
  models::Product unit_product;
  unit_product.name = "صابون";
  // The two products differ only in is_weighted, so any difference in the outcomes comes from that
  // flag.
  models::Product weighted = unit_product;
  weighted.is_weighted = true;
  struct Case {
    const models::Product* product;
    double quantity;
    std::optional<std::string> kept;  // none: refused
  };
  // Rounding comes before the test for whole units: 2.0004 becomes 2.000 and passes, while 2.5 is
  // refused. The sign is not judged here, so -3 is kept.
  const Case cases[] = {{&unit_product, 2.5, std::nullopt},
                        {&unit_product, 2.0004, "2.000"},
                        {&unit_product, -3, "-3.000"},
                        {&weighted, 0.375, "0.375"},
                        {&weighted, 2.5, "2.500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    if (c.kept) {
      EXPECT_EQ(inv::normalize_product_quantity(*c.product, c.quantity, "كمية البيع").to_string(), *c.kept);
    } else {
      try {
        inv::normalize_product_quantity(*c.product, c.quantity, "كمية البيع");
        // Marks the case as failed when nothing is thrown; without it a wrongly accepted quantity
        // would pass unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const rules::Refusal& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(std::string(e.what()), "كمية البيع للمنتج 'صابون' يجب أن تكون رقمًا صحيحًا");
      }
    }
  }
  // Through a stock change the default label speaks.
  try {
    // No label is passed here, so the refusal begins with the general word for quantity instead of
    // the one for a sale.
    inv::apply_quantity_to_product(unit_product, 1.5, true);
    ADD_FAILURE() << "accepted";
  } catch (const rules::Refusal& e) {
    EXPECT_EQ(std::string(e.what()), "الكمية للمنتج 'صابون' يجب أن تكون رقمًا صحيحًا");
  }
}

TEST(StockQuantities, StockValuesAndTheirAnswers) {
  models::Product p;
  p.name = "أرز";
  p.stock = d("2.000");
  // The last argument gives the direction: false takes away, so 2 - 3 = -1, and true adds, so -1 +
  // 6 = 5.
  inv::apply_quantity_to_product(p, 3, false);
  EXPECT_EQ(p.stock->to_string(), "-1.000");  // no lower bound
  inv::apply_quantity_to_product(p, 6, true);
  EXPECT_EQ(p.stock->to_string(), "5.000");

  // Compared as JSON text because 5 and 5.0 are equal as numbers. Whole quantities of a unit
  // product are written without a fraction, those of a weighted one with it.
  EXPECT_EQ(inv::serialize_product_quantity(p, d("5.000")).dump(), "5");
  EXPECT_EQ(inv::serialize_product_quantity(p, d("2.5")).dump(), "2.5");
  EXPECT_EQ(inv::serialize_product_quantity(p, std::optional<Decimal>{}).dump(), "0");
  p.is_weighted = true;
  EXPECT_EQ(inv::serialize_product_quantity(p, d("5.000")).dump(), "5.0");
  // Setting the stock rounds to three decimals as well: 1.23456 is stored as 1.235.
  inv::set_product_stock_value(p, d("1.23456"));
  EXPECT_EQ(p.stock->to_string(), "1.235");
}

// Batches A (expiry in ten days, 2), B (no expiry, 10) and C (expiry in five days, 1) of one
// product, and a sale of it whose line is stored.
class BatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // 13000 thousandths are 13.000, the sum of the three batches below (2 + 10 + 1), so product
    // and batches agree at the start.
    product_id = shop.add_product("حليب", [](models::Product& p) { p.stock = Decimal::from_units(13000, 3); });
    db::Session s = shop.session();
    // The insertion order A, B, C differs from the order of expiry, C, A, B, so a test can tell
    // sorting by expiry from sorting by id.
    a = add_batch(s, tz::utc_now() + days{10}, "2");
    b = add_batch(s, std::nullopt, "10");
    c = add_batch(s, tz::utc_now() + days{5}, "1");
    models::Invoice invoice;
    models::insert(s, invoice);
    // The insert fills in the new id, which the line and the tests need as their reference.
    invoice_id = invoice.id;
    item.invoice_id = invoice.id;
    item.product_id = product_id;
    item.quantity = d("4.000");
    item.price = d("10.00");
    item.subtotal = d("40.00");
    models::insert(s, item);
    // The tests open sessions of their own, so the starting rows have to be committed first.
    s.commit();
  }

  // Writes through the caller's session and does not commit; that is left to the caller. The batch
  // starts with everything it received still available.
  std::int64_t add_batch(db::Session& s, std::optional<time::Timestamp> expiry, std::string_view quantity,
                         std::optional<time::Timestamp> received = std::nullopt) {
    models::ProductBatch batch;
    batch.product_id = product_id;
    batch.expiry_date = expiry;
    batch.received_quantity = d(quantity);
    batch.available_quantity = d(quantity);
    batch.purchase_price = d("3.00");
    batch.received_at = received;
    models::insert(s, batch);
    return batch.id;
  }

  models::Product stored_product() { return *shop.product(product_id); }

  // batch id -> (available, status)
  std::map<std::int64_t, std::pair<std::string, std::string>> batches() {
    // Reads through a session of its own, so the tests call it after the writing block has ended.
    // The result is keyed by id, which makes the order of the rows irrelevant.
    db::Session s = shop.session();
    std::map<std::int64_t, std::pair<std::string, std::string>> out;
    for (const db::Row& row : s.query("SELECT id, available_quantity, status FROM product_batches")) {
      out[row.get<std::int64_t>(0)] = {db::get_decimal(row, 1, 3).to_string(), row.get<std::string>(2)};
    }
    return out;
  }

  // Ordered by id, that is, in the order of writing, so a comparison also checks which batch was
  // taken from first.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> movements(const std::string& type) {
    db::Session s = shop.session();
    std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
    for (const db::Row& row : s.query("SELECT batch_id, quantity, reference_type FROM stock_movements"
                                      " WHERE movement_type = ? ORDER BY id",
                                      type)) {
      out.emplace_back(row.get<std::int64_t>(0), db::get_decimal(row, 1, 3).to_string(), row.get<std::string>(2));
    }
    return out;
  }

  CatalogShop shop;
  std::int64_t product_id = 0, a = 0, b = 0, c = 0, invoice_id = 0;
  models::InvoiceItem item;
};

TEST_F(BatchFixture, SaleTakesEarliestExpiryFirstAndReturnGoesBackTheSameWay) {
  {
    db::Session s = shop.session();
    // The write transaction belongs to the caller: the allocation runs inside it, and nothing
    // lasts until the commit below.
    s.begin_write();
    ASSERT_TRUE(inv::allocate_invoice_item_batches(s, stored_product(), item, d("4"), invoice_id, std::nullopt,
                                                   d("3.5"), std::string("بيع عبر الفاتورة #1")));
    s.commit();
  }
  using Batches = std::map<std::int64_t, std::pair<std::string, std::string>>;
  // Four units are taken as 1 from C, 2 from A and 1 from B. A batch without an expiry comes last,
  // and one that reaches zero turns depleted.
  EXPECT_EQ(batches(), (Batches{{a, {"0.000", "depleted"}}, {b, {"9.000", "active"}}, {c, {"0.000", "depleted"}}}));
  using Moves = std::vector<std::tuple<std::int64_t, std::string, std::string>>;
  EXPECT_EQ(movements("sale"), (Moves{{c, "1.000", "invoice"}, {a, "2.000", "invoice"}, {b, "1.000", "invoice"}}));
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM invoice_item_batch_allocations"), 3);
  // The batches were bought at 3.00, but the cost passed to the call, 3.5, is what all three
  // movements record.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM stock_movements WHERE unit_cost = 3.5 AND reference_id = " +
                       std::to_string(invoice_id)),
            3);
  // The product's own stock is the caller's to change.
  EXPECT_EQ(stored_product().stock->to_string(), "13.000");

  {
    db::Session s = shop.session();
    s.begin_write();
    // A return works from the recorded allocations, not from the batches as they now stand, so
    // they must be loaded first.
    auto loaded = inv::load_invoice_item_allocations(s, item);
    ASSERT_EQ(loaded.allocations.size(), 3u);
    EXPECT_TRUE(inv::restore_invoice_item_batches(s, loaded, d("2"), 7, std::nullopt));
    s.commit();
  }
  // Two units go back in the order in which they were taken. C can take back only the 1 it gave,
  // so the other goes to A, and B gets none. Both batches become active again.
  EXPECT_EQ(batches(), (Batches{{a, {"1.000", "active"}}, {b, {"9.000", "active"}}, {c, {"1.000", "active"}}}));
  EXPECT_EQ(movements("sale_return"), (Moves{{c, "1.000", "return"}, {a, "1.000", "return"}}));

  // Three more cannot all go back (A and B take one each): refused, and the rollback keeps all.
  {
    db::Session s = shop.session();
    s.begin_write();
    // Loaded afresh, because the first return changed what each allocation can still take back:
    // nothing for C, 1 each for A and B.
    auto loaded = inv::load_invoice_item_allocations(s, item);
    try {
      inv::restore_invoice_item_batches(s, loaded, d("3"), 8, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 409);
      EXPECT_EQ(std::string(e.what()), "تعذر إعادة كمية المرتجع إلى دفعات الصنف 'حليب' بالكامل");
    }
    // The refusal does not undo the transaction by itself. The caller must roll back; the checks
    // below then find the state left by the first return.
    s.rollback();
  }
  EXPECT_EQ(batches(), (Batches{{a, {"1.000", "active"}}, {b, {"9.000", "active"}}, {c, {"1.000", "active"}}}));
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'sale_return'"), 2);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM invoice_item_batch_allocations WHERE returned_quantity > 0"), 2);
}

TEST_F(BatchFixture, BatchesThatDoNotCoverTheLineRefuseBeforeAnyChange) {
  db::Session s = shop.session();
  s.begin_write();
  try {
    // One more than the 13 that the batches hold together.
    inv::allocate_invoice_item_batches(s, stored_product(), item, d("14"), invoice_id, std::nullopt);
    ADD_FAILURE() << "accepted";
  } catch (const rules::Refusal& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(std::string(e.what()),
              "دفعات المنتج 'حليب' غير كافية لتغطية البيع الحالي. راجع المخزون والدفعات قبل المتابعة");
  }
  // Read in the same open transaction, so even an uncommitted partial change would show here.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM product_batches WHERE status = 'depleted'"), 0);
}

TEST_F(BatchFixture, NothingToAllocateAnswersFalse) {
  db::Session s = shop.session();
  s.begin_write();
  EXPECT_FALSE(inv::allocate_invoice_item_batches(s, stored_product(), item, d("0"), invoice_id, std::nullopt));
  EXPECT_FALSE(inv::allocate_invoice_item_batches(s, stored_product(), item, d("-1"), invoice_id, std::nullopt));
  // With every batch empty the answer is false, not a refusal. A refusal is kept for batches that
  // hold something but too little, as with the 14 of 13 above.
  s.exec("UPDATE product_batches SET available_quantity = 0");
  EXPECT_FALSE(inv::allocate_invoice_item_batches(s, stored_product(), item, d("1"), invoice_id, std::nullopt));
  // No allocation was recorded for this line, so there is nothing to give back to, and the return
  // answers false too.
  auto loaded = inv::load_invoice_item_allocations(s, item);
  EXPECT_FALSE(inv::restore_invoice_item_batches(s, loaded, d("1"), 1, std::nullopt));
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM stock_movements"), 0);
}

TEST_F(BatchFixture, TiesGoToTheOlderReceiptThenTheLowerIdAndExpiredBatchesGoFirst) {
  db::Session s = shop.session();
  s.begin_write();
  // Clears the starting batches so that only the four below compete.
  s.exec("DELETE FROM product_batches");
  const auto expiry = tz::utc_now() + days{3};
  // Inserted before the older receipts, so its lower id would put it first if the time of receipt
  // were ignored.
  const auto newer = add_batch(s, expiry, "1", at(2026, 2, 1));
  const auto older = add_batch(s, expiry, "1", at(2026, 1, 1));
  const auto same_time = add_batch(s, expiry, "1", at(2026, 1, 1));
  // Last by id and by receipt, yet it is taken first: its expiry is the earliest, and being
  // expired does not exclude it.
  const auto expired = add_batch(s, tz::utc_now() - days{2}, "1", at(2026, 3, 1));
  // Four units empty all four batches, so the allocations show the complete order.
  ASSERT_TRUE(inv::allocate_invoice_item_batches(s, stored_product(), item, d("4"), invoice_id, std::nullopt));
  std::vector<std::int64_t> order;
  for (const db::Row& row : s.query("SELECT batch_id FROM invoice_item_batch_allocations ORDER BY id")) {
    order.push_back(row.get<std::int64_t>(0));
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{expired, older, same_time, newer}));
}

TEST_F(BatchFixture, AllocationReadsTheBatchesThroughTheirIndex) {
  db::Session s = shop.session();
  std::string plan;
  // Explains the very statement the service provides, so a change to its conditions or sorting is
  // tested here as well. In SQLite's answer column 3 holds the readable text of each step.
  for (const db::Row& row : s.query("EXPLAIN QUERY PLAN " + inv::allocation_batches_sql(), product_id)) {
    plan += row.get<std::string>(3) + "\n";
  }
  EXPECT_NE(plan.find("idx_product_batches_product_available_expiry"), std::string::npos) << plan;
}

TEST_F(BatchFixture, SystemQuantityOfProductsAndBatches) {
  db::Session s = shop.session();
  const std::int64_t other = shop.add_product("آخر");
  // A batch's quantity is written with a fraction even for a unit product, while the product's own
  // stock below is written as 13.
  EXPECT_EQ(inv::product_system_quantity(s, product_id, b).dump(), "10.0");
  // The batch exists but belongs to another product, so it counts as zero.
  EXPECT_EQ(inv::product_system_quantity(s, other, b).dump(), "0.0");
  EXPECT_EQ(inv::product_system_quantity(s, product_id).dump(), "13");
  // A batch id of 0 is treated like none, and the product's own stock answers. An unknown product
  // gives zero instead of an error.
  EXPECT_EQ(inv::product_system_quantity(s, product_id, 0).dump(), "13");
  EXPECT_EQ(inv::product_system_quantity(s, 99999).dump(), "0.0");
}

// The bytes of `text` read one by one as Windows-1252 characters, written back as UTF-8: the
// form in which some older rows hold Arabic.
std::string double_encoded(const std::string& text) {
  // Between 0x80 and 0x9F a Windows-1252 character can differ from the number of its byte, so the
  // ones needed here are listed. Other bytes keep their own number; a test text with other letters
  // may need more entries.
  const std::map<unsigned, char32_t> high = {{0x8A, 0x0160}, {0x84, 0x201E}, {0x88, 0x02C6}};
  std::string out;
  for (unsigned char byte : text) {
    char32_t cp = high.count(byte) ? high.at(byte) : byte;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Byte 0xD8, for example, becomes the character U+00D8 and is written as C3 98, so each
      // two-byte Arabic letter grows to at least four bytes.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // Needed for mapped characters above 0x7FF: byte 0x84 becomes U+201E, written as E2 80 9E.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

TEST(StoredText, DoubleEncodedArabicIsRepairedOtherTextKept) {
  const std::string arabic = "بيع عبر الفاتورة #12";
  const std::string stored = double_encoded(arabic);
  // Makes sure that the helper really changed the text; otherwise the repair below would have
  // nothing to prove.
  ASSERT_NE(stored, arabic);
  EXPECT_EQ(inv::repair_mojibake_text("  " + stored + "\n"), arabic);
  EXPECT_EQ(inv::repair_mojibake_text(arabic), arabic);  // already proper: no marker characters
  EXPECT_EQ(inv::repair_mojibake_text(std::string(" plain reason ")), "plain reason");
  // Text that is blank after trimming becomes no text at all, the same as an absent one.
  EXPECT_EQ(inv::repair_mojibake_text(std::string("   ")), std::nullopt);
  EXPECT_EQ(inv::repair_mojibake_text(std::optional<std::string>{}), std::nullopt);
  // A marker with a character that has no Windows-1252 byte, and one whose bytes are no UTF-8.
  EXPECT_EQ(inv::repair_mojibake_text(std::string(" Ø中 ")), "Ø中");
  EXPECT_EQ(inv::repair_mojibake_text(std::string("Øabc")), "Øabc");
}

// ---- views ----------------------------------------------------------------------------------

TEST(InventoryViews, StatusesValuesAndOrderOfTheOverview) {
  CatalogShop shop;
  auto product = [&](const std::string& name, std::string_view stock, std::string_view min, bool weighted = false,
                     bool active = true) {
    return shop.add_product(name, [&](models::Product& p) {
      p.stock = d(stock);
      p.min_stock = d(min);
      p.buy_price = d("2.00");
      p.price = d("3.00");
      p.is_weighted = weighted;
      p.is_active = active;
    });
  };
  // The names are added out of alphabetical order, so the expected list shows that the overview
  // sorts by name.
  product("ب صفر", "0", "5");
  product("أ خمسة", "5", "5");
  product("ج سالب", "-2", "1");
  product("د وزن", "3", "1", true);
  product("ه عادي", "3", "1");
  // An inactive product with a large stock: were it counted, the total would be 6 products and the
  // values far higher.
  product("و متقاعد", "100", "1", false, false);

  const auto reply = shop.get("/inventory/overview");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& item : reply.body["items"]) seen.emplace_back(item["name"], item["status"]);
  // A stock equal to its minimum is already low, as with 5 of 5. Zero and below are out, whatever
  // the minimum.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"أ خمسة", "low"}, {"ب صفر", "out"}, {"ج سالب", "out"}, {"د وزن", "ok"}, {"ه عادي", "ok"}}));
  EXPECT_EQ(reply.body["items"][3]["stock"].dump(), "3.0");
  EXPECT_EQ(reply.body["items"][4]["stock"].dump(), "3");
  // Negative stock keeps its sign in the values: -2 × 2.00 = -4.00, and it lowers the totals as
  // well.
  EXPECT_EQ(reply.body["items"][2]["buy_value"], -4.0);
  EXPECT_EQ(reply.body["items"][0]["unit"], "قطعة");
  // 5 + 0 - 2 + 3 + 3 = 9 units at 2.00 and 3.00.
  EXPECT_EQ(reply.body["summary"], (Json{{"total_products", 5},
                                         {"low_stock_count", 1},
                                         {"out_of_stock", 2},
                                         {"total_buy_value", 18.0},
                                         {"total_sell_value", 27.0},
                                         {"potential_profit", 9.0}}));

  EXPECT_EQ(shop.get("/inventory/stock").body, reply.body["items"]);
  std::vector<std::string> low;
  for (const auto& item : shop.get("/inventory/low-stock").body) low.push_back(item["name"]);
  // The low-stock list joins the low product and the two that are out, while the summary counts
  // them separately as 1 and 2.
  EXPECT_EQ(low, (std::vector<std::string>{"أ خمسة", "ب صفر", "ج سالب"}));
  EXPECT_EQ(shop.get("/inventory/overview", shop.cashier).status, 403);
  EXPECT_EQ(shop.get("/inventory/overview", shop.manager).status, 200);
}

TEST(InventoryViews, TheTopPriceTimesTheTopStockIsExactToTheCent) {
  // In binary floating point 99999999.99 × 9999999.999 comes out as 999999999799999.9.
  CatalogShop shop;
  const auto product = [&](const std::string& name, std::string_view price, std::string_view buy) {
    shop.add_product(name, [&](models::Product& p) {
      p.price = d(price);
      p.buy_price = d(buy);
      p.stock = d("9999999.999");
    });
  };
  product("أ أعلى", "99999999.99", "99999999.99");
  // One cent below the top price, with a tiny purchase price, so that large and small products
  // meet in the same totals.
  product("ب أدنى بقرش", "99999999.98", "0.01");

  const auto reply = shop.get("/inventory/overview");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& items = reply.body["items"];
  ASSERT_EQ(items.size(), 2u);
  // 999999999800000.00001, 999999999700000.00002 and 99999.99999, each to the cent.
  EXPECT_EQ(items[0]["sell_value"].get<double>(), 999999999800000.0);
  EXPECT_EQ(items[0]["buy_value"].get<double>(), 999999999800000.0);
  EXPECT_EQ(items[1]["sell_value"].get<double>(), 999999999700000.0);
  // 0.01 × 9999999.999 is 99999.99999, which rounds up to 100000.00.
  EXPECT_EQ(items[1]["buy_value"].get<double>(), 100000.0);
  // The totals round the exact sums once.
  EXPECT_EQ(reply.body["summary"]["total_sell_value"].get<double>(), 1999999999500000.0);
  // The exact sum is 999999999800000.00001 + 99999.99999 = 999999999900000. The profit is likewise
  // the difference of the exact totals: 1999999999500000.00003 less this gives
  // 999999999600000.00003, rounded at the end.
  EXPECT_EQ(reply.body["summary"]["total_buy_value"].get<double>(), 999999999900000.0);
  EXPECT_EQ(reply.body["summary"]["potential_profit"].get<double>(), 999999999600000.0);
}

TEST(InventoryViews, BatchListOrderAndLimits) {
  CatalogShop shop;
  const std::int64_t first = shop.add_product("أ");
  const std::int64_t second = shop.add_product("ب");
  {
    db::Session s = shop.session();
    s.begin_write();
    // Five more than the 2000 rows that a limited request can return, so that the cap shows. The
    // first three belong to the first product.
    for (int i = 0; i < 2005; ++i) {
      models::ProductBatch batch;
      batch.product_id = i < 3 ? first : second;
      batch.received_quantity = d("1");
      batch.available_quantity = d("1");
      batch.purchase_price = d("1.00");
      batch.received_at = at(2026, 1, 1) + minutes{i};
      if (i < 2) batch.expiry_date = at(2027, 1, 1);  // same expiry: the later receipt first
      models::insert(s, batch);
    }
    s.commit();
  }
  const auto all = shop.get("/inventory/batches?limit=0").body;
  // A limit of 0 means no limit, so all rows come back, beyond the cap for larger numbers.
  EXPECT_EQ(all.size(), 2005u);
  // Batches 1 and 2 share an expiry, and 2 was received a minute later, so it leads. Those without
  // an expiry follow the dated ones.
  EXPECT_EQ(all[0]["id"], 2);
  EXPECT_EQ(all[1]["id"], 1);
  EXPECT_EQ(all[0]["expiry_date"], "2027-01-01T00:00:00");
  EXPECT_EQ(all[2]["expiry_date"], nullptr);
  EXPECT_EQ(all[0]["product_name"], "أ");
  EXPECT_EQ(all[0]["selling_price"], nullptr);
  // A limit above the cap is lowered to 2000, an absent one means 500, and a negative one is
  // raised to 1; none of these is an error.
  EXPECT_EQ(shop.get("/inventory/batches?limit=5000").body.size(), 2000u);
  EXPECT_EQ(shop.get("/inventory/batches").body.size(), 500u);
  EXPECT_EQ(shop.get("/inventory/batches?limit=-4").body.size(), 1u);
  // With a product given, the limit is not applied: all three of its batches come back although
  // only one was asked for.
  EXPECT_EQ(shop.get("/inventory/batches?product_id=" + std::to_string(first) + "&limit=1").body.size(), 3u);
  const auto refused = shop.get("/inventory/batches?limit=many");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["detail"][0]["loc"], (Json{"query", "limit"}));
}

TEST(InventoryViews, MovementDaysAreLocalDaysAroundUtcMidnight) {
  const tz::ScopedTimezone zone("Asia/Jerusalem", std::nullopt);
  CatalogShop shop;
  const std::int64_t product = shop.add_product("سكر");
  {
    // 2026-03-10 in Jerusalem (UTC+2) runs from 03-09 22:00 to 03-10 22:00 UTC.
    db::Session s = shop.session();
    s.begin_write();
    // Two pairs of times, each one second or less apart from a border of the local day: the first
    // and last must fall outside, the middle two inside.
    for (const auto t : {at(2026, 3, 9, 21, 59, 59), at(2026, 3, 9, 22), at(2026, 3, 10, 21, 59, 59), at(2026, 3, 10, 22)}) {
      auto m = inv::create_stock_movement(s, product, inv::kMovementSale, d("1"), inv::kReferenceInvoice, 1, std::nullopt);
      // The movement is created without a chosen time, so created_at is overwritten afterwards to
      // place it exactly.
      s.exec("UPDATE stock_movements SET created_at = ? WHERE id = ?", db::sql_timestamp(t), m.id);
    }
    inv::create_stock_movement(s, product, inv::kMovementAdjustmentIn, d("2.5"), inv::kReferenceStockCount, 3,
                               std::nullopt, std::nullopt, d("1.234"), std::string("اعتماد جرد مخزني"));
    s.commit();
  }
  const auto day = shop.get("/inventory/movements?date_from=2026-03-10&date_to=2026-03-10");
  // Stops here with the body shown if the request failed, since the lines below index into a list.
  ASSERT_EQ(day.status, 200) << day.body;
  ASSERT_EQ(day.body.size(), 2u);
  EXPECT_EQ(day.body[0]["created_at"], "2026-03-10T21:59:59");  // newest first
  EXPECT_EQ(day.body[1]["created_at"], "2026-03-09T22:00:00");

  const auto all = shop.get("/inventory/movements?limit=0").body;
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["movement_type"], "adjustment_in");
  // The cost was given as 1.234 and is shown to the cent.
  EXPECT_EQ(all[0]["unit_cost"], 1.23);
  EXPECT_EQ(all[0]["quantity"], 2.5);
  EXPECT_EQ(all[0]["reason"], "اعتماد جرد مخزني");
  EXPECT_EQ(all[1]["reason"], nullptr);
  // Four sales match, so the limit applies on top of the filter by type.
  EXPECT_EQ(shop.get("/inventory/movements?movement_type=sale&limit=2").body.size(), 2u);
  EXPECT_EQ(shop.get("/inventory/movements?movement_type=adjustment_in").body.size(), 1u);

  // Month 13 does not exist. Each parameter is tried alone, so the location in the answer must
  // name the one that was wrong.
  for (const std::string name : {"date_from", "date_to"}) {
    const auto refused = shop.get("/inventory/movements?" + name + "=2026-13-40");
    EXPECT_EQ(refused.status, 422) << name;
    EXPECT_EQ(refused.body["detail"][0]["loc"], (Json{"query", name}));
  }
}

TEST(InventoryViews, NearExpiryDaysLeftAndWindow) {
  CatalogShop shop;
  const auto now = at(2026, 6, 1, 12);
  // Holds the clock still, so the days left depend on the chosen times and not on when the test
  // runs.
  const tz::ScopedClock clock(now);
  const std::int64_t product = shop.add_product("دواء");
  {
    db::Session s = shop.session();
    s.begin_write();
    for (const auto expiry : {now - hours{1}, now + hours{30}, now + days{40}, now - days{400}}) {
      models::ProductBatch batch;
      batch.product_id = product;
      batch.expiry_date = expiry;
      batch.received_quantity = d("1");
      // Empty and marked depleted on purpose: the view still lists such batches, and the status it
      // shows comes from the expiry, not from the stored one.
      batch.available_quantity = d("0");
      batch.purchase_price = d("1.00");
      batch.status = "depleted";
      models::insert(s, batch);
    }
    s.commit();
  }
  const auto soon = shop.get("/inventory/near-expiry").body;
  // The batch that expires in 40 days lies outside the default window. There is no lower bound, so
  // the one expired 400 days ago is listed, and first, as the earliest.
  ASSERT_EQ(soon.size(), 3u);
  EXPECT_EQ(soon[0]["days_left"], -400);
  // One hour past the expiry counts as -1, because part days are rounded down; rounding toward
  // zero would give 0. In the same way 30 hours ahead give 1.
  EXPECT_EQ(soon[1]["days_left"], -1);
  EXPECT_EQ(soon[1]["status"], "expired");
  EXPECT_EQ(soon[2]["days_left"], 1);
  EXPECT_EQ(soon[2]["status"], "warning");
  EXPECT_EQ(soon[2]["available_quantity"], 0.0);
  EXPECT_EQ(shop.get("/inventory/near-expiry?days=45").body.size(), 4u);
  // Each of these is a valid integer, but adding that many days to a time leads out of range, so
  // they are refused with the parameter's name before a window is formed.
  for (const std::string days : {"100000000", "-100000000", "9223372036854775807"}) {
    const auto refused = shop.get("/inventory/near-expiry?days=" + days);
    EXPECT_EQ(refused.status, 422) << days;
    EXPECT_EQ(refused.body["detail"][0]["loc"], (Json{"query", "days"}));
  }
}

}  // namespace
}  // namespace zentill
