// The store's Telegram settings, the manager's link and the bot's update polling, over verified
// HTTPS against the real backend, with the fake Bot API on loopback playing Telegram.
#include "framework/time/timestamp.hpp"
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_rows.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::FakeBotApi;
using testing::Shop;
using namespace std::chrono_literals;

// The same constant goes into the backend's environment and into the log and health searches, so
// the tests look for exactly the token the process was given.
constexpr const char* kBotToken = "987654321:ZZZZyyyyXXXXwwwwVVVVuuuuTTTTssssRRR";
// Many settings rows are per store: their key is a name, a colon and this id, as in
// "telegram_mode:" followed by the id.
constexpr const char* kStoreId = "zentill-00aa11bb22cc";
// The launcher routes want this header; the same GET sent without it is answered 403.
const std::pair<std::string, std::string> kLauncher = {"X-Zentill-Launcher", "true"};

// These replies are compared as whole strings, so a change to the bot's wording has to be made
// here as well.
constexpr const char* kR1 =
    "تم ربط تلجرام المدير بنجاح. سيتم استخدام هذا الحساب فقط لاستعادة حساب المدير والتنبيهات الإدارية.";
constexpr const char* kR3 = "تعذر تفعيل الاستلام. الرمز غير صالح أو تم استخدامه سابقًا.";
// An activation that ran out gets this reply once; the same token sent again gets kR3, like one
// that never existed.
constexpr const char* kR4 = "انتهت صلاحية طلب التفعيل. اطلب من الكاشير إنشاء طلب جديد.";
constexpr const char* kR5 = "تم تفعيل استلام الفاتورة عبر تيليجرام بنجاح. يمكنك الآن استلام الفاتورة PDF من الكاشير.";

// Cuts the token out of a deep link: "?start=" is 7 characters, so what follows it is the exact
// text a chat would send after "/start ". The link must contain that marker.
std::string start_of(const std::string& link) { return link.substr(link.find("?start=") + 7); }

// Fixture that runs the real backend against the fake Bot API. The database is reached from both
// sides: the tests seed and age rows through shop_, while the backend works on the same directory.
class TelegramFlows : public ::testing::Test {
 protected:
  // The members are built before this body runs, so bot_ already has its address, and the process
  // starts only in SetUp, so it sees all three variables. Polling is off unless a derived fixture
  // asks for it, which keeps getUpdates traffic out of the settings tests.
  explicit TelegramFlows(bool polling = false) {
    backend_.env()["ZENTILL_TELEGRAM_API_BASE"] = bot_.base_url();
    backend_.env()["TELEGRAM_BOT_TOKEN"] = kBotToken;
    backend_.env()["ENABLE_TELEGRAM_POLLING"] = polling ? "true" : "false";
  }
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.stderr_text(); }
  // The logs are searched after the stop, so what the backend writes while shutting down is
  // covered too. The search also runs for a test that stopped the backend itself.
  void TearDown() override {
    if (!stopped_) {
      EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text();
    }
    const std::string out = backend_.stdout_text() + backend_.stderr_text();
    EXPECT_EQ(out.find(kBotToken), std::string::npos) << "the bot token reached the log";
  }

  // Without a body the request carries neither a Content-Type nor any content, which is how the
  // GETs and the manager link's POST are sent.
  HttpReply launcher(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
    HttpCall c{method, target, {kLauncher}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    return backend_.request(c);
  }
  static json body_of(const HttpReply& r) { return json::parse(r.body); }

  // Not part of SetUp, because some tests first check what happens while no store exists. The
  // backend is another process, so the row has to be committed before it can see it.
  void add_store() {
    db::Session s = shop_.session();
    testing::ShopRows{s}.store_profile(kStoreId, "بقالة الحي");
    s.commit();
  }
  // Reads the table directly instead of asking the API, so a test checks what was really stored.
  std::optional<std::string> setting(const std::string& key) {
    db::Session s = shop_.session();
    return s.scalar<std::optional<std::string>>("SELECT value FROM system_settings WHERE key = ?", key);
  }
  // This is an UPDATE alone: it changes nothing when the key has no row yet. Call it after the
  // request that creates the setting, as the tests do when they age a token they have just been
  // given.
  void set_setting(const std::string& key, const std::string& value) {
    shop_.exec("UPDATE system_settings SET value = ? WHERE key = ?", value, key);
  }
  // Used to backdate a token's creation time, so that expiry can be tested without waiting for it.
  static std::string minutes_ago(int minutes) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return time::format_iso(now - std::chrono::minutes(minutes));
  }

  // A "/start" from a chat, as Telegram delivers it.
  void send_start(const std::string& text, std::int64_t chat, const std::string& username = "u",
                  const char* kind = "message") {
    // Any text can be sent, not just "/start". The chat and its sender share one id, as in a
    // private chat; an empty username leaves "from" out altogether, and kind is the update's key,
    // such as "edited_message".
    json message = {{"text", text}, {"chat", {{"id", chat}, {"type", "private"}}}};
    if (!username.empty()) message["from"] = {{"id", chat}, {"username", username}};
    bot_.push_update({{kind, message}});
  }
  // The next sendMessage after the `seen` already counted.
  json next_reply(std::size_t& seen) {
    // seen is an index into all the sendMessage calls so far and moves on by one per reply, so
    // replies are read in order even when several have arrived. On a timeout the test is marked
    // failed and null comes back, so a caller's comparison fails instead of throwing.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto sent = bot_.requests("sendMessage");
      if (sent.size() > seen) return sent[seen++].json;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no reply came";
    return nullptr;
  }
  // Waits until the loop has asked for updates after `offset`.
  bool polled_past(std::int64_t offset) {
    // In the Bot API, asking with offset n+1 confirms every update up to n. The whole record of
    // requests is searched, so this returns at once when such a poll came earlier; requests
    // without a JSON offset are passed over.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : bot_.requests("getUpdates")) {
        if (r.json.is_object() && r.json.contains("offset") && r.json["offset"].get<std::int64_t>() > offset) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The order of these members matters. They are destroyed in reverse, so the backend goes first,
  // then the fake API it talks to, and the directory holding the database goes last.
  TempDir dir_;
  Shop shop_{dir_.path()};
  FakeBotApi bot_;
  BackendProcess backend_{{}, dir_.path()};
  // Set by a test that has stopped the backend for good, so that TearDown does not stop it again.
  // A test that restarts the backend leaves it false.
  bool stopped_ = false;
};

// ---- the launcher's Telegram settings -----------------------------------------------------

TEST_F(TelegramFlows, SettingsReadWriteAndTheStoreLink) {
  HttpReply r = launcher("GET", "/launcher/telegram");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["link"], nullptr) << "no store yet";
  // Without a store the settings can still be read, with a null link, but there is nothing to
  // write them to.
  EXPECT_EQ(launcher("PUT", "/launcher/telegram", json{{"telegram_enabled", true}, {"telegram_auto_send", true}}).status,
            404);

  add_store();
  // Writes the rows of a linked chat by hand, so the store reads as linked without any bot
  // traffic; polling is off in this fixture.
  shop_.exec("INSERT INTO system_settings (key, value) VALUES (?, '4242'), (?, 'owner')",
             std::string("telegram_store_chat_id:") + kStoreId, std::string("telegram_store_username:") + kStoreId);
  r = launcher("PUT", "/launcher/telegram",
               json{{"telegram_enabled", true}, {"telegram_auto_send", true}, {"telegram_mode", " Text "}});
  ASSERT_EQ(r.status, 200) << r.body;
  json out = body_of(r);
  EXPECT_EQ(out["telegram_enabled"], true);
  EXPECT_EQ(out["telegram_auto_send"], true);
  // The mode was sent as " Text ": it is trimmed and put in lower case before it is stored.
  EXPECT_EQ(out["telegram_mode"], "text");
  EXPECT_EQ(out["store_linked"], true);
  EXPECT_EQ(out["store_linked_username"], "owner");
  EXPECT_EQ(out["bot_username"], "zentill_test_bot");
  EXPECT_EQ(out["bot_status"], "active");
  const std::string link = out["link"];
  EXPECT_EQ(link.rfind("https://t.me/zentill_test_bot?start=store-", 0), 0u) << link;
  // 38 is the 6 characters of "store-" and a 32-character token.
  EXPECT_EQ(start_of(link).size(), 38u);
  EXPECT_EQ(link.find(kStoreId), std::string::npos);

  // The launcher polls every few seconds: the same link until the token is used or stale.
  EXPECT_EQ(body_of(launcher("GET", "/launcher/telegram"))["link"], link);
  set_setting(std::string("telegram_store_link_token_created_at:") + kStoreId, minutes_ago(31));
  EXPECT_NE(body_of(launcher("GET", "/launcher/telegram"))["link"], link);

  // Two fields are bad here, the array and the unknown mode, and the reply lists both. The valid
  // field beside them is not saved on its own: the mode checked below is still the one from the
  // earlier PUT.
  r = launcher("PUT", "/launcher/telegram", json{{"telegram_enabled", true}, {"telegram_auto_send", json::array()}, {"telegram_mode", "html"}});
  ASSERT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(body_of(r)["detail"].size(), 2u) << r.body;
  EXPECT_EQ(setting(std::string("telegram_mode:") + kStoreId), "text") << "nothing written";
  EXPECT_EQ(backend_.request({"GET", "/launcher/telegram", {}, ""}).status, 403);
}

TEST_F(TelegramFlows, CustomerListAndTestMessage) {
  for (int i = 0; i < 300; ++i) {
    // Pads the seconds to two digits, so 7 becomes "07". 300 customers over 60 seconds put five in
    // each second, which gives the ordering below ties to break.
    const std::string day = "2025-01-01 00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    shop_.exec(
        "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        "عميل " + std::to_string(i), "0599" + std::to_string(100000 + i),
        i % 3 == 0 ? std::optional<std::string>(std::to_string(880000000 + i)) : std::nullopt,
        i % 3 == 0 ? "activated" : "pending", day, day);
  }
  HttpReply r = launcher("GET", "/launcher/customers");
  ASSERT_EQ(r.status, 200);
  const json rows = body_of(r);
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_GT(r.body.size(), 16u * 1024);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].size(), 5u);
    if (rows[i]["telegram_chat_id"].is_string()) {
      // A masked id is three stars and four characters, 7 in all, whatever the nine digits of the
      // real one.
      EXPECT_EQ(rows[i]["telegram_chat_id"].get<std::string>().rfind("***", 0), 0u);
      EXPECT_EQ(rows[i]["telegram_chat_id"].get<std::string>().size(), 7u);
    }
  }
  // The newest second is 59, shared by customers 59, 119, 179, 239 and 299. Names compare as text,
  // so "119" comes first and "59" last, since '5' sorts after '2'; they take rows 0 to 4.
  EXPECT_EQ(rows[0]["customer_name"], "عميل 119") << "newest change first, then by name";
  EXPECT_EQ(rows[4]["customer_name"], "عميل 59");
  EXPECT_EQ(r.body.find("880000000"), std::string::npos) << "no chat id in the clear";

  // Ids count from 1 while the loop counted from 0. Customer 2 is therefore i = 1, which has no
  // chat, and customer 1 is i = 0, with chat 880000000; 100000 is past all 300 rows.
  struct Case {
    std::int64_t customer_id;
    int status;
    std::string detail;
  } cases[] = {{2, 400, "هذا العميل غير مفعل على تيليجرام"}, {100000, 404, "العميل غير موجود"}};
  for (const auto& c : cases) {
    r = launcher("POST", "/launcher/telegram/test", json{{"customer_id", c.customer_id}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(body_of(r)["detail"], c.detail);
  }
  r = launcher("POST", "/launcher/telegram/test", json{{"customer_id", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (json{{"ok", true}}));
  const auto sent = bot_.requests("sendMessage");
  // Exactly one message: the two refused calls above never reached the bot.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["chat_id"], "880000000");
  EXPECT_EQ(sent[0].json["text"], "هذه رسالة اختبار من زنتيل للتأكد من جاهزية استلام الفواتير.");
  EXPECT_FALSE(sent[0].json.contains("parse_mode"));

  // A failure on Telegram's side reaches the launcher as 503, not as the 500 the bot answered.
  bot_.script("sendMessage", {500, R"({"ok":false})"});
  EXPECT_EQ(launcher("POST", "/launcher/telegram/test", json{{"customer_id", 1}}).status, 503);

  // Without a bot token nothing can be sent.
  ASSERT_EQ(backend_.stop(), 0);
  // The environment is handed over when the process starts, so taking the token away needs a
  // restart. The backend is running again afterwards, and TearDown stops it as usual.
  backend_.env().erase("TELEGRAM_BOT_TOKEN");
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  r = launcher("POST", "/launcher/telegram/test", json{{"customer_id", 1}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["detail"], "تعذر إرسال الرسالة التجريبية عبر تيليجرام");
}

TEST_F(TelegramFlows, ManagerLinkRequestsAtOnceShareOneToken) {
  std::vector<std::future<HttpReply>> posts;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each request its own thread. The default policy could put a call off
    // until get(), and the four would then run one after another and show nothing about
    // simultaneous requests.
    posts.push_back(std::async(std::launch::async, [this] { return launcher("POST", "/launcher/setup/manager-telegram-link"); }));
  }
  std::set<std::string> links;
  for (auto& p : posts) {
    const HttpReply r = p.get();
    ASSERT_EQ(r.status, 200) << r.body;
    links.insert(body_of(r)["link"].get<std::string>());
  }
  // Equal links collapse in the set, so a size of 1 means all four callers got the same token.
  ASSERT_EQ(links.size(), 1u);
  const std::string token = start_of(*links.begin());
  // 36 is the 4 characters of "mgr-" and a 32-character token.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token.rfind("mgr-", 0), 0u);
  EXPECT_EQ(setting("admin_recovery_setup_telegram_token"), token);

  const json status = body_of(launcher("GET", "/launcher/setup/manager-telegram-link"));
  EXPECT_EQ(status["link"], *links.begin());
  EXPECT_EQ(status["bot_token_configured"], true);
  EXPECT_EQ(status["linked"], false);

  set_setting("admin_recovery_setup_telegram_token_created_at", minutes_ago(40));
  const json renewed = body_of(launcher("POST", "/launcher/setup/manager-telegram-link"));
  EXPECT_NE(start_of(renewed["link"]), token) << "a 40-minute-old token is replaced";
}

// ---- polling ------------------------------------------------------------------------------

class TelegramPolling : public TelegramFlows {
 protected:
  TelegramPolling() : TelegramFlows(true) {}
  void SetUp() override {
    // Waiting before the first start: confirmed, never answered.
    for (int i = 0; i < 5; ++i) send_start("/start OLD" + std::to_string(i), 100 + i);
    // The five updates are queued before this starts the process, which is what makes them a
    // backlog. Started first, the backend could take them for new messages.
    TelegramFlows::SetUp();
  }
};

TEST_F(TelegramPolling, BacklogSkippedThenTokensRouted) {
  // Wait for this before sending anything: an update pushed earlier could be counted with the
  // backlog and never answered.
  ASSERT_TRUE(polled_past(5));
  // The stored offset is the next update wanted: the backlog is updates 1 to 5, so 6.
  EXPECT_EQ(setting("telegram_customer_updates_offset"), "6");
  EXPECT_TRUE(bot_.requests("sendMessage").empty()) << "no reply to the backlog";
  std::size_t seen = 0;

  // The manager's link: linked at 29 minutes.
  const std::string link = body_of(launcher("POST", "/launcher/setup/manager-telegram-link"))["link"];
  set_setting("admin_recovery_setup_telegram_token_created_at", minutes_ago(29));
  send_start("/start " + start_of(link), 555000111, "boss");
  json reply = next_reply(seen);
  EXPECT_EQ(reply["text"], kR1);
  EXPECT_EQ(reply["chat_id"], "555000111");
  const json status = body_of(launcher("GET", "/launcher/setup/manager-telegram-link"));
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["link"], nullptr);
  EXPECT_EQ(status["manager_telegram_masked"], "@boss");
  EXPECT_EQ(setting("telegram_recovery_enabled"), "true");

  // Texts without a token get nothing; an edited message is handled like a new one.
  send_start("/start", 1);
  // Silence is shown by order, not by waiting: had chat 1 or 2 been answered, the next reply would
  // carry that chat's id instead of 3.
  send_start("hello", 2);
  send_start("/start   NO-SUCH-TOKEN  ", 3, "", "edited_message");
  reply = next_reply(seen);
  EXPECT_EQ(reply["chat_id"], "3");
  EXPECT_EQ(reply["text"], kR3);

  // The store id takes nothing over; the one-time link does, once.
  add_store();
  send_start(std::string("/start ") + kStoreId, 4);
  EXPECT_EQ(next_reply(seen)["text"], kR3);
  EXPECT_EQ(setting(std::string("telegram_store_chat_id:") + kStoreId), std::nullopt);
  const std::string store_link = body_of(launcher("GET", "/launcher/telegram"))["link"];
  send_start("/start " + start_of(store_link), 5, "owner");
  EXPECT_EQ(next_reply(seen)["text"],
            "أهلًا بك في بقالة الحي.\nهذا البوت مخصص لاستلام الفواتير من المتجر عبر تيليجرام.\n"
            "لتفعيل عميل محدد، اطلب من الكاشير إدخال رقم الهاتف ثم الضغط على تفعيل تيليجرام من داخل النظام.");
  const json settings = body_of(launcher("GET", "/launcher/telegram"));
  // No settings were written through the launcher in this test, yet Telegram reads as enabled once
  // the store's link has been used.
  EXPECT_EQ(settings["telegram_enabled"], true);
  EXPECT_EQ(settings["store_linked"], true);
  EXPECT_EQ(settings["store_linked_username"], "owner");
  send_start("/start " + start_of(store_link), 6);
  EXPECT_EQ(next_reply(seen)["text"], kR3);
  // The first token is spent, so this GET hands out a new one, which is then aged past its limit.
  const std::string stale = body_of(launcher("GET", "/launcher/telegram"))["link"];
  set_setting(std::string("telegram_store_link_token_created_at:") + kStoreId, minutes_ago(31));
  send_start("/start " + start_of(stale), 7);
  EXPECT_EQ(next_reply(seen)["text"], kR3);
  // Neither the reused token from chat 6 nor the stale one from chat 7 replaced the owner's chat.
  EXPECT_EQ(setting(std::string("telegram_store_chat_id:") + kStoreId), "5");
}

TEST_F(TelegramPolling, CustomerActivationIsPushedToTheCashierScreens) {
  ASSERT_TRUE(polled_past(5));
  const std::string access = login_as(backend_, "cash1");
  const HttpReply opened = api_call(backend_, "POST", "/sessions/open", access);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = body_of(opened)["session_token"];
  // The desk connects before any activation is asked for, so no push can go out ahead of it.
  WsClient desk(backend_.port(), backend_.root_ca(), "/ws/" + session);

  // The request names the desk's session, and the push carries that session's token back. Returns
  // the token the customer's "/start" needs.
  auto request_activation = [&](const std::string& phone) {
    const HttpReply r = api_call(backend_, "POST", "/customers/telegram/activation-request", access,
                                 json{{"phone_number", phone}, {"session_token", session}});
    EXPECT_EQ(r.status, 200) << r.body;
    return start_of(body_of(r)["activation_url"]);
  };
  std::size_t seen = 0;

  const std::string token = request_activation("0599111222");
  send_start("/start " + token, 9001, "cust");
  EXPECT_EQ(next_reply(seen)["text"], kR5);
  json pushed = json::parse(desk.read());
  EXPECT_EQ(pushed["type"], "customer_telegram_status");
  EXPECT_EQ(pushed["session_token"], session);
  EXPECT_EQ(pushed["customer"]["telegram_activation_status"], "activated");
  // The screen learns that the customer is activated, but not the chat id.
  EXPECT_EQ(pushed["customer"]["telegram_chat_id"], nullptr);
  EXPECT_EQ(pushed["customer"]["phone_number"], "0599111222");
  send_start("/start " + token, 9001);
  EXPECT_EQ(next_reply(seen)["text"], kR3);

  const std::string late = request_activation("0599333444");
  shop_.exec("UPDATE customers SET activation_token_expiry = '2020-01-01 00:00:00.000000' WHERE phone_number = ?",
             std::string("0599333444"));
  send_start("/start " + late, 9002);
  EXPECT_EQ(next_reply(seen)["text"], kR4);
  pushed = json::parse(desk.read());
  EXPECT_EQ(pushed["customer"]["telegram_activation_status"], "expired");
  // The first try marked the activation expired and used the token up, so now it is simply
  // unknown.
  send_start("/start " + late, 9002);
  EXPECT_EQ(next_reply(seen)["text"], kR3);
  // An invalid token tells nobody: the desk's next message is the later activation's, which its
  // updates' order puts behind anything the invalid one could have pushed.
  send_start("/start " + request_activation("0599555666"), 9003, "later");
  EXPECT_EQ(next_reply(seen)["text"], kR5);
  pushed = json::parse(desk.read());
  EXPECT_EQ(pushed["customer"]["phone_number"], "0599555666") << pushed.dump();
  desk.close();
}

TEST_F(TelegramPolling, FailedPollsBackOffWithTheTokenMasked) {
  ASSERT_TRUE(polled_past(5));
  const std::string refusal =
      json{{"ok", false}, {"error_code", 409},
           {"description", std::string("Conflict: terminated by other getUpdates request (bot") + kBotToken + ")"}}
          .dump();
  for (int i = 0; i < 3; ++i) bot_.script("getUpdates", {409, refusal});
  // The poll in flight ends with the next update; the three refusals follow it, then a good poll.
  const std::size_t before = bot_.requests("getUpdates").size();
  send_start("hello", 1);
  // Returns quietly when its time is up; the assertions after it are what fail.
  auto wait_polls = [this](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (bot_.requests("getUpdates").size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  };
  // During the pause after the third refusal the status shows the error, masked.
  wait_polls(before + 3);
  json health;
  const auto shown_by = std::chrono::steady_clock::now() + 10s;
  // The bot records the third refusal's request before the backend has read the answer, so the
  // error may take a moment to show in the health reply.
  do {
    health = body_of(backend_.get("/health"));
  } while (!health["telegram_polling"]["error"].is_string() && std::chrono::steady_clock::now() < shown_by);
  const json& polling = health["telegram_polling"];
  // Failed polls do not end the polling: it stays active and reports the error beside that.
  EXPECT_EQ(polling["active"], true);
  ASSERT_TRUE(polling["error"].is_string()) << health.dump();
  EXPECT_EQ(polling["error"].get<std::string>().find(kBotToken), std::string::npos);
  EXPECT_NE(polling["error"].get<std::string>().find("Conflict"), std::string::npos);

  wait_polls(before + 4);
  const auto polls = bot_.requests("getUpdates");
  // Guards the indexing below, which reaches polls[before + 3].
  ASSERT_GE(polls.size(), before + 4);
  // The program really waits between the refusals (the exact pauses, on the poller's own timer,
  // are tested in unit/telegram_polling_test.cpp); a loaded machine only makes them longer.
  const double expected[] = {1.0, 2.0, 4.0};
  for (std::size_t i = 0; i < 3; ++i) {
    // A gap runs from one request's arrival to the next, so it holds the pause that followed the
    // first of the two. The last gap, of 4 s, is between the third refusal and the good poll; the
    // 0.05 s allows for timing jitter.
    const std::chrono::duration<double> gap = polls[before + i + 1].received_at - polls[before + i].received_at;
    EXPECT_GE(gap.count(), expected[i] - 0.05) << "pause " << i;
  }
}

TEST_F(TelegramPolling, SigtermDuringALongPollEndsWithoutWaitingForIt) {
  ASSERT_TRUE(polled_past(5));
  // The next poll is held by the stand-in until it is destroyed, after the backend has ended: a
  // stop that waited for it would be killed (stop() answers 137) instead of ending with 0.
  bot_.script("getUpdates", {200, R"({"ok":true,"result":[]})", std::chrono::hours(1)});
  // Counted before the update that ends the current poll, so any poll beyond this number is the
  // one that gets the held answer.
  const std::size_t polls = bot_.requests("getUpdates").size();
  send_start("hello", 1);  // ends the poll in flight
  const auto held_poll_came = [&] { return bot_.requests("getUpdates").size() > polls; };
  // Each wait ends on any request to the bot or after 100 ms, so the condition counts the
  // getUpdates calls again every time.
  for (const auto until = std::chrono::steady_clock::now() + 15s; !held_poll_came() && std::chrono::steady_clock::now() < until;) {
    bot_.wait_for_requests(bot_.request_count() + 1, 100ms);
  }
  ASSERT_TRUE(held_poll_came());
  EXPECT_EQ(backend_.stop(), 0);
  stopped_ = true;
}

}  // namespace
}  // namespace zentill::e2e
