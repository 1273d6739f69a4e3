// First-time setup and administrator recovery through the application's own routes, served in
// this process over real TLS with a real SQLite file and the fake Bot API on loopback, the clock
// set by the test.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "app.hpp"
#include "store/models.hpp"
#include "services/store/launcher_setup_service.hpp"
#include "framework/time/zone.hpp"
#include "support/backend_process.hpp"
#include "support/loop_slot.hpp"
#include "support/fake_bot_api.hpp"
#include "support/in_process_server.hpp"
#include "support/scoped_env.hpp"
#include "support/shop_rows.hpp"
#include "support/telegram_pool.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <future>
#include <regex>
#include <thread>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeBotApi;
using testing::ScopedEnv;
using time::Timestamp;

// Reaches the application as SECRET_KEY through key_, which is set before SetUp loads it.
constexpr const char* kKey = "setup-recovery-test-signing-key-0123456789";
// The same id is stored by link_manager, expected in the store's own settings after setup, and
// expected as the receiver of each code.
constexpr const char* kManagerChat = "5550001234";

// A request that setup accepts as it stands once the manager's chat is linked. Tests change single
// fields of it, so a refusal can be put down to the field they changed.
json setup_body() {
  return {{"store_name", "صيدلية الشفاء"},
          {"country", "PS"},
          {"currency", "ILS"},
          {"store_type", "pharmacy"},
          {"admin_name", "المدير"},
          {"admin_username", "admin"},
          {"admin_password", "admin-pass"},
          {"secret_question", "ما اسم مدرستك الأولى؟"},
          {"secret_answer", "Al Najah School"},
          {"secret_answer_confirm", "Al Najah School"}};
}

// Runs the whole application against its own database, a fake Bot API and a clock that moves only
// when a test says so. Most tests link the manager, set the store up, fetch a code from the fake
// chat, and then go through code, answer and reset in that order.
class SetupAndRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are built before SetUp runs, so SECRET_KEY is already in the environment here.
    auth_service::load_secret_key();
    backend_app::Settings settings;
    // Polling would make calls of its own to the fake Bot API, and a test waiting for its first
    // request could take one of them for the message it expects.
    settings.enable_telegram_polling = false;
    settings.frontend_dir = dir_.path() / "no-frontend";
    settings.mobile_react_file = dir_.path() / "no-mobile.html";
    app_ = backend_app::create_app(settings, engine_, telegram_.runtime());
    server_.start(*app_);  // creates the tables
    // The loop exists only once the server has started, but telegram_ was built earlier with
    // loop_.post_back(). The slot joins the two, so it has to be filled before a test sends
    // anything.
    loop_.set(server_.loop().post);
  }

  Timestamp now() const { return base_ + std::chrono::microseconds(offset_us_.load()); }
  void advance(std::chrono::seconds by) {
    offset_us_ += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
  }

  // Returns only when the reply is there; tests that need overlapping requests put it on threads
  // of their own. Without a body no content type is sent, and without a token no Authorization
  // header.
  HttpReply call(const std::string& method, const std::string& target, const std::optional<json>& body = std::nullopt,
                 const std::string& token = "") {
    HttpCall c{method, target, {{"X-Zentill-Launcher", "true"}}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
    return https_request(server_.port(), server_.root_ca(), c);
  }
  // The detail can be a text or a structure, and a structure is returned as JSON text. A reply
  // without the key reads as "null".
  static std::string detail(const HttpReply& r) {
    const json d = json::parse(r.body)["detail"];
    return d.is_string() ? d.get<std::string>() : d.dump();
  }
  static json doc(const HttpReply& r) { return json::parse(r.body); }

  void sql(const std::string& statement) {
    // Each helper opens a short session of its own, so it sees what the server has committed and
    // holds nothing open between two requests.
    db::Session s = engine_.session();
    s.exec(statement);
    s.commit();
  }
  std::int64_t count(const std::string& table) {
    db::Session s = engine_.session();
    return s.scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
  }
  std::optional<std::string> setting(const std::string& key) {
    db::Session s = engine_.session();
    return s.scalar<std::optional<std::string>>("SELECT value FROM system_settings WHERE key = ?", key);
  }
  std::optional<std::string> description(const std::string& key) {
    db::Session s = engine_.session();
    return s.scalar<std::optional<std::string>>("SELECT description FROM system_settings WHERE key = ?", key);
  }
  // A missing setting becomes JSON null. A setting that was emptied can't be parsed, so the
  // consumed session state is read with setting instead.
  json setting_doc(const std::string& key) { return json::parse(setting(key).value_or("null")); }

  // What the bot stores when the manager presses Start on the link.
  void link_manager(const std::string& username = "boss", const std::string& verified_at = "2026-12-15T09:30:00") {
    // Adds exactly five rows, the number by which RefusedSetupsStoreNothing expects the settings
    // to grow.
    sql("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '" + std::string(kManagerChat) +
        "'), ('manager_telegram_username', '" + username + "'), ('manager_telegram_verified_at', '" + verified_at +
        "'), ('telegram_recovery_enabled', 'true'), ('admin_recovery_setup_telegram_token', 'mgr-pending')");
  }

  void set_up_store() {
    link_manager();
    const HttpReply r = call("POST", "/launcher/setup", setup_body());
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Requests a code and answers it as the manager's chat received it.
  std::string request_code() {
    // Counted before the request so that exactly one new message can be demanded; otherwise the
    // code returned is empty.
    const std::size_t before = bot_.requests("sendMessage").size();
    const HttpReply r = call("POST", "/launcher/admin-recovery/request-otp");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto sent = bot_.requests("sendMessage");
    if (sent.size() != before + 1) return "";
    std::smatch m;
    // Kept in a variable because the matches point into it. If the pattern isn't found, m[1] is
    // empty and so is the code.
    const std::string text = sent.back().json["text"];
    EXPECT_TRUE(std::regex_search(text, m, std::regex("هو: ([0-9]{6})"))) << text;
    return m[1];
  }
  HttpReply verify_code(const std::string& otp) {
    return call("POST", "/launcher/admin-recovery/verify-otp", json{{"otp", otp}});
  }
  HttpReply verify_answer(const std::string& token, const std::string& answer) {
    return call("POST", "/launcher/admin-recovery/verify-secret", json{{"recovery_token", token}, {"answer", answer}});
  }
  HttpReply reset(const std::string& token, const std::string& password, const json& username = nullptr) {
    // The password is sent as its own confirmation, so a reset is never refused here because the
    // two differ.
    return call("POST", "/launcher/admin-recovery/reset",
                json{{"recovery_token", token},
                     {"new_password", password},
                     {"confirm_password", password},
                     {"new_username", username}});
  }
  // A recovery token whose code was verified.
  std::string open_session() {
    // Asks for a new code, so at least a minute must have passed since the last one that was sent;
    // tests that open a second session advance the clock first.
    const HttpReply r = verify_code(request_code());
    EXPECT_EQ(r.status, 200) << r.body;
    return doc(r)["recovery_token"];
  }
  // Gives the access token, or an empty text when the login is refused. Name and password go into
  // the form without escaping, so they have to be made of characters that need none.
  std::string login(const std::string& username, const std::string& password) {
    HttpCall c{"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "username=" + username + "&password=" + password};
    const HttpReply r = https_request(server_.port(), server_.root_ca(), c);
    if (r.status != 200) return "";
    return json::parse(r.body)["access_token"];
  }

  // The order of the members matters: bot_ comes before api_, which takes its address, and engine_
  // and loop_ come before telegram_, which is built from both.
  TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "zentill.db"));
  FakeBotApi bot_;
  ScopedEnv key_{"SECRET_KEY", kKey};
  ScopedEnv api_{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()};
  ScopedEnv bot_token_{"TELEGRAM_BOT_TOKEN", "123:abc"};
  ScopedEnv installation_{"ZENTILL_INSTALLATION_ID", "inst-42"};
  ScopedEnv data_dir_{"ZENTILL_APP_DATA_DIR", dir_.path().string()};
  testing::LoopSlot loop_;
  testing::TelegramPool telegram_{engine_.opener(), loop_.post_back()};
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15 08:00 UTC, a month after the link
  // time that link_manager stores by default.
  Timestamp base_ = Timestamp(std::chrono::seconds(1'800'000'000));
  // Atomic because the server's threads read it through clock_ while the test's thread advances
  // it.
  std::atomic<std::int64_t> offset_us_{0};
  tz::ScopedClock clock_{[this] { return std::chrono::system_clock::time_point(now().time_since_epoch()); }};
  std::unique_ptr<http::App> app_;
  InProcessTlsServer server_{dir_.path() / "tls"};  // stops before the app goes
};

// ---- setup --------------------------------------------------------------------------------------

TEST_F(SetupAndRecovery, SetupTurnsAnEmptyDatabaseIntoAStore) {
  link_manager("boss", "");
  sql("INSERT INTO categories (name) VALUES ('  أدوية ')");  // seeded again under another spelling: no
  json body = setup_body();
  // " Pharmacy " becomes "pharmacy", " ils " becomes "ILS", a phone made of blanks becomes null,
  // and the user name loses its blanks.
  body["store_type"] = " Pharmacy ";
  body["currency"] = " ils ";
  body["phone"] = "  ";
  body["admin_username"] = " admin ";
  // The password is the exception: its outer blanks belong to it and are kept, as the two checks
  // of the stored hash show.
  body["admin_password"] = " pass word ";
  body["secret_answer"] = body["secret_answer_confirm"] = "  Al   Najah  school ";
  body["server_port"] = 8123;
  const HttpReply r = call("POST", "/launcher/setup", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const json store = doc(r);
  const std::string store_id = store["store_id"];
  // The prefix is fixed and twelve hex digits follow, so only the form can be tested. The id
  // itself is taken from the reply to build the expected keys.
  EXPECT_TRUE(std::regex_match(store_id, std::regex("^zentill-[0-9a-f]{12}$"))) << store_id;
  EXPECT_EQ(store["store_type"], "pharmacy");
  EXPECT_EQ(store["currency"], "ILS");
  EXPECT_EQ(store["phone"], nullptr);
  // The clock stands still during the request, so the times can be compared exactly.
  EXPECT_EQ(store["initialized_at"], time::format_iso(now()));

  const json status = doc(call("GET", "/launcher/status"));
  EXPECT_EQ(status["setup_state"], "complete");
  EXPECT_EQ(status["setup_reason"], "complete");
  EXPECT_EQ(status["has_admin"], true);
  EXPECT_EQ(status["server_port"], 8123);

  // Every row with its value and description.
  const std::string at = ":" + store_id;
  // Keys ending in the store id belong to this store; the others hold for the whole installation.
  // The pending link token is emptied rather than removed, so it can't be used for another setup.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"launcher_server_port", "8123", "منفذ السيرفر المحلي المعتمد من زنتيل"},
      {"store_name", "صيدلية الشفاء", "اسم المتجر للعرض في الواجهات والفواتير"},
      {"store_currency", "ILS", "العملة الافتراضية للمتجر"},
      {"store_logo_path", "", "مسار شعار المتجر"},
      {"telegram_enabled" + at, "false", "تفعيل تكامل تيليجرام المركزي من اللانشر"},
      {"telegram_auto_send" + at, "false", "الإرسال التلقائي للفواتير عبر تيليجرام"},
      {"telegram_mode" + at, "pdf", "نمط الإرسال عبر تيليجرام: pdf أو text"},
      {"telegram_store_chat_id" + at, kManagerChat, "Store-scoped manager Telegram chat id for administrative alerts"},
      {"telegram_store_username" + at, "boss", "Store-scoped manager Telegram username for administrative alerts"},
      // No link time was stored: the setup's.
      {"telegram_store_linked_at" + at, time::format_iso(now()), "Store-scoped manager Telegram link time"},
      {"admin_recovery_secret_question", "ما اسم مدرستك الأولى؟", "Admin recovery secret question"},
      {"admin_recovery_configured", "true", "Admin recovery configured"},
      {"admin_recovery_updated_at", time::format_iso(now()), "Admin recovery updated at"},
      {"telegram_recovery_enabled", "true", "Telegram recovery enabled"},
      {"admin_recovery_setup_telegram_token", "", "Consumed manager Telegram setup token"},
      {"launcher_setup_completed", "true", "First-time setup completion flag for زنتيل"},
  };
  for (const auto& [key, value, text] : rows) {
    EXPECT_EQ(setting(key), value) << key;
    EXPECT_EQ(description(key), text) << key;
  }
  const auto answer_hash = setting("admin_recovery_secret_answer_hash");
  ASSERT_TRUE(answer_hash);
  // Only a hash is stored, so the answer is checked by verifying its normalised form: "  Al
  // Najah  school " loses its outer blanks, its inner runs of blanks shrink to one, and its
  // letters become small.
  EXPECT_TRUE(auth_service::verify_password("al najah school", *answer_hash));
  EXPECT_EQ(description("admin_recovery_secret_answer_hash"), "Hashed admin recovery secret answer");

  db::Session s = engine_.session();
  const auto admin = s.query_one<std::string, std::string, std::string>(
      "SELECT username, role, hashed_password FROM users");
  ASSERT_TRUE(admin);
  EXPECT_EQ(std::get<0>(*admin), "admin");
  EXPECT_EQ(std::get<1>(*admin), "admin");
  EXPECT_TRUE(auth_service::verify_password(" pass word ", std::get<2>(*admin)));
  EXPECT_FALSE(auth_service::verify_password("pass word", std::get<2>(*admin)));
  std::vector<std::string> names;
  for (const db::Row& row : s.query("SELECT name FROM categories ORDER BY id")) names.push_back(row.get<std::string>(0));
  // The row that was there keeps its own spelling and stands for the first of the six names; only
  // the other five are added.
  EXPECT_EQ(names, (std::vector<std::string>{"  أدوية ", "مكملات غذائية", "عناية بالبشرة", "أجهزة طبية", "أطفال",
                                             "مستلزمات شخصية"}));
  // Closed before the next setup, so that this session is not left open on the file while another
  // request works on it.
  s.close();

  // A valid body is refused as well once a store exists, and no second profile is made.
  const HttpReply again = call("POST", "/launcher/setup", setup_body());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "System setup has already been completed.");
  EXPECT_EQ(count("store_profiles"), 1);
}

// Builds a second application over the same database and starts it twice: the first start adds the
// missing categories and the second changes nothing.
TEST_F(SetupAndRecovery, AStoreWithoutItsCategoriesGetsThemWhenTheProgramStarts) {
  // A file whose store was made before setup seeded its type's categories.
  {
    db::Session s = engine_.session();
    testing::ShopRows rows{s};
    rows.store_profile("zentill-0123456789ab", "صيدلية الشفاء", "pharmacy");
    rows.category("أدوية");
    s.commit();
  }

  backend_app::Settings settings;
  settings.enable_telegram_polling = false;
  settings.frontend_dir = dir_.path() / "no-frontend";
  settings.mobile_react_file = dir_.path() / "no-mobile.html";
  const auto again = backend_app::create_app(settings, engine_, telegram_.runtime());
  // The fixture's own server is still running, so this one gets a directory of its own.
  InProcessTlsServer started{dir_.path() / "tls-again"};
  started.start(*again);  // answers once the start has run
  // One category was there and five are added. A second copy of the existing one would make seven.
  EXPECT_EQ(count("categories"), 6);
  started.stop();
  started.start(*again);  // nothing left to add
  EXPECT_EQ(count("categories"), 6);
}

// Goes through the refusals one after another on the same database. Each has to leave it so
// untouched that the setup at the end still succeeds.
TEST_F(SetupAndRecovery, RefusedSetupsStoreNothing) {
  // Starting the application may store settings of its own, so later counts are compared with this
  // one and not with zero.
  const std::int64_t settings_before = count("system_settings");
  HttpReply r = call("POST", "/launcher/setup", setup_body());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "يجب ربط تلجرام المدير قبل إكمال الإعداد");

  link_manager();
  json body = setup_body();
  body["store_type"] = "bakery";
  r = call("POST", "/launcher/setup", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "نوع المتجر غير مدعوم");

  // The question is refused by the service too, inside the transaction: nothing is left behind.
  {
    launcher_setup_service::StoreSetup setup;
    setup.store_name = "متجر";
    setup.country = "PS";
    setup.currency = "ILS";
    setup.store_type = "clothing";
    setup.admin_name = "المدير";
    setup.admin_username = "admin";
    setup.admin_password = "admin-pass";
    // Blank but not empty, so a test for an empty text alone would let it through.
    setup.secret_question = " \t ";
    setup.secret_answer = "answer";
    launcher_setup_service::SetupSecrets secrets{"unused", {"answer", "unused"}};
    db::Session s = engine_.session();
    try {
      // Called without the route, on a session that is never committed; leaving the block has to
      // undo whatever was written before the refusal.
      launcher_setup_service::setup_store(s, setup, secrets);
      ADD_FAILURE() << "a blank question was accepted";
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_STREQ(e.what(), "سؤال استعادة الحساب مطلوب");
    }
  }
  EXPECT_EQ(count("store_profiles"), 0);
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("categories"), 0);
  EXPECT_EQ(count("system_settings"), settings_before + 5);  // the manager link only
  // The manager's link alone doesn't count as a begun setup.
  EXPECT_EQ(doc(call("GET", "/launcher/status"))["setup_state"], "fresh");

  // A single product without a store is enough to be taken for existing data. Deleting it makes
  // the same request succeed.
  sql("INSERT INTO products (name, price) VALUES ('قديم', 1)");
  r = call("POST", "/launcher/setup", setup_body());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r),
            "Incomplete setup or existing local data was detected. Repair the setup or start from an empty database.");
  sql("DELETE FROM products");
  EXPECT_EQ(call("POST", "/launcher/setup", setup_body()).status, 200);
}

// Both requests are valid by themselves, so only the order in which the server takes them decides
// which one makes the store.
TEST_F(SetupAndRecovery, TwoSetupsAtOnceMakeOneStore) {
  link_manager();
  json second = setup_body();
  // A different user name, so the second request can't fail merely because the name is taken.
  second["admin_username"] = "other";
  auto a = std::async(std::launch::async, [&] { return call("POST", "/launcher/setup", setup_body()); });
  auto b = std::async(std::launch::async, [&] { return call("POST", "/launcher/setup", second); });
  std::vector<int> statuses = {a.get().status, b.get().status};
  // Either request may win; sorting makes the result the same in both cases.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(count("store_profiles"), 1);
  EXPECT_EQ(count("users"), 1);
}

// ---- codes --------------------------------------------------------------------------------------

TEST_F(SetupAndRecovery, StatusBeforeAndAfterSetup) {
  json status = doc(call("GET", "/launcher/admin-recovery/status"));
  // Both sides are dumped with sorted keys, so the order in the reply doesn't matter, but a
  // missing or additional field fails the test.
  EXPECT_EQ(status.dump(), json({{"available", false},
                                 {"host_only", true},
                                 {"has_admin", false},
                                 {"manager_telegram_linked", false},
                                 {"manager_telegram_masked", nullptr},
                                 {"secret_question_configured", false},
                                 {"recovery_configured", false},
                                 {"store_id", nullptr},
                                 {"installation_id", "inst-42"}})
                               .dump());
  HttpReply r = call("POST", "/launcher/admin-recovery/request-otp");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "لم يتم إعداد طريقة استعادة حساب المدير بشكل صحيح.");
  // With no code ever sent, any digits get the answer for an expired code.
  r = verify_code("123456");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "انتهت صلاحية رمز التحقق");

  set_up_store();
  status = doc(call("GET", "/launcher/admin-recovery/status"));
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["manager_telegram_masked"], "@boss");
  EXPECT_EQ(status["recovery_configured"], true);
  EXPECT_TRUE(status["store_id"].is_string());
}

// Requests at 0, 30, 61 and 122 seconds: sent, refused by the cool-down, sent, and failed at the
// Bot API. The last request follows the failure without any wait.
TEST_F(SetupAndRecovery, CodeRequestsKeepTheCooldownAndASendFailureKeepsTheOldCode) {
  set_up_store();
  const HttpReply first = call("POST", "/launcher/admin-recovery/request-otp");
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as raw text, which also fixes the order of the fields.
  EXPECT_EQ(first.body, R"({"ok":true,"expires_in_seconds":600,"resend_cooldown_seconds":60,"manager_telegram_masked":"@boss"})");
  const auto message = bot_.requests("sendMessage").back().json;
  EXPECT_EQ(message["chat_id"], kManagerChat);
  const std::string text = message["text"];
  // The length is counted in bytes: the two Arabic letters take two each, so the marker has six,
  // and the six digits of the code follow.
  const std::string old_code = text.substr(text.find("هو: ") + std::string("هو: ").size(), 6);
  EXPECT_EQ(text, "رمز استعادة حساب المدير في نظام زنتيل هو: " + old_code +
                      "\n\nينتهي الرمز خلال 10 دقائق.\nإذا لم تطلب ذلك، تجاهل هذه الرسالة.");
  // An ordered document, because the plain one would sort the keys and hide the order they were
  // stored in.
  const auto state = nlohmann::ordered_json::parse(*setting("admin_recovery_otp_state"));
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"purpose", "otp_hash", "expires_at", "requested_at", "attempts", "used",
                                            "store_id", "installation_id", "manager_telegram_chat_id"}));
  // The state holds a hash, and the code itself must not appear anywhere in the stored text.
  EXPECT_EQ(setting("admin_recovery_otp_state")->find(old_code), std::string::npos);

  advance(seconds(30));
  HttpReply r = call("POST", "/launcher/admin-recovery/request-otp");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "انتظر قليلًا قبل إعادة إرسال رمز التحقق");

  // Open a session with the first code, then a new code ends it.
  r = verify_code(old_code);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = doc(r)["recovery_token"];
  // 30 + 31 = 61 s after the first code, just past the cool-down of 60 s.
  advance(seconds(31));
  const std::string new_code = request_code();
  ASSERT_FALSE(new_code.empty());
  // The answer is the right one, so the refusal can come only from the session that the new code
  // ended.
  r = verify_answer(token, "al najah school");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "جلسة الاستعادة غير صالحة");

  // The Bot API refuses: 503, the new code stays valid and no cool-down starts.
  advance(seconds(61));
  bot_.script("sendMessage", {500, R"({"ok":false,"description":"boom"})"});
  r = call("POST", "/launcher/admin-recovery/request-otp");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(detail(r), "تعذر إرسال رمز التحقق إلى تلجرام المدير");
  const json audit = setting_doc("admin_recovery_audit_log");
  EXPECT_EQ(audit.back()["action"], "recovery_otp_requested");
  EXPECT_EQ(audit.back()["result"], "telegram_send_failed");
  EXPECT_EQ(audit.back()["installation_id"], "inst-42");
  EXPECT_EQ(verify_code(new_code).status, 200);
  // The clock hasn't moved since the failed request, so a cool-down started by it would refuse
  // this one.
  EXPECT_FALSE(request_code().empty());
}

// The cool-down has to hold from the moment a code is on its way, not only from when the Bot API
// has confirmed it.
TEST_F(SetupAndRecovery, ACodeBeingSentHoldsOffASecondRequest) {
  set_up_store();
  // The fake Bot API holds its reply back for 1.5 s of real time, which leaves room for the second
  // request.
  bot_.script("sendMessage", {200, R"({"ok":true,"result":{"message_id":7}})", std::chrono::milliseconds(1500)});
  auto first = std::async(std::launch::async, [&] { return call("POST", "/launcher/admin-recovery/request-otp"); });
  // Waits until the first message has reached the Bot API; without this the second request might
  // be the first to arrive.
  ASSERT_TRUE(bot_.wait_for_requests(1));
  const HttpReply second = call("POST", "/launcher/admin-recovery/request-otp");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(detail(second), "انتظر قليلًا قبل إعادة إرسال رمز التحقق");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(bot_.requests("sendMessage").size(), 1u);
}

// Tries five wrong codes first one by one, then eight at the same time. Overlapping requests must
// not read the same count and so win additional tries.
TEST_F(SetupAndRecovery, FiveWrongCodesEndACodeEvenWhenTheyOverlap) {
  set_up_store();
  std::string code = request_code();
  // Codes are random to the test, so the wrong one is picked to differ from whatever was sent.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    const HttpReply r = verify_code(wrong);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "رمز التحقق غير صحيح");
  }
  // Even the right code is refused after five wrong ones.
  HttpReply r = verify_code(code);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "محاولات كثيرة. أعد إرسال رمز جديد.");
  EXPECT_EQ(setting_doc("admin_recovery_audit_log").back()["result"], "too_many_attempts");

  // Past the cool-down, so a new code can be sent; it starts with a count of its own.
  advance(seconds(61));
  code = request_code();
  const std::string other = code == "000000" ? "111111" : "000000";
  std::vector<std::future<HttpReply>> tries;
  for (int i = 0; i < 8; ++i) tries.push_back(std::async(std::launch::async, [&] { return verify_code(other); }));
  std::map<int, int> by_status;
  for (auto& t : tries) ++by_status[t.get().status];
  // Which request gets which answer is left open, but five are counted as wrong and the remaining
  // three are turned away.
  EXPECT_EQ(by_status, (std::map<int, int>{{400, 5}, {429, 3}}));
  // The refused tries don't raise the count past five.
  EXPECT_EQ(setting_doc("admin_recovery_otp_state")["attempts"], 5);
  EXPECT_EQ(verify_code(code).status, 429);
}

TEST_F(SetupAndRecovery, CodeForms) {
  set_up_store();
  // Blanks and dashes between the digits are dropped.
  std::string code = request_code();
  // A code such as 123456 is sent as "12-34 56".
  HttpReply r = verify_code(code.substr(0, 2) + "-" + code.substr(2, 2) + " " + code.substr(4));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["secret_question"], "ما اسم مدرستك الأولى؟");
  EXPECT_EQ(std::string(doc(r)["recovery_token"]).size(), 43u);
  // A code works once. After that it gets the same answer as an expired one.
  r = verify_code(code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "انتهت صلاحية رمز التحقق");

  // The same digits typed on an Arabic keyboard are other characters.
  advance(seconds(61));
  code = request_code();
  std::string arabic;
  // The Arabic digits 0 to 9 are the UTF-8 bytes D9 A0 to D9 A9, so '3' becomes D9 A3.
  for (char c : code) arabic += std::string("\xD9") + static_cast<char>(0xA0 + (c - '0'));
  r = verify_code(arabic);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "رمز التحقق غير صحيح");

  // The code is valid for 600 s, so eleven minutes are past its end.
  advance(minutes(11));
  r = verify_code(code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "انتهت صلاحية رمز التحقق");
}

// ---- answers and the reset ----------------------------------------------------------------------

TEST_F(SetupAndRecovery, AnswersAreComparedNormalisedAndFiveWrongOnesLock) {
  set_up_store();
  std::string token = open_session();
  // Differs from the stored answer in capitals, a tab and runs of blanks, all of which are evened
  // out before the comparison.
  HttpReply r = verify_answer(token, "  AL\tnajah   SCHOOL ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["admin_username"], "admin");
  EXPECT_TRUE(doc(r)["admin_user_id"].is_number_integer());

  advance(seconds(61));
  token = open_session();
  // The fifth wrong answer still gets the ordinary refusal; the lock shows from the next request
  // on.
  for (int i = 1; i <= 5; ++i) {
    r = verify_answer(token, "wrong " + std::to_string(i));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "الإجابة غير صحيحة");
  }
  // The clock hasn't moved since the fifth answer, so the end of the lock is exactly fifteen
  // minutes from now.
  EXPECT_EQ(setting("admin_recovery_lock_until"), time::format_iso(now() + minutes(15)));
  r = verify_answer(token, "al najah school");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "تم قفل الاستعادة مؤقتًا بسبب محاولات كثيرة");
  // Past the cool-down of a minute, so the refusal below comes from the lock; it covers new codes
  // as well as answers.
  advance(seconds(61));
  r = call("POST", "/launcher/admin-recovery/request-otp");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "تم قفل الاستعادة مؤقتًا بسبب محاولات كثيرة");

  // After the lock a new code opens a fresh session.
  advance(minutes(15));
  token = open_session();
  EXPECT_EQ(verify_answer(token, "Al Najah School").status, 200);
  // The session ran out although its answer had been accepted; the message differs from the one
  // for an unknown token.
  advance(minutes(11));
  r = verify_answer(token, "Al Najah School");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "انتهت جلسة الاستعادة");
}

// The counterpart for answers of the overlapping codes: seven at once, of which five count and two
// meet the lock.
TEST_F(SetupAndRecovery, OverlappingWrongAnswersEachCountAndTheFifthLocks) {
  set_up_store();
  const std::string token = open_session();
  std::vector<std::future<HttpReply>> tries;
  for (int i = 0; i < 7; ++i) tries.push_back(std::async(std::launch::async, [&] { return verify_answer(token, "no"); }));
  std::map<int, int> by_status;
  for (auto& t : tries) ++by_status[t.get().status];
  EXPECT_EQ(by_status, (std::map<int, int>{{400, 5}, {429, 2}}));
  EXPECT_EQ(setting_doc("admin_recovery_session_state")["secret_attempts"], 5);
  EXPECT_TRUE(setting("admin_recovery_lock_until").has_value());
  // A wrong token is no try at the answer.
  advance(minutes(16));
  const std::string next = open_session();
  EXPECT_EQ(verify_answer(next + "x", "no").status, 401);
  // A new session starts from zero, and the request with the wrong token hasn't changed that.
  EXPECT_EQ(setting_doc("admin_recovery_session_state")["secret_attempts"], 0);
}

// Walks through a reset from the first refusal to the new login. The refused attempts in between
// must leave the recovery session usable, since the successful one uses the same token.
TEST_F(SetupAndRecovery, TheResetGivesANewPasswordOnceAndEndsTheOldTokens) {
  set_up_store();
  const std::string old_token = login("admin", "admin-pass");
  ASSERT_FALSE(old_token.empty());
  // Takes the name "cash", which the reset tries to claim below. The account never logs in, so its
  // password column needs no real hash.
  sql("INSERT INTO users (name, username, hashed_password, role) VALUES ('كاشير', 'cash', 'x', 'cashier')");
  advance(seconds(5));
  // Made in the second of the reset, just before it.
  const std::string same_second_token = login("admin", "admin-pass");
  ASSERT_FALSE(same_second_token.empty());

  const std::string token = open_session();
  // The code alone isn't enough; the secret answer has to be verified first.
  HttpReply r = reset(token, "new-secret-1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "يجب التحقق من تلجرام المدير وسؤال الاستعادة أولًا");
  ASSERT_EQ(verify_answer(token, "al najah school").status, 200);
  // Seven characters, refused with 422 rather than one of the recovery's own answers.
  r = reset(token, "short-7");
  EXPECT_EQ(r.status, 422);
  r = reset(token, "new-secret-1", "cash");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "اسم المستخدم الجديد مستخدم مسبقًا");

  r = reset(token, "new-secret-1", " boss-admin ");
  // The blanks around the new name are dropped, as the reply shows.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"admin_username":"boss-admin"})");
  // The session is spent with the first success, so the same token can't set a second password.
  r = reset(token, "new-secret-2");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "جلسة الاستعادة غير صالحة");
  // The row stays with an empty value and a new description; it is not deleted.
  EXPECT_EQ(setting("admin_recovery_session_state"), "");
  EXPECT_EQ(description("admin_recovery_session_state"), "Consumed admin recovery session");

  // Time alone can't tell same_second_token from the fresh one below, which is accepted, so the
  // reset has to end old tokens by something other than comparing seconds.
  for (const std::string& ended : {old_token, same_second_token}) {
    r = call("GET", "/users/me", std::nullopt, ended);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(detail(r), "التوكن غير صالح");
  }
  EXPECT_TRUE(login("admin", "admin-pass").empty());
  const std::string fresh = login("boss-admin", "new-secret-1");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(call("GET", "/users/me", std::nullopt, fresh).status, 200);

  const json audit = setting_doc("admin_recovery_audit_log");
  // Checked first because the next line reads the last entry but one.
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2]["action"], "admin_password_reset_via_recovery");
  EXPECT_EQ(audit.back()["action"], "admin_username_changed_via_recovery");
  EXPECT_TRUE(audit.back()["admin_user_id"].is_number_integer());
  // Searched in the raw text, so neither the accepted password nor the refused one may appear in
  // any field.
  EXPECT_EQ(setting("admin_recovery_audit_log")->find("new-secret"), std::string::npos);
}

// With two administrators the recovery picks the lower id. The reset closes that user's open
// sessions and leaves finished ones and those of the other administrator as they were.
TEST_F(SetupAndRecovery, TheLowerIdAdministratorIsResetAndItsOpenDesksClose) {
  set_up_store();
  sql("INSERT INTO users (name, username, hashed_password, role) VALUES ('مدير ثان', 'second', 'x', 'admin')");
  // Setup made the first user, so its id is 1 and the one just added has 2. The rows are an open
  // and a finished session of the first, and an open one of the second.
  sql("INSERT INTO sessions (user_id, session_token, is_active, disconnect_reason) VALUES "
      "(1, 'open-1', 1, 'active'), (1, 'done-1', 0, 'logout'), (2, 'open-2', 1, 'active')");
  const std::string token = open_session();
  const HttpReply verified = verify_answer(token, "al najah school");
  ASSERT_EQ(verified.status, 200);
  EXPECT_EQ(doc(verified)["admin_user_id"], 1);
  // The name is sent but stays the same, so the log ends with the password entry and has none for
  // a changed name.
  ASSERT_EQ(reset(token, "new-secret-1", "admin").status, 200);
  EXPECT_EQ(std::string(setting_doc("admin_recovery_audit_log").back()["action"]),
            "admin_password_reset_via_recovery");

  db::Session s = engine_.session();
  std::map<std::string, std::tuple<bool, std::string, bool>> rows;
  // The last column tells only whether a closing time is set; "done-1" was stored without one and
  // has to stay so.
  for (const db::Row& row : s.query("SELECT session_token, is_active, disconnect_reason, closed_at IS NOT NULL FROM sessions"))
    rows[row.get<std::string>(0)] = {row.get<bool>(1), row.get<std::string>(2), row.get<bool>(3)};
  EXPECT_EQ(rows["open-1"], std::make_tuple(false, std::string("admin_recovery_reset"), true));
  EXPECT_EQ(rows["done-1"], std::make_tuple(false, std::string("logout"), false));
  EXPECT_EQ(rows["open-2"], std::make_tuple(true, std::string("active"), false));
  // Still the text inserted above, so the reset reached one administrator only.
  const auto second = s.scalar<std::string>("SELECT hashed_password FROM users WHERE id = 2");
  EXPECT_EQ(second, "x");
}

}  // namespace
}  // namespace zentill::e2e
