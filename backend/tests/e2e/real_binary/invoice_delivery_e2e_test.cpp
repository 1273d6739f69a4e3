// Customers and the delivery of an invoice's PDF to the customer's Telegram chat, over verified
// HTTPS against the real backend and the fake Bot API. Invoices and customers are written
// straight into the file.
#include "framework/db/codec.hpp"
#include "framework/time/zone.hpp"
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"
#include "support/pos_shop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::FakeBotApi;
using testing::Shop;

// Each test here seeds a shop file, drives a backend process working in the same directory over
// HTTP, then compares three views of the outcome: the reply, the requests the fake bot received,
// and the delivery columns in the file. The fixture starts the backend before the test body runs,
// so rows are added while it is already serving. Replies of the bot are normal unless a test
// scripts the next one, and scripting has to come before the call it is meant for.
class Delivery : public ::testing::Test {
 protected:
  // The environment has to be filled in before start(), since a process receives its environment
  // when it is launched. Without the base URL from bot_, deliveries would not reach the fake.
  void SetUp() override {
    backend_.env()["ZENTILL_TELEGRAM_API_BASE"] = bot_.base_url();
    backend_.env()["TELEGRAM_BOT_TOKEN"] = "123:abc";
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  }
  // The exit status is checked too, so a backend that answered correctly but stopped badly still
  // fails the test. GoogleTest runs this even when SetUp or the body failed, and the captured
  // stderr then helps explain why.
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  std::string login(const std::string& username) { return login_as(backend_, username); }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    return api_call(backend_, method, target, token, body);
  }

  // Works only for replies whose detail is a string. A 422 carries an array there and the
  // conversion would throw, so those are parsed by hand.
  static std::string detail(const HttpReply& r) { return json::parse(r.body)["detail"]; }

  // The updated value fills both timestamps, which lets a test fix the newest-first order of the
  // customer lists.
  void add_customer(const std::string& name, const std::string& phone, const std::string& status,
                    std::optional<std::string> chat = std::nullopt, const std::string& updated = "2025-01-01 00:00:00") {
    shop_.exec(
        "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        name, phone, chat, status, updated, updated);
  }

  // An invoice of cash1 with `lines` lines, sold to `phone`.
  std::int64_t invoice_for(const std::optional<std::string>& phone, int lines = 2,
                           const std::string& product_name = "حليب طازج") {
    const auto product = shop_.add_product(product_name, false);
    // All the lines are copies of one product with quantity 2, so a large count lengthens the
    // invoice without needing more products.
    std::vector<std::pair<std::int64_t, std::string>> items(static_cast<std::size_t>(lines), {product, "2"});
    const auto id = shop_.add_invoice(shop_.id("cash1"), "2025-03-15 10:05:00", std::string("محمد علي"), true, items);
    // The phone is written exactly as given, so a dashed or far too short number reaches the
    // backend unaltered.
    shop_.exec("UPDATE invoices SET customer_phone = ?, payment_method = 'cash' WHERE id = ?", phone, id);
    return id;
  }

  // Gives a flat array of flag, sent time and status, in that order. An invoice that does not
  // exist gives an empty array, so a before and after comparison also works for an unknown id.
  json delivery_fields(std::int64_t id) {
    db::Session s = shop_.session();
    auto rows = s.query(
        "SELECT invoice_sent_to_telegram, invoice_telegram_sent_at, invoice_telegram_delivery_status FROM invoices "
        "WHERE id = ?",
        id);
    json out = json::array();
    for (auto& row : rows) {
      // Each column is tested before it is dereferenced, so an SQL NULL becomes a JSON null. The
      // flag stays an integer here: compare it with 0 or 1, because a JSON false does not equal 0.
      out.push_back(row.get<std::optional<std::int64_t>>(0) ? json(*row.get<std::optional<std::int64_t>>(0)) : json());
      out.push_back(row.get<std::optional<std::string>>(1) ? json(*row.get<std::optional<std::string>>(1)) : json());
      out.push_back(row.get<std::optional<std::string>>(2) ? json(*row.get<std::optional<std::string>>(2)) : json());
    }
    return out;
  }

  // Order matters: the shop and the backend are built from the path of dir_, and destruction runs
  // in reverse, so the backend goes first and the directory last.
  TempDir dir_;
  Shop shop_{dir_.path()};
  FakeBotApi bot_;
  BackendProcess backend_{{}, dir_.path()};
};

// One invoice is sent twice, first successfully and then with a refusal from the bot, to show that
// the stored state follows the latest attempt and not the best one.
TEST_F(Delivery, SendsThePdfAndRecordsEachAttempt) {
  add_customer("محمد علي", "0599123456", "activated", "777001");
  {
    // The block ends the session before any request is made, and the commit is what makes the
    // profile visible to the backend.
    db::Session s = shop_.session();
    models::StoreProfile store;
    store.store_id = "zentill-0123456789ab";
    store.store_name = "متجر النور";
    store.country = "PS";
    store.currency = "  ";  // blank: the caption says ر.س
    store.store_type = "supermarket";
    store.phone = "0599000111";
    store.address = "رام الله";
    models::insert(s, store);
    s.commit();
  }
  // The customer is stored without dashes and the invoice with them. Fifty lines are there to push
  // the PDF past one page, which the page count and the page 2 header below rely on.
  const auto id = invoice_for("0599-123-456", 50);  // matched after normalisation
  const std::string token = login("cash1");

  const HttpReply sent = call("POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf", token);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const json answer = json::parse(sent.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["invoice_id"], id);
  EXPECT_EQ(answer["status"], "sent");
  EXPECT_TRUE(time::parse_iso(answer["sent_at"].get<std::string>()));
  // The time must parse as ISO and carry no positive numeric offset.
  EXPECT_EQ(answer["sent_at"].get<std::string>().find('+'), std::string::npos);

  const auto docs = bot_.requests("sendDocument");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].form.at("chat_id").value, "777001");
  EXPECT_EQ(docs[0].form.at("caption").value, "فاتورتك رقم #" + std::to_string(id) + " بقيمة 90.00 ر.س");
  const auto& document = docs[0].form.at("document");
  EXPECT_EQ(document.file_name, "invoice-" + std::to_string(id) + ".pdf");
  EXPECT_EQ(document.content_type, "application/pdf");
  const testing::PdfReader pdf(document.value);
  EXPECT_EQ(pdf.info("Title"), "Invoice #" + std::to_string(id));
  EXPECT_GE(std::stoi(pdf.info("Pages")), 2);
  const std::string text = pdf.text();
  for (const char* word : {"فاتورة", "المبيعات", "متجر", "0599-123-456", "cash", "90.00", "ر.س", "حليب"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  EXPECT_NE(pdf.text(2, 2).find("الصنف"), std::string::npos) << "the items header on page 2";
  for (const auto& font : pdf.fonts()) EXPECT_NE(font.find(" yes "), std::string::npos) << font;
  // An Arabic name's first word is the rightmost one.
  const auto words = pdf.words();
  // Starting at -1 makes a missing word fail: without the first, -1 is not greater than the
  // second's edge, and without the second, the check against 0 fails. Comparing the first word's
  // left edge with the second's right edge also rules out overlap.
  double first_x = -1, second_x = -1;
  for (const auto& w : words) {
    if (w.page == 1 && w.text == "محمد") first_x = w.x_min;
    if (w.page == 1 && w.text == "علي") second_x = w.x_max;
  }
  EXPECT_GT(first_x, second_x);
  EXPECT_GT(second_x, 0);

  json listed = json::parse(call("GET", "/invoices/" + std::to_string(id), token).body);
  EXPECT_EQ(listed["invoice_sent_to_telegram"], true);
  EXPECT_EQ(listed["invoice_telegram_delivery_status"], "sent");

  // The Bot API refuses the next one: 503, and the attempt is recorded as failed.
  bot_.script("sendDocument", {400, R"({"ok":false,"description":"Bad Request"})"});
  const HttpReply failed = call("POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf", token);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(detail(failed), "تعذر إرسال ملف الفاتورة عبر تيليجرام");
  // A failure after a success clears the flag and the sent time as well as changing the status.
  EXPECT_EQ(delivery_fields(id), json({0, nullptr, "failed"}));
  EXPECT_EQ(backend_.stdout_text().find("777001"), std::string::npos) << "a chat id reached the log";
  EXPECT_EQ(sent.body.find("777001"), std::string::npos);
}

// Each refusal is compared with the invoice's state just before it, and the bot's request list is
// checked once after the loop, so it covers all the cases.
TEST_F(Delivery, RefusalsSendNothingAndChangeNothing) {
  add_customer("بانتظار", "0599000222", "pending", std::nullopt);
  add_customer("مفعل", "0599000333", "activated", "777003");
  const auto no_phone = invoice_for(std::nullopt);
  const auto pending = invoice_for("0599000222");
  const auto bad_phone = invoice_for("12");
  const auto foreign = invoice_for("0599000333");
  const auto broken = invoice_for("0599000333", 1, "bad");
  shop_.exec("UPDATE products SET name = CAST(X'626164FF' AS TEXT) WHERE name = 'bad'");  // not UTF-8
  // Starting from a sent state gives the comparison something to lose: if the 500 path recorded a
  // failed attempt, the flag and status would differ from before.
  shop_.exec("UPDATE invoices SET invoice_telegram_delivery_status = 'sent', invoice_sent_to_telegram = 1 WHERE id = ?",
             broken);
  const std::string cash1 = login("cash1"), cash2 = login("cash2");
  struct Case {
    std::string token;
    std::int64_t id;
    int status;
    std::string detail;
  } cases[] = {
      {cash1, no_phone, 400, "رقم هاتف العميل غير متوفر على الفاتورة"},
      {cash1, pending, 400, "هذا العميل غير مفعل على تيليجرام بعد"},
      {cash1, bad_phone, 400, "رقم الهاتف غير صالح"},
      {cash2, foreign, 403, "لا تملك صلاحية الوصول إلى هذه الفاتورة"},
      {cash1, 999999, 404, "الفاتورة غير موجودة"},
      {cash1, broken, 500, ""},
  };
  for (const auto& c : cases) {
    const json before = delivery_fields(c.id);
    const HttpReply r = call("POST", "/invoices/" + std::to_string(c.id) + "/send-telegram-pdf", c.token);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    // An empty detail means that only the status is compared, as for the 500 case.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.id;
    }
    EXPECT_EQ(delivery_fields(c.id), before) << c.id;
  }
  EXPECT_TRUE(bot_.requests("sendDocument").empty());

  // The retired route: 410 whatever the invoice, 422 without chat_id.
  const HttpReply retired = call("POST", "/invoices/" + std::to_string(foreign) + "/send-customer-telegram?chat_id=1", cash1);
  EXPECT_EQ(retired.status, 410);
  EXPECT_EQ(detail(retired), "تم إيقاف هذا المسار القديم. استخدم إرسال PDF عبر تيليجرام بعد تفعيل العميل.");
  const HttpReply no_chat = call("POST", "/invoices/" + std::to_string(foreign) + "/send-customer-telegram", cash1);
  EXPECT_EQ(no_chat.status, 422);
  EXPECT_EQ(json::parse(no_chat.body)["detail"][0]["loc"], json({"query", "chat_id"}));
  // An empty token gets 401 even on the retired route, so the login check comes ahead of the 410.
  EXPECT_EQ(call("POST", "/invoices/1/send-customer-telegram?chat_id=1", "").status, 401);
}

// The bot holds its reply for three seconds while other requests, including a read of the very
// invoice being delivered, have to be answered.
TEST_F(Delivery, ASlowBotApiDoesNotHoldTheServer) {
  add_customer("مفعل", "0599000333", "activated", "777003");
  const auto id = invoice_for("0599000333");
  const std::string token = login("cash1");
  bot_.script("sendDocument", {200, R"({"ok":true,"result":{}})", std::chrono::milliseconds(3000)});
  // The lambda borrows id and token, which outlive the future. A future from std::async waits in
  // its destructor, so an early return from a failed assertion does not leave the call running on
  // dead locals.
  auto slow = std::async(std::launch::async, [&] {
    return call("POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf", token);
  });
  // Waiting until the bot has the request proves the delivery is under way. Otherwise the quick
  // calls could finish before it began and show nothing.
  ASSERT_TRUE(bot_.wait_for_requests(1));
  EXPECT_EQ(backend_.get("/").status, 200);
  EXPECT_EQ(call("GET", "/invoices/" + std::to_string(id), token).status, 200);
  // A zero wait only polls. A timeout means the delivery is still open, so the order is proved
  // without measuring time, provided the quick calls take less than the scripted delay.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the quick answers came while the delivery still waited";
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(Delivery, CustomersListSearchStatusAndActivation) {
  // Adding 10 keeps the seconds at two digits, 10 to 24, so the last customer made is the newest.
  // The one added after the loop keeps the default time, second 00, and is therefore the oldest.
  for (int i = 0; i < 15; ++i)
    add_customer("عميل " + std::to_string(i), "05990000" + std::to_string(10 + i), "inactive", std::nullopt,
                 "2025-01-01 00:00:" + std::to_string(10 + i));
  add_customer("Sam 77", "0599777000", "activated", "chat-secret");
  const std::string cash = login("cash1"), admin = login("admin");

  // Fifteen names match, more than any expected size, so the limit alone decides the count: 0 or
  // no limit gives 8, 50 is cut to 12 and -3 is raised to 1. The sizes are compared for equality
  // despite the field's name.
  struct Case {
    std::string limit;
    std::size_t at_most;
  } limits[] = {{"0", 8}, {"50", 12}, {"-3", 1}, {"", 8}};
  for (const auto& c : limits) {
    const std::string target = "/customers/search?q=%D8%B9%D9%85%D9%8A%D9%84" + (c.limit.empty() ? "" : "&limit=" + c.limit);
    const HttpReply r = call("GET", target, cash);
    ASSERT_EQ(r.status, 200) << r.body;
    const json rows = json::parse(r.body);
    EXPECT_EQ(rows.size(), c.at_most) << c.limit;
    EXPECT_EQ(rows[0]["customer_name"], "عميل 14") << "newest first";
    EXPECT_EQ(rows[0].size(), 4u);
  }
  // A blank search finds nobody rather than everybody, while leaving q out is a 422.
  EXPECT_EQ(json::parse(call("GET", "/customers/search?q=%20", cash).body), json::array());
  EXPECT_EQ(call("GET", "/customers/search", cash).status, 422);
  // Letters and digits: the whole text in a name, or its digits in a phone number.
  const json mixed = json::parse(call("GET", "/customers/search?q=Sam%2077", cash).body);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0]["phone_number"], "0599777000");

  EXPECT_EQ(call("GET", "/customers", cash).status, 403);
  const HttpReply all = call("GET", "/customers", admin);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(json::parse(all.body).size(), 16u);
  EXPECT_EQ(all.body.find("chat-secret"), std::string::npos);
  // The first row is inactive only because the list is newest first; the activated customer is the
  // oldest.
  EXPECT_EQ(json::parse(all.body)[0]["telegram_status_label"], "غير مفعل على تيليجرام");

  // A valid phone that no customer has is not an error: it reads as inactive with a null id. A
  // malformed phone gets 400 below.
  const json unknown = json::parse(call("GET", "/customers/telegram/status?phone=0598111222", cash).body);
  EXPECT_EQ(unknown["telegram_activation_status"], "inactive");
  EXPECT_EQ(unknown["telegram_status_label"], "غير مفعل على تيليجرام");
  EXPECT_TRUE(unknown["id"].is_null());
  const HttpReply known = call("GET", "/customers/telegram/status?phone=0599777000", cash);
  EXPECT_EQ(json::parse(known.body)["telegram_activation_status"], "activated");
  EXPECT_EQ(known.body.find("chat-secret"), std::string::npos);
  EXPECT_EQ(call("GET", "/customers/telegram/status?phone=12", cash).status, 400);
  EXPECT_EQ(call("GET", "/customers/telegram/status", cash).status, 422);

  // Activation: a link for a new request in the cashier's own session, 404 for another session.
  const json session = json::parse(call("POST", "/sessions/open", cash).body);
  const json body = {{"customer_name", "جديد"}, {"phone_number", "0599555666"},
                     {"session_token", session["session_token"]}};
  const HttpReply made = call("POST", "/customers/telegram/activation-request", cash, body);
  ASSERT_EQ(made.status, 200) << made.body;
  const json status = json::parse(made.body);
  EXPECT_EQ(status["telegram_activation_status"], "pending");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the start value free.
  EXPECT_EQ(status["activation_url"].get<std::string>().rfind("https://t.me/zentill_test_bot?start=", 0), 0u);
  // Only the session token differs from the accepted request, so the 404 can be put down to it.
  // The lookup after it shows that the refused request left the pending state in place.
  json other = body;
  other["session_token"] = "not-mine";
  EXPECT_EQ(call("POST", "/customers/telegram/activation-request", cash, other).status, 404);
  EXPECT_EQ(json::parse(call("GET", "/customers/telegram/status?phone=0599555666", cash).body)["telegram_activation_status"],
            "pending");
}

}  // namespace
}  // namespace zentill::e2e
