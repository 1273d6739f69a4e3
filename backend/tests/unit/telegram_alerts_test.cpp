// The Telegram client against the local fake Bot API: what reaches the wire, what the log shows,
// the failures and the alert texts.
#include "store/database.hpp"
#include "store/models.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/text/text.hpp"
#include "framework/time/zone.hpp"
#include "support/fake_bot_api.hpp"
#include "support/scoped_env.hpp"
#include "support/telegram_pool.hpp"
#include "support/temp_dir.hpp"
#include "telegram/alerts.hpp"
#include "telegram/alerts_detail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zentill {
namespace {

namespace tg = telegram_alerts;
using testing::FakeBotApi;
using testing::ScopedEnv;
using testing::TempDir;

// The log test searches the captured output for the part after the colon, so that half has to stay
// a string no log line would contain by chance.
constexpr const char* kToken = "123456:secret-token-value";
constexpr const char* kStoreId = "zentill-0123456789ab";
// Long enough to be masked in part: the log is expected to show it as 98***21, so a change here
// has to be carried into that expectation.
constexpr const char* kChat = "987654321";

// Members are built top to bottom and torn down in reverse, and the order is relied on: the
// database path needs the directory, the API address needs the running fake server, and the pool
// needs the engine. Each test gets its own set, so request counts start at zero.
class TelegramClient : public ::testing::Test {
 protected:
  // The tables are committed here because the client opens its own sessions through the engine's
  // opener and would not see uncommitted work from this one.
  void SetUp() override {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    s.commit();
  }

  // The wait is bounded to 500 rounds of 10 ms, about five seconds, after which teardown goes on
  // even if alerts are still pending.
  void TearDown() override {
    // Background alerts read the environment: let them settle before it changes back.
    for (int i = 0; i < 500 && tg::pending_alerts(runtime()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  tg::Runtime& runtime() { return telegram_.runtime(); }

  // Gives the database both halves of a link: a store profile that supplies the store id, and a
  // chat setting whose key ends in that same id. Tests that skip this call see store_id=None and
  // no chat.
  void link_store_chat(const std::string& chat = kChat) {
    db::Session s = engine_.session();
    s.exec("INSERT INTO store_profiles (store_id, store_name, country, currency, store_type, initialized_at, "
           "created_at, updated_at) VALUES (?, 'متجر', 'PS', 'ILS', 'supermarket', '2025-01-01 00:00:00.000000', "
           "'2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')",
           std::string(kStoreId));
    // The blanks around the id are deliberate: the tests expect the bare id on the wire, so they
    // also prove that the stored value is trimmed.
    system_settings_service::upsert_system_setting(s, std::string(tg::TELEGRAM_STORE_CHAT_ID_KEY) + ":" + kStoreId,
                                                   " " + chat + " ");
    s.commit();
  }

  TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "tg.db"));
  FakeBotApi bot_;
  ScopedEnv base_{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()};
  ScopedEnv token_{"TELEGRAM_BOT_TOKEN", std::string(kToken)};
  // Both name variables are cleared so that a value from the surrounding environment cannot answer
  // before getMe is asked.
  ScopedEnv name_{"TELEGRAM_BOT_USERNAME", std::nullopt};
  ScopedEnv default_name_{"ZENTILL_DEFAULT_TELEGRAM_BOT_USERNAME", std::nullopt};
  testing::TelegramPool telegram_{engine_.opener()};  // goes first: its last alerts still read the settings above
  // Cleared so that the built-in limit of 500 applies unless a test sets its own.
  ScopedEnv threshold_{"ALERT_LARGE_INVOICE_AMOUNT", std::nullopt};
};

TEST_F(TelegramClient, WithoutTokenNothingIsSentAndTheSkipIsLogged) {
  // With the chat linked, chat_configured=True in the log shows that the missing token alone
  // caused the skip.
  link_store_chat();
  // Overrides the fixture's token until the end of the test body, then puts it back before
  // TearDown runs.
  ScopedEnv no_token("TELEGRAM_BOT_TOKEN", std::nullopt);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(tg::send_alert_sync(runtime(), "hello"));
  EXPECT_FALSE(tg::send_message_to_chat_sync(runtime(), kChat, "hello"));
  EXPECT_EQ(tg::get_updates_sync(runtime()), tg::Json::array());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Telegram store alert skipped: token_configured=False store_id=" + std::string(kStoreId) +
                     " chat_configured=True"),
            std::string::npos)
      << out;
  EXPECT_EQ(tg::get_updates_error(), "missing_bot_token");
  // The false results alone could also come from failed calls; a count of zero proves that the
  // client gave up before reaching the network.
  EXPECT_EQ(bot_.request_count(), 0u);
  EXPECT_FALSE(tg::is_bot_token_configured());
}

TEST_F(TelegramClient, WithoutLinkedChatTheSkipShowsNoChat) {
  ::testing::internal::CaptureStdout();
  // The token is set but there is no store profile, the reverse of the previous test, so both
  // missing pieces are told apart in the log.
  EXPECT_FALSE(tg::send_alert_sync(runtime(), "hello"));
  EXPECT_FALSE(tg::send_document_sync(runtime(), "a.pdf", "%PDF"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Telegram store alert skipped: token_configured=True store_id=None chat_configured=False"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Telegram store document skipped: token_configured=True"), std::string::npos);
  EXPECT_EQ(bot_.request_count(), 0u);
}

TEST_F(TelegramClient, StoreAlertGoesToTheLinkedChatInHtmlModeAndTheLogMasksIt) {
  link_store_chat();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tg::send_alert_sync(runtime(), "<b>hi</b>"));
  // Scripted only after the first send, which has to get the fake's normal success answer; the
  // next sendMessage takes this one.
  bot_.script("sendMessage", {400, R"({"ok":false,"description":"Bad Request: can't parse entities"})"});
  EXPECT_FALSE(tg::send_alert_sync(runtime(), "<b>broken"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto sent = bot_.requests("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].token, kToken);
  EXPECT_EQ(sent[0].json, (tg::Json{{"chat_id", kChat}, {"text", "<b>hi</b>"}, {"parse_mode", "HTML"}}));
  EXPECT_NE(out.find("Telegram store alert result: store_id=" + std::string(kStoreId) +
                     " chat=98***21 ok=True status=200"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok=False status=400"), std::string::npos);
  // Searches the whole output, not just the result line, so neither the full chat id nor the token
  // may leak through the success or the failure path.
  EXPECT_EQ(out.find(kChat), std::string::npos);
  EXPECT_EQ(out.find("secret-token-value"), std::string::npos);
}

TEST_F(TelegramClient, DocumentsAreMultipartWithTheirFields) {
  link_store_chat();
  // The length is explicit because the data holds a zero byte: 8 for the header, 3 odd bytes and 7
  // for the tail make 18. Built from the bare literal, the string would end after 8 and the test
  // would no longer cover binary content.
  const std::string pdf = std::string("%PDF-1.4\0\x01\xff binary", 18);
  EXPECT_TRUE(tg::send_document_sync(runtime(), "report.pdf", pdf, std::string("تقرير اليوم")));
  EXPECT_TRUE(tg::send_document_to_chat_sync(runtime(), "555", "invoice_7.pdf", pdf, std::string("")));
  const auto sent = bot_.requests("sendDocument");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].form.at("chat_id").value, kChat);
  EXPECT_EQ(sent[0].form.at("caption").value, "تقرير اليوم");
  const auto& doc = sent[0].form.at("document");
  EXPECT_EQ(doc.value, pdf);
  EXPECT_EQ(doc.file_name, "report.pdf");
  EXPECT_EQ(doc.content_type, "application/pdf");
  EXPECT_EQ(sent[1].form.at("chat_id").value, "555");
  EXPECT_EQ(sent[1].form.count("caption"), 0u) << "an empty caption is left out";
}

TEST_F(TelegramClient, MessagesToAGivenChatArePlainTextAndNeedAChat) {
  // The id is trimmed to 42 before sending, while a blank one counts as no chat and makes no
  // request. Comparing the whole JSON object also proves that no parse_mode is added here, unlike
  // for store alerts.
  EXPECT_TRUE(tg::send_message_to_chat_sync(runtime(), " 42 ", "نص"));
  EXPECT_FALSE(tg::send_message_to_chat_sync(runtime(), "  ", "نص"));
  const auto sent = bot_.requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json, (tg::Json{{"chat_id", "42"}, {"text", "نص"}}));
}

// Each failure returns the same empty array as a quiet poll, so get_updates_error is what tells
// them apart. A JSON description is used as it stands, an HTML error page falls back to
// telegram_http_ plus the status, and a 200 with an unreadable body becomes invalid_json.
TEST_F(TelegramClient, UpdatesFailuresRecordTheirText) {
  bot_.script("getUpdates", {409, R"({"ok":false,"error_code":409,"description":"Conflict: other getUpdates"})"});
  EXPECT_EQ(tg::get_updates_sync(runtime(), 7, 0), tg::Json::array());
  EXPECT_EQ(tg::get_updates_error(), "Conflict: other getUpdates");
  bot_.script("getUpdates", {502, "<html>Bad Gateway</html>", std::chrono::milliseconds(0), "text/html"});
  EXPECT_EQ(tg::get_updates_sync(runtime(), 7, 0), tg::Json::array());
  EXPECT_EQ(tg::get_updates_error(), "telegram_http_502");
  bot_.script("getUpdates", {200, "not json"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tg::get_updates_sync(runtime(), 7, 0), tg::Json::array());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tg::get_updates_error(), "invalid_json");
  EXPECT_NE(out.find("Telegram getUpdates failed: invalid_json"), std::string::npos) << out;

  bot_.push_update({{"message", {{"text", "/start a"}}}});
  bot_.push_update({{"message", {{"text", "/start b"}}}});
  // The fake numbers the two updates 1 and 2, so offset 2 leaves out the first. This success also
  // has to clear the error left by the calls above.
  const tg::Json updates = tg::get_updates_sync(runtime(), 2, 0);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["update_id"], 2);
  EXPECT_EQ(tg::get_updates_error(), std::nullopt);
  const auto calls = bot_.requests("getUpdates");
  EXPECT_EQ(calls.back().json, (tg::Json{{"timeout", 0}, {"offset", 2}}));
}

TEST_F(TelegramClient, ALongPollAnswersWhenAnUpdateArrivesAndCanBeAbandoned) {
  // The poll may last 10 seconds but the test waits only 5, so a result in time shows that the
  // update ended it, not the timeout.
  auto poll = std::async(std::launch::async, [this] { return tg::get_updates_sync(runtime(), std::nullopt, 10); });
  // The update is pushed only once the request has arrived; pushed earlier, it would be answered
  // at once and no waiting would be tested.
  ASSERT_TRUE(bot_.wait_for_requests(1));
  bot_.push_update({{"message", {{"text", "hi"}}}});
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(poll.get().size(), 1u);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Offset 99 lies beyond the update already pushed, so this poll has nothing to return and ends
  // early only through the flag. The lambda holds its own share of the flag.
  auto stopped = std::async(std::launch::async, [this, cancel] { return tg::get_updates_sync(runtime(), 99, 10, cancel); });
  // The count covers the whole test, so 2 means the second poll has reached the server and the
  // cancel hits a call in flight.
  ASSERT_TRUE(bot_.wait_for_requests(2));
  cancel->store(true);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), tg::Json::array());
  EXPECT_EQ(tg::get_updates_error(), "cancelled");
}

// The lookup order is the bot's own variable, then the default one, then getMe. Blanks and leading
// at signs are stripped, so " @@shop_bot " gives shop_bot, and an empty name gives no value.
TEST_F(TelegramClient, BotUserNameComesFromTheEnvironmentOrGetMe) {
  {
    ScopedEnv named("TELEGRAM_BOT_USERNAME", std::string(" @@shop_bot "));
    EXPECT_EQ(tg::get_bot_username_sync(runtime()), "shop_bot");
  }
  {
    ScopedEnv fallback("ZENTILL_DEFAULT_TELEGRAM_BOT_USERNAME", std::string("@other_bot"));
    EXPECT_EQ(tg::get_bot_username_sync(runtime()), "other_bot");
  }
  EXPECT_EQ(bot_.request_count(), 0u);
  bot_.set_bot_username("@from_get_me");
  EXPECT_EQ(tg::get_bot_username_sync(runtime()), "from_get_me");
  bot_.set_bot_username("");
  EXPECT_EQ(tg::get_bot_username_sync(runtime()), std::nullopt);
  ScopedEnv no_token("TELEGRAM_BOT_TOKEN", std::nullopt);
  EXPECT_EQ(tg::get_bot_username_sync(runtime()), std::nullopt);
  // Two lookups with a token made two calls, so the name is asked for afresh each time; the last
  // lookup had no token and made none.
  EXPECT_EQ(bot_.requests("getMe").size(), 2u);
}

TEST_F(TelegramClient, AnswersComeBackThroughTheCallback) {
  link_store_chat();
  std::promise<bool> sent;
  tg::send_alert(runtime(), "x", std::nullopt, [&sent](bool ok) { sent.set_value(ok); });
  // Taking the future after the alert is queued is fine: the promise keeps a result that was set
  // earlier.
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The pool's stop (the start-up's, once its loop has ended) abandons a call in flight at once,
// however long the Bot API would take, and neither its result nor anything that comes later is
// run: in place or elsewhere. No store chat is read any more.
TEST_F(TelegramClient, TheStopAbandonsACallInFlightAndLetsWhatComesLaterGo) {
  link_store_chat();
  // Shows that the linked chat works before the stop, and accounts for the single sendMessage
  // counted at the end.
  ASSERT_TRUE(tg::send_alert_sync(runtime(), "before"));
  // The 30 second answer is far beyond the 2 second bound below, so a stop that waited for it
  // would fail the test.
  bot_.script("sendDocument", {200, R"({"ok":true})", std::chrono::seconds(30)});
  std::atomic<int> answered{0};
  tg::send_document_to_chat(runtime(), "555", "late.pdf", "%PDF", std::nullopt, [&answered](bool) { ++answered; });
  // Waits for the first alert plus the document; stopping before the document is on the wire would
  // test a queued call instead of one in flight.
  ASSERT_TRUE(bot_.wait_for_requests(2));
  const auto began = std::chrono::steady_clock::now();
  telegram_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "the call held the stop";
  EXPECT_TRUE(runtime().stopped());
  EXPECT_FALSE(static_cast<bool>(runtime().opener()));

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(tg::send_alert_sync(runtime(), "after"));
  tg::alert_out_of_stock(runtime(), "p", "1");
  bool ran = false;
  // Both callables set the same flag, so it stays false only if neither of them runs.
  tg::run_on_telegram_pool(runtime(), [&ran] { ran = true; }, [&ran] { ran = true; });
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ran);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(tg::pending_alerts(runtime()), 0u);
  EXPECT_EQ(bot_.requests("sendMessage").size(), 1u);
}

TEST_F(TelegramClient, ApiBaseTakesPlainHttpOnlyOnThisMachine) {
  // An empty base means the address is refused. The cases show that an unset value gives the
  // default, a closing slash is dropped, the host is compared whole rather than by its beginning,
  // and a user name in the address is refused.
  struct Case {
    const char* value;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"", std::string(tg::kDefaultApiBase)},
      {"https://bot.example.org/", std::string("https://bot.example.org")},
      {"http://127.0.0.1:9000", std::string("http://127.0.0.1:9000")},
      {"http://localhost:9000/", std::string("http://localhost:9000")},
      {"http://[::1]:9000", std::string("http://[::1]:9000")},
      {"http://bot.example.org", std::nullopt},
      {"http://127.0.0.1.example.org", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"https://user@bot.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv base("ZENTILL_TELEGRAM_API_BASE", std::string(c.value));
    EXPECT_EQ(tg::api_base(), c.base) << c.value;
  }
  // A refused base makes the send fail rather than fall back to the default address.
  ScopedEnv base("ZENTILL_TELEGRAM_API_BASE", std::string("http://bot.example.org"));
  EXPECT_FALSE(tg::send_message_to_chat_sync(runtime(), "42", "x"));
}

// Blanks are trimmed first. Up to four characters become stars only, since showing two at each end
// would reveal the whole id; from five on the ends stay, and a minus sign counts as a character.
TEST(TelegramMasking, ChatIdsAreMasked) {
  EXPECT_EQ(tg::detail::_mask_chat_id(""), "");
  EXPECT_EQ(tg::detail::_mask_chat_id("  "), "");
  EXPECT_EQ(tg::detail::_mask_chat_id("1"), "****");
  EXPECT_EQ(tg::detail::_mask_chat_id("1234"), "****");
  EXPECT_EQ(tg::detail::_mask_chat_id("12345"), "12***45");
  EXPECT_EQ(tg::detail::_mask_chat_id(" -1001234567890 "), "-1***90");
}

TEST_F(TelegramClient, LargeInvoiceThresholdIsInclusive) {
  EXPECT_EQ(tg::reaches_large_invoice_threshold(500.0), true);
  EXPECT_EQ(tg::reaches_large_invoice_threshold(499.99), false);
  {
    ScopedEnv threshold("ALERT_LARGE_INVOICE_AMOUNT", std::string("1000.50"));
    EXPECT_EQ(tg::reaches_large_invoice_threshold(1000.5), true);
    EXPECT_EQ(tg::reaches_large_invoice_threshold(1000.49), false);
  }
  // An unreadable limit gives no value instead of false, so even a total of 1e9 queues no alert
  // and the warning is the only trace.
  ScopedEnv bad("ALERT_LARGE_INVOICE_AMOUNT", std::string("lots"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tg::reaches_large_invoice_threshold(1e9), std::nullopt);
  tg::alert_large_invoice(runtime(), 1, 1e9, "x");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("WARNING:  ALERT_LARGE_INVOICE_AMOUNT"), std::string::npos);
  EXPECT_EQ(tg::pending_alerts(runtime()), 0u);
}

TEST_F(TelegramClient, BackgroundAlertsArriveWithTheStoreCurrency) {
  link_store_chat();
  {
    db::Session s = engine_.session();
    system_settings_service::upsert_system_setting(s, "store_currency", std::string(" usd "));
    s.commit();
  }
  // The stored value is trimmed and put in upper case: " usd " becomes USD.
  EXPECT_EQ(tg::get_currency_label(runtime()), "USD");
  tg::alert_large_invoice(runtime(), 12, 500.0, "سامي");
  // One hundredth below the limit of 500, so this call must not add a second message.
  tg::alert_large_invoice(runtime(), 13, 499.99, "سامي");
  ASSERT_TRUE(bot_.wait_for_requests(1));
  // Counting right after the first request could miss a second message still on its way, so the
  // queue is drained first.
  for (int i = 0; i < 500 && tg::pending_alerts(runtime()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = bot_.requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = sent[0].json["text"];
  EXPECT_NE(text.find("🧾 رقم الفاتورة: <b>#12</b>\n💵 الإجمالي: <b>500.00 USD</b>\n👤 الكاشير: سامي\n"),
            std::string::npos)
      << text;
}

TEST_F(TelegramClient, AlertsBeyondTheQueueAreDropped) {
  link_store_chat();
  {
    // Held by pointer so that it can be closed halfway through the drain loop, while the fixture's
    // own server stays up.
    auto slow = std::make_unique<FakeBotApi>();
    // The drain loop stays inside this block because background alerts read the environment;
    // restoring the address earlier could send the remaining ones to the fixture's server.
    ScopedEnv base("ZENTILL_TELEGRAM_API_BASE", slow->base_url());
    // No answer comes while the next loop fills the queue; quick answers would free places and the
    // pending count would no longer equal the limit.
    for (int i = 0; i < 100; ++i) slow->script("sendMessage", {200, "{}", std::chrono::seconds(30)});
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) tg::alert_out_of_stock(runtime(), "p", "1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tg::pending_alerts(runtime()), tg::kAlertQueueLimit);
    EXPECT_NE(out.find("WARNING:  Telegram alert dropped"), std::string::npos);
    // Closing the slow server ends the waiting calls; the rest fail to connect.
    for (int i = 0; i < 1000 && tg::pending_alerts(runtime()) > 0; ++i) {
      // Reached after ten rounds of 10 ms. Without it, the calls in flight would sit out their 30
      // second answers, longer than the loop's ten seconds or so.
      if (i == 10) slow.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(tg::pending_alerts(runtime()), 0u);
}

class AlertTexts : public ::testing::Test {
 protected:
  // 10:05 local in Jerusalem on a winter day.
  tz::ScopedTimezone zone_{std::string_view("Asia/Jerusalem"), std::nullopt};
  // 08:05:59 UTC is 10:05:59 in the zone above, two hours ahead in winter. The texts expect 10:05,
  // so the seconds are cut off and not rounded up.
  tz::ScopedClock clock_{*time::parse_timestamp("2025-01-15 08:05:59")};
};

TEST_F(AlertTexts, GoldenTexts) {
  EXPECT_EQ(tg::low_stock_text("حليب", "6291041500213", 5.0, 2.5),
            "⚠️ <b>تنبيه مخزون منخفض</b>\n\n🏷️ المنتج: <b>حليب</b>\n📊 باركود: <code>6291041500213</code>\n"
            "📦 المخزون الحالي: <b>5.0</b>\n🔔 الحد الأدنى: 2.5\n🕐 الوقت: 10:05");
  EXPECT_EQ(tg::out_of_stock_text("حليب", "629"),
            "🚨 نفد المخزون!\n\n🏷️ المنتج: <b>حليب</b>\n📊 باركود: <code>629</code>\n❌ المخزون: <b>0</b>\n"
            "🕐 الوقت: 10:05");
  EXPECT_EQ(tg::large_invoice_text(7, 1234.5, "سامي", "ILS"),
            "💰 <b>فاتورة بمبلغ كبير</b>\n\n🧾 رقم الفاتورة: <b>#7</b>\n💵 الإجمالي: <b>1234.50 ILS</b>\n"
            "👤 الكاشير: سامي\n🕐 الوقت: 10:05");
  EXPECT_EQ(tg::invoice_details_text(8, 10, "سامي", "حليب × 2\nخبز × 1", std::nullopt, "ILS"),
            "📄 <b>فاتورة جديدة</b>\n\n🧾 رقم: <b>#8</b>\n👤 العميل: —\n💵 الإجمالي: <b>10.00 ILS</b>\n"
            "👷 الكاشير: سامي\n\n🛒 <b>الأصناف:</b>\nحليب × 2\nخبز × 1\n🕐 الوقت: 10:05");
  EXPECT_EQ(tg::daily_summary_text(99.999, 3, "2025-01-15", "ILS"),
            "📊 <b>ملخص المبيعات اليومي</b>\n\n📅 التاريخ: <b>2025-01-15</b>\n🧾 عدد الفواتير: <b>3</b>\n"
            "💰 إجمالي المبيعات: <b>100.00 ILS</b>");
}

// Names and item lines come from outside and are sent in HTML mode, so their markup characters
// have to be escaped while the template's own bold tags stay.
TEST_F(AlertTexts, OutsideTextIsEscapedOnce) {
  const std::string text = tg::invoice_details_text(1, 1, "<b>", "A&B <x>", std::string("Tom & <i>Jerry</i>"), "ILS");
  EXPECT_NE(text.find("👤 العميل: Tom &amp; &lt;i&gt;Jerry&lt;/i&gt;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("👷 الكاشير: &lt;b&gt;\n"), std::string::npos);
  EXPECT_NE(text.find("A&amp;B &lt;x&gt;\n"), std::string::npos);
  // Escaping is not idempotent: text that is already escaped has its ampersand escaped again.
  // Callers therefore have to pass raw text and leave the escaping to the text builders.
  EXPECT_EQ(text::escape_markup("&amp;"), "&amp;amp;");
  EXPECT_NE(tg::low_stock_text("<b>", "1&2", 1, 1).find("<b>&lt;b&gt;</b>"), std::string::npos);
}

}  // namespace
}  // namespace zentill
