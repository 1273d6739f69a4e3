// Login, the token and the cookie, and the guards, over verified HTTPS against the real backend.
#include "services/accounts/auth_service.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// Seeds a database file with known users, starts the backend process on that folder and talks to
// it only through HTTPS requests. Each test has its own temporary folder and process, so no state
// passes between them. Users are inserted directly, with the password hashed by the auth service,
// so that a later login with the plain password can match. Nothing is committed here: the caller
// commits once after adding its users.
void add_user(db::Session& s, const std::string& username, const std::string& password, const std::string& role) {
  models::User u;
  u.name = username;
  u.username = username;
  u.hashed_password = auth_service::get_password_hash(password);
  u.role = role;
  models::insert(s, u);
}

// The database of the backend, made before its first start with an administrator and a cashier.
void prepare_auth_shop(const std::filesystem::path& folder) {
  // The file name and folder must match what the backend opens, since the folder is all the two
  // share. Engine and session are local, so they are gone before the backend starts.
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  add_user(s, "admin", "admin-pass", "admin");
  add_user(s, "cash", "cash-pass", "cashier");
  s.commit();
}

HttpCall get_with(const std::string& target, const std::string& header, const std::string& value) {
  return {"GET", target, {{header, value}}, ""};
}

TEST(AuthOverHttps, LoginSetsTheCookieAndTokenAndCookieBothAdmit) {
  TempDir dir;
  prepare_auth_shop(dir.path());
  // The Secure attribute expected in the cookie below depends on this setting.
  BackendProcess backend({{"COOKIE_SECURE", "true"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const HttpReply wrong = backend.request(login_call("admin", "nope"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json::parse(wrong.body)["detail"], "بيانات الدخول غير صحيحة");

  const HttpReply ok = backend.request(login_call("admin", "admin-pass"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json answer = json::parse(ok.body);
  // The token from the body is also used to build the exact cookie expected, so both must carry
  // the same value. Max-Age is 7 × 24 × 3600 = 604800 seconds, a week.
  const std::string token = answer["access_token"];
  EXPECT_EQ(answer["token_type"], "bearer");
  EXPECT_EQ(answer["user"]["username"], "admin");
  // The cookie settings were read at start.
  EXPECT_EQ(ok.header("set-cookie"), "pos_token=" + token + "; HttpOnly; Max-Age=604800; Path=/; SameSite=lax; Secure");

  // Each call carries the token in one place only, so header and cookie must each be enough alone.
  for (const HttpCall& call : {get_with("/users/me", "Authorization", "Bearer " + token),
                               get_with("/users/me", "Cookie", "pos_token=" + token)}) {
    const HttpReply me = backend.request(call);
    EXPECT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body)["role"], "admin");
  }
  const HttpReply list = backend.request(get_with("/users", "Authorization", "Bearer " + token));
  EXPECT_EQ(list.status, 200);
  // Two is the administrator plus the cashier from prepare_auth_shop; another seeded user changes
  // this count.
  EXPECT_EQ(json::parse(list.body).size(), 2u);

  // Logout is sent without a token and must still succeed and expire the cookie. A missing header
  // becomes an empty text, which fails the check below.
  const HttpReply logout = backend.request({"POST", "/auth/logout", {}, ""});
  EXPECT_EQ(logout.status, 200);
  EXPECT_NE(logout.header("set-cookie").value_or("").find("Max-Age=0"), std::string::npos);

  // Stopping first means the log is searched after the process has ended, with the output of all
  // the requests above behind it.
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  // The password never reaches the log.
  EXPECT_EQ(backend.stdout_text().find("admin-pass"), std::string::npos);
}

TEST(AuthOverHttps, GuardsHoldForEveryCaller) {
  TempDir dir;
  prepare_auth_shop(dir.path());
  BackendProcess backend({}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const HttpReply cash_login = backend.request(login_call("cash", "cash-pass"));
  ASSERT_EQ(cash_login.status, 200) << cash_login.body;
  const std::string cash = json::parse(cash_login.body)["access_token"];

  // 401 means the caller is not identified, 403 that the caller is known but lacks the role. One
  // added letter makes the token invalid, while an empty bearer value counts as no login at all.
  // The POST carries a complete user, so its refusal is about the role and not the body.
  struct Case {
    HttpCall call;
    int status;
    std::string detail;
  } cases[] = {
      {{"GET", "/users", {}, ""}, 401, "يرجى تسجيل الدخول أولًا"},
      {get_with("/users", "Authorization", "Bearer " + cash), 403, "هذه العملية متاحة للمدير فقط"},
      {get_with("/users", "Authorization", "Bearer " + cash + "x"), 401, "التوكن غير صالح"},
      {get_with("/users", "Authorization", "Bearer "), 401, "يرجى تسجيل الدخول أولًا"},
      {{"POST", "/users", {{"Authorization", "Bearer " + cash}, {"Content-Type", "application/json"}},
        R"({"name":"x","username":"x","password":"x","role":"admin"})"},
       403, "هذه العملية متاحة للمدير فقط"},
  };
  for (const auto& c : cases) {
    const HttpReply r = backend.request(c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.target;
    EXPECT_EQ(json::parse(r.body)["detail"], c.detail) << c.call.method << " " << c.call.target;
  }
  // The untouched token still opens the cashier's own page, so the 403 answers came from the role
  // and not from a bad token.
  EXPECT_EQ(backend.request(get_with("/users/me", "Authorization", "Bearer " + cash)).status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
