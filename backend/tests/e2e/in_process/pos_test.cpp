// Cashier sessions with the phone pairing, and the invoice queries with their CSV, over verified
// HTTPS to the application served in this process. Invoices are written straight into the file.
#include "framework/crypto/crypto.hpp"
#include "framework/db/codec.hpp"
#include "framework/time/zone.hpp"
#include "store/models.hpp"
#include "support/files.hpp"
#include "support/in_process_backend.hpp"
#include "support/pos_shop_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// Drives the served application through its HTTP routes while reading and rewriting its database
// rows directly, so that aged sessions, expired codes and contradictory invoices can be checked
// without waiting for them. A test logs in for a token, passes it to call(), and unpacks the reply
// with ok() or compares its status and detail() text. The steps within a test build on each other:
// rows, tokens and codes made early are spent, aged or closed by later lines, so their order
// matters.
class PosInProcess : public PosShopTest<InProcessBackend> {};

TEST_F(PosInProcess, OpeningAnswersTheLiveSessionAndReplacesAStaleOne) {
  const std::string token = login("cash1");
  const json first = ok(call("POST", "/sessions/open", token));
  EXPECT_EQ(first["total_sales"], "0.00");
  EXPECT_EQ(first["invoices_count"], 0);
  EXPECT_TRUE(first["last_activity_at"].is_null());
  EXPECT_TRUE(first["is_active"].get<bool>());
  EXPECT_EQ(first["session_token"].get<std::string>().size(), 36u);
  const json again = ok(call("POST", "/sessions/open", token));
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["session_token"], first["session_token"]);

  // 299 s without a sign of life is still live; 301 s is stale.
  const std::string t299 = db::sql_timestamp(tz::utc_now() - std::chrono::seconds(299));
  // The first answer had no last activity, so the age goes on opened_at. The margin to the limit
  // is small, and the next call has to follow promptly. The changed total marks the row: "125.50"
  // shows that the same session was read again and that money is answered with two decimals.
  shop_.exec("UPDATE sessions SET opened_at = ?, total_sales = 125.5 WHERE id = ?", t299, first["id"].get<int>());
  const json live = ok(call("POST", "/sessions/open", token));
  EXPECT_EQ(live["id"], first["id"]);
  EXPECT_EQ(live["total_sales"], "125.50");
  const std::string t301 = db::sql_timestamp(tz::utc_now() - std::chrono::seconds(301));
  // opened_at still holds the younger time set above, so a replacement here shows that
  // last_activity_at decides once it is set.
  shop_.exec("UPDATE sessions SET last_activity_at = ? WHERE id = ?", t301, first["id"].get<int>());
  const json fresh = ok(call("POST", "/sessions/open", token));
  EXPECT_NE(fresh["id"], first["id"]);
  EXPECT_NE(fresh["session_token"], first["session_token"]);
  EXPECT_EQ(fresh["total_sales"], "0.00");

  auto s = shop_.session();
  const auto old = s.query_one<bool, std::string, bool, std::string>(
      "SELECT is_active, disconnect_reason, is_abnormal, closed_at FROM sessions WHERE id = ?", first["id"].get<int>());
  ASSERT_TRUE(old);
  EXPECT_FALSE(std::get<0>(*old));
  EXPECT_EQ(std::get<1>(*old), "timeout");
  EXPECT_TRUE(std::get<2>(*old));
  // The stale session is closed as of its last sign of life, not at the moment it was replaced.
  EXPECT_EQ(std::get<3>(*old), t301);
  // This reading session ends before the close requests write; a new one reads their result.
  s.close();

  EXPECT_TRUE(ok(call("POST", "/sessions/close", token))["ok"].get<bool>());
  // Closing with no session left open still succeeds, and the reason stored by the first close
  // stays.
  EXPECT_TRUE(ok(call("POST", "/sessions/close", token))["ok"].get<bool>());
  auto r = shop_.session();
  EXPECT_EQ(r.scalar<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE is_active = 1"), 0);
  EXPECT_EQ(r.scalar<std::string>("SELECT disconnect_reason FROM sessions WHERE id = ?", fresh["id"].get<int>()),
            "manual_close");
  EXPECT_EQ(call("POST", "/sessions/open", "").status, 401);
}

TEST_F(PosInProcess, APhonePairsOnceByTheCode) {
  const std::string token = login("cash1");
  const std::string session_token = ok(call("POST", "/sessions/open", token))["session_token"];
  // Asks for a code as the logged-in cashier. The expiry must carry no offset such as +00:00.
  auto new_code = [&] {
    const json j = ok(call("POST", "/sessions/mobile-bootstrap", token, json{{"session_token", session_token}}));
    EXPECT_EQ(j["expires_at"].get<std::string>().find('+'), std::string::npos);
    return j["bootstrap_token"].get<std::string>();
  };
  // Sends no login: the code alone has to identify the session and its user.
  auto consume = [&](const std::string& code) {
    return call("POST", "/sessions/mobile-bootstrap/consume", "", json{{"bootstrap_token", code}});
  };

  const std::string first = new_code();
  EXPECT_EQ(first.size(), 32u);
  // The alphabet has 64 characters, 6 bits each, so 32 of them have room for 192 bits and need no
  // escaping in a URL.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string second = new_code();
  EXPECT_EQ(consume(first).status, 404) << "a newer code voids the first";
  // Wrong attempts leave the current code alone: the second one still pairs further down.
  EXPECT_EQ(detail(consume(first)), "طلب ربط الجوال غير موجود أو تم استخدامه");

  // Only the digest is in the file.
  {
    // In write-ahead mode a recent write may be only in the -wal file, so searching the main file
    // alone could miss a code stored in the clear.
    const std::string bytes = testing::read_file(dir_.path() / "zentill.db") +
                              testing::read_file(dir_.path() / "zentill.db-wal");
    EXPECT_EQ(bytes.find(second), std::string::npos);
    auto s = shop_.session();
    EXPECT_EQ(s.scalar<std::string>("SELECT mobile_bootstrap_token FROM sessions"), crypto::sha256_hex(second));
  }

  // Blanks around a typed code are dropped before it is looked up.
  const HttpReply paired = consume("  " + second + " ");
  const json answer = ok(paired);
  EXPECT_FALSE(paired.header("set-cookie").has_value());
  EXPECT_EQ(answer["session_token"], session_token);
  // The whole object is compared, so a field added to the answer, such as a password hash, fails
  // here too.
  EXPECT_EQ(answer["user"], (json{{"id", shop_.id("cash1")},
                                  {"username", "cash1"},
                                  {"name", "اسم cash1"},
                                  {"role", "cashier"},
                                  {"phone", nullptr},
                                  {"cashier_number", nullptr},
                                  {"is_active", true}}));
  EXPECT_EQ(ok(call("GET", "/users/me", answer["access_token"]))["username"], "cash1");
  EXPECT_EQ(consume(second).status, 404);
  // A code of blanks is refused as invalid with 400, a missing field with 422, and a well-formed
  // but unknown or spent code with 404.
  EXPECT_EQ(consume("   ").status, 400);
  EXPECT_EQ(detail(consume("   ")), "رمز الربط غير صالح");
  EXPECT_EQ(call("POST", "/sessions/mobile-bootstrap/consume", "", json::object()).status, 422);

  // An inactive account spends the code with 403.
  const std::string third = new_code();
  shop_.exec("UPDATE users SET is_active = 0 WHERE id = ?", shop_.id("cash1"));
  EXPECT_EQ(consume(third).status, 403);
  shop_.exec("UPDATE users SET is_active = 1 WHERE id = ?", shop_.id("cash1"));
  // The account is active again, so this refusal can only come from the code having been spent by
  // the 403.
  EXPECT_EQ(consume(third).status, 404);

  // Five minutes and a second later the code is spent with 410.
  const std::string fourth = new_code();
  // The expiry is moved into the past instead of waited for. Without a WHERE this touches every
  // session, which at this point is the single one opened above.
  shop_.exec("UPDATE sessions SET mobile_bootstrap_expires_at = ?",
             db::sql_timestamp(tz::utc_now() - std::chrono::seconds(1)));
  const HttpReply late = consume(fourth);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(detail(late), "انتهت صلاحية طلب ربط الجوال");
  EXPECT_EQ(consume(fourth).status, 404);

  // Another user's session, and a closed one, give no code.
  const std::string other = login("cash2");
  const HttpReply foreign = call("POST", "/sessions/mobile-bootstrap", other, json{{"session_token", session_token}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(detail(foreign), "جلسة الكاشير غير موجودة أو لم تعد نشطة");
  // The code is made while the session is open, so the 404 after closing shows that closing voids
  // a code already handed out.
  const std::string fifth = new_code();
  ok(call("POST", "/sessions/close", token));
  EXPECT_EQ(consume(fifth).status, 404);
  EXPECT_EQ(call("POST", "/sessions/mobile-bootstrap", token, json{{"session_token", session_token}}).status, 404);
}

TEST_F(PosInProcess, CashiersSeeOnlyTheirOwnInvoices) {
  const auto c1 = shop_.id("cash1");
  const auto c2 = shop_.id("cash2");
  const auto mine = shop_.add_invoice(c1, "2025-03-10 10:00:00");
  const auto theirs = shop_.add_invoice(c2, "2025-03-10 11:00:00");
  const std::string cashier = login("cash1");
  const std::string super = login("super");

  // A cashier's own id overrides the filter: asking for cash2 gives cash1's invoice, not an empty
  // list or an error.
  const json own = ok(call("GET", "/invoices?cashier_id=" + std::to_string(c2), cashier));
  ASSERT_EQ(own["total"], 1);
  EXPECT_EQ(own["items"][0]["id"], mine);
  EXPECT_EQ(own["items"][0]["cashier_name"], "اسم cash1");
  const json filtered = ok(call("GET", "/invoices?cashier_id=" + std::to_string(c2), super));
  ASSERT_EQ(filtered["total"], 1);
  EXPECT_EQ(filtered["items"][0]["id"], theirs);
  // Zero counts as no filter, so both invoices come back.
  EXPECT_EQ(ok(call("GET", "/invoices?cashier_id=0", super))["total"], 2);

  const std::string other = "/invoices/" + std::to_string(theirs);
  EXPECT_EQ(call("GET", other, cashier).status, 403);
  EXPECT_EQ(detail(call("PUT", other + "/pay", cashier)), "لا تملك صلاحية الوصول إلى هذه الفاتورة");
  EXPECT_EQ(call("GET", "/invoices/999999", super).status, 404);
  EXPECT_EQ(detail(call("PUT", "/invoices/999999/pay", super)), "الفاتورة غير موجودة");
  EXPECT_EQ(call("GET", "/invoices/abc", super).status, 422);
  EXPECT_EQ(call("GET", "/invoices", "").status, 401);

  // The returned 95 exceeds the final total, so the plain difference would be negative; the list
  // must answer a net of zero.
  shop_.exec("UPDATE invoices SET is_paid = 0, returned_amount = 95, is_returned = 1 WHERE id = ?", mine);
  const json unpaid = ok(call("GET", "/invoices?status=unpaid", cashier));
  ASSERT_EQ(unpaid["total"], 1);
  EXPECT_EQ(unpaid["items"][0]["net_total"], 0.0) << "returns beyond the final total";
  EXPECT_EQ(ok(call("GET", "/invoices?status=paid", cashier))["total"], 0);
  // An unknown status is ignored rather than refused or matched against nothing.
  EXPECT_EQ(ok(call("GET", "/invoices?status=whatever", cashier))["total"], 1);
  const json detail_form = ok(call("GET", "/invoices/" + std::to_string(mine), cashier));
  EXPECT_EQ(detail_form["returned_amount"], 95.0);
  EXPECT_TRUE(detail_form["is_returned"].get<bool>());
  // The cashier's name and the net total belong to the list form only.
  EXPECT_FALSE(detail_form.contains("cashier_name"));
  EXPECT_FALSE(detail_form.contains("net_total"));
  // Paying a paid invoice again succeeds and changes nothing, so a repeated request does no harm.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok(call("PUT", "/invoices/" + std::to_string(mine) + "/pay", cashier))["ok"].get<bool>());
  }
  EXPECT_EQ(ok(call("GET", "/invoices?status=paid", cashier))["total"], 1);
}

TEST_F(PosInProcess, CsvExportBytes) {
  const std::string admin = login("admin");
  // The file name carries the UTC day as eight padded digits: 9 March 2025 gives 20250309.
  const std::string today = [] {
    const auto d = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(tz::utc_now())};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return std::string(buf);
  }();
  // The first three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
  // the encoding of the Arabic headings.
  const std::string header =
      "\xEF\xBB\xBF"
      "رقم الفاتورة,التاريخ,الوقت,الكاشير,العميل,الهاتف,طريقة الدفع,المجموع,الخصم,الإجمالي,مدفوعة,ملغاة,المنتجات\r\n";

  // A month without invoices still gives a file, with the heading row alone.
  const HttpReply empty = call("GET", "/invoices/export/csv?month=2024-01", admin);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, header);
  EXPECT_EQ(empty.header("content-type"), "text/csv; charset=utf-8-sig");
  EXPECT_EQ(empty.header("content-disposition"), "attachment; filename=\"invoices_2024-01_" + today + ".csv\"");
  EXPECT_EQ(call("GET", "/invoices/export/csv", admin).header("content-disposition"),
            "attachment; filename=\"invoices_all_" + today + ".csv\"");
  const HttpReply refused = call("GET", "/invoices/export/csv", login("cash1"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail(refused), "غير مصرح بهذه العملية");

  // The values are chosen to break a naive export: a comma inside a name, a name that reads as a
  // formula, and a customer with a leading @ and double quotes.
  const auto cheese = shop_.add_product("جبنة, بيضاء", true);
  const auto formula = shop_.add_product("=cmd|' /C calc'!A0", false);
  const auto id = shop_.add_invoice(shop_.id("cash1"), "2025-01-15 08:05:09", std::string("@Sami \"Abu\""), false,
                                    {{cheese, "0.375"}, {formula, "2"}});
  // A line whose product is gone (older files do not enforce the reference).
  {
    auto s = shop_.session();
    s.connection().exec("PRAGMA foreign_keys=OFF");
    s.exec("INSERT INTO invoice_items (invoice_id, product_id, quantity, price, subtotal) VALUES (?, 9999, 1, 1, 1)",
           id);
    s.commit();
    s.connection().exec("PRAGMA foreign_keys=ON");
  }
  shop_.exec("UPDATE invoices SET customer_phone = '+972501234567', payment_method = 'card' WHERE id = ?", id);
  const HttpReply one = call("GET", "/invoices/export/csv?month=2025-01", admin);
  ASSERT_EQ(one.status, 200);
  // The stored 08:05:09 appears two hours later, in local time. Cells starting with @ or + get an
  // apostrophe so that a spreadsheet takes them as text; quotes are doubled. The formula name
  // needs none, as it stands inside the joined products cell, which is quoted for its comma.
  // Quantities are rounded to one decimal, 0.375 to 0.4, and the missing product is shown by its
  // number, #9999.
  EXPECT_EQ(one.body, header + std::to_string(id) +
                          ",2025-01-15,10:05:09,اسم cash1,\"'@Sami \"\"Abu\"\"\",'+972501234567,بطاقة,100.00,10.00,"
                          "90.00,لا,لا,\"جبنة, بيضاء ×0.4 | =cmd|' /C calc'!A0 ×2.0 | #9999 ×1.0\"\r\n");
}

}  // namespace
}  // namespace zentill::e2e
