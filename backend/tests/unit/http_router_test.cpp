#include "framework/http/app.hpp"
#include "framework/http/router.hpp"
#include "framework/records/errors.hpp"

#include <gtest/gtest.h>

namespace zentill::http {
namespace {

Response call(const Router& router, const std::string& method, const std::string& target) {
  Request req(method, target);
  return router.dispatch(req);
}

Json body_of(const Response& r) { return Json::parse(r.body); }

TEST(Router, MatchesInRegistrationOrderWithDecodedParameters) {
  Router r;
  std::vector<std::string> seen;
  r.get("/users/me", [&](Request&) { seen.push_back("me"); return json_response("me"); });
  r.get("/users/{user_id:int}", [&](Request& q) { seen.push_back("id " + q.path_param("user_id")); return json_response("id"); });
  r.get("/ws/{token}", [&](Request& q) { seen.push_back("token " + q.path_param("token")); return json_response("t"); });

  EXPECT_EQ(call(r, "GET", "/users/me").status, 200);
  EXPECT_EQ(call(r, "GET", "/users/%31%32").status, 200);
  EXPECT_EQ(call(r, "GET", "/ws/a%20b?x=1").status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"me", "id 12", "token a b"}));
}

TEST(Router, IntegerParameterThatDoesNotConvertAnswers422WithItsLocation) {
  App app;
  app.router.get("/users/{user_id:int}", [](Request&) { return json_response("x"); });
  Request req("GET", "/users/abc");
  Response res = app.handle(req);
  ASSERT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            R"({"detail":[{"type":"int_parsing","loc":["path","user_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
}

TEST(Router, UnknownPathIs404AndWrongMethodIs405) {
  Router r;
  r.get("/items", [](Request&) { return json_response("x"); });
  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/nothing", 404, "Not Found"},
      {"DELETE", "/items", 405, "Method Not Allowed"},
      {"HEAD", "/items", 405, "Method Not Allowed"},
      {"GET", "/items/extra", 404, "Not Found"},
      {"GET", "/", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    Response res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(res), Json({{"detail", c.detail}})) << c.method << " " << c.target;
  }
}

TEST(Router, TrailingSlashRedirectKeepsTheEncodedTargetAndQuery) {
  Router r;
  r.get("/a b/", [](Request&) { return json_response("x"); });
  Response res = call(r, "GET", "/a%20b?q=1");
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("Location"), std::optional<std::string>("/a%20b/?q=1"));
}

TEST(Router, MountReceivesTheRestOfThePath) {
  Router r;
  r.mount("/static", [](Request& q) { return json_response(q.path_param("path")); });
  EXPECT_EQ(body_of(call(r, "GET", "/static/js/app.js")), "js/app.js");
  EXPECT_EQ(body_of(call(r, "GET", "/static/")), "");
  EXPECT_EQ(call(r, "GET", "/static").status, 307);  // to "/static/"
}

TEST(App, HttpErrorsAndUnexpectedExceptionsBecomeAnswers) {
  App app;
  app.router.get("/conflict", [](Request&) -> Response {
    throw HttpError(409, "موجود مسبقاً", {{"X-Extra", "1"}});
  });
  app.router.get("/boom", [](Request&) -> Response { throw std::runtime_error("disk on fire"); });

  Request a("GET", "/conflict");
  Response conflict = app.handle(a);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(body_of(conflict), Json({{"detail", "موجود مسبقاً"}}));
  EXPECT_EQ(conflict.header("X-Extra"), std::optional<std::string>("1"));

  Request b("GET", "/boom");
  Response boom = app.handle(b);
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
}

TEST(Request, InvalidJsonBodyIs422JsonInvalidWithPosition) {
  Request req("POST", "/x");
  req.body = "{\"a\": }";
  try {
    (void)req.json();
    FAIL() << "expected an error";
  } catch (const records::ValidationError& e) {
    ASSERT_TRUE(e.detail.is_array());
    EXPECT_EQ(e.detail[0]["type"], "json_invalid");
    EXPECT_EQ(e.detail[0]["loc"], Json::array({"body", 6}));
  }
}

TEST(Request, CookiesQueryAndFormsAreDecoded) {
  Request req("GET", "/p?name=%D8%B9%D9%84%D9%8A&x=1&x=2&blank=");
  req.headers = {{"cookie", "pos_token=abc.def; other=\"q v\""}, {"cookie", "third=3"}};
  EXPECT_EQ(req.query_value("name"), std::optional<std::string>("علي"));
  EXPECT_EQ(req.query_value("x"), std::optional<std::string>("2"));
  EXPECT_EQ(req.query_value("blank"), std::optional<std::string>(""));
  EXPECT_EQ(req.query_value("none"), std::nullopt);
  EXPECT_EQ(req.cookie("pos_token"), std::optional<std::string>("abc.def"));
  EXPECT_EQ(req.cookie("other"), std::optional<std::string>("q v"));
  EXPECT_EQ(req.cookie("third"), std::optional<std::string>("3"));

  auto form = parse_form_urlencoded("username=a+b&password=p%26w%3D&grant_type=");
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"username", "a b"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"password", "p&w="}));
}

}  // namespace
}  // namespace zentill::http
