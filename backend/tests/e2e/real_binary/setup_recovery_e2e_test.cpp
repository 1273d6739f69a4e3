// The launcher's whole road against the real backend over verified HTTPS, with the fake Bot API on
// loopback: first-time setup once the manager's chat is linked, then a lost administrator password
// recovered by the code sent to that chat and the secret answer, after which the old access token
// no longer opens anything.
#include "store/database.hpp"
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::FakeBotApi;

TEST(SetupAndRecoveryOverHttps, SetUpAStoreThenRecoverTheAdministrator) {
  FakeBotApi bot;
  BackendProcess backend(std::map<std::string, std::string>{{"ZENTILL_TELEGRAM_API_BASE", bot.base_url()},
                                                            {"TELEGRAM_BOT_TOKEN", "123:abc"},
                                                            {"ZENTILL_INSTALLATION_ID", "inst-e2e"}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  auto launcher = [&](const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
    HttpCall c{method, target, {{"X-Zentill-Launcher", "true"}}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    return backend.request(c);
  };

  // The manager's chat as the bot's start handling stores it.
  {
    db::Engine engine(backend.data_dir() / "zentill.db", database::sqlite_connection_options());
    db::Session s = engine.session();
    s.exec("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '987654321'), "
           "('manager_telegram_username', ''), ('telegram_recovery_enabled', 'true')");
    s.commit();
  }
  HttpReply r = launcher("POST", "/launcher/setup",
                         json{{"store_name", "بقالة الحي"},
                              {"country", "PS"},
                              {"currency", "ils"},
                              {"store_type", "supermarket"},
                              {"admin_name", "المدير"},
                              {"admin_username", "admin"},
                              {"admin_password", "admin-pass"},
                              {"secret_question", "مدينة الميلاد؟"},
                              {"secret_answer", "Nablus"},
                              {"secret_answer_confirm", "Nablus"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string store_id = json::parse(r.body)["store_id"];
  json status = json::parse(launcher("GET", "/launcher/status").body);
  EXPECT_EQ(status["setup_state"], "complete");
  EXPECT_EQ(status["server_port"], 8000);
  json recovery = json::parse(launcher("GET", "/launcher/admin-recovery/status").body);
  EXPECT_EQ(recovery["available"], true);
  EXPECT_EQ(recovery["manager_telegram_masked"], "***4321");
  EXPECT_EQ(recovery["store_id"], store_id);
  EXPECT_EQ(recovery["installation_id"], "inst-e2e");

  const std::string old_token = login_as(backend, "admin");
  ASSERT_EQ(api_call(backend, "GET", "/users/me", old_token).status, 200);
  // Whether the reset comes in the token's second or a later one, the token ends: both are
  // proved with the clock set by the test in in_process/setup_recovery_test.cpp.

  r = launcher("POST", "/launcher/admin-recovery/request-otp");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(bot.requests("sendMessage").size(), 1u);
  const json sent = bot.requests("sendMessage").front().json;
  EXPECT_EQ(sent["chat_id"], "987654321");
  std::smatch m;
  const std::string text = sent["text"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("هو: ([0-9]{6})")));
  r = launcher("POST", "/launcher/admin-recovery/verify-otp", json{{"otp", m[1].str()}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json opened = json::parse(r.body);
  EXPECT_EQ(opened["secret_question"], "مدينة الميلاد؟");
  const std::string token = opened["recovery_token"];
  r = launcher("POST", "/launcher/admin-recovery/verify-secret", json{{"recovery_token", token}, {"answer", " NABLUS "}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = launcher("POST", "/launcher/admin-recovery/reset",
               json{{"recovery_token", token}, {"new_password", "fresh-pass-1"}, {"confirm_password", "fresh-pass-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"admin_username":"admin"})");

  r = api_call(backend, "GET", "/users/me", old_token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::parse(r.body)["detail"], "التوكن غير صالح");
  const HttpReply fresh = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           "username=admin&password=fresh-pass-1"});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(api_call(backend, "GET", "/users/me", json::parse(fresh.body)["access_token"]).status, 200);

  // The recovery token never reaches the log.
  EXPECT_EQ(backend.stdout_text().find(token), std::string::npos);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
