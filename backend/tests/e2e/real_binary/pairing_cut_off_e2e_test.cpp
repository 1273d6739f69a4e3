// A phone pairing code against the real backend when its user's tokens are ended: each way of
// ending them (a new password, a deactivation, the administrator recovery) ends the code made
// before, which then answers as an unknown code, while a code made afterwards still pairs.
#include "store/database.hpp"
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// The whole detail text a spent or ended code is answered with. It is compared for equality, so
// rewording the answer on the server means changing it here too.
constexpr const char* kUnknownCode = "طلب ربط الجوال غير موجود أو تم استخدامه";

// Each test gets a fresh backend with an administrator already set up and a fake bot to catch its
// messages. The helpers log in through passwords_, so whatever changes a password has to change
// the map as well, or the next login fails.
class PairingCutOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    // The manager's chat as the bot's start handling stores it, so that setup and recovery run.
    {
      // Written straight into the backend's database file once it has started. The inner block
      // ends the session and engine before the launcher request goes out, and the commit makes the
      // rows visible to the backend's own connection.
      db::Engine engine(backend_.data_dir() / "zentill.db", database::sqlite_connection_options());
      db::Session s = engine.session();
      s.exec("INSERT INTO system_settings (key, value) VALUES ('manager_telegram_chat_id', '987654321'), "
             "('manager_telegram_username', ''), ('telegram_recovery_enabled', 'true')");
      s.commit();
    }
    // The secret answer given here is the one recover_admin repeats later; the two must stay
    // equal.
    const HttpReply r = launcher("POST", "/launcher/setup",
                                 json{{"store_name", "بقالة"}, {"country", "PS"}, {"currency", "ils"},
                                      {"store_type", "supermarket"}, {"admin_name", "المدير"},
                                      {"admin_username", "admin"}, {"admin_password", passwords_["admin"]},
                                      {"secret_question", "مدينة الميلاد؟"}, {"secret_answer", "Nablus"},
                                      {"secret_answer_confirm", "Nablus"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  // Without a body neither a Content-Type nor any content is sent, as for request-otp.
  HttpReply launcher(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
    HttpCall c{method, target, {{"X-Zentill-Launcher", "true"}}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    return backend_.request(c);
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    return api_call(backend_, method, target, token, body);
  }

  std::string login(const std::string& username) {
    // The form is joined without percent-encoding, so user names and passwords here must keep to
    // characters that need none. A user missing from passwords_ throws at at(); a refused login
    // records a failure and returns an empty token.
    const HttpReply r = backend_.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                          "username=" + username + "&password=" + passwords_.at(username)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["access_token"].get<std::string>() : std::string();
  }

  void add_cashier(const std::string& username) {
    // Stored before the request so that the body and later logins share one value: "pw" gets
    // "pw-pass-1".
    passwords_[username] = username + "-pass-1";
    const HttpReply r = call("POST", "/users", login("admin"),
                             json{{"name", username}, {"username", username}, {"password", passwords_[username]}});
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // A code of a session of the token's user.
  std::string pairing_code(const std::string& token) {
    // A code belongs to a session, so one is opened first and its session_token is passed on.
    const HttpReply opened = call("POST", "/sessions/open", token);
    EXPECT_EQ(opened.status, 200) << opened.body;
    const HttpReply code =
        call("POST", "/sessions/mobile-bootstrap", token, json{{"session_token", json::parse(opened.body)["session_token"]}});
    EXPECT_EQ(code.status, 200) << code.body;
    return json::parse(code.body)["bootstrap_token"];
  }
  HttpReply consume(const std::string& code) {
    // The token is empty because the code alone has to identify the user.
    return call("POST", "/sessions/mobile-bootstrap/consume", "", json{{"bootstrap_token", code}});
  }

  std::int64_t pending_codes(std::int64_t user_id) {
    // Reads the table directly, since a refused code alone would not show whether its row was
    // cleared. A NULL mobile_bootstrap_token counts as no code.
    db::Engine engine(backend_.data_dir() / "zentill.db", database::sqlite_connection_options());
    db::Session s = engine.session();
    return s.scalar<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND mobile_bootstrap_token IS NOT NULL",
                                  user_id);
  }

  // The administrator's password reset by the code sent to the manager's chat and the answer.
  void recover_admin(const std::string& new_password) {
    // The steps build on each other: the code from the chat buys a recovery_token, which the
    // secret answer and then the reset both need. A failed ASSERT leaves only this function, so
    // the caller goes on with the old password still in the map.
    ASSERT_EQ(launcher("POST", "/launcher/admin-recovery/request-otp").status, 200);
    ASSERT_FALSE(bot_.requests("sendMessage").empty());
    // The last message is the one just asked for. The text is kept in a named string because the
    // match holds iterators into it.
    const std::string text = bot_.requests("sendMessage").back().json["text"];
    std::smatch otp;
    ASSERT_TRUE(std::regex_search(text, otp, std::regex("هو: ([0-9]{6})"))) << text;
    HttpReply r = launcher("POST", "/launcher/admin-recovery/verify-otp", json{{"otp", otp[1].str()}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token = json::parse(r.body)["recovery_token"];
    ASSERT_EQ(launcher("POST", "/launcher/admin-recovery/verify-secret", json{{"recovery_token", token}, {"answer", "Nablus"}}).status,
              200);
    r = launcher("POST", "/launcher/admin-recovery/reset",
                 json{{"recovery_token", token}, {"new_password", new_password}, {"confirm_password", new_password}});
    ASSERT_EQ(r.status, 200) << r.body;
    passwords_["admin"] = new_password;
  }

  // Declared before backend_, whose environment takes its address, and therefore destroyed after
  // it.
  testing::FakeBotApi bot_;
  BackendProcess backend_{{{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()},
                           {"TELEGRAM_BOT_TOKEN", "123:abc"},
                           {"ZENTILL_INSTALLATION_ID", "inst-pairing"}}};
  std::map<std::string, std::string> passwords_{{"admin", "admin-pass-1"}};
};

TEST_F(PairingCutOff, EveryWayOfEndingAUsersTokensEndsTheirPendingCode) {
  struct Case {
    const char* name;
    std::string username;
    // Ends the user's tokens (the user's id given); what the old token answers afterwards.
    std::function<void(std::int64_t)> cut_off;
    // 401 where the user stays active but the token has ended, 403 where the user is deactivated.
    int old_token_status;
    // Undoes what would keep the user out (a reactivation); nothing for the others.
    std::function<void(std::int64_t)> restore;
  };
  // Logs the administrator in anew on each call, so no token is carried from one step to the next.
  const auto put_user = [&](std::int64_t id, const json& body) {
    const HttpReply r = call("PUT", "/users/" + std::to_string(id), login("admin"), body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const auto reactivate = [&](std::int64_t id) { put_user(id, json{{"is_active", true}}); };
  const auto nothing = [](std::int64_t) {};
  const std::vector<Case> cases = {
      {"a new password by PUT /users/{id}", "pw",
       [&](std::int64_t id) {
         // Changed ahead of the PUT so that the login after the cut-off uses the new password.
         passwords_["pw"] = "pw-new-pass-2";
         put_user(id, json{{"password", passwords_["pw"]}});
       },
       401, nothing},
      {"a deactivation by PUT /users/{id}, then a reactivation", "off",
       [&](std::int64_t id) { put_user(id, json{{"is_active", false}}); }, 403, reactivate},
      {"a deactivation by DELETE /users/{id}, then a reactivation", "gone",
       [&](std::int64_t id) {
         EXPECT_EQ(call("DELETE", "/users/" + std::to_string(id), login("admin")).status, 200);
       },
       403, reactivate},
      {"the administrator recovery reset", "admin", [&](std::int64_t) { recover_admin("admin-fresh-pass-3"); }, 401,
       nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The administrator exists since SetUp; the others are created for their case.
    if (c.username != "admin") add_cashier(c.username);
    const std::string old_token = login(c.username);
    const std::int64_t id = json::parse(call("GET", "/users/me", old_token).body)["id"];
    const std::string old_code = pairing_code(old_token);
    // Proves a code was pending, so that the zero after the cut-off means it was removed.
    ASSERT_EQ(pending_codes(id), 1);

    c.cut_off(id);
    EXPECT_EQ(call("GET", "/users/me", old_token).status, c.old_token_status);
    // Counted before the restore, so the cut-off itself must have cleared the code. The restore
    // then comes before the consume: a user who is active again shows that the 404 is due to the
    // code and not to the deactivation.
    EXPECT_EQ(pending_codes(id), 0) << "no code of the user is left to revive";
    c.restore(id);
    const HttpReply late = consume(old_code);
    EXPECT_EQ(late.status, 404) << late.body;
    EXPECT_EQ(json::parse(late.body)["detail"], kUnknownCode);

    // A code made after the cut-off pairs, and its token is accepted.
    const HttpReply paired = consume(pairing_code(login(c.username)));
    ASSERT_EQ(paired.status, 200) << paired.body;
    // Pairing has to yield a working token of the same user, so the id it reports is compared with
    // the one read before the cut-off.
    const HttpReply me = call("GET", "/users/me", json::parse(paired.body)["access_token"]);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body)["id"], id);
  }
}

}  // namespace
}  // namespace zentill::e2e
