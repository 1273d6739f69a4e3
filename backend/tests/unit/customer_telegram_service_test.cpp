// Customers by phone number and their Telegram activation requests, on a real SQLite file.
#include "framework/rules/refusal.hpp"
#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "framework/http/http_error.hpp"
#include "store/models.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "framework/time/zone.hpp"
#include "support/fake_bot_api.hpp"
#include "support/scoped_env.hpp"
#include "telegram/alerts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

namespace svc = customer_telegram_service;
using testing::ScopedEnv;
using testing::TempDir;

// Runs f and returns the status of the refusal it throws, or 0 when it returns normally. Any other
// exception passes through and fails the test.
int status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rules::Refusal& e) {
    return e.status;
  }
  return 0;
}

// The tests share no data: each one gets its own database file with two cashiers and three cashier
// sessions. They often write in one db::Session, commit, and read back in another, so that they
// check what was stored and not just what a call returned.
class Customers : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    // The sessions below refer to these users by number. In a new table they get ids 1 and 2 in
    // this order, so cash1 owns tok-1 and the closed tok-old, and cash2 owns tok-2.
    for (const char* name : {"cash1", "cash2"}) {
      models::User u;
      u.name = name;
      u.username = name;
      u.hashed_password = "x";
      models::insert(s, u);
    }
    s.exec("INSERT INTO sessions (user_id, session_token, is_active, opened_at) VALUES "
           "(1, 'tok-1', 1, '2025-01-01 00:00:00.000000'), (2, 'tok-2', 1, '2025-01-01 00:00:00.000000'), "
           "(1, 'tok-old', 0, '2024-01-01 00:00:00.000000')");
    s.commit();
  }

  // Counts in a session of its own, so a test has to commit what it wants to see counted.
  std::int64_t customer_rows() {
    db::Session s = engine_.session();
    return s.scalar<std::int64_t>("SELECT COUNT(*) FROM customers");
  }

  // The folder is declared before the engine because the engine's path is built from it. Members
  // are destroyed in reverse order, so the engine is gone before the folder is.
  TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "customers.db"));
};

// The length counts digits, not bytes: the Arabic number has ten digits in 20 bytes and is
// accepted. Separators and the plus sign are dropped before counting, and 6 or 16 digits are
// refused.
TEST_F(Customers, PhoneNumbersKeepTheirDigitsSevenToFifteen) {
  struct Case {
    std::string sent;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"+972 (50) 123-4567", std::string("972501234567")},
      {"1234567", std::string("1234567")},
      {"123456789012345", std::string("123456789012345")},
      {"123456", std::nullopt},
      {"1234567890123456", std::nullopt},
      {"٠٥٩٩١٢٣٤٥٦", std::string("٠٥٩٩١٢٣٤٥٦")},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.kept) {
      EXPECT_EQ(svc::normalize_phone_number(c.sent), *c.kept) << c.sent;
    } else {
      EXPECT_EQ(status_of([&] { svc::normalize_phone_number(c.sent); }), 400) << c.sent;
    }
    // The request record keeps the same rule and text.
    records::Issues issues;
    // The session token is a filler, so the phone number alone decides whether the record is
    // accepted.
    const auto in = records::read_body(schemas::CustomerActivationRequest::record(),
                                       records::Json{{"phone_number", c.sent}, {"session_token", "t"}}, issues);
    EXPECT_EQ(in.has_value(), c.kept.has_value()) << c.sent;
    if (in) {
      EXPECT_EQ(in->phone_number, *c.kept);
    } else {
      EXPECT_EQ(issues.detail()[0]["msg"], "Value error, رقم الهاتف غير صالح");
    }
  }
  // A missing number is refused in the same way as an empty one.
  EXPECT_EQ(status_of([] { svc::normalize_phone_number(std::nullopt); }), 400);
}

TEST_F(Customers, FindOrCreateStoresNamesAndKeepsScriptsApart) {
  db::Session s = engine_.session();
  // A name of spaces only is stored as no name.
  const auto a = svc::get_or_create_customer(s, std::string("  "), "0599123456");
  EXPECT_EQ(a.customer_name, std::nullopt);
  EXPECT_EQ(a.telegram_activation_status, "inactive");
  // The dashes fall away, so this finds the same customer and fills in the missing name, cut from
  // 130 characters to 120.
  const auto same = svc::get_or_create_customer(s, std::string(std::string(130, 'x')), "0599-123-456");
  EXPECT_EQ(same.id, a.id);
  EXPECT_EQ(same.customer_name, std::string(120, 'x'));
  // Arabic digits aren't converted to Latin ones, so the same number in the other script is a
  // second customer. That makes two rows from three calls.
  const auto arabic = svc::get_or_create_customer(s, std::nullopt, "٠٥٩٩١٢٣٤٥٦");
  EXPECT_NE(arabic.id, a.id);
  s.commit();
  EXPECT_EQ(customer_rows(), 2);
  db::Session r = engine_.session();
  // The lookup normalizes its input too. A well-formed number that nobody has gives an empty
  // result, not a refusal.
  EXPECT_EQ(svc::get_customer_by_phone(r, std::string("+0599 123 456"))->customer_name, std::string(120, 'x'));
  EXPECT_EQ(svc::get_customer_by_phone(r, std::string("0000000")), std::nullopt);
}

TEST_F(Customers, AnExpiredRequestReadsExpiredWhileTheRowStaysPending) {
  {
    db::Session s = engine_.session();
    // The expiry lies one second in the past, so the request has already run out when it is first
    // read.
    s.exec("INSERT INTO customers (customer_name, phone_number, telegram_activation_status, last_activation_token, "
           "activation_token_expiry, created_at, updated_at) VALUES ('a', '1111111', 'pending', 'digest', ?, ?, ?)",
           db::sql_timestamp(tz::utc_now() - std::chrono::seconds(1)), db::sql_timestamp(tz::utc_now()),
           db::sql_timestamp(tz::utc_now()));
    s.commit();
  }
  db::Session s = engine_.session();
  auto found = svc::get_customer_by_phone(s, std::string("1111111"));
  ASSERT_TRUE(found);
  // Expiry is worked out on reading: the customer in memory and its status object report it, while
  // the row read back below still says pending and keeps its digest.
  const auto status = svc::serialize_customer_status(&*found);
  EXPECT_EQ(status["telegram_activation_status"], "expired");
  EXPECT_EQ(status["telegram_status_label"], "انتهت صلاحية الطلب");
  EXPECT_EQ(found->activation_error_message, "انتهت صلاحية طلب التفعيل");
  s.close();
  db::Session again = engine_.session();
  EXPECT_EQ(again.scalar<std::string>("SELECT telegram_activation_status FROM customers"), "pending");
  EXPECT_EQ(again.scalar<std::string>("SELECT last_activation_token FROM customers"), "digest");
}

TEST_F(Customers, SearchMatchesNamesOrDigitsWithinItsLimit) {
  {
    db::Session s = engine_.session();
    for (int i = 0; i < 20; ++i) {
      // The numbers run from 0599001000 to 0599001019, so "059900101" fits exactly the ten that
      // end in 1010 to 1019.
      svc::get_or_create_customer(s, "Customer " + std::to_string(i), "059900" + std::to_string(1000 + i));
    }
    svc::get_or_create_customer(s, std::string("Sami 42"), "0700000000");
    s.commit();
  }
  db::Session s = engine_.session();
  struct Case {
    std::string query;
    std::int64_t limit;
    std::size_t rows;
  };
  // A limit of 0 falls back to 8, 50 is cut to 12 and -3 is raised to 1. A blank query finds
  // nobody instead of everybody. "42" appears in no phone number, so its one hit shows that digits
  // are searched for in names as well.
  const Case cases[] = {{"", 8, 0},          {"   ", 8, 0},        {"customer", 0, 8}, {"CUSTOMER", 50, 12},
                        {"customer", -3, 1}, {"059900101", 12, 10}, {"sami", 8, 1},     {"nobody", 8, 0},
                        {"42", 12, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(svc::search_customers(s, c.query, c.limit).size(), c.rows) << c.query << " " << c.limit;
  }
  // The full list isn't bound by the search limit: 20 numbered customers and Sami.
  EXPECT_EQ(svc::list_customers(s).size(), 21u);
}

TEST_F(Customers, SessionOwnershipIsTheCallersActiveSession) {
  db::Session s = engine_.session();
  EXPECT_EQ(svc::ensure_session_token_owned_by_user(s, 1, "tok-1").session_token, "tok-1");
  // Another cashier's session, a closed one and an unknown one get the same status and text, so
  // the answer doesn't reveal which of them it was.
  for (const char* token : {"tok-2", "tok-old", "nope"}) {
    try {
      svc::ensure_session_token_owned_by_user(s, 1, token);
      // Reached only when the call above didn't refuse.
      ADD_FAILURE() << token;
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 404);
      EXPECT_STREQ(e.what(), "جلسة الكاشير غير موجودة أو غير نشطة");
    }
  }
}

TEST_F(Customers, WithoutBotNameTheRequestAnswers503AndStoresNothing) {
  db::Session s = engine_.session();
  try {
    svc::create_activation_request(s, 1, std::string("New"), "0599111222", "tok-1", std::nullopt);
    ADD_FAILURE();
  } catch (const rules::Refusal& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_STREQ(e.what(), "اسم مستخدم البوت غير متوفر. تحقق من إعدادات تيليجرام");
  }
  // The session closes without a commit, so the count would show a customer only if the service
  // had committed one itself before refusing.
  s.close();
  EXPECT_EQ(customer_rows(), 0);
  db::Session again = engine_.session();
  // This time the bot name is there, but tok-2 belongs to the second cashier, so the session check
  // refuses the request.
  EXPECT_EQ(status_of([&] { svc::create_activation_request(again, 1, std::nullopt, "0599111222", "tok-2",
                                                           std::string("bot")); }),
            404);
}

TEST_F(Customers, ARequestStoresOnlyTheDigestAndANewOneVoidsTheFirst) {
  db::Session s = engine_.session();
  const auto first = svc::create_activation_request(s, 1, std::string("Sami"), "0599111222", "tok-1",
                                                    std::string("shop_bot"));
  s.commit();
  EXPECT_EQ(first["telegram_activation_status"], "pending");
  EXPECT_EQ(first["telegram_status_label"], "بانتظار تأكيد العميل");
  EXPECT_TRUE(first["telegram_chat_id"].is_null());
  // The token isn't returned in a field of its own; it appears only inside the link.
  EXPECT_TRUE(first["activation_token"].is_null());
  const std::string url = first["activation_url"];
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(url.rfind("https://t.me/shop_bot?start=", 0), 0u) << url;
  // The first '=' in the link is the one after "start", so the rest is the token.
  const std::string token = url.substr(url.find('=') + 1);
  EXPECT_EQ(token.size(), 32u);

  db::Session r = engine_.session();
  const auto stored = r.query_one<std::string, std::int64_t, std::string>(
      "SELECT last_activation_token, pending_cashier_user_id, pending_session_token FROM customers");
  ASSERT_TRUE(stored);
  // The row holds the digest, and a token is matched by digesting it again. The queries here have
  // no WHERE because the table has just one customer.
  EXPECT_EQ(std::get<0>(*stored), svc::activation_token_digest(token));
  EXPECT_EQ(std::get<1>(*stored), 1);
  EXPECT_EQ(std::get<2>(*stored), "tok-1");
  r.close();

  // The second request reuses the customer's row and overwrites the digest, so the token in the
  // first link no longer matches anything stored. Sending no name leaves the earlier one in place.
  const auto second = svc::create_activation_request(s, 1, std::nullopt, "0599111222", "tok-1",
                                                     std::string("shop_bot"));
  s.commit();
  EXPECT_NE(second["activation_url"], first["activation_url"]);
  db::Session r2 = engine_.session();
  EXPECT_NE(r2.scalar<std::string>("SELECT last_activation_token FROM customers"), svc::activation_token_digest(token));
  EXPECT_EQ(r2.scalar<std::string>("SELECT customer_name FROM customers"), "Sami");
}

TEST_F(Customers, AnActivatedCustomerGetsNoLinkAndKeepsItsChat) {
  {
    db::Session s = engine_.session();
    // Puts in a customer who is already activated and linked to chat 777.
    s.exec("INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, "
           "created_at, updated_at) VALUES ('Old', '0599111222', '777', 'activated', ?, ?)",
           db::sql_timestamp(tz::utc_now()), db::sql_timestamp(tz::utc_now()));
    s.commit();
  }
  db::Session s = engine_.session();
  const auto status =
      svc::create_activation_request(s, 1, std::string("New name"), "0599111222", "tok-1", std::string("bot"));
  s.commit();
  // For this customer the request only updates the name. No link is made and no digest is stored,
  // and the answer leaves out the chat id although the row still has it.
  EXPECT_EQ(status["telegram_activation_status"], "activated");
  EXPECT_TRUE(status["activation_url"].is_null());
  EXPECT_TRUE(status["telegram_chat_id"].is_null());
  db::Session r = engine_.session();
  EXPECT_EQ(r.scalar<std::string>("SELECT customer_name FROM customers"), "New name");
  EXPECT_EQ(r.scalar<std::string>("SELECT telegram_chat_id FROM customers"), "777");
  // Read as an optional because the column is expected to be null.
  EXPECT_EQ(r.scalar<std::optional<std::string>>("SELECT last_activation_token FROM customers"), std::nullopt);
}

TEST_F(Customers, TheActivationLinkAsksTheBotForItsName) {
  testing::FakeBotApi bot;
  bot.set_bot_username("from_get_me");
  // The API address points at the fake bot, and both variables that could supply a name are unset,
  // so the name in the link can only come from asking the bot.
  ScopedEnv base("ZENTILL_TELEGRAM_API_BASE", bot.base_url());
  ScopedEnv token("TELEGRAM_BOT_TOKEN", std::string("1:x"));
  ScopedEnv name("TELEGRAM_BOT_USERNAME", std::nullopt);
  ScopedEnv fallback("ZENTILL_DEFAULT_TELEGRAM_BOT_USERNAME", std::nullopt);
  const telegram_alerts::Runtime telegram;  // not started: the call runs here
  EXPECT_EQ(svc::build_activation_url(telegram, "abc"), "https://t.me/from_get_me?start=abc");
  // The same runtime now gets an empty name and refuses, so the name from the first call isn't
  // reused.
  bot.set_bot_username("");
  EXPECT_EQ(status_of([&telegram] { svc::build_activation_url(telegram, "abc"); }), 503);
}

TEST(CustomerStatus, LabelsAndTheEmptyObject) {
  EXPECT_EQ(svc::activation_status_label(std::string("activated")), "تم تفعيل تيليجرام");
  // An unknown status and a missing one both get the label of an inactive customer.
  EXPECT_EQ(svc::activation_status_label(std::string("weird")), "غير مفعل على تيليجرام");
  EXPECT_EQ(svc::activation_status_label(std::nullopt), "غير مفعل على تيليجرام");
  const auto empty = svc::serialize_customer_status(nullptr);
  // Comparing the dumped text also fixes the order of the keys, and shows that a missing customer
  // still yields the full set, with null for what isn't known.
  EXPECT_EQ(empty.dump(),
            R"({"id":null,"customer_name":null,"phone_number":null,"telegram_chat_id":null,)"
            R"("telegram_activation_status":"inactive","telegram_status_label":"غير مفعل على تيليجرام",)"
            R"("telegram_activated_at":null,"activation_token_expiry":null,"activation_url":null,)"
            R"("activation_token":null})");
}

}  // namespace
}  // namespace zentill
