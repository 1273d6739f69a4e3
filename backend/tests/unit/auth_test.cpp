// Passwords, access tokens, login with its failure limit, the guards and user management, driven
// through an application on a real SQLite file without sockets.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "framework/http/app.hpp"
#include "store/models.hpp"
#include "routers/auth.hpp"
#include "routers/auth_detail.hpp"
#include "routers/deps.hpp"
#include "routers/users.hpp"
#include "framework/time/zone.hpp"
#include "support/finish_request.hpp"
#include "support/temp_dir.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace zentill {
namespace {

using http::Json;
using testing::finish_request;
using testing::TempDir;

// The tests sign with the same key the service loads, so a crafted token is refused for the one
// thing its case changes and not for its signature, unless the case passes another key.
constexpr const char* kKey = "unit-test-signing-key-0123456789abcdef";
constexpr const char* kBadToken = "التوكن غير صالح";
constexpr const char* kLoginFirst = "يرجى تسجيل الدخول أولًا";
constexpr const char* kAdminOnly = "هذه العملية متاحة للمدير فقط";

// ---- token crafting for the refusal table ------------------------------------------------------

std::string b64url(std::string_view bytes) {
  // Three bytes become four characters, rounded up, and EVP_EncodeBlock also writes a closing NUL:
  // 27 bytes need 36 + 1. Without the extra one it would write past the buffer.
  std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves the NUL out, so this cuts it off before the padding is stripped
  // from the end.
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    // Tokens use the URL alphabet of base64, which differs from the plain one in these two
    // characters, and carry no padding.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string hs256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  // The digest is raw bytes that may contain a NUL, so its length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(md), len);
}

// A token with any header, signed with HMAC-SHA256 whatever the header says.
std::string craft(const Json& header, const Json& claims, std::string_view key = kKey) {
  // The signature covers the two encoded parts with the dot between them, not the JSON itself, so
  // the same claims in another key order give another token.
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  return input + "." + b64url(hs256(key, input));
}

// Expiry times are whole seconds, so the fraction is floored away.
std::int64_t now_s() {
  return std::chrono::floor<std::chrono::seconds>(tz::utc_now()).time_since_epoch().count();
}

// ---- passwords ---------------------------------------------------------------------------------

TEST(Passwords, NewHashesAreBcrypt2bWithAFreshSaltAndVerify) {
  const std::string a = auth_service::get_password_hash("كلمة سر");
  const std::string b = auth_service::get_password_hash("كلمة سر");
  EXPECT_EQ(a.substr(0, 7), "$2b$12$");
  // Seven characters of version and cost, 22 of salt and 31 of digest. Equal passwords still give
  // different texts because the salt is new for each hash.
  EXPECT_EQ(a.size(), 60u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(auth_service::verify_password("كلمة سر", a));
  EXPECT_TRUE(auth_service::verify_password("كلمة سر", b));
  // A trailing blank makes another password: nothing is trimmed before the check.
  EXPECT_FALSE(auth_service::verify_password("كلمة سر ", a));
  EXPECT_FALSE(auth_service::verify_password("", a));
}

TEST(Passwords, StoredHashesOfOtherBcryptVersionsAndCostsVerify) {
  // A published crypt_blowfish vector ("U*U", cost 5), and the same digest under the other
  // version letters, which compute alike for ASCII passwords.
  const std::string vector = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The two lines below swap the first four characters, "$2a$", for another version and keep cost,
  // salt and digest.
  EXPECT_TRUE(auth_service::verify_password("U*U", vector));
  EXPECT_TRUE(auth_service::verify_password("U*U", "$2b$" + vector.substr(4)));
  EXPECT_TRUE(auth_service::verify_password("U*U", "$2y$" + vector.substr(4)));
  EXPECT_FALSE(auth_service::verify_password("U*V", vector));
  // Cost 4 is the lowest bcrypt allows. The fixtures use it too, because each step up doubles the
  // work.
  EXPECT_TRUE(auth_service::verify_password("low", auth_service::detail::_bcrypt_hash("low", 4)));
}

TEST(Passwords, OnlyWellFormedBcryptHashesCanMatch) {
  // libcrypt would happily compute DES or MD5 crypt for such settings.
  const std::string des = "ga3B1/aPyo5qQ";  // DES crypt of "x" with salt "ga"
  // The malformed variants are built from a hash that does match "x": one character short, one too
  // long, an unknown version letter, and a cost of 03, below the minimum. Each is refused for its
  // form, since the password itself is right.
  const std::string good = auth_service::detail::_bcrypt_hash("x", 4);
  for (const std::string& stored : {des, std::string("$1$abc$OGyl6dDvZCDiGmIVbeuCq/"), std::string(""),
                                    good.substr(0, 59), good + "x", "$2x$" + good.substr(4), "$2b$03$" + good.substr(7)}) {
    EXPECT_FALSE(auth_service::verify_password("x", stored)) << stored;
  }
}

TEST(Passwords, Bcrypt72ByteLimitAndNulBytes) {
  // bcrypt reads no more than 72 bytes. Eighty letters therefore match the hash of seventy-two,
  // while seventy-one do not.
  const std::string hash72 = auth_service::detail::_bcrypt_hash(std::string(72, 'a'), 4);
  EXPECT_TRUE(auth_service::verify_password(std::string(80, 'a'), hash72));
  EXPECT_FALSE(auth_service::verify_password(std::string(71, 'a'), hash72));
  // Everything after a NUL would be ignored: such a password is never hashed nor matched.
  const std::string with_nul("ab\0cd", 5);
  // The explicit length of 5 keeps the NUL and what follows it in the string. Hashing such a
  // password throws instead of quietly storing the hash of "ab".
  EXPECT_THROW(auth_service::get_password_hash(with_nul), std::invalid_argument);
  // Read as a C string the password would be "ab", which this stored hash matches, so the refusal
  // has to come from looking for the NUL first.
  EXPECT_FALSE(auth_service::verify_password(with_nul, auth_service::detail::_bcrypt_hash("ab", 4)));
}

// ---- tokens ------------------------------------------------------------------------------------

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SECRET_KEY", kKey, 1);
    // Reads the key from the environment, so the variable has to be set before this call.
    auth_service::load_secret_key();
  }
};

TEST_F(Tokens, CarryTheGivenClaimsAndASevenDayExpiry) {
  // The clock stands one microsecond short of the next second. The expiry of 1700604800 is
  // 1700000000 plus 604800 s, so the fraction is dropped and not rounded up.
  tz::ScopedClock clock(tz::Timestamp(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(999'999)));
  const std::string token = auth_service::create_access_token({{"sub", "7"}, {"role", "cashier"}});
  const Json claims = auth_service::verify_token(token);
  EXPECT_EQ(claims.dump(), R"({"sub":"7","role":"cashier","exp":1700604800})");
  // Compact form: unpadded base64url parts, header naming HS256.
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(token.substr(0, token.find('.')), b64url(R"({"alg":"HS256","typ":"JWT"})"));
  // HMAC has no random part, so signing the same header and claims again has to give the very same
  // text.
  EXPECT_EQ(token, craft({{"alg", "HS256"}, {"typ", "JWT"}}, claims));
}

TEST_F(Tokens, TheRfcExampleTokenVerifiesUntilItsExpiry) {
  // RFC 7515 A.1: HS256 over {"typ":"JWT",\r\n "alg":"HS256"} with a 64-byte key; exp 1300819380.
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const unsigned char key_bytes[] = {3,   35,  53,  75,  43,  15,  165, 188, 131, 126, 6,   101, 119, 123, 166, 143,
                                     90,  179, 40,  230, 240, 84,  201, 40,  169, 15,  132, 178, 210, 80,  46,  191,
                                     211, 251, 90,  146, 210, 6,   71,  239, 150, 138, 180, 195, 119, 98,  61,  34,
                                     61,  46,  33,  114, 5,   46,  79,  8,   192, 205, 154, 245, 103, 208, 128, 163};
  const std::string key(reinterpret_cast<const char*>(key_bytes), sizeof key_bytes);
  {
    tz::ScopedClock before(tz::Timestamp(std::chrono::seconds(1300819379)));
    // The key is passed in directly, so the example's own key is used and the one loaded by SetUp
    // stays as it is.
    const Json claims = auth_service::detail::_verify_token(token, key);
    EXPECT_EQ(claims["iss"], "joe");
    EXPECT_EQ(claims["http://example.com/is_root"], true);
  }
  // The earlier clock was put back when its block ended. In the second named by exp the token is
  // already refused: it holds only while the time is below exp.
  tz::ScopedClock at(tz::Timestamp(std::chrono::seconds(1300819380)));
  EXPECT_THROW(auth_service::detail::_verify_token(token, key), rules::Refusal);
}

// ---- an application on a temporary database ----------------------------------------------------

struct Call {
  // The tests fill this by position (method, target, body, headers, peer), so a new field belongs
  // at the end.
  std::string method = "GET";
  std::string target = "/users/me";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer = "192.0.2.10";
};

// A whole application over a temporary file, with one user of each role. Requests are handed to it
// directly, and the tests look at the rows through sessions of their own. The failure limit and
// its clock belong to the fixture, so a test can move time and read the counts.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SECRET_KEY", kKey, 1);
    auth_service::load_secret_key();
    // Opened here and not where it is declared, and filled with tables before the first user is
    // added.
    engine_.emplace(dir_.path() / "shop.db", database::sqlite_connection_options());
    {
      db::Session s = engine_->session();
      models::create_missing_tables(s);
      s.commit();
    }
    // The limit reads the time through this callback, so assigning fake_now_ is enough to let
    // failures age.
    limit_ = std::make_shared<routers::LoginFailureLimit>([this] { return fake_now_; });
    build_app(routers::AuthSettings{});
    // The order of creation matters: the list of users is later read by position, with the cashier
    // third.
    admin_ = add_user("المدير", "admin", "admin-pass", "admin");
    supervisor_ = add_user("مشرف", "super", "super-pass", "supervisor");
    cashier_ = add_user("كاشير", "cash", "cash-pass", "cashier");
  }

  // May be called again to change the settings. The application is then new, but limit_ is handed
  // on, so failures recorded under the old settings still count.
  void build_app(const routers::AuthSettings& settings) {
    app_ = std::make_unique<http::App>();
    auto* engine = &*engine_;
    // Each call opens a new session on the fixture's engine. The lambda holds a plain pointer, so
    // the application must not outlive engine_.
    app_->session_factory = [engine] { return std::make_shared<db::Session>(engine->session()); };
    routers::register_auth_routes(app_->router, settings, limit_);
    routers::register_users_routes(app_->router);
    // Answers with the id of the user the guard passes on, so these two routes show the guard's
    // decision and nothing else.
    auto probe = [](http::Request&, const models::User& u) { return http::json_response({{"id", u.id}}); };
    app_->router.get("/probe/manager", routers::deps::guarded(routers::deps::require_manager, probe));
    app_->router.get("/probe/admin", routers::deps::guarded(routers::deps::require_admin, probe));
  }

  // Writes the row directly, without going through the user routes, so neither their checks nor
  // their password cost apply. The id is filled by the insert.
  std::int64_t add_user(const std::string& name, const std::string& username, const std::string& password,
                        const std::string& role, bool active = true) {
    db::Session s = engine_->session();
    models::User u;
    u.name = name;
    u.username = username;
    u.hashed_password = auth_service::detail::_bcrypt_hash(password, 4);
    u.role = role;
    u.is_active = active;
    models::insert(s, u);
    s.commit();
    return u.id;
  }

  models::User user(std::int64_t id) {
    db::Session s = engine_->session();
    // Dereferences what is found, so the id must exist. The new session sees what earlier requests
    // have committed.
    return *models::find<models::User>(s, id);
  }

  // Changes rows behind the application's back. The commit makes the change visible to the next
  // request.
  void sql(const std::string& statement) {
    db::Session s = engine_->session();
    s.exec(statement);
    s.commit();
  }

  // The role claim is "admin" unless given, even for a cashier's id. Tests that expect a 403 with
  // such a token thereby show that the claim grants nothing.
  static std::string token_for(std::int64_t id, const std::string& role = "admin") {
    return auth_service::create_access_token({{"sub", std::to_string(id)}, {"role", role}});
  }

  // The request lives on the heap and stays with the caller, since an answer may still be
  // unfinished when handle returns and needs the request until it is complete.
  std::unique_ptr<http::Request> make(const Call& c) {
    auto req = std::make_unique<http::Request>(c.method, c.target);
    req->body = c.body;
    req->headers = c.headers;
    req->peer_address = c.peer;
    return req;
  }

  http::Response send(const Call& c) {
    auto req = make(c);
    // Work such as password hashing leaves handle with an answer that goes on elsewhere;
    // finish_request carries it to its end, so the tests get the final response.
    return finish_request(*app_, *req, app_->handle(*req));
  }

  // The call is taken by value, so the added header does not stick to a Call that the test sends
  // again as somebody else.
  http::Response as(std::int64_t id, Call c) {
    c.headers.emplace_back("authorization", "Bearer " + token_for(id));
    return send(c);
  }

  http::Response login(const std::string& username, const std::string& password, const std::string& peer = "192.0.2.10",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The values go into the form unescaped, so names and passwords used here must not contain &,
    // +, % or =.
    Call c{"POST", "/auth/login", "username=" + username + "&password=" + password + "&grant_type=password", headers, peer};
    c.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    return send(c);
  }

  static Json body(const http::Response& r) { return Json::parse(r.body); }
  // Plain refusals carry a text and validation answers a list, so a list is given back as JSON
  // text and can still be printed or compared.
  static std::string detail(const http::Response& r) {
    const Json b = body(r);
    return b["detail"].is_string() ? b["detail"].get<std::string>() : b["detail"].dump();
  }

  // Destruction runs from the bottom up: the application goes before the engine it points to, and
  // the engine before the directory holding its file.
  TempDir dir_;
  std::optional<db::Engine> engine_;
  double fake_now_ = 1'000.0;
  std::shared_ptr<routers::LoginFailureLimit> limit_;
  std::unique_ptr<http::App> app_;
  std::int64_t admin_ = 0, supervisor_ = 0, cashier_ = 0;
};

// ---- guards ------------------------------------------------------------------------------------

TEST_F(Backend, EveryBadTokenGetsTheSameRefusal) {
  // The unchanged token is sent at the end and must pass; without that, a setup that refused every
  // token would satisfy the whole table.
  const std::string good = token_for(admin_);
  const auto dot1 = good.find('.');
  const auto dot2 = good.rfind('.');
  std::string flipped_sig = good;
  // The 32-byte signature takes 43 characters, and the last one carries four bits of it plus two
  // unused zero bits. A final A changed to B alters nothing but the unused bits, so even that
  // spelling has to be refused.
  flipped_sig.back() = flipped_sig.back() == 'A' ? 'B' : 'A';
  const Json hs = {{"alg", "HS256"}, {"typ", "JWT"}};
  const Json later = now_s() + 3600;
  // Each entry departs from a good token in one way, and the answer has to be the same for all of
  // them so that it does not tell which check failed. The map runs in order of name, not in the
  // order written.
  const std::map<std::string, std::string> cases = {
      {"signature changed", flipped_sig},
      {"payload changed",
       good.substr(0, dot1 + 1) + b64url(R"({"sub":"1","role":"admin","exp":9999999999})") + good.substr(dot2)},
      {"other key", craft(hs, {{"sub", std::to_string(admin_)}, {"exp", later}}, "another-key-of-enough-length-0123456789")},
      {"expired", craft(hs, {{"sub", std::to_string(admin_)}, {"exp", now_s() - 1}})},
      {"expires now", craft(hs, {{"sub", std::to_string(admin_)}, {"exp", now_s()}})},
      {"no exp", craft(hs, {{"sub", std::to_string(admin_)}})},
      {"exp as text", craft(hs, {{"sub", std::to_string(admin_)}, {"exp", std::to_string(now_s() + 60)}})},
      {"alg none", b64url(R"({"alg":"none","typ":"JWT"})") + "." +
                       b64url(Json({{"sub", std::to_string(admin_)}, {"exp", later}}).dump()) + "."},
      {"alg HS512 in header", craft({{"alg", "HS512"}, {"typ", "JWT"}}, {{"sub", std::to_string(admin_)}, {"exp", later}})},
      {"no alg", craft({{"typ", "JWT"}}, {{"sub", std::to_string(admin_)}, {"exp", later}})},
      {"no sub", craft(hs, {{"role", "admin"}, {"exp", later}})},
      {"sub as number", craft(hs, {{"sub", admin_}, {"exp", later}})},
      {"sub not digits", craft(hs, {{"sub", "1a"}, {"exp", later}})},
      {"sub signed", craft(hs, {{"sub", "+1"}, {"exp", later}})},
      {"sub too large", craft(hs, {{"sub", "99999999999999999999"}, {"exp", later}})},
      {"padded", good + "="},
      {"two parts", good.substr(0, dot2)},
      {"four parts", good + ".x"},
      {"not base64", "a.b.c"},
      {"payload not an object", b64url(hs.dump()) + "." + b64url("[1]") + "." + b64url(hs256(kKey, b64url(hs.dump()) + "." + b64url("[1]")))},
      {"garbage", "garbage"},
  };
  for (const auto& [name, token] : cases) {
    const auto r = send({"GET", "/users/me", "", {{"authorization", "Bearer " + token}}});
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_EQ(detail(r), kBadToken) << name;
  }
  // The control: the token the variants were cut from is admitted.
  EXPECT_EQ(send({"GET", "/users/me", "", {{"authorization", "Bearer " + good}}}).status, 200);
}

// A header that starts with exactly "Bearer " decides alone, even when nothing follows it. With
// any other header, or none, the cookie is read. After two blanks the token begins with a blank,
// which makes it a bad token and not an absent one.
TEST_F(Backend, BearerPrefixIsExactAndTheCookieIsTheFallback) {
  const std::string t = token_for(cashier_);
  const std::string cookie = "pos_token=" + t;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;
  } cases[] = {
      {"bearer header", {{"authorization", "Bearer " + t}}, 200, ""},
      {"cookie alone", {{"cookie", "theme=dark; " + cookie}}, 200, ""},
      {"nothing", {}, 401, kLoginFirst},
      {"empty cookie", {{"cookie", "pos_token="}}, 401, kLoginFirst},
      {"empty bearer beats a valid cookie", {{"authorization", "Bearer "}, {"cookie", cookie}}, 401, kLoginFirst},
      {"lower-case scheme is ignored, cookie used", {{"authorization", "bearer " + t}, {"cookie", cookie}}, 200, ""},
      {"lower-case scheme without cookie", {{"authorization", "bearer " + t}}, 401, kLoginFirst},
      {"other scheme, cookie used", {{"authorization", "Basic YTpi"}, {"cookie", cookie}}, 200, ""},
      {"two blanks", {{"authorization", "Bearer  " + t}}, 401, kBadToken},
      {"bad bearer beats a valid cookie", {{"authorization", "Bearer x"}, {"cookie", cookie}}, 401, kBadToken},
  };
  for (const auto& c : cases) {
    const auto r = send({"GET", "/users/me", "", c.headers});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // Admission alone would not show whose token was used, so the id is compared as well.
      EXPECT_EQ(body(r)["id"], cashier_) << c.name;
    } else {
      EXPECT_EQ(detail(r), c.detail) << c.name;
    }
  }
}

TEST_F(Backend, GuardsReadTheRowAtEveryRequest) {
  // This one token serves the whole test until its last request; what changes between the requests
  // is the row.
  const std::string token = token_for(admin_, "admin");
  const Call manager{"GET", "/probe/manager", "", {{"authorization", "Bearer " + token}}};
  const Call admin{"GET", "/probe/admin", "", {{"authorization", "Bearer " + token}}};
  const Call me{"GET", "/users/me", "", {{"authorization", "Bearer " + token}}};
  EXPECT_EQ(send(manager).status, 200);
  EXPECT_EQ(send(admin).status, 200);

  // Demoted: the token still says admin, the row says cashier.
  sql("UPDATE users SET role = 'cashier' WHERE id = " + std::to_string(admin_));
  EXPECT_EQ(send(me).status, 200);
  auto r = send(manager);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "غير مصرح بهذه العملية");
  r = send(admin);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), kAdminOnly);

  sql("UPDATE users SET role = 'supervisor' WHERE id = " + std::to_string(admin_));
  // A supervisor passes the manager guard but not the admin one.
  EXPECT_EQ(send(manager).status, 200);
  EXPECT_EQ(send(admin).status, 403);

  sql("UPDATE users SET is_active = 0 WHERE id = " + std::to_string(admin_));
  r = send(me);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "الحساب موقوف");

  // A NULL in is_active counts as inactive, so an unclear row shuts the user out.
  sql("UPDATE users SET is_active = NULL WHERE id = " + std::to_string(admin_));
  EXPECT_EQ(send(me).status, 403);

  // The token is well signed but names no row, which gives 401 with a text of its own, not the
  // bad-token one.
  r = send({"GET", "/users/me", "", {{"authorization", "Bearer " + token_for(9999)}}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), "المستخدم غير موجود");
}

TEST_F(Backend, ANewPasswordEndsTheTokensIssuedBeforeIt) {
  // The clock is fixed so that tokens, password changes and logins can be placed in the same
  // second on purpose.
  const tz::Timestamp t0(std::chrono::seconds(1'800'000'000));
  std::string old_cashier, old_admin;
  {
    tz::ScopedClock at(t0);
    // Both are issued 30 s before the first password change; only the cashier's is to be ended by
    // it.
    old_cashier = token_for(cashier_, "cashier");
    old_admin = token_for(admin_);
  }
  auto me_with = [&](const std::string& token) {
    return send({"GET", "/users/me", "", {{"authorization", "Bearer " + token}}});
  };
  const std::string target = "/users/" + std::to_string(cashier_);
  {
    tz::ScopedClock at(t0 + std::chrono::seconds(30));
    // A change without a password ends nothing.
    ASSERT_EQ(send({"PUT", target, R"({"phone":"0599"})", {{"authorization", "Bearer " + old_admin}}}).status, 200);
    EXPECT_EQ(me_with(old_cashier).status, 200);
    // Made in the very second of the change, just before it.
    const std::string same_second = token_for(cashier_, "cashier");
    // Admitted before the change, so the refusal further down is the work of the new password.
    ASSERT_EQ(me_with(same_second).status, 200);
    ASSERT_EQ(send({"PUT", target, R"({"password":"brand-new-pass"})", {{"authorization", "Bearer " + old_admin}}})
                  .status,
              200);
    // One token is 30 s older than the change and the other belongs to the same second. Both have
    // to go.
    for (const std::string& token : {old_cashier, same_second}) {
      const auto refused = me_with(token);
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(detail(refused), kBadToken);
    }
    // A login in the same second after the change, and the other users' tokens, still work.
    const auto fresh = login("cash", "brand-new-pass");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(me_with(body(fresh)["access_token"].get<std::string>()).status, 200);
    // The cut-off is kept per user: the administrator who made the change stays logged in.
    EXPECT_EQ(me_with(old_admin).status, 200);
    // A second change in the same second ends that login's token as well.
    ASSERT_EQ(send({"PUT", target, R"({"password":"newer-pass-2"})", {{"authorization", "Bearer " + old_admin}}})
                  .status,
              200);
    EXPECT_EQ(me_with(body(fresh)["access_token"].get<std::string>()).status, 401);
  }
  {
    // A clock set back never lowers the cut-off: the old tokens stay ended.
    tz::ScopedClock earlier(t0 + std::chrono::seconds(10));
    // The clock is now 20 s behind the earlier changes. The administrator's token, issued at the
    // start, is still good for making this request.
    ASSERT_EQ(send({"PUT", target, R"({"password":"brand-new-pass"})", {{"authorization", "Bearer " + old_admin}}})
                  .status,
              200);
    EXPECT_EQ(me_with(old_cashier).status, 401);
    // The kept cut-off lies ahead of the present clock, yet a new login has to give a token that
    // passes it; otherwise the user would be shut out until the clock caught up.
    const auto fresh = login("cash", "brand-new-pass");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(me_with(body(fresh)["access_token"].get<std::string>()).status, 200);
  }
  {
    tz::ScopedClock later(t0 + std::chrono::hours(24));
    // A day later the old token is still well inside its seven days, so the refusal is due to the
    // cut-off and not to expiry.
    EXPECT_EQ(me_with(old_cashier).status, 401);
    const auto fresh = login("cash", "brand-new-pass");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(me_with(body(fresh)["access_token"].get<std::string>()).status, 200);
  }
}

// A cut-off no clock of this program writes (a file from elsewhere), up to 2^63-1 seconds, ends
// nothing: a login counts its token's expiry from now, and ending the user's tokens sets the next
// cut-off from now too. One within the year 9999 still ends them.
TEST_F(Backend, AStoredCutOffPastTheYear9999EndsNothingAndIsCountedFromNow) {
  const std::string key = auth_service::user_tokens_valid_after_key(cashier_);
  const auto me_with = [&](const std::string& token) {
    return send({"GET", "/users/me", "", {{"authorization", "Bearer " + token}}}).status;
  };
  // The largest signed 64-bit number and the first second of the year 10000. Adding a token's
  // lifetime to the former would overflow, so such values have to be set aside before any sum is
  // done with them.
  for (const std::string stored : {"9223372036854775807", "253402300800"}) {
    SCOPED_TRACE(stored);
    // The old row goes first, so the insert leaves one value for the key in each round.
    sql("DELETE FROM system_settings WHERE key = '" + key + "'");
    sql("INSERT INTO system_settings (key, value) VALUES ('" + key + "', '" + stored + "')");
    const std::string before = token_for(cashier_, "cashier");
    const auto fresh = login("cash", "cash-pass");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    const std::string token = body(fresh)["access_token"];
    const auto exp = auth_service::verify_token(token)["exp"].get<std::int64_t>();
    // Shows that the stored value did not enter the sum: the expiry is at most the present time
    // plus the lifetime, with one second of slack.
    EXPECT_LE(exp, std::chrono::duration_cast<std::chrono::seconds>(tz::utc_now().time_since_epoch()).count() +
                       auth_service::kAccessTokenLifetimeSeconds + 1);
    EXPECT_EQ(me_with(token), 200);
    EXPECT_EQ(me_with(before), 200);
  }
  // Ending the user's tokens counts the next cut-off from now, not from the stored one.
  {
    db::Session s = engine_->session();
    auth_service::end_user_tokens(s, cashier_);
    s.commit();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(tz::utc_now().time_since_epoch()).count();
    // The setting is stored as text and is read after the commit. The range allows for a cut-off
    // slightly ahead of the clock.
    const auto next = std::stoll(s.scalar<std::string>("SELECT value FROM system_settings WHERE key = ?", key));
    EXPECT_GE(next, now);
    EXPECT_LE(next, now + 2);
  }
  // The last second of the year 9999 is still honoured, so it bounds the range from inside, as
  // 253402300800 does from outside.
  sql("UPDATE system_settings SET value = '253402300799' WHERE key = '" + key + "'");
  const auto ended = login("cash", "cash-pass");
  ASSERT_EQ(ended.status, 200) << ended.body;
  // An ordinary token expires seven days from now, far before this cut-off, and is refused.
  EXPECT_EQ(me_with(token_for(cashier_, "cashier")), 401);
  const std::string far = body(ended)["access_token"];
  // The login after it gets an expiry beyond the cut-off, which is how its token can pass.
  EXPECT_GT(auth_service::verify_token(far)["exp"].get<std::int64_t>(), std::int64_t{253402300799});
}

// The accounts the head check reads: loaded from the file, then changed only by what commits
// through the writes that change them; the head check answers from them as the guard does.
TEST_F(Backend, TheHeadCheckAnswersFromTheAccountsTheCommitsPublished) {
  // The loaded accounts are not held by the fixture and would reach into later tests. A destructor
  // clears them even when an assertion leaves the test early.
  struct Forget {
    ~Forget() { auth_service::detail::_forget_accounts(); }
  } forget;
  const std::string user_target = "/users/" + std::to_string(cashier_);
  // Asks for the verdict on a request that has headers and no body. 100 stands for vouched and 0
  // for neither vouched nor refused; otherwise the refusal's status and text are given.
  const auto head = [&](const std::string& token) -> std::pair<int, std::string> {
    http::Request req("PUT", user_target);
    req.headers.emplace_back("authorization", "Bearer " + token);
    const auto verdict = app_->before_body(req);
    if (!verdict.refusal) return {verdict.vouched ? 100 : 0, verdict.caller};
    return {verdict.refusal->status, Json::parse(verdict.refusal->body)["detail"].get<std::string>()};
  };
  const std::string cashier = token_for(cashier_, "cashier");
  const std::string ghost = token_for(424242);
  // Not loaded: the head vouches for every well-signed token, as the guard's first steps do.
  EXPECT_EQ(head(ghost).first, 100);
  {
    db::Session s = engine_->session();
    // From here on the check knows which ids exist. Before this call even the ghost's token was
    // let through.
    auth_service::load_accounts(s);
  }
  struct Step {
    const char* what;
    std::function<void()> act;
    // A function and not a text, because some tokens come into being only when the step's act has
    // run.
    std::function<std::string()> token;
    int status;
    std::string detail;  // the caller's id when admitted
  };
  std::string after_change;
  // The steps build on each other and must stay in this order: the rollback needs the deactivated
  // user, the password step needs him active again, and the login uses the new password.
  const std::vector<Step> steps = {
      {"an active user", [] {}, [&] { return cashier; }, 100, std::to_string(cashier_)},
      {"no such user", [] {}, [&] { return ghost; }, 401, "المستخدم غير موجود"},
      {"deactivated", [&] { ASSERT_EQ(as(admin_, {"DELETE", user_target}).status, 200); }, [&] { return cashier; }, 403,
       "الحساب موقوف"},
      {"a deactivation rolled back publishes nothing",
       [&] {
         // The update would admit the user again. The publication is asked for inside the
         // transaction and the rollback drops it, so the check must go on answering 403.
         db::Session s = engine_->session();
         s.exec("UPDATE users SET is_active = 1 WHERE id = ?", cashier_);
         auth_service::publish_account_at_commit(s, cashier_);
         s.rollback();
       },
       [&] { return cashier; }, 403, "الحساب موقوف"},
      {"active again", [&] { ASSERT_EQ(as(admin_, {"PUT", user_target, R"({"is_active":true})"}).status, 200); },
       [&] { return cashier; }, 100, std::to_string(cashier_)},
      {"its password changed since",
       [&] { ASSERT_EQ(as(admin_, {"PUT", user_target, R"({"password":"other-pass-1"})"}).status, 200); },
       [&] { return cashier; }, 401, kBadToken},
      {"a login after the change",
       [&] {
         const auto r = login("cash", "other-pass-1");
         ASSERT_EQ(r.status, 200) << r.body;
         after_change = body(r)["access_token"];
       },
       [&] { return after_change; }, 100, std::to_string(cashier_)},
      {"a user made since",
       [&] {
         // The account did not exist when the accounts were loaded, so admission shows that
         // creating a user publishes it too. Its id is not known beforehand, which is why the
         // expected detail is empty.
         ASSERT_EQ(as(admin_, {"POST", "/users", R"({"name":"ن","username":"newcomer","password":"newcomer-pass"})"}).status,
                   200);
         const auto r = login("newcomer", "newcomer-pass");
         ASSERT_EQ(r.status, 200) << r.body;
         after_change = body(r)["access_token"];
       },
       [&] { return after_change; }, 100, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto [status, detail_or_caller] = head(step.token());
    EXPECT_EQ(status, step.status);
    if (!step.detail.empty()) {
      EXPECT_EQ(detail_or_caller, step.detail);
    }
    // Admissions end here. For refusals, the early answer and the one given after the body have to
    // agree in status and text, so a client sees no difference.
    if (status == 100) continue;
    // The guard after the body answers the same.
    const auto late = send({"GET", "/users/me", "", {{"authorization", "Bearer " + step.token()}}});
    EXPECT_EQ(late.status, step.status);
    EXPECT_EQ(detail(late), step.detail);
  }
}

// ---- login and logout --------------------------------------------------------------------------

TEST_F(Backend, LoginAnswersTheTokenTheUserAndTheCookie) {
  const auto r = login("cash", "cash-pass");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json b = body(r);
  EXPECT_EQ(b["token_type"], "bearer");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(b["user"].dump(), Json({{"id", cashier_},
                                    {"name", "كاشير"},
                                    {"username", "cash"},
                                    {"phone", nullptr},
                                    {"role", "cashier"},
                                    {"cashier_number", nullptr},
                                    {"is_active", true}})
                                  .dump());
  const std::string token = b["access_token"];
  const Json claims = auth_service::verify_token(token);
  EXPECT_EQ(claims["sub"], std::to_string(cashier_));
  EXPECT_EQ(claims["role"], "cashier");
  // 604800 s are seven days, the same as the token's lifetime, so the cookie does not outlast what
  // it holds.
  EXPECT_EQ(r.header("Set-Cookie"), "pos_token=" + token + "; HttpOnly; Max-Age=604800; Path=/; SameSite=lax");
  EXPECT_EQ(send({"GET", "/users/me", "", {{"cookie", "pos_token=" + token}}}).status, 200);

  const auto out = send({"POST", "/auth/logout"});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  // A cookie is removed by sending it again empty and already expired, with the same path.
  EXPECT_EQ(out.header("Set-Cookie"),
            "pos_token=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=lax");
  // Stateless: the token itself still works until it expires.
  EXPECT_EQ(send({"GET", "/users/me", "", {{"authorization", "Bearer " + token}}}).status, 200);
}

TEST_F(Backend, CookieAttributesFollowTheSettings) {
  routers::AuthSettings s;
  s.cookie_secure = true;
  s.cookie_samesite = "strict";
  s.cookie_domain = "shop.local";
  // The settings are handed over when the routes are registered, so a change needs a new
  // application.
  build_app(s);
  const auto r = login("admin", "admin-pass");
  ASSERT_EQ(r.status, 200);
  const std::string token = body(r)["access_token"];
  EXPECT_EQ(r.header("Set-Cookie"),
            "pos_token=" + token + "; Domain=shop.local; HttpOnly; Max-Age=604800; Path=/; SameSite=strict; Secure");
  // A browser tells cookies apart by name, domain and path. Without the same Domain here, the one
  // set at login would stay.
  EXPECT_EQ(send({"POST", "/auth/logout"}).header("Set-Cookie"),
            "pos_token=\"\"; Domain=shop.local; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; "
            "SameSite=strict; Secure");
}

TEST_F(Backend, LoginRefusals) {
  add_user("موقف", "off", "off-pass", "cashier", false);
  struct Case {
    std::string username, password;
    int status;
    std::string detail;
    // The count goes on from row to row, since all attempts come from the same address; the order
    // of the rows therefore matters.
    std::size_t failures_after;
  } cases[] = {
      {"nobody", "x", 401, "بيانات الدخول غير صحيحة", 1},
      {"cash", "wrong", 401, "بيانات الدخول غير صحيحة", 2},
      {"CASH", "cash-pass", 401, "بيانات الدخول غير صحيحة", 3},  // exact, case-sensitive name
      {"off", "off-pass", 403, "الحساب موقف", 3},               // neither counted nor cleared
      {"off", "wrong", 401, "بيانات الدخول غير صحيحة", 4},
  };
  for (const auto& c : cases) {
    // The right password for a disabled account gives 403 and a wrong one gives 401, so the
    // account's state is revealed only to someone who knows the password.
    const auto r = login(c.username, c.password);
    EXPECT_EQ(r.status, c.status) << c.username;
    EXPECT_EQ(detail(r), c.detail) << c.username;
    EXPECT_EQ(limit_->failures_of("192.0.2.10"), c.failures_after) << c.username;
  }
  // A body without a field is a validation answer and no failure.
  const auto r = send({"POST", "/auth/login", "username=cash", {}});
  // The form lacks its password, so no password was tried and the count of four below stays.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body(r)["detail"][0]["loc"].dump(), R"(["body","password"])");
  EXPECT_EQ(limit_->failures_of("192.0.2.10"), 4u);
  // A success clears the address's record.
  EXPECT_EQ(login("cash", "cash-pass").status, 200);
  // All four go at once, not just the latest.
  EXPECT_EQ(limit_->failures_of("192.0.2.10"), 0u);
}

TEST_F(Backend, TenFailuresLockTheAddressUntilTheOldestAgesOut) {
  // Ten failures at 1000, 1001 and so on to 1009, so the oldest leaves the window of 300 s at
  // 1300.
  for (int i = 0; i < 10; ++i) {
    fake_now_ = 1000.0 + i;
    EXPECT_EQ(login("admin", "wrong").status, 401);
  }
  struct Step {
    double at;
    int status;
    std::string retry_after;
  } steps[] = {
      {1010.0, 429, "290"},  // even with the right password
      {1200.25, 429, "99"},
      {1299.5, 429, "0"},
      {1300.0, 200, ""},  // the first failure is 300 s old: nine remain, the attempt is admitted
  };
  // The wait is 1300 less the present time with the fraction cut off: 290 at 1010, 99 from 99.75
  // at 1200.25, and 0 from 0.5 at 1299.5, which is still refused.
  for (const auto& s : steps) {
    fake_now_ = s.at;
    const auto r = login("admin", "admin-pass");
    EXPECT_EQ(r.status, s.status) << s.at;
    if (s.status == 429) {
      EXPECT_EQ(r.header("Retry-After"), s.retry_after) << s.at;
      EXPECT_EQ(detail(r), "تم تجاوز عدد محاولات الدخول — انتظر " + s.retry_after + " ثانية");
      // If refused attempts were recorded, someone who kept trying would push the end of the wait
      // ahead of him.
      EXPECT_EQ(limit_->failures_of("192.0.2.10"), 10u) << "a refused attempt is not recorded";
    }
  }
  // The nine failures that had not yet aged out are cleared by the successful login.
  EXPECT_EQ(limit_->failures_of("192.0.2.10"), 0u);
  // Another address was never limited.
  fake_now_ = 1010.0;
  EXPECT_EQ(login("admin", "admin-pass", "192.0.2.99").status, 200);
}

// The turns of the checks, driven by hand: a started attempt is kept until the case settles it.
class LoginTurns : public ::testing::Test {
 protected:
  struct Refused {
    std::string address;
    int status;
    std::string retry_after;
    std::string detail;
  };

  // The first clock dates the failures and the second measures how long a check has waited, so a
  // test can move one without the other. The last argument is how many checks may run at the same
  // time.
  void make(std::size_t checks_at_once) {
    limit_ = std::make_unique<routers::LoginFailureLimit>([this] { return wall_; }, [this] { return steady_; },
                                                          checks_at_once);
  }

  void ask(const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) {
      routers::LoginFailureLimit::Turn turn;
      // Called when the attempt's turn comes, which may be during take_turn or much later, when
      // another attempt is settled. The address is therefore captured by value.
      turn.start = [this, address](routers::LoginFailureLimit::Attempt attempt) {
        started_.push_back(address);
        // The attempt is kept, because letting go of it would give its place back. It stays in
        // flight until the case settles it or the test ends.
        attempts_.push_back(std::make_unique<routers::LoginFailureLimit::Attempt>(std::move(attempt)));
      };
      turn.refuse = [this, address](http::HttpError e) {
        std::string retry_after;
        // The wait travels in a header of the error; without one the text stays empty and the
        // comparison fails.
        for (const auto& [name, value] : e.headers) {
          if (name == "Retry-After") retry_after = value;
        }
        refused_.push_back({address, e.status, retry_after, e.detail.get<std::string>()});
      };
      limit_->take_turn(address, std::move(turn));
    }
  }

  void TearDown() override {
    // Nothing more starts while the attempts still held are given back.
    limit_->close();
    attempts_.clear();
  }

  // The started attempt `i` is hashed and settled.
  void fail(std::size_t i) { attempts_.at(i)->failed(); }
  // Attempts are indexed in the order they started, in step with started_, and not in the order
  // they were asked for. A wrong index throws.
  void succeed(std::size_t i) { attempts_.at(i)->succeeded(); }

  double wall_ = 1'000.0;
  double steady_ = 50.0;
  std::unique_ptr<routers::LoginFailureLimit> limit_;
  std::vector<std::string> started_;
  std::vector<std::unique_ptr<routers::LoginFailureLimit::Attempt>> attempts_;
  std::vector<Refused> refused_;
};

// A free worker takes the check of the address holding the fewest places (its failures and its
// attempts in flight), oldest first: a fresh address goes ahead of the addresses that send many at
// once, and one with a failure behind it goes after the fresh ones but still ahead of those.
TEST_F(LoginTurns, AFreeWorkerTakesTheAddressWithTheFewestPlacesFirst) {
  // With one check at a time, each settled attempt lets exactly one other start, so the order can
  // be read off started_. The first ask starts one and leaves nine waiting, and the second adds
  // ten, which makes 19.
  make(1);
  ask("10.0.0.1", 10);
  ask("10.0.0.2", 10);
  EXPECT_EQ(started_, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(limit_->checks_waiting(), 19u);
  struct Step {
    const char* what;
    std::vector<std::string> asking;
    std::string next;  // started once the running check fails
  } steps[] = {
      {"a fresh address before two with ten in flight", {"10.0.0.3"}, "10.0.0.3"},
      {"of two with ten places taken, the older", {}, "10.0.0.1"},
      {"a fresh address before one with a failure", {"10.0.0.3", "10.0.0.4"}, "10.0.0.4"},
      {"one with a failure before ten in flight", {}, "10.0.0.3"},
      {"then the older of the two again", {}, "10.0.0.1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& address : s.asking) ask(address);
    // With a single worker the last one started is the one running.
    const std::size_t running = started_.size() - 1;
    fail(running);
    // One more than before, since running is the old size less one.
    ASSERT_EQ(started_.size(), running + 2);
    EXPECT_EQ(started_.back(), s.next);
  }
  // Its checks failed in the second and the fifth step.
  EXPECT_EQ(limit_->failures_of("10.0.0.3"), 2u);
  EXPECT_TRUE(refused_.empty());
}

// An address's attempts beyond its ten places wait for one: a login lets the next in, failures
// keep the places taken, and once ten failures are kept those still waiting are refused 429 with
// the wait the failures give.
TEST_F(LoginTurns, AttemptsBeyondTheAddressesPlacesWaitForOne) {
  // A hundred checks may run at once, so what holds attempts back here is the address's own ten
  // places and not the workers.
  make(100);
  const std::string a = "192.0.2.10";
  ask(a, 13);
  EXPECT_EQ(started_.size(), 10u);
  EXPECT_EQ(limit_->waiting_for_place_of(a), 3u);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::size_t started, waiting, failures, in_flight, refused;
  };
  // The login empties a place and the eleventh starts. Nine failures and one attempt in flight
  // then fill all ten places, so two go on waiting. The tenth failure leaves no place that could
  // come free soon, and both are refused.
  const std::vector<Step> steps = {
      {"a login lets one in", [&] { succeed(0); }, 11, 2, 0, 10, 0},
      {"failures keep the places", [&] { for (std::size_t i = 1; i < 10; ++i) { wall_ += 1; fail(i); } }, 11, 2, 9, 1, 0},
      {"the tenth refuses the waiting", [&] { wall_ = 1'020.5; fail(10); }, 11, 0, 10, 0, 2},
      {"a later attempt is refused at once", [&] { wall_ = 1'030.0; ask(a); }, 11, 0, 10, 0, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(started_.size(), s.started);
    EXPECT_EQ(limit_->waiting_for_place_of(a), s.waiting);
    EXPECT_EQ(limit_->failures_of(a), s.failures);
    EXPECT_EQ(limit_->in_flight_of(a), s.in_flight);
    EXPECT_EQ(refused_.size(), s.refused);
  }
  // The first failure was at 1 001: 300 s from it.
  const std::string expected[] = {"280", "280", "271"};
  // 1001 + 300 - 1020.5 is 280.5, cut to 280, for the two that were waiting; the attempt made at
  // 1030 gets 271.
  for (std::size_t i = 0; i < refused_.size(); ++i) {
    EXPECT_EQ(refused_[i].status, 429);
    EXPECT_EQ(refused_[i].retry_after, expected[i]);
    EXPECT_EQ(refused_[i].detail, "تم تجاوز عدد محاولات الدخول — انتظر " + expected[i] + " ثانية");
  }
  // The plain check of the limit agrees with what the turns did.
  EXPECT_THROW(limit_->_check_rate_limit(a), http::HttpError);
}

// The line of checks holds 64 in all. Past it the newcomer is refused 503 with a wait, unless a
// waiting check ranks below it, which is refused in its place; a check waiting 30 s is refused;
// at the stop every waiting attempt is refused and so is every later one.
TEST_F(LoginTurns, TheLineOfChecksIsBounded) {
  make(1);
  // Seventy attempts: one runs, 64 wait and five are refused. No address goes beyond its ten
  // places, so the bound on the line is what refuses them.
  for (int i = 0; i < 7; ++i) ask("10.0.1." + std::to_string(i), 10);
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(limit_->checks_waiting(), 64u);
  ASSERT_EQ(refused_.size(), 5u);
  std::size_t in_flight = 0;
  for (int i = 0; i < 7; ++i) in_flight += limit_->in_flight_of("10.0.1." + std::to_string(i));
  // The one running and the 64 waiting. If the five refused still held places, the sum would be
  // 70.
  EXPECT_EQ(in_flight, 65u) << "a refused attempt gives its place back";
  for (const Refused& r : refused_) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.detail, "الخادم مشغول بمحاولات دخول كثيرة، أعد المحاولة بعد " + r.retry_after + " ثانية");
    // The wait is never 0 and does not exceed the 30 s a check may spend in line.
    EXPECT_GE(std::stoi(r.retry_after), 1);
    EXPECT_LE(std::stoi(r.retry_after), 30);
  }

  // A fresh address ranks below them all: one of theirs is refused for it.
  ask("10.0.2.1");
  // One goes out for one coming in, so the line stays at its bound.
  ASSERT_EQ(refused_.size(), 6u);
  EXPECT_NE(refused_.back().address, "10.0.2.1");
  EXPECT_EQ(limit_->checks_waiting(), 64u);
  fail(0);
  // It came last and still starts first, since it holds one place while the others hold several.
  EXPECT_EQ(started_.back(), "10.0.2.1");

  // Thirty seconds on, what still waits is refused at the next change.
  steady_ += 30;
  fail(1);
  EXPECT_EQ(limit_->checks_waiting(), 0u);
  // The start of the fresh address left 63 in line, and all of them have now waited the full 30 s.
  EXPECT_EQ(refused_.size(), 6u + 63u);
  EXPECT_EQ(refused_.back().status, 503);

  // One check runs, nine wait for the worker and two wait for a place, so closing has attempts of
  // both kinds to refuse.
  ask("10.0.3.1", 12);
  EXPECT_EQ(limit_->waiting_for_place_of("10.0.3.1"), 2u);
  limit_->close();
  ask("10.0.3.2");
  EXPECT_EQ(limit_->waiting_for_place_of("10.0.3.1"), 0u);
  EXPECT_EQ(limit_->checks_waiting(), 0u);
  // Nine and two refused by the close and one asked after it make twelve. The one running is not
  // refused.
  ASSERT_EQ(refused_.size(), 6u + 63u + 12u);
  EXPECT_EQ(refused_.back().address, "10.0.3.2");
  EXPECT_EQ(refused_.back().detail, "الخادم يتوقف، أعد المحاولة");
}

// A crowd of fresh addresses, one wrong attempt each, fills the line; a desk's first attempt from
// an address that has logged in before ranks alike, yet a stranger's check is refused in its
// place and the desk's goes next. Only among equals: with a failure behind it the desk's next
// attempt goes after the strangers'. An address whose login was the oldest of the last 1 024 is
// forgotten and ties as a stranger.
TEST_F(LoginTurns, AnAddressThatLoggedInBeforeGoesFirstAmongEquals) {
  make(1);
  const std::string desk = "10.0.5.1";
  // The login that makes the desk's address a known one. It also leaves no failure behind, so its
  // next attempt holds a single place like a stranger's.
  ask(desk);
  succeed(0);
  ask("10.0.9.0");  // running
  // Sixty-four strangers with one place each fill the line exactly, so the next attempt has to
  // push one out or be refused.
  for (int i = 1; i <= 64; ++i) ask("10.0.9." + std::to_string(i));
  ASSERT_EQ(limit_->checks_waiting(), 64u);
  ASSERT_TRUE(refused_.empty());

  ask(desk);
  ASSERT_EQ(refused_.size(), 1u);
  EXPECT_EQ(refused_.back().address, "10.0.9.64") << "the newest stranger, not the desk";
  EXPECT_EQ(refused_.back().status, 503);
  fail(1);
  EXPECT_EQ(started_.back(), desk) << "ahead of 63 strangers that came first";

  fail(2);  // the desk's attempt was wrong: its next ranks below the strangers'
  EXPECT_EQ(started_.back(), "10.0.9.1");
  ask(desk);
  // The desk now holds two places, its failure and its waiting attempt, against one for each
  // stranger, so being known no longer helps it.
  for (std::size_t running = 3; running < 6; ++running) {
    fail(running);
    EXPECT_NE(started_.back(), desk) << running;
  }

  // Past the bound the desk's address is forgotten: its attempt ties with a stranger's and waits
  // behind it.
  limit_->close();
  // Done after the close, so that giving the attempts back starts nothing. The new limit made
  // below remembers no addresses.
  attempts_.clear();
  started_.clear();
  refused_.clear();
  make(1);
  ask(desk);
  succeed(0);
  for (std::size_t i = 0; i < routers::LoginFailureLimit::kKnownAddresses; ++i) {
    ask("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    succeed(started_.size() - 1);
  }
  const std::size_t running = started_.size();
  ask("10.0.9.200");
  ask("10.0.9.201");
  ask(desk);
  fail(running);
  // Both waiting addresses hold one place and neither is known, so the one that asked first goes.
  // A desk still remembered would have gone ahead.
  EXPECT_EQ(started_.back(), "10.0.9.201");
  EXPECT_TRUE(refused_.empty());
}

TEST_F(Backend, ForwardedForCountsOnlyWhenTrusted) {
  // Ten different forwarded addresses, one each, would stay far from the limit if the header were
  // believed.
  for (int i = 0; i < 10; ++i) login("admin", "wrong", "192.0.2.10", {{"x-forwarded-for", "198.51.100." + std::to_string(i)}});
  // Not trusted: all ten counted against the socket's address, whatever the header says.
  EXPECT_EQ(limit_->failures_of("192.0.2.10"), 10u);
  EXPECT_EQ(login("admin", "admin-pass", "192.0.2.10", {{"x-forwarded-for", "203.0.113.1"}}).status, 429);

  routers::AuthSettings trusted;
  trusted.trust_proxy_headers = true;
  build_app(trusted);
  // The limit is the same object as before and still holds ten failures for the socket's address.
  // The login succeeds because the forwarded address is now the one counted.
  EXPECT_EQ(login("admin", "admin-pass", "192.0.2.10", {{"x-forwarded-for", "203.0.113.1"}}).status, 200);
  EXPECT_EQ(login("admin", "wrong", "192.0.2.10", {{"x-forwarded-for", " 203.0.113.7 , 10.0.0.1"}}).status, 401);
  // The first entry of the list is taken, without the blanks around it.
  EXPECT_EQ(limit_->failures_of("203.0.113.7"), 1u);
}

// A blank first entry falls back to the socket's address and not to the next entry in the list,
// and an empty socket address becomes "unknown", so there is some text to count under in each of
// these cases.
TEST(ClientAddress, FromTheSocketUnlessProxyHeadersAreTrusted) {
  struct Case {
    std::optional<std::string> forwarded;
    std::string peer;
    bool trusted;
    std::string expected;
  } cases[] = {
      {"203.0.113.5, 10.0.0.1", "127.0.0.1", false, "127.0.0.1"},
      {"203.0.113.5, 10.0.0.1", "127.0.0.1", true, "203.0.113.5"},
      {"  203.0.113.5  ", "127.0.0.1", true, "203.0.113.5"},
      {"   ", "127.0.0.1", true, "127.0.0.1"},
      {" , 10.0.0.1", "127.0.0.1", true, "127.0.0.1"},
      {std::nullopt, "::1", true, "::1"},
      {std::nullopt, "", false, "unknown"},
      {"   ", "", true, "unknown"},
  };
  for (const auto& c : cases) {
    http::Request req("POST", "/auth/login");
    req.peer_address = c.peer;
    // The header is left out entirely for nullopt, which is a different case from one that is
    // present but blank.
    if (c.forwarded) req.headers.emplace_back("x-forwarded-for", *c.forwarded);
    EXPECT_EQ(routers::detail::_client_ip_from_request(req, c.trusted), c.expected) << c.forwarded.value_or("-");
  }
}

// Upper and lower case are alike in the switches, but " true" with a blank is not taken as true,
// whereas the SameSite and domain texts are trimmed. An unknown SameSite falls back to lax, and a
// blank domain counts as none.
TEST(AuthSettings, ReadFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool secure;
    std::string same_site;
    std::optional<std::string> domain;
    bool trust;
  } cases[] = {
      {{}, false, "lax", std::nullopt, false},
      {{{"COOKIE_SECURE", "TRUE"}, {"COOKIE_SAMESITE", " Strict "}, {"COOKIE_DOMAIN", " shop.lan "}, {"TRUST_PROXY_HEADERS", "True"}},
       true, "strict", "shop.lan", true},
      {{{"COOKIE_SECURE", " true"}, {"COOKIE_SAMESITE", "bogus"}, {"COOKIE_DOMAIN", "   "}, {"TRUST_PROXY_HEADERS", "yes"}},
       false, "lax", std::nullopt, false},
      {{{"COOKIE_SAMESITE", "NONE"}}, false, "none", std::nullopt, false},
  };
  const char* names[] = {"COOKIE_SECURE", "COOKIE_SAMESITE", "COOKIE_DOMAIN", "TRUST_PROXY_HEADERS"};
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case starts by removing what the one
    // before it set, and the last loop leaves nothing to later tests.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const auto s = routers::read_auth_settings();
    EXPECT_EQ(s.cookie_secure, c.secure);
    EXPECT_EQ(s.cookie_samesite, c.same_site);
    EXPECT_EQ(s.cookie_domain, c.domain);
    EXPECT_EQ(s.trust_proxy_headers, c.trust);
  }
  for (const char* n : names) ::unsetenv(n);
}

// ---- user management ---------------------------------------------------------------------------

TEST_F(Backend, UserRoutesByRole) {
  // An unfinished JSON text: a number and the closing part are added in the loop, so the new
  // user's name is made there.
  const std::string create = R"({"name":"n","username":"u-)";
  struct Route {
    std::string method, target, body;
    int admin_status;
  } routes[] = {
      {"GET", "/users", "", 200},
      {"POST", "/users", "", 200},
      {"PUT", "/users/" + std::to_string(cashier_), R"({"phone":"0599"})", 200},
      {"DELETE", "/users/" + std::to_string(supervisor_ + 100), "", 404},
  };
  int n = 0;
  for (const auto& route : routes) {
    // The body is the same for all four senders. Had one of the refused requests created the user,
    // the administrator's request would find the name taken and answer 400.
    const std::string body = route.method == "POST" ? create + std::to_string(++n) + R"(","password":"p"})" : route.body;
    const Call call{route.method, route.target, body, {}};
    auto r = send(call);
    EXPECT_EQ(r.status, 401) << route.method << " " << route.target;
    EXPECT_EQ(detail(r), kLoginFirst);
    for (std::int64_t who : {cashier_, supervisor_}) {
      r = as(who, call);
      EXPECT_EQ(r.status, 403) << route.method << " " << route.target << " as " << who;
      EXPECT_EQ(detail(r), kAdminOnly);
    }
    // The last route names a user who does not exist. The others got 401 and 403 for it, so the
    // role is checked before the row is looked for.
    EXPECT_EQ(as(admin_, call).status, route.admin_status) << route.method << " " << route.target << " " << body;
  }
  for (std::int64_t who : {cashier_, supervisor_, admin_}) {
    const auto r = as(who, {"GET", "/users/me"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r)["id"], who);
  }
  EXPECT_EQ(send({"GET", "/users/me"}).status, 401);
}

TEST_F(Backend, CreateMakesACashierByDefaultAndRefusesATakenName) {
  auto r = as(admin_, {"POST", "/users", R"({"name":"سارة","username":"sara","password":"s-pass","cashier_number":"4"})"});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json made = body(r);
  // The id is taken from the answer itself, being the one value not known beforehand. The cashier
  // number sent as the text "4" comes back as a number.
  EXPECT_EQ(made.dump(), Json({{"id", made["id"]},
                               {"name", "سارة"},
                               {"username", "sara"},
                               {"phone", nullptr},
                               {"role", "cashier"},
                               {"cashier_number", 4},
                               {"is_active", true}})
                             .dump());
  const models::User stored = user(made["id"].get<std::int64_t>());
  // Made by the route, so at the full cost of 12, unlike the fixture's users.
  EXPECT_EQ(stored.hashed_password.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(stored.created_at.has_value());
  EXPECT_EQ(login("sara", "s-pass").status, 200);

  // Taken, also by a deactivated account.
  sql("UPDATE users SET is_active = 0 WHERE username = 'sara'");
  // A deactivated account keeps its row and so its name.
  r = as(admin_, {"POST", "/users", R"({"name":"x","username":"sara","password":"p"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "اسم المستخدم موجود مسبقاً");

  r = as(admin_, {"POST", "/users", R"({"name":"x","username":"boss","password":"p","role":" Supervisor "})"});
  EXPECT_EQ(body(r)["role"], "supervisor");
}

TEST_F(Backend, ANameTakenWhileThePasswordIsHashedAnswersTheNameTakenText) {
  // The request is taken in two halves to reach the gap between the check of the name and the
  // insert.
  auto req = make({"POST", "/users", R"({"name":"a","username":"late","password":"p"})",
                   {{"authorization", "Bearer " + token_for(admin_)}}});
  http::Response pending = app_->handle(*req);
  ASSERT_TRUE(pending.goes_on<http::Response::OffLoop>());  // the name was free when checked
  // Takes the name in a session of its own while the answer is still pending, as a second request
  // could.
  add_user("other", "late", "q", "cashier");
  const auto r = finish_request(*app_, *req, std::move(pending));
  // The insert is refused late, but the client gets the same status and text as when the name was
  // taken from the start, not a server error.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "اسم المستخدم موجود مسبقاً");
  db::Session s = engine_->session();
  // The one row is the rival's; the late request left nothing behind.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM users WHERE username = 'late'"), 1);
}

// Each body or path is refused with 422 before anything is written. A NUL in a password is caught
// here as a validation fault, so it does not reach the hashing, which would throw.
TEST_F(Backend, RefusedUserBodies) {
  const std::string put = "/users/" + std::to_string(cashier_);
  struct Case {
    std::string method, target, body;
    std::string loc;
  } cases[] = {
      {"POST", "/users", R"({"name":"n","username":"u"})", R"(["body","password"])"},
      {"POST", "/users", R"({"name":"n","username":"u","password":"p","role":"manager"})", R"(["body","role"])"},
      {"POST", "/users", R"({"name":"n","username":"u","password":"p\u0000x"})", R"(["body","password"])"},
      {"PUT", put, R"({"role":"boss"})", R"(["body","role"])"},
      {"PUT", put, R"({"role":null})", R"(["body","role"])"},
      {"PUT", put, R"({"is_active":null})", R"(["body","is_active"])"},
      {"PUT", put, R"({"name":null})", R"(["body","name"])"},
      {"PUT", put, R"({"password":null})", R"(["body","password"])"},
      {"PUT", "/users/abc", R"({})", R"(["path","user_id"])"},
      {"DELETE", "/users/abc", "", R"(["path","user_id"])"},
  };
  // The rows before and after are compared, since one of the refused updates asks for another role
  // and one for a null in is_active.
  const models::User before = user(cashier_);
  for (const auto& c : cases) {
    const auto r = as(admin_, {c.method, c.target, c.body});
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(body(r)["detail"][0]["loc"].dump(), c.loc) << c.body;
  }
  const auto r = as(admin_, {"POST", "/users", R"({"name":"n","username":"u","password":"p","role":"manager"})"});
  EXPECT_EQ(body(r)["detail"][0]["msg"], "Value error, الدور يجب أن يكون admin أو supervisor أو cashier");
  const models::User after = user(cashier_);
  EXPECT_EQ(after.role, before.role);
  EXPECT_EQ(after.is_active, before.is_active);
}

TEST_F(Backend, UpdateAppliesOnlyTheSentKeys) {
  const std::string target = "/users/" + std::to_string(cashier_);
  // Gives both optional columns a value, so that leaving them alone can be told from clearing
  // them.
  sql("UPDATE users SET phone = '0500', cashier_number = 3 WHERE id = " + std::to_string(cashier_));
  const models::User before = user(cashier_);

  auto r = as(admin_, {"PUT", target, "{}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["phone"], "0500");
  // An empty body is a valid update that changes nothing; in particular the password is not hashed
  // anew, which would give another text.
  EXPECT_EQ(user(cashier_).hashed_password, before.hashed_password);

  r = as(admin_, {"PUT", target, R"({"password":"new-pass","username":"ignored"})"});
  ASSERT_EQ(r.status, 200);
  const models::User after = user(cashier_);
  EXPECT_NE(after.hashed_password, before.hashed_password);
  // The username is not one of the keys an update takes, so it is passed over without a refusal.
  EXPECT_EQ(after.username, "cash");
  EXPECT_EQ(after.name, before.name);
  EXPECT_EQ(after.phone, before.phone);
  EXPECT_EQ(after.cashier_number, before.cashier_number);
  // The old password stops working at once, and the new one works.
  EXPECT_EQ(login("cash", "cash-pass").status, 401);
  EXPECT_EQ(login("cash", "new-pass").status, 200);

  // Null clears the two columns that may be empty, in contrast to the empty body above, which kept
  // the phone.
  r = as(admin_, {"PUT", target, R"({"phone":null,"cashier_number":null,"role":"supervisor","name":"جديد"})"});
  EXPECT_EQ(body(r).dump(), Json({{"id", cashier_},
                                  {"name", "جديد"},
                                  {"username", "cash"},
                                  {"phone", nullptr},
                                  {"role", "supervisor"},
                                  {"cashier_number", nullptr},
                                  {"is_active", true}})
                                .dump());

  r = as(admin_, {"PUT", "/users/4242", R"({"name":"x"})"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "المستخدم غير موجود");
}

TEST_F(Backend, DeleteDeactivatesAndAPutReactivates) {
  const std::string target = "/users/" + std::to_string(cashier_);
  const std::string cashier_token = token_for(cashier_, "cashier");
  // The second round finds the account already inactive and answers the same, so a repeated
  // request does no harm.
  for (int i = 0; i < 2; ++i) {
    const auto r = as(admin_, {"DELETE", target});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  EXPECT_EQ(user(cashier_).is_active, false);
  EXPECT_EQ(detail(send({"GET", "/users/me", "", {{"authorization", "Bearer " + cashier_token}}})), "الحساب موقوف");
  // The guard and the login each have their own text for a disabled account; the two differ by one
  // letter.
  EXPECT_EQ(detail(login("cash", "cash-pass")), "الحساب موقف");

  const auto list = body(as(admin_, {"GET", "/users"}));
  // The row is still listed after the deletion, marked inactive.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["is_active"], false);

  EXPECT_EQ(body(as(admin_, {"PUT", target, R"({"is_active":true})"}))["is_active"], true);
  // The token from before the deactivation works again: switching an account off blocks it through
  // the row and does not end its tokens, as a new password does.
  EXPECT_EQ(send({"GET", "/users/me", "", {{"authorization", "Bearer " + cashier_token}}}).status, 200);

  EXPECT_EQ(as(admin_, {"DELETE", "/users/4242"}).status, 404);
  // An administrator may switch himself off; his next request is refused.
  EXPECT_EQ(as(admin_, {"DELETE", "/users/" + std::to_string(admin_)}).status, 200);
  // The helper makes a new, valid token for this request, so the refusal comes from the row.
  EXPECT_EQ(detail(as(admin_, {"GET", "/users/me"})), "الحساب موقوف");
}

}  // namespace
}  // namespace zentill
