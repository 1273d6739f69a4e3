// The catalog on a real SQLite file without sockets: its records, the EAN-13 rules, the product
// and category routes with the store type's sale mode, partial changes, retirement, alerts,
// setup candidates, the barcode routes, and the query plans of the lookups.
#include "catalog_shop.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/catalog_schemas.hpp"
#include "services/catalog/barcode_service.hpp"
#include "services/catalog/product_service.hpp"
#include "services/catalog/product_service_detail.hpp"
#include "services/store/launcher_service.hpp"
#include "framework/time/zone.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace zentill {
namespace {

using http::Json;
using testing::CatalogShop;
using testing::ean13;
using namespace std::chrono;

// The messages of a refused body, in order ("Value error, " dropped).
template <class T>
std::vector<std::string> refusals(const Json& body) {
  // Issues are gathered instead of thrown, so one body can yield several messages. An empty list
  // is how the tests below recognise an accepted body, and T::record() lets the same helper serve
  // the create, update, prepare and supplier records.
  records::Issues issues;
  const auto out = records::read_body(T::record(), body, issues);
  std::vector<std::string> messages;
  for (const auto& e : issues.detail()) {
    std::string m = e["msg"];
    // 13 is the length of the prefix matched here; the two have to change together.
    if (m.rfind("Value error, ", 0) == 0) m = m.substr(13);
    messages.push_back(m);
  }
  if (out) {
    EXPECT_TRUE(messages.empty());
  }
  return messages;
}

using Texts = std::vector<std::string>;

// The fields are judged first, and the rule over the whole record runs only when they pass. The
// first case shows it: a price of -1 also breaks the above-zero rule of a normal product, yet only
// the two messages about negative values come back.
TEST(CatalogRecords, ProductCreateFieldsThenItsRuleInOrder) {
  const std::string code = ean13("629000000001");
  struct Case {
    Json body;
    Texts messages;
  };
  // After the field cases, the list walks through the record rule. A weighted product needs a unit
  // and then a price above zero; a normal one needs a barcode, unless it is sold without one, and
  // then a price above zero. A price left out is refused like a price of 0.
  const Case cases[] = {
      {{{"name", "x"}, {"barcode", code}, {"price", -1}, {"stock", -2}},
       {"سعر البيع لا يمكن أن يكون سالباً", "الكمية لا يمكن أن تكون سالبة"}},
      {{{"name", "   "}, {"barcode", code}, {"price", 1}}, {"اسم المنتج مطلوب"}},
      {{{"name", "x"}, {"buy_price", -0.5}, {"barcode", code}, {"price", 1}}, {"سعر الشراء لا يمكن أن يكون سالباً"}},
      {{{"name", "x"}, {"is_weighted", true}, {"unit", " "}, {"price", 2}}, {"وحدة المخزون مطلوبة للمنتج الموزون"}},
      {{{"name", "x"}, {"is_weighted", true}, {"price", 0}},
       {"سعر الوحدة المرجعي يجب أن يكون أكبر من صفر للمنتج الموزون"}},
      {{{"name", "x"}, {"price", 5}}, {"الباركود مطلوب للمنتج العادي"}},
      {{{"name", "x"}, {"barcode", code}}, {"سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي"}},
      {{{"name", "x"}, {"sell_without_barcode", true}, {"price", 0}}, {"سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي"}},
      {{{"name", "x"}, {"sell_without_barcode", true}, {"price", 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(refusals<schemas::ProductCreate>(c.body), c.messages);
  }
  // A weighted product loses its main and extra barcodes while the body is read, before a route
  // sees it. The double nearest to 2.675 lies just below the half, so the price becomes 2.67 and
  // not 2.68. The minimum stock and the unit were not sent and show their defaults.
  const auto weighted = records::parse_body(
      schemas::ProductCreate::record(),
      Json{{"name", "  موز  "}, {"is_weighted", true}, {"price", 2.675}, {"stock", 1.0005}, {"barcode", code},
           {"extra_barcodes", {code}}});
  EXPECT_EQ(weighted.name, "موز");
  EXPECT_EQ(weighted.barcode, std::nullopt);
  EXPECT_TRUE(weighted.extra_barcodes.empty());
  EXPECT_EQ(weighted.price, 2.67);
  EXPECT_EQ(weighted.stock, 1.0);
  EXPECT_EQ(weighted.min_stock, 5.0);
  EXPECT_EQ(weighted.unit, "قطعة");
  // A name that is too long is cut to 200 characters, not refused.
  EXPECT_EQ(records::parse_body(schemas::ProductCreate::record(), Json{{"name", std::string(250, 'n')},
                                                                      {"barcode", code}, {"price", 1}})
                .name.size(),
            200u);
}

TEST(CatalogRecords, UpdatePrepareAndSupplierRules) {
  // An update judges the values sent only; a null where the row needs a value is refused.
  EXPECT_EQ(refusals<schemas::ProductUpdate>({{"price", 0}}), Texts{"سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي"});
  // The same price of 0 gets the weighted product's message once is_weighted is sent with it.
  // Without the flag the update is judged as one for a normal product, because the record sees the
  // body and not the stored row.
  EXPECT_EQ(refusals<schemas::ProductUpdate>({{"price", 0}, {"is_weighted", true}}),
            Texts{"سعر الوحدة المرجعي يجب أن يكون أكبر من صفر للمنتج الموزون"});
  EXPECT_EQ(refusals<schemas::ProductUpdate>({{"unit", ""}, {"is_weighted", true}}),
            Texts{"وحدة المخزون مطلوبة للمنتج الموزون"});
  // A blank unit matters only together with is_weighted, and a blank name passes here although a
  // create refuses it.
  EXPECT_EQ(refusals<schemas::ProductUpdate>({{"unit", ""}, {"name", "  "}}), Texts{});
  for (const char* field : {"name", "price", "stock", "min_stock", "unit", "is_weighted", "is_sellable", "is_active",
                            "track_expiry", "track_batch", "sell_without_barcode"}) {
    EXPECT_EQ(refusals<schemas::ProductUpdate>({{field, nullptr}}).size(), 1u) << field;
  }
  // These three may be sent as null: the record accepts it and leaves the meaning to the service,
  // which turns a null buy_price into 0 in the partial update test.
  EXPECT_EQ(refusals<schemas::ProductUpdate>({{"buy_price", nullptr}, {"category_id", nullptr}, {"image", nullptr}}),
            Texts{});

  // Unlike a create, which falls back to a default unit, preparing a weighted product needs the
  // unit in the body.
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"price", 3}, {"is_weighted", true}}),
            Texts{"وحدة المخزون مطلوبة للمنتج الموزون"});
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"price", 0}, {"is_weighted", true}, {"unit", "كغ"}}),
            Texts{"سعر الوحدة المرجعي يجب أن يكون أكبر من صفر"});
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"price", 3}, {"sell_without_barcode", true}}), Texts{});
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"price", 3}}), Texts{"الباركود مطلوب"});
  // The message for min_stock comes last although the body sends it second, so the order follows
  // the record's fields. The two prices share one text, which is why it appears twice.
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"price", -1}, {"min_stock", -1}, {"buy_price", -2}}),
            (Texts{"السعر لا يمكن أن يكون سالباً", "السعر لا يمكن أن يكون سالباً", "الحد الأدنى لا يمكن أن يكون سالبًا"}));
  EXPECT_EQ(refusals<schemas::ProductPrepareForSale>({{"barcode", "x"}}).size(), 1u);  // price is required

  EXPECT_EQ(refusals<schemas::SupplierCreate>({{"name", "   "}}), Texts{"اسم المورد مطلوب"});
  // A supplier's name is cut at 150 characters, where a product's is cut at 200.
  const std::string long_name(170, 's');
  EXPECT_EQ(records::parse_body(schemas::SupplierCreate::record(), Json{{"name", long_name}}).name.size(), 150u);
  // The row needs a name and an active flag: null is refused, not stored.
  EXPECT_EQ(refusals<schemas::SupplierUpdate>({{"name", nullptr}, {"is_active", nullptr}}),
            (Texts{"Input should be a valid string", "Input should be a valid boolean"}));
  EXPECT_EQ(refusals<schemas::SupplierUpdate>({{"phone", nullptr}}), Texts{});
  EXPECT_EQ(refusals<schemas::SupplierUpdate>({{"name", " "}}), Texts{"اسم المورد مطلوب"});
  // The outgoing record applies the name rule to stored rows too: surrounding spaces are trimmed
  // from the reply, and a name that is blank after trimming raises an error instead of being sent.
  models::Supplier s;
  s.id = 4;
  s.name = "  مورد  ";
  EXPECT_EQ(schemas::supplier_out(s)["name"], "مورد");
  s.name = " ";
  EXPECT_THROW(schemas::supplier_out(s), records::ResponseError);
}

TEST(Ean13, CheckAndMessages) {
  struct Case {
    std::string text;
    std::optional<std::string> message;  // none: valid
  };
  // For 1234567890128 the first twelve digits weigh 92, so the check digit must be 8 and the same
  // text ending in 7 is refused. Length is counted in characters, not bytes: the Arabic-Indic
  // digits take two bytes apiece and still count as 13. Spaces around the code are ignored, but
  // one inside it is not a digit.
  const Case cases[] = {
      {"1234567890128", std::nullopt},
      {"  1234567890128 ", std::nullopt},
      {"١٢٣٤٥٦٧٨٩٠١٢٨", std::nullopt},  // Arabic-Indic digits by value
      {"1234567890127", "الباركود: باركود EAN-13 غير صالح"},
      {"123456789012", "الباركود: يجب أن يكون 13 رقمًا"},
      {"12345678901234", "الباركود: يجب أن يكون 13 رقمًا"},
      {"123456789012a", "الباركود: يجب أن يحتوي على أرقام فقط"},
      {"1234567 90128", "الباركود: يجب أن يحتوي على أرقام فقط"},
      {"   ", "الباركود: الباركود مطلوب"},
      {"", "الباركود: الباركود مطلوب"},
      {"²234567890128", "الباركود: باركود EAN-13 غير صالح"},  // a digit without a decimal value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The yes-or-no check and the one that throws have to agree on every text in the list.
    EXPECT_EQ(ean13::is_valid_ean13(c.text), !c.message);
    if (!c.message) {
      // The accepted text is returned trimmed but otherwise as written, so Arabic-Indic digits are
      // not turned into ASCII ones.
      EXPECT_EQ(barcode_service::validate_ean13(c.text), std::string(unicode::trim(c.text)));
      continue;
    }
    // Without the failure recorded after the call, a text that was wrongly accepted would slip
    // through, since the expectations sit in the handler.
    try {
      barcode_service::validate_ean13(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 422);
      EXPECT_EQ(std::string(e.what()), *c.message);
    }
  }
  // A barcode that is absent is refused as well, here with the label of the main barcode in place
  // of the default one.
  EXPECT_THROW(barcode_service::validate_ean13(std::optional<std::string>{}, "الباركود الأساسي"), rules::Refusal);
}

TEST(Ean13, GeneratedCodesAreValidAndFree) {
  CatalogShop shop;
  const auto reply = shop.get("/products/generate-barcode");
  ASSERT_EQ(reply.status, 200);
  const std::string first = reply.body["barcode"];
  EXPECT_EQ(first.size(), 13u);
  EXPECT_TRUE(ean13::is_valid_ean13(first));
  EXPECT_EQ(shop.get("/products/generate-barcode", shop.cashier).status, 403);
  db::Session s = shop.session();
  // The codes are not stored, so every round is compared with the same empty catalog.
  for (int i = 0; i < 200; ++i) {
    const std::string code = barcode_service::generate_unique_ean13(s);
    ASSERT_TRUE(ean13::is_valid_ean13(code)) << code;
    EXPECT_FALSE(barcode_service::barcode_in_use(s, code));
  }
  // Retired products' codes count as used.
  const std::string held = ean13("000000000001");
  shop.add_product("قديم", [&](models::Product& p) {
    p.barcode = held;
    p.is_active = false;
  });
  // A second session is opened to look for the code after add_product has committed the row
  // through a session of its own.
  db::Session t = shop.session();
  EXPECT_TRUE(barcode_service::barcode_in_use(t, held));
}

// A body that passes the rule for a normal product: it has a barcode and a price above zero. The
// tests change single fields of it to reach one refusal at a time.
Json normal_product(const std::string& name, const std::string& barcode, Json extras = Json::array()) {
  return {{"name", name}, {"barcode", barcode}, {"price", 4.5}, {"buy_price", 3}, {"stock", 12},
          {"extra_barcodes", std::move(extras)}};
}

TEST(Products, SaleModeFollowsTheStoreType) {
  struct Case {
    std::optional<std::string> store_type;
    bool weighted, without_barcode;
    bool stored_weighted;
    bool has_barcode;
  };
  // Only the supermarket keeps the weighted flag here. With no store, or a clothing store, the
  // flag is stored as false, yet the product still has no barcode: reading the body as weighted
  // had already dropped the codes before the store type was applied. Selling without a barcode
  // drops them too, with the flag left false.
  const Case cases[] = {
      {std::nullopt, true, false, false, false}, {"clothing", true, false, false, false},
      {"supermarket", true, false, true, false}, {"supermarket", false, true, false, false},
      {"pharmacy", false, false, false, true},   {"supermarket", false, false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_type.value_or("none") + std::to_string(c.weighted) + std::to_string(c.without_barcode));
    CatalogShop shop;
    if (c.store_type) shop.add_store(*c.store_type);
    // Eleven digits and a one-digit n make the twelve that ean13 needs, so n has to stay below
    // ten. The fresh shop in each round lets the same extra barcode be used again.
    Json body = normal_product("صنف", ean13("62900000010" + std::to_string(n++)), {ean13("629000000200")});
    body["is_weighted"] = c.weighted;
    body["sell_without_barcode"] = c.without_barcode;
    body["unit"] = "كغ";
    const auto reply = shop.post("/products", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["is_weighted"], c.stored_weighted);
    EXPECT_EQ(reply.body["barcode"].is_string(), c.has_barcode);
    EXPECT_EQ(reply.body["extra_barcodes"].size(), c.has_barcode ? 1u : 0u);
    // Opening stock is written straight, with no movement and no batch.
    EXPECT_EQ(reply.body["stock"].dump(), "12.0");
    EXPECT_EQ(shop.count("SELECT COUNT(*) FROM stock_movements") + shop.count("SELECT COUNT(*) FROM product_batches"), 0);
  }
}

TEST(Products, CreateListAndBarcodeLookups) {
  CatalogShop shop;
  const std::string main = ean13("629100000001"), extra = ean13("629100000002");
  // The main barcode repeated among the extras is skipped, but an extra sent twice is refused as
  // taken. The refusal comes after the product's own fields were accepted, so the count below
  // checks that no half-made product stays behind.
  auto created = shop.post("/products", normal_product("ب شاي", main, {extra, main, extra}));
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body["detail"], "الباركود الإضافي (" + extra + "): موجود مسبقًا");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM products"), 0);

  created = shop.post("/products", normal_product("ب شاي", main, {extra, main}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t tea = created.body["id"];
  EXPECT_EQ(created.body["barcode"], main);
  ASSERT_EQ(created.body["extra_barcodes"].size(), 1u);  // the main barcode once, no extra row for it
  EXPECT_EQ(created.body["extra_barcodes"][0]["barcode"], extra);

  // The third code has spaces around it, which a path can only carry encoded as %20; the lookup
  // trims them. A cashier may look up barcodes, though creating products is refused to that role
  // further down.
  for (const std::string& code : {main, extra, " " + main + " "}) {
    const auto found = shop.get("/products/barcode/" + (code[0] == ' ' ? "%20" + main + "%20" : code), shop.cashier);
    EXPECT_EQ(found.status, 200) << code;
    EXPECT_EQ(found.body["id"], tea);
  }
  EXPECT_EQ(shop.get("/products/barcode/" + ean13("629100000009")).body["detail"], "المنتج غير موجود");
  // A text that is not a barcode at all is refused as invalid input, which differs from a valid
  // code that no product holds.
  EXPECT_EQ(shop.get("/products/barcode/123").status, 422);

  // A stock-only product is not found by its barcodes; the list shows it unless asked for sellable only.
  const std::string stock_only_extra = ean13("629100000003");
  // The body is built in a lambda that is called on the spot, so the change to is_sellable stays
  // inside this one request.
  const auto stock_only = shop.post("/products", [&] {
    Json b = normal_product("أ بن", ean13("629100000004"), {stock_only_extra});
    b["is_sellable"] = false;
    return b;
  }());
  ASSERT_EQ(stock_only.status, 200);
  EXPECT_EQ(shop.get("/products/barcode/" + stock_only_extra).status, 404);
  std::vector<std::string> names;
  // The product created second comes first, so the list is ordered by name and not by id.
  for (const auto& p : shop.get("/products", shop.cashier).body) names.push_back(p["name"]);
  EXPECT_EQ(names, (Texts{"أ بن", "ب شاي"}));
  EXPECT_EQ(shop.get("/products?sellable_only=true").body.size(), 1u);
  // A category that does not exist gives an empty list, while one that is not a number is refused.
  EXPECT_EQ(shop.get("/products?category_id=77").body.size(), 0u);
  EXPECT_EQ(shop.get("/products?category_id=x").status, 422);
  EXPECT_EQ(shop.post("/products", normal_product("x", ean13("629100000005"))).status, 200);
  EXPECT_EQ(shop.call("POST", "/products", normal_product("y", ean13("629100000006")), shop.cashier).status, 403);
}

TEST(Products, BarcodesHeldByRetiredProductsOrRepeatedAreRefusedAsTaken) {
  CatalogShop shop;
  const std::string old_main = ean13("629200000001"), old_extra = ean13("629200000002");
  auto old = shop.post("/products", normal_product("قديم", old_main, {old_extra}));
  ASSERT_EQ(old.status, 200);
  const std::int64_t old_id = old.body["id"];
  // Retired by an update and not by DELETE, which would remove the extra barcode rows. Both codes
  // stay in the database, and the refusals below depend on that.
  ASSERT_EQ(shop.put("/products/" + std::to_string(old_id), {{"is_active", false}}).status, 200);

  auto reply = shop.post("/products", normal_product("جديد", old_main));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["detail"], "الباركود الأساسي: موجود مسبقًا");
  // Main and extra barcodes share one space of codes: an old extra cannot become the main barcode
  // of another product.
  reply = shop.post("/products", normal_product("جديد", old_extra));
  EXPECT_EQ(reply.body["detail"], "الباركود الأساسي: موجود مسبقًا");
  reply = shop.post("/products", normal_product("جديد", ean13("629200000003"), {old_extra}));
  EXPECT_EQ(reply.body["detail"], "الباركود الإضافي (" + old_extra + "): موجود مسبقًا");

  const auto stock_only = shop.add_product("مخزني", [](models::Product& p) { p.is_sellable = false; });
  const std::string free_code = ean13("629200000004");
  // The free code is sent twice, so its first use passes and the second is refused. This route
  // names the position, #2, where a create names the code itself.
  reply = shop.post("/products/" + std::to_string(stock_only) + "/prepare-for-sale",
                    {{"price", 2}, {"barcode", ean13("629200000005")}, {"extra_barcodes", {free_code, free_code}}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["detail"], "الباركود الإضافي #2: موجود مسبقًا");
  reply = shop.post("/products/" + std::to_string(stock_only) + "/prepare-for-sale",
                    {{"price", 2}, {"barcode", old_main}});
  EXPECT_EQ(reply.body["detail"], "الباركود الأساسي: موجود مسبقًا");
  reply = shop.call("POST", "/products/" + std::to_string(stock_only) + "/barcodes?barcode=" + old_extra);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["detail"], "الباركود: موجود مسبقًا");
  // Nothing of the refused requests was stored.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM products"), 2);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_barcodes"), 1);
  EXPECT_FALSE(shop.product(stock_only)->is_sellable.value());
}

TEST(Products, MissingCategoryOrSupplierIsNotFound) {
  CatalogShop shop;
  Json body = normal_product("صنف", ean13("629300000001"));
  body["category_id"] = 42;
  auto reply = shop.post("/products", body);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["detail"], "الفئة غير موجودة");
  // Removed so that only the supplier is missing; otherwise the category would be reported again.
  body.erase("category_id");
  body["default_supplier_id"] = 42;
  reply = shop.post("/products", body);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["detail"], "المورد غير موجود");
  // Updating and preparing check the same references as a create, each with a product that does
  // exist, so the 404 can only come from the category or supplier.
  const auto id = shop.add_product("موجود");
  EXPECT_EQ(shop.put("/products/" + std::to_string(id), {{"category_id", 9}}).body["detail"], "الفئة غير موجودة");
  EXPECT_EQ(shop.put("/products/" + std::to_string(id), {{"default_supplier_id", 9}}).body["detail"], "المورد غير موجود");
  EXPECT_EQ(shop.post("/products/" + std::to_string(id) + "/prepare-for-sale",
                      {{"price", 1}, {"sell_without_barcode", true}, {"category_id", 9}})
                .body["detail"],
            "الفئة غير موجودة");
  const auto category = shop.post("/categories", {{"name", "مشروبات"}});
  EXPECT_EQ(shop.put("/products/" + std::to_string(id), {{"category_id", category.body["id"]}}).status, 200);
}

TEST(Products, PartialUpdates) {
  CatalogShop shop;
  const std::string main = ean13("629400000001"), extra = ean13("629400000002");
  const std::int64_t id = shop.post("/products", normal_product("قهوة", main, {extra})).body["id"];
  const std::string path = "/products/" + std::to_string(id);

  // Only the price is sent. The fields checked afterwards must keep their values, so the update
  // has to tell a field that was left out from one sent as null.
  auto reply = shop.put(path, {{"price", 3.5}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["price"], 3.5);
  EXPECT_EQ(reply.body["buy_price"], 3.0);
  EXPECT_EQ(reply.body["name"], "قهوة");
  EXPECT_EQ(reply.body["barcode"], main);
  EXPECT_EQ(reply.body["extra_barcodes"].size(), 1u);

  reply = shop.put(path, {{"name", nullptr}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body["detail"][0]["loc"], (Json{"body", "name"}));
  EXPECT_EQ(shop.put(path, {{"is_sellable", nullptr}}).status, 422);
  EXPECT_EQ(shop.product(id)->name, "قهوة");

  // A null buy_price is stored as 0. The expiry comes with an offset and is kept in UTC without
  // one: 03:04:05 at +02:00 becomes 01:04:05. The new stock is written straight to the product,
  // with no movement recorded.
  reply = shop.put(path, {{"stock", 7}, {"buy_price", nullptr}, {"expiry_date", "2027-01-02T03:04:05+02:00"}});
  EXPECT_EQ(reply.body["stock"], 7.0);
  EXPECT_EQ(reply.body["buy_price"], 0.0);
  EXPECT_EQ(reply.body["expiry_date"], "2027-01-02T01:04:05");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM stock_movements"), 0);

  // Choosing to sell without a barcode clears the main code and deletes the extra rows, so those
  // codes no longer belong to the product.
  reply = shop.put(path, {{"sell_without_barcode", true}});
  EXPECT_EQ(reply.body["barcode"], nullptr);
  EXPECT_EQ(reply.body["extra_barcodes"].size(), 0u);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_barcodes"), 0);

  // An inactive product leaves the list but can still be reached by its id, which is how the next
  // update brings it back.
  EXPECT_EQ(shop.put(path, {{"is_active", false}}).body["is_active"], false);
  EXPECT_EQ(shop.get("/products").body.size(), 0u);
  EXPECT_EQ(shop.put(path, {{"is_active", true}}).status, 200);
  EXPECT_EQ(shop.get("/products").body.size(), 1u);
  EXPECT_EQ(shop.put("/products/999", {{"price", 1}}).body["detail"], "المنتج غير موجود");
  EXPECT_EQ(shop.put("/products/abc", {{"price", 1}}).status, 422);

  // A weighted product whose store no longer sells by weight keeps its flag unless it is sent.
  const auto weighed = shop.add_product("موز", [](models::Product& p) { p.is_weighted = true; });
  // This shop has no store profile, so weighing is not offered: leaving the flag out keeps it, and
  // sending it has it set to false.
  EXPECT_EQ(shop.put("/products/" + std::to_string(weighed), {{"price", 2}}).body["is_weighted"], true);
  EXPECT_EQ(shop.put("/products/" + std::to_string(weighed), {{"is_weighted", true}}).body["is_weighted"], false);
}

TEST(Products, RetireOnlyWithoutStockOrHistory) {
  struct Case {
    std::string name;
    std::string stock;
    std::string history;  // a statement run with the product id bound, or empty
    int status;
  };
  // Only stock above zero blocks retirement, so half a unit is refused and -3 is not. History
  // blocks it whatever the stock: one movement, one invoice line or a batch with nothing left is
  // enough.
  const Case cases[] = {
      {"clean", "0", "", 200},
      {"half", "0.5", "", 409},
      {"negative", "-3", "", 200},
      {"moved", "0", "INSERT INTO stock_movements (product_id, movement_type, quantity, reference_type, created_at)"
                      " VALUES (?, 'sale', 1, 'invoice', '2026-01-01 00:00:00.000000')", 409},
      {"batch", "0", "INSERT INTO product_batches (product_id, received_quantity, available_quantity, purchase_price,"
                     " received_at, status) VALUES (?, 1, 0, 1, '2026-01-01 00:00:00.000000', 'depleted')", 409},
      {"sold", "0", "INSERT INTO invoice_items (product_id, quantity, price, subtotal) VALUES (?, 1, 1, 1)", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogShop shop;
    const std::int64_t id =
        shop.post("/products", normal_product(c.name, ean13("629500000001"), {ean13("629500000002")})).body["id"];
    {
      db::Session s = shop.session();
      // Stock is set by SQL because the product was created with 12 units, which would block every
      // case. The session ends with its block, after the commit, so the request that follows sees
      // the new values.
      s.exec("UPDATE products SET stock = ? WHERE id = ?", std::stod(c.stock), id);
      if (!c.history.empty()) s.exec(c.history, id);
      s.commit();
    }
    const auto reply = shop.del("/products/" + std::to_string(id));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, (Json{{"ok", true}}));
      // Retiring keeps the row and its main barcode, so old records can still point at it and the
      // code stays taken. The extra barcodes are deleted.
      EXPECT_FALSE(shop.product(id)->is_active.value());
      EXPECT_EQ(shop.product(id)->barcode, ean13("629500000001"));
      EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_barcodes"), 0);
    } else {
      EXPECT_EQ(reply.body["detail"],
                "لا يمكن حذف هذا الصنف من صفحة المنتجات لأنه مرتبط بالمخزون أو المشتريات أو الحركات السابقة");
      EXPECT_TRUE(shop.product(id)->is_active.value());
    }
  }
  CatalogShop shop;
  EXPECT_EQ(shop.del("/products/5").body["detail"], "المنتج غير موجود");
}

// Sets the process's own zone (the computer's clock) for the life of the object.
class ScopedComputerZone {
 public:
  explicit ScopedComputerZone(const char* zone) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was not set before is removed again, since an empty value is not the same as none.
  // The C library rereads the zone only when told to, hence the tzset after either branch.
  ~ScopedComputerZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Products, AlertsUseTheComputersCalendarAndTheProductsOwnExpiry) {
  const ScopedComputerZone computer("UTC");
  // 23:00 UTC is already the next day in the shop's configured zone; the alerts do not follow it.
  const tz::ScopedTimezone shop_zone("Asia/Jerusalem", std::nullopt);
  const auto today = sys_days{year{2026} / 5 / 20};
  // The clock stands at 23:00 UTC on 20 May. If the alerts followed the shop's zone, today would
  // be 21 May: the product named today would count as expired, and the one named eight would come
  // within the seven days.
  const tz::ScopedClock clock(today + hours{23});
  CatalogShop shop;
  auto product = [&](const std::string& name, int stock, int min, std::optional<int> expiry_in_days) {
    shop.add_product(name, [&](models::Product& p) {
      p.stock = decimal::Decimal::from_int(stock);
      p.min_stock = decimal::Decimal::from_int(min);
      // Expiry is set to 05:00, hours before the clock's 23:00. The product that expires today
      // must still be near expiry and not expired, so dates are compared and not times.
      if (expiry_in_days) p.expiry_date = today + days{*expiry_in_days} + hours{5};
    });
  };
  // Stock equal to the minimum is already low, 6 against 5 is not, and 0 is reported as out of
  // stock only. The expiry window includes the seventh day and ends before the eighth.
  product("low", 5, 5, std::nullopt);
  product("out", 0, 5, std::nullopt);
  product("ok", 6, 5, std::nullopt);
  product("today", 9, 1, 0);
  product("yesterday", 9, 1, -1);
  product("week", 9, 1, 7);
  product("eight", 9, 1, 8);
  // Has no stock, but must stay out of the alerts because it is inactive.
  shop.add_product("retired", [](models::Product& p) {
    p.stock = decimal::Decimal::from_int(0);
    p.is_active = false;
  });

  const auto reply = shop.get("/products/alerts");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto names = [&](const char* key) {
    Texts out;
    for (const auto& a : reply.body["details"][key]) out.push_back(a["name"]);
    return out;
  };
  EXPECT_EQ(names("low_stock"), Texts{"low"});
  EXPECT_EQ(names("out_of_stock"), Texts{"out"});
  EXPECT_EQ(names("expired"), Texts{"yesterday"});
  EXPECT_EQ(names("near_expiry"), (Texts{"today", "week"}));
  EXPECT_EQ(reply.body["counts"], (Json{{"out_of_stock", 1}, {"low_stock", 1}, {"expired", 1}, {"near_expiry", 2}}));
  EXPECT_EQ(reply.body["details"]["low_stock"][0]["min"], 5.0);
  EXPECT_EQ(reply.body["details"]["near_expiry"][0]["expiry"], "2026-05-20");
  EXPECT_EQ(shop.get("/products/alerts", shop.cashier).status, 403);
}

TEST(Products, SetupCandidatesAndPrepareForSale) {
  CatalogShop shop;
  const auto category = shop.post("/categories", {{"name", "بقالة"}}).body["id"].get<std::int64_t>();
  // The 35 names run from 100 to 134. Odd ones are not sellable, which gives 17 stock-only
  // products and 18 sellable ones.
  for (int i = 0; i < 35; ++i) {
    shop.add_product("صنف " + std::to_string(100 + i), [&](models::Product& p) {
      p.is_sellable = i % 2 == 0;
      p.category_id = category;
      p.buy_price = decimal::Decimal::from_units(250, 2);
    });
  }
  // A limit of 100 is cut to 30. Stock-only products come first, each group by name: the list
  // opens with 101, holds the 17 of them at positions 0 to 16, and reaches the first sellable one
  // at 17.
  auto list = shop.get("/products/setup-candidates?limit=100").body;
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["is_sellable"], false);
  EXPECT_EQ(list[0]["name"], "صنف 101");
  EXPECT_EQ(list[0]["category_name"], "بقالة");
  EXPECT_EQ(list[17]["is_sellable"], true);
  // A limit of 0 is raised to 1, and without a limit 12 rows come back.
  EXPECT_EQ(shop.get("/products/setup-candidates?limit=0").body.size(), 1u);
  EXPECT_EQ(shop.get("/products/setup-candidates").body.size(), 12u);
  // The search text is trimmed before it is matched. Number 113 is odd, so the product prepared
  // below starts out as stock-only.
  list = shop.get("/products/setup-candidates?q=%20%D8%B5%D9%86%D9%81%20113%20").body;  // " صنف 113 "
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "صنف 113");
  EXPECT_EQ(shop.get("/products/setup-candidates?q=%25%27").body.size(), 0u);  // %' matched as text

  const std::int64_t id = list[0]["id"];
  const std::string path = "/products/" + std::to_string(id) + "/prepare-for-sale";
  auto reply = shop.post(path, {{"price", 6}, {"sell_without_barcode", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["is_sellable"], true);
  EXPECT_EQ(reply.body["category_id"], nullptr);  // not sent: removed
  EXPECT_EQ(reply.body["buy_price"], 2.5);         // not sent: kept
  EXPECT_EQ(reply.body["barcode"], nullptr);

  const std::string main = ean13("629600000001"), extra = ean13("629600000002");
  // The main barcode among the extras is skipped, as in a create, and the name is trimmed.
  reply = shop.post(path, {{"price", 6}, {"barcode", main}, {"extra_barcodes", {extra, main}}, {"name", " جديد "},
                           {"category_id", category}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["barcode"], main);
  EXPECT_EQ(reply.body["name"], "جديد");
  ASSERT_EQ(reply.body["extra_barcodes"].size(), 1u);
  EXPECT_EQ(reply.body["extra_barcodes"][0]["barcode"], extra);
  // Prepared again with the codes swapped: the old main becomes an extra of the same product.
  reply = shop.post(path, {{"price", 6}, {"barcode", extra}, {"extra_barcodes", {main}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["barcode"], extra);
  EXPECT_EQ(reply.body["extra_barcodes"][0]["barcode"], main);

  EXPECT_EQ(shop.post(path, {{"price", 6}, {"barcode", "1234567890127"}}).body["detail"],
            "الباركود الأساسي: باركود EAN-13 غير صالح");
  // A retired product cannot be prepared: it is reported as not found, with a message of this
  // route's own.
  ASSERT_EQ(shop.put("/products/" + std::to_string(id), {{"is_active", false}}).status, 200);
  EXPECT_EQ(shop.post(path, {{"price", 6}, {"sell_without_barcode", true}}).body["detail"], "الصنف المخزني غير موجود");
}

TEST(Products, ExtraBarcodeRoutesAndPrintableData) {
  CatalogShop shop;
  const std::string main = ean13("629700000001");
  const std::int64_t id = shop.post("/products", normal_product("عصير", main)).body["id"];
  const std::string base = "/products/" + std::to_string(id);
  const std::string arabic = "١٢٣٤٥٦٧٨٩٠١٢٨";

  // The query carries the UTF-8 bytes of the same Arabic-Indic digits, percent-encoded. They pass
  // the check because their values form a valid code.
  auto reply = shop.call("POST", base + "/barcodes?barcode=%D9%A1%D9%A2%D9%A3%D9%A4%D9%A5%D9%A6%D9%A7%D9%A8%D9%A9%D9%A0%D9%A1%D9%A2%D9%A8");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.body["extra_barcodes"].size(), 1u);
  EXPECT_EQ(reply.body["extra_barcodes"][0]["barcode"], arabic);  // stored as sent
  const std::int64_t barcode_id = reply.body["extra_barcodes"][0]["id"];
  // The same extra again, or the main barcode: the product unchanged.
  for (const std::string& again : {std::string("%D9%A1%D9%A2%D9%A3%D9%A4%D9%A5%D9%A6%D9%A7%D9%A8%D9%A9%D9%A0%D9%A1%D9%A2%D9%A8"), main}) {
    // Adding a code the product already holds succeeds and adds no row, so a repeated request does
    // no harm.
    reply = shop.call("POST", base + "/barcodes?barcode=" + again);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["extra_barcodes"].size(), 1u);
  }
  EXPECT_EQ(shop.call("POST", base + "/barcodes").status, 422);
  EXPECT_EQ(shop.call("POST", "/products/999/barcodes?barcode=" + main).body["detail"], "المنتج غير موجود");

  // A stock-only product gets an extra barcode and becomes sellable, keeping its empty main barcode.
  const auto stock_only = shop.add_product("مخزني", [](models::Product& p) { p.is_sellable = false; });
  const std::string code = ean13("629700000002");
  reply = shop.call("POST", "/products/" + std::to_string(stock_only) + "/barcodes?barcode=" + code);
  // Linking a barcode is enough to make a product sellable, and the lookup by barcode below, which
  // leaves out stock-only products, then finds it.
  EXPECT_EQ(reply.body["is_sellable"], true);
  EXPECT_EQ(reply.body["barcode"], nullptr);
  EXPECT_EQ(shop.get("/products/barcode/" + code).body["id"], stock_only);

  const auto weighed = shop.add_product("موز", [](models::Product& p) { p.is_weighted = true; });
  EXPECT_EQ(shop.call("POST", "/products/" + std::to_string(weighed) + "/barcodes?barcode=" + ean13("629700000003"))
                .body["detail"],
            "المنتجات الموزونة لا تدعم الباركود أو ربطه");

  EXPECT_EQ(shop.del(base + "/barcodes/" + std::to_string(barcode_id + 100)).body["detail"], "الباركود غير موجود");
  // The barcode exists but belongs to the other product, so the path's product id has to match as
  // well as the barcode's.
  EXPECT_EQ(shop.del("/products/" + std::to_string(stock_only) + "/barcodes/" + std::to_string(barcode_id)).status, 404);
  EXPECT_EQ(shop.del(base + "/barcodes/" + std::to_string(barcode_id)).body, (Json{{"ok", true}}));
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_barcodes WHERE product_id = " + std::to_string(id)), 0);

  reply = shop.post(base + "/printable-barcode");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, (Json{{"product_id", id}, {"product_name", "عصير"}, {"barcode", main}, {"source", "primary"},
                             {"unit", "قطعة"}, {"price", 4.5}, {"is_weighted", false}, {"is_sellable", true}}));
  EXPECT_EQ(shop.post("/products/" + std::to_string(weighed) + "/printable-barcode").body["detail"],
            "المنتجات الموزونة لا تدعم طباعة باركود البيع من هذا المسار.");
  // Made sellable by its extra barcode, this product still has no main one, and only a main
  // barcode can be printed.
  EXPECT_EQ(shop.post("/products/" + std::to_string(stock_only) + "/printable-barcode").body["detail"],
            "طباعة الباركود متاحة فقط للمنتجات العادية التي تملك باركودًا أساسيًا.");
  // This product lacks a barcode too, yet the message is about selling, so being sellable is
  // judged before the barcode.
  const auto unsellable = shop.add_product("خام", [](models::Product& p) { p.is_sellable = false; });
  EXPECT_EQ(shop.post("/products/" + std::to_string(unsellable) + "/printable-barcode").body["detail"],
            "هذا المنتج غير مهيأ للبيع ولا يمكن طباعة باركود له.");
  EXPECT_EQ(shop.post("/products/777/printable-barcode").body["detail"], "المنتج غير موجود");
}

TEST(Categories, ListReadsWhatIsStoredAndCreateStoresAsSent) {
  CatalogShop shop;
  EXPECT_EQ(shop.get("/categories", shop.cashier).body.size(), 0u);
  shop.add_store("clothing");
  // A read: the store type's categories come with the store (setup, a change of type, the start).
  EXPECT_EQ(shop.get("/categories", shop.cashier).body.size(), 0u);
  {
    db::Session s = shop.session();
    // The call reports whether it did something and leaves the commit to its caller; the request
    // below would not see the categories without it.
    ASSERT_TRUE(launcher_service::ensure_store_categories(s));
    s.commit();
  }
  const auto list = shop.get("/categories", shop.cashier).body;
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["name"], "رجالي");
  const auto created = shop.post("/categories", {{"name", " رجالي "}, {"icon", "👕"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // The store brought six categories, so the new one gets id 7. Its name keeps its spaces and is
  // therefore not the same text as the stored one, and a colour that was not sent comes back as
  // null.
  EXPECT_EQ(created.body, (Json{{"id", 7}, {"name", " رجالي "}, {"icon", "👕"}, {"color", nullptr}}));
  EXPECT_EQ(shop.get("/categories").body.size(), 7u);
  EXPECT_EQ(shop.call("POST", "/categories", Json{{"name", "x"}}, shop.cashier).status, 403);
  EXPECT_EQ(shop.post("/categories", Json::object()).status, 422);
}

// SQLite describes each step of the plan in the fourth column, index 3. The statement is planned
// and not run, so the parameter only has to fill its one placeholder.
std::string plan_of(db::Session& s, const std::string& sql, const std::string& parameter) {
  std::string plan;
  for (const db::Row& row : s.query("EXPLAIN QUERY PLAN " + sql, parameter)) plan += row.get<std::string>(3) + "\n";
  return plan;
}

TEST(CatalogQueries, LookupsUseTheBarcodeIndexesAndTheListItsIndex) {
  CatalogShop shop;
  db::Session s = shop.session();
  // SEARCH means that SQLite goes to the rows through an index, and SCAN that it walks a whole
  // table or index. The barcode in brackets shows that the index is used for the barcode itself
  // and not for some other column.
  const std::string main_plan = plan_of(s, product_service::detail::_main_barcode_lookup_sql(), "1");
  EXPECT_NE(main_plan.find("SEARCH products USING INDEX"), std::string::npos) << main_plan;
  EXPECT_NE(main_plan.find("(barcode=?)"), std::string::npos) << main_plan;
  const std::string extra_plan = plan_of(s, product_service::detail::_extra_barcode_lookup_sql(), "1");
  EXPECT_NE(extra_plan.find("SEARCH b USING"), std::string::npos) << extra_plan;
  EXPECT_NE(extra_plan.find("(barcode=?)"), std::string::npos) << extra_plan;
  // The second lookup joins a table to the product, so the absence of SCAN covers both sides of
  // the join.
  EXPECT_EQ(extra_plan.find("SCAN"), std::string::npos) << extra_plan;

  const std::string extras_plan = plan_of(s, product_service::detail::_product_barcodes_sql(), "1");
  EXPECT_NE(extras_plan.find("idx_product_barcodes_product_id"), std::string::npos) << extras_plan;

  std::string list_plan;
  // Written out instead of calling plan_of because this statement has no placeholder to bind.
  for (const db::Row& row : s.query("EXPLAIN QUERY PLAN " + product_service::build_product_query(true))) {
    list_plan += row.get<std::string>(3) + "\n";
  }
  EXPECT_NE(list_plan.find("idx_products_active_sellable_name"), std::string::npos) << list_plan;
  // SQLite names a temporary B-tree when it has to sort the rows itself. Without one, the index
  // already delivers them in the order of the list.
  EXPECT_EQ(list_plan.find("TEMP B-TREE"), std::string::npos) << list_plan;

  // A category's sellable page reads the category's rows in name order, not the whole sellable list.
  const std::string category_plan = plan_of(s, product_service::build_product_query(true, true), "1");
  EXPECT_NE(category_plan.find("idx_products_category_active_sellable_name (category_id=? AND is_active=? AND "
                               "is_sellable=?)"),
            std::string::npos)
      << category_plan;
  EXPECT_EQ(category_plan.find("TEMP B-TREE"), std::string::npos) << category_plan;
  // The extras of a category's page are narrowed by the same three columns as its products, so
  // their cost follows the size of the category.
  const std::string extras_plan_of_category = plan_of(s, product_service::build_extras_query(true, true), "1");
  EXPECT_NE(extras_plan_of_category.find("(category_id=? AND is_active=? AND is_sellable=?)"), std::string::npos)
      << extras_plan_of_category;
}

TEST(CatalogQueries, ListOfHundredsKeepsEachProductsExtraBarcodes) {
  CatalogShop shop;
  {
    db::Session s = shop.session();
    // One write transaction covers the 400 products and their extras, which spares a commit for
    // every row.
    s.begin_write();
    for (int i = 0; i < 400; ++i) {
      models::Product p;
      // 7919 shares no factor with 400, so the names are a shuffle of 1000 to 1399 without
      // repeats: the second row gets 1319 and the third 1238. Rows are therefore not stored in
      // name order, and four digits throughout make text order equal to number order.
      p.name = "منتج " + std::to_string(1000 + (i * 7919) % 400);
      p.price = decimal::Decimal::from_units(500, 2);
      // The code carries i, so the reply can be matched to its source row after sorting. These
      // codes need no valid check digit, because the rows are inserted without going through a
      // route.
      p.barcode = std::to_string(4000000000000 + i);
      models::insert(s, p);
      // Products get 0, 1 or 2 extras in turn, so neighbours in the list differ and a barcode
      // attached to the wrong product would show.
      for (int k = 0; k < i % 3; ++k) {
        models::ProductBarcode b;
        b.product_id = p.id;
        b.barcode = std::to_string(5000000000000 + i * 10 + k);
        models::insert(s, b);
      }
    }
    s.commit();
  }
  const http::Json list = shop.get("/products").body;
  ASSERT_EQ(list.size(), 400u);
  EXPECT_GT(list.dump().size(), 16u * 1024);
  std::string previous;
  for (const auto& p : list) {
    const std::string name = p["name"];
    // A strict comparison also catches a product listed twice, which could happen if the extras
    // were joined into the list. The empty start value sorts before the first name.
    EXPECT_LT(previous, name);
    previous = name;
    // Taking the base number off the main barcode gives back i, from which both the number of
    // extras and their codes follow.
    const std::int64_t i = std::stoll(p["barcode"].get<std::string>()) - 4000000000000;
    ASSERT_EQ(p["extra_barcodes"].size(), static_cast<std::size_t>(i % 3)) << name;
    for (std::size_t k = 0; k < p["extra_barcodes"].size(); ++k) {
      // The extras must come back in the order in which they were inserted, not just as the right
      // set.
      EXPECT_EQ(p["extra_barcodes"][k]["barcode"], std::to_string(5000000000000 + i * 10 + static_cast<std::int64_t>(k)));
    }
  }
}

}  // namespace
}  // namespace zentill
