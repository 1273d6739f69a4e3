/*
 * Checks how cross-origin requests are judged and answered, and how cookie header values are
 * written. A policy joins a list of exact origins with an optional pattern; is_allowed gives the
 * verdict, preflight answers the browser's advance question, and decorate adds headers to an
 * answer that already exists. The tests of the answers use the application's built-in policy, so
 * they depend on its defaults. The cookie test stands apart and compares whole header values,
 * attribute order included.
 */
#include "framework/http/cookies.hpp"
#include "framework/http/cors.hpp"
#include "app.hpp"
#include "app_detail.hpp"

#include <gtest/gtest.h>

namespace zentill::http {
namespace {

CorsPolicy builtin() {
  return CorsPolicy(backend_app::default_cors_origins(), backend_app::default_cors_origin_pattern());
}

TEST(Cors, BuiltInListAndPattern) {
  CorsPolicy p = builtin();
  // The refused entries are near misses of the accepted ones: 172.15 and 172.32 lie just outside
  // the range 172.16 to 172.31, and one host merely begins with a local address. They show that
  // the whole origin must match, not a part of it.
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://192.168.1.20:8000", true},
      {"http://172.20.0.5", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://10.0.0.7:5173", true},
      {"http://127.0.0.1:9999", true},
      {"https://zentill.localhost", true},
      {"zentill://localhost", true},
      {"http://localhost:5173", true},
      {"http://localhost:3000", false},
      {"http://172.32.0.5", false},
      {"http://172.15.0.5", false},
      {"https://192.168.1.20.evil.com", false},
      {"https://192.168.1.20:8000/", false},
      {"ftp://192.168.1.20", false},
      {"http://192.169.1.20", false},
      {"http://8.8.8.8", false},
      {"http://1234.0.0.1", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.is_allowed(c.origin), c.allowed) << c.origin;
  EXPECT_EQ(backend_app::default_cors_origins().size(), 13u);
}

TEST(Cors, OriginListFromTheEnvironment) {
  using backend_app::detail::_parse_cors_origins;
  // Blanks and trailing slashes are stripped from each item, so this text leaves no item at all. A
  // setting that names no origin gives the built-in list, just as an absent one does, and not an
  // empty list.
  EXPECT_EQ(_parse_cors_origins(std::string(" , /, ,// ")), backend_app::default_cors_origins());
  EXPECT_EQ(_parse_cors_origins(std::string("")), backend_app::default_cors_origins());
  EXPECT_EQ(_parse_cors_origins(std::nullopt), backend_app::default_cors_origins());
  EXPECT_EQ(_parse_cors_origins(std::string(" https://a.example/ ,http://b.example//,")),
            (std::vector<std::string>{"https://a.example", "http://b.example"}));
}

TEST(Cors, EmptyPatternMatchesNothingButTheList) {
  CorsPolicy p({"https://a.example"}, std::nullopt);
  EXPECT_TRUE(p.is_allowed("https://a.example"));
  EXPECT_FALSE(p.is_allowed("http://192.168.1.2"));
}

TEST(Cors, PreflightAnswers) {
  CorsPolicy p = builtin();
  Request ok("OPTIONS", "/auth/login");
  ok.headers = {{"origin", "http://192.168.0.9:8000"},
                {"access-control-request-method", "POST"},
                {"access-control-request-headers", "authorization,content-type"}};
  auto r = p.preflight(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The caller's own origin is repeated rather than "*", because browsers refuse the wildcard when
  // credentials are allowed. The answer then differs by origin, which is why Vary must name it to
  // caches.
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), std::optional<std::string>("http://192.168.0.9:8000"));
  EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), std::optional<std::string>("true"));
  EXPECT_EQ(r->header("Access-Control-Allow-Headers"), std::optional<std::string>("authorization,content-type"));
  EXPECT_EQ(r->header("Vary"), std::optional<std::string>("Origin"));

  Request bad("OPTIONS", "/auth/login");
  bad.headers = {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}};
  auto refused = p.preflight(bad);
  // A refused preflight is still an answer, with status 400; an empty result means that the
  // request was no preflight.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(refused->header("Access-Control-Allow-Origin"));

  Request plain_options("OPTIONS", "/auth/login");
  plain_options.headers = {{"origin", "http://192.168.0.9"}};
  EXPECT_FALSE(p.preflight(plain_options));  // no requested method: an ordinary request
}

TEST(Cors, SimpleRequestsEchoAllowedOriginsAndAddVary) {
  CorsPolicy p = builtin();
  Request req("GET", "/");
  req.headers = {{"origin", "https://127.0.0.1:8000"}};
  Response res = json_response("x");
  // Set before decorate runs, to show that Origin is appended to an existing Vary and does not
  // replace it.
  res.set_header("Vary", "Accept-Encoding");
  p.decorate(req, res);
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), std::optional<std::string>("https://127.0.0.1:8000"));
  EXPECT_EQ(res.header("Vary"), std::optional<std::string>("Accept-Encoding, Origin"));

  Request foreign("GET", "/");
  foreign.headers = {{"origin", "https://evil.example"}};
  Response res2 = json_response("x");
  p.decorate(foreign, res2);
  EXPECT_FALSE(res2.header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res2.header("Vary"));

  Request same_origin("GET", "/");
  Response res3 = json_response("x");
  p.decorate(same_origin, res3);
  // Without an Origin header nothing is added. The check also relies on json_response leaving the
  // header list empty.
  EXPECT_TRUE(res3.headers.empty());
}

TEST(Cookies, SetAndDeleteCarryTheirAttributes) {
  CookieOptions o;
  o.max_age = 604800;
  o.http_only = true;
  o.same_site = "lax";
  EXPECT_EQ(set_cookie_value("pos_token", "a.b.c", o), "pos_token=a.b.c; HttpOnly; Max-Age=604800; Path=/; SameSite=lax");
  o.secure = true;
  o.domain = "shop.lan";
  o.same_site = "none";
  EXPECT_EQ(set_cookie_value("pos_token", "t", o),
            "pos_token=t; Domain=shop.lan; HttpOnly; Max-Age=604800; Path=/; SameSite=none; Secure");
  // Deleting sends an empty quoted value that has already expired. Path is still sent, since a
  // browser replaces a cookie only when name, domain and path agree.
  EXPECT_EQ(delete_cookie_value("pos_token", CookieOptions{}),
            "pos_token=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=lax");
  // A semicolon ends the value in a Set-Cookie header, so the rest would be read as an attribute;
  // the value is refused by an exception instead.
  EXPECT_THROW(set_cookie_value("pos_token", "a;b", o), std::invalid_argument);
}

}  // namespace
}  // namespace zentill::http
