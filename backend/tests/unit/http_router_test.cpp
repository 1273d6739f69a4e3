/*
 * Follows a request from its target to its answer: parsing, the choice of a route, the handler,
 * and the turning of exceptions into answers. Some tests call the router directly and see its own
 * statuses; others go through App::handle, which also answers for what a handler throws, or
 * App::before_body, which judges a request by its head alone. Routes are tried in the order of
 * registration, so the order of the registering lines is part of what a test checks and must not
 * be rearranged.
 */
#include "framework/http/app.hpp"
#include "framework/http/router.hpp"
#include "framework/records/errors.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

namespace zentill::http {
namespace {

// Goes to the router without an App around it, so the 404, 405 and 307 answers seen through it are
// the router's own.
Response call(const Router& router, const std::string& method, const std::string& target) {
  Request req(method, target);
  return router.dispatch(req);
}

// Parsing throws on text that is not JSON, so this suits JSON answers only; the plain text of a
// 500 is compared directly.
Json body_of(const Response& r) { return Json::parse(r.body); }

TEST(Router, MatchesInRegistrationOrderWithDecodedParameters) {
  Router r;
  std::vector<std::string> seen;
  r.get("/users/me", [&](Request&) { seen.push_back("me"); return json_response("me"); });
  r.get("/users/{user_id:int}", [&](Request& q) { seen.push_back("id " + q.path_param("user_id")); return json_response("id"); });
  r.get("/ws/{token}", [&](Request& q) { seen.push_back("token " + q.path_param("token")); return json_response("t"); });

  EXPECT_EQ(call(r, "GET", "/users/me").status, 200);
  // The segment is decoded to "12" before the integer check, so encoded digits still fit an int
  // parameter.
  EXPECT_EQ(call(r, "GET", "/users/%31%32").status, 200);
  EXPECT_EQ(call(r, "GET", "/ws/a%20b?x=1").status, 200);
  // The statuses are alike for all three handlers; this list proves which one ran, in what order,
  // and with which decoded value.
  EXPECT_EQ(seen, (std::vector<std::string>{"me", "id 12", "token a b"}));
}

// Routes that start with a parameter sit before, between and after routes that start with a
// literal: whichever was registered first answers, whatever the path's first segment.
TEST(Router, FirstRegisteredWinsAcrossLiteralAndParameterFirstSegments) {
  Router r;
  r.get("/a/one", [](Request&) { return json_response("a-one"); });
  r.get("/{kind}/one", [](Request& q) { return json_response("kind-one " + q.path_param("kind")); });
  r.get("/b/one", [](Request&) { return json_response("b-one"); });  // shadowed by the one above
  r.get("/a/{x}", [](Request& q) { return json_response("a-x " + q.path_param("x")); });
  r.post("/{kind}/two", [](Request&) { return json_response("kind-two"); });
  // A GET of "/c/two" also fits the path of the POST route above. A wrong method there must not
  // end the search, or this route would answer 405.
  r.get("/c/two", [](Request&) { return json_response("c-two"); });
  r.mount("/files", [](Request& q) { return json_response("files " + q.path_param("path")); });
  // A path parameter takes slashes and also the empty rest, so "/" gives "rest " with nothing
  // after the blank. It is registered for GET only, which is why DELETE of "/a/one" is a 405.
  r.get("/{rest:path}", [](Request& q) { return json_response("rest " + q.path_param("rest")); });
  r.get("/", [](Request&) { return json_response("root"); });  // shadowed by the catch-all
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/a/one", 200, "a-one"},
      {"GET", "/b/one", 200, "kind-one b"},
      {"GET", "/z/one", 200, "kind-one z"},
      {"GET", "/a/two", 200, "a-x two"},
      {"GET", "/c/two", 200, "c-two"},
      {"POST", "/c/two", 200, "kind-two"},
      {"POST", "/new/two", 200, "kind-two"},
      {"GET", "/files/x/y", 200, "files x/y"},
      {"GET", "/q/r/s", 200, "rest q/r/s"},
      {"GET", "/", 200, "rest "},
      {"DELETE", "/a/one", 405, ""},
  };
  for (const auto& c : cases) {
    Response res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // The bodies are compared for successful answers only; the table leaves the body of the 405
    // blank.
    if (c.status == 200) {
      EXPECT_EQ(body_of(res), Json(c.body)) << c.method << " " << c.target;
    }
  }
}

// Under many routes, each first segment still finds its own: the 405, the redirect to the other
// slash form and the 404 look at the same routes as the match does.
TEST(Router, ManyRoutesAnswerMatchWrongMethodRedirectAndMiss) {
  Router r;
  // Gives 600 routes under 200 different first segments, r0 to r199, three to each.
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    // The number is captured by value because the handler outlives this turn of the loop; a
    // reference would dangle.
    r.get("/r" + n + "/items", [n](Request&) { return json_response("get " + n); });
    r.put("/r" + n + "/items/{id:int}", [n](Request& q) { return json_response("put " + n + " " + q.path_param("id")); });
    r.get("/r" + n + "/slash/", [n](Request&) { return json_response("slash " + n); });
  }
  EXPECT_EQ(body_of(call(r, "GET", "/r0/items")), "get 0");
  EXPECT_EQ(body_of(call(r, "GET", "/r199/items")), "get 199");
  EXPECT_EQ(body_of(call(r, "PUT", "/r77/items/5")), "put 77 5");
  EXPECT_EQ(call(r, "DELETE", "/r77/items").status, 405);
  // This path is registered for PUT only, so a GET finds the path but not the method.
  EXPECT_EQ(call(r, "GET", "/r77/items/5").status, 405);
  Response redirect = call(r, "GET", "/r150/slash");
  // Status 307 makes the client repeat the request with the same method and body.
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), std::optional<std::string>("/r150/slash/"));
  // One past the last registered number: the path starts with the text "/r20", but segments are
  // compared whole. The next path names a segment that exists only in second place.
  EXPECT_EQ(call(r, "GET", "/r200/items").status, 404);
  EXPECT_EQ(call(r, "GET", "/items").status, 404);
}

// WebSocket routes share first segments with plain routes; the access log hides the credential
// in a redacted route's path and shows every other target as sent.
TEST(Router, WebSocketLookupAndLogTargetAmongPlainRoutes) {
  Router r;
  r.get("/ws/status", [](Request&) { return json_response("status"); });
  WebSocketHandlers open;
  r.websocket("/ws/open/{name}", open);
  WebSocketHandlers secret;
  // Only this route hides its path in the log; the other two share a handler set without the flag.
  secret.redact_path_in_log = true;
  r.websocket("/ws/{token}", secret);
  r.websocket("/{any}/live", open);

  // The first target fits the redacted route, so the log shows its template and drops the query as
  // well. "/ws/a/b" fits none: it has three segments, and the only template of that length wants
  // "open" as the second.
  struct Case {
    std::string target;
    bool found;
    bool redacted;
    std::string param;  // "name", "token" or "any"
    std::string value;
    std::string logged;
  } cases[] = {
      {"/ws/abc?x=1", true, true, "token", "abc", "/ws/{token}"},
      {"/ws/open/door", true, false, "name", "door", "/ws/open/door"},
      {"/feed/live", true, false, "any", "feed", "/feed/live"},
      {"/ws/a/b", false, false, "", "", "/ws/a/b"},
      {"/nothing", false, false, "", "", "/nothing"},
  };
  for (const auto& c : cases) {
    Request req("GET", c.target);
    // The lookup also fills the request's path parameters, so they can be read only after a route
    // was found.
    const WebSocketHandlers* found = r.find_websocket(req);
    EXPECT_EQ(found != nullptr, c.found) << c.target;
    if (found) {
      EXPECT_EQ(found->redact_path_in_log, c.redacted) << c.target;
      EXPECT_EQ(req.path_param(c.param), c.value) << c.target;
    }
    EXPECT_EQ(r.log_target(req), c.logged) << c.target;
  }
  // Dispatch answers plain routes only, whatever WebSocket route shares the path.
  EXPECT_EQ(body_of(call(r, "GET", "/ws/status")), "status");
}

TEST(Router, IntegerParameterThatDoesNotConvertAnswers422WithItsLocation) {
  // The path fits the template and only the conversion fails, so the answer is a 422 that names
  // the parameter, not a 404. The whole body is compared as text, so the order of its keys counts
  // too.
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
  // A GET route does not serve HEAD, which gets 405 like DELETE. "/items/extra" shows that a plain
  // route is no prefix.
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
  // The template is written decoded, while the target below arrives encoded; matching is done on
  // the decoded path.
  r.get("/a b/", [](Request&) { return json_response("x"); });
  Response res = call(r, "GET", "/a%20b?q=1");
  EXPECT_EQ(res.status, 307);
  // The slash goes in before the query of the target as sent. Building it from the decoded path
  // would put a bare blank into the header.
  EXPECT_EQ(res.header("Location"), std::optional<std::string>("/a%20b/?q=1"));
}

TEST(Router, MountReceivesTheRestOfThePath) {
  Router r;
  r.mount("/static", [](Request& q) { return json_response(q.path_param("path")); });
  EXPECT_EQ(body_of(call(r, "GET", "/static/js/app.js")), "js/app.js");
  // The rest of the path comes without its leading slash, so the mount's own root gives an empty
  // string rather than "/".
  EXPECT_EQ(body_of(call(r, "GET", "/static/")), "");
  EXPECT_EQ(call(r, "GET", "/static").status, 307);  // to "/static/"
}

TEST(App, HttpErrorsAndUnexpectedExceptionsBecomeAnswers) {
  App app;
  app.router.get("/conflict", [](Request&) -> Response {
    // The third argument carries extra headers, which must survive into the answer along with the
    // status and the detail.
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
  // The exception's own text, "disk on fire", stays out of what the client receives.
  EXPECT_EQ(boom.body, "Internal Server Error");
}

// An answer of 500 or more carries its cause for the server's log line; a refusal below 500 none.
// What the request or the answer held (a password in a body, a row's values) never reaches it.
TEST(App, FailuresCarryTheirCauseWithoutWhatTheRequestOrAnswerHeld) {
  App app;
  app.router.post("/parse", [](Request&) -> Response {
    // The text breaks off inside the string. It is 28 bytes long, so the parser meets the end at
    // byte 29, and the cause gives that position without quoting any of the text.
    return json_response(Json::parse(R"({"password": "hunter2-secret)"));
  });
  app.router.get("/misfit", [](Request&) -> Response {
    // The cause keeps the model's name, the error type and its location; the message and the
    // input, which holds the value, are dropped.
    throw records::ResponseError("UserOut", Json::array({{{"type", "string_type"}, {"loc", {"response", "name"}},
                                                          {"msg", "Input should be a valid string"},
                                                          {"input", "hunter2-secret"}}}));
  });
  app.router.get("/disk", [](Request&) -> Response { throw std::runtime_error("database or disk is full"); });
  app.router.get("/refused", [](Request&) -> Response {
    // The second argument is the message for the caller and the third the cause for the log. The
    // two-argument form below has no separate cause, so its message serves as both.
    throw rules::Refusal(500, "خطأ في الحفظ: disk I/O error", "the row was not stored: disk I/O error");
  });
  app.router.get("/plain", [](Request&) -> Response { throw rules::Refusal(503, "تعذر الإرسال"); });
  app.router.get("/http", [](Request&) -> Response { throw HttpError(500, "خطأ: no key"); });
  // An int is no std::exception, so handlers for that family do not catch it; it still has to end
  // as a 500 with a fixed cause.
  app.router.get("/odd", [](Request&) -> Response { throw 7; });
  app.router.get("/rule", [](Request&) -> Response { throw rules::Refusal(400, "قاعدة"); });
  app.router.get("/gone", [](Request&) -> Response { throw HttpError(404, "غير موجود"); });
  struct Case {
    std::string method, target;
    int status;
    std::string cause;
  } cases[] = {
      {"POST", "/parse", 500, "a JSON text did not parse, at byte 29"},
      {"GET", "/misfit", 500, R"(the answer does not fit UserOut: string_type at ["response","name"])"},
      {"GET", "/disk", 500, "database or disk is full"},
      {"GET", "/refused", 500, "the row was not stored: disk I/O error"},
      {"GET", "/plain", 503, "تعذر الإرسال"},
      {"GET", "/http", 500, "خطأ: no key"},
      {"GET", "/odd", 500, "an exception of no known kind"},
      {"GET", "/rule", 400, ""},
      {"GET", "/gone", 404, ""},
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    Response res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.cause, c.cause) << c.target;
    EXPECT_EQ(res.cause.find("hunter2"), std::string::npos) << c.target;
    // The two excluded targets chose their own message for the caller, so their bodies are not the
    // general text. "/plain" drops out by its status, 503.
    if (c.status == 500 && c.target != "/refused" && c.target != "/http") {
      EXPECT_EQ(res.body, "Internal Server Error") << c.target;
    }
  }
}

TEST(Router, RouteOfAFailureNamesTheTemplateOrThePathWithoutItsQuery) {
  Router r;
  r.get("/users/{user_id:int}", [](Request&) { return json_response("x"); });
  r.post("/users/{user_id:int}/reset", [](Request&) { return json_response("x"); });
  r.mount("/static", [](Request&) { return json_response("x"); });
  r.websocket("/ws/{session_token}", WebSocketHandlers{});
  // A matched request is named by its template, so values such as the session token stay out; a
  // mount is named with the path parameter it adds. Where no route fits both path and method, the
  // sent path stands in, cut before the "?".
  struct Case {
    std::string method, target, route;
  } cases[] = {
      {"GET", "/users/7?token=abc", "/users/{user_id:int}"},
      {"POST", "/users/7/reset", "/users/{user_id:int}/reset"},
      {"GET", "/static/js/app.js", "/static/{path:path}"},
      {"GET", "/ws/secret-session?x=1", "/ws/{session_token}"},
      {"DELETE", "/users/7?token=abc", "/users/7"},  // no route of that method
      {"GET", "/nothing?password=p", "/nothing"},
  };
  for (const auto& c : cases) {
    Request req(c.method, c.target);
    EXPECT_EQ(r.route_of(req), c.route) << c.method << " " << c.target;
  }
}

// Before a large body is read, only a route's own head check refuses (with the answer the route
// gives after the body, decorated for cross-origin callers) or vouches; the route itself never runs.
TEST(App, OnlyARoutesHeadCheckRefusesOrVouchesBeforeTheBody) {
  App app;
  app.cors = CorsPolicy({"http://desk"}, std::nullopt);
  // A call of the route would raise this instead of giving the expected verdict.
  const auto never_runs = [](Request&) -> Response { throw std::logic_error("the route ran before its body"); };
  // A head check refuses by throwing and vouches by returning the caller's name. The missing key
  // and the bad key throw different types on purpose: both must turn into the same form of
  // refusal.
  const auto needs_key = [](const Request& r) {
    if (!r.header("x-key")) throw HttpError(401, "بلا مفتاح");
    if (r.header("x-key") != "good") throw rules::Refusal(401, "مفتاح غير صالح");
    return std::string("key-holder");
  };
  Handler checked(never_runs);
  checked.head_check = needs_key;
  app.router.post("/checked", checked);
  app.router.post("/items/{id:int}", checked);
  // Registered from the bare function, so it has no head check and can be neither refused nor
  // vouched for in advance.
  app.router.post("/open", never_runs);
  struct Case {
    const char* what;
    std::string method, target;
    ParamList headers;
    int refused;  // 0: not refused
    std::string detail;
    bool vouched;
  };
  // "/items/abc" is not refused at this stage although its parameter is no integer, and neither
  // are the wrong method and the unknown path. The preflight passes too, since it asks about a
  // POST but is not one.
  const std::vector<Case> cases = {
      {"no key", "POST", "/checked", {}, 401, "بلا مفتاح", false},
      {"a bad key", "POST", "/checked", {{"x-key", "bad"}}, 401, "مفتاح غير صالح", false},
      {"a good key", "POST", "/checked", {{"x-key", "good"}}, 0, "", true},
      {"no key from a desk's origin", "POST", "/checked", {{"origin", "http://desk"}}, 401, "بلا مفتاح", false},
      {"a route without a head check", "POST", "/open", {}, 0, "", false},
      {"a path parameter the router refuses", "POST", "/items/abc", {}, 0, "", false},
      {"a path parameter it accepts", "POST", "/items/7", {}, 401, "بلا مفتاح", false},
      {"the wrong method", "PUT", "/checked", {}, 0, "", false},
      {"no route", "POST", "/nothing", {}, 0, "", false},
      {"a preflight", "OPTIONS", "/checked", {{"origin", "http://desk"}, {"access-control-request-method", "POST"}}, 0,
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req(c.method, c.target);
    req.headers = c.headers;
    const App::BeforeBody verdict = app.before_body(req);
    EXPECT_EQ(verdict.vouched, c.vouched);
    if (c.vouched) {
      EXPECT_EQ(verdict.caller, "key-holder");
    }
    // Must stop the test on a mismatch, because the lines below read the refusal.
    ASSERT_EQ(verdict.refusal.has_value(), c.refused != 0);
    if (!verdict.refusal) continue;
    EXPECT_EQ(verdict.refusal->status, c.refused);
    EXPECT_EQ(body_of(*verdict.refusal), Json({{"detail", c.detail}}));
    // One refused case sends an origin, and its refusal must carry the allowing header, or the
    // browser would hide the 401 from the page. The others must have none.
    const bool cross_origin = req.header("origin").has_value();
    EXPECT_EQ(verdict.refusal->header("Access-Control-Allow-Origin"),
              cross_origin ? std::optional<std::string>("http://desk") : std::nullopt);
  }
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
    // The position counts from zero: in {"a": } the closing brace, where a value was due, is at
    // index 6.
    EXPECT_EQ(e.detail[0]["loc"], Json::array({"body", 6}));
  }
}

TEST(Request, CookiesQueryAndFormsAreDecoded) {
  Request req("GET", "/p?name=%D8%B9%D9%84%D9%8A&x=1&x=2&blank=");
  // The cookies are spread over two headers, so a lookup that stopped at the first would miss
  // "third". The quotes around "q v" are not part of the value.
  req.headers = {{"cookie", "pos_token=abc.def; other=\"q v\""}, {"cookie", "third=3"}};
  EXPECT_EQ(req.query_value("name"), std::optional<std::string>("علي"));
  // When a name is repeated, the last value wins.
  EXPECT_EQ(req.query_value("x"), std::optional<std::string>("2"));
  // A name with nothing after the equals sign is present and empty, which differs from the absent
  // name below.
  EXPECT_EQ(req.query_value("blank"), std::optional<std::string>(""));
  EXPECT_EQ(req.query_value("none"), std::nullopt);
  EXPECT_EQ(req.cookie("pos_token"), std::optional<std::string>("abc.def"));
  EXPECT_EQ(req.cookie("other"), std::optional<std::string>("q v"));
  EXPECT_EQ(req.cookie("third"), std::optional<std::string>("3"));

  // Pairs are split before they are decoded; otherwise the "&" from %26 would cut the password in
  // two. The empty grant_type still counts, hence three items.
  auto form = parse_form_urlencoded("username=a+b&password=p%26w%3D&grant_type=");
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"username", "a b"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"password", "p&w="}));
}

TEST(RequestTarget, PathAndQueryOfPlainAndEncodedTargets) {
  struct Case {
    const char* target;
    const char* path;
    std::size_t query_items;
  };
  // A leading double slash stays part of the path and is not read as a host. A bare "?" gives no
  // query item.
  const Case cases[] = {
      {"/", "/", 0},
      {"/products/12", "/products/12", 0},
      {"/a-b_c.d~e!$&'()*+,;=:@/", "/a-b_c.d~e!$&'()*+,;=:@/", 0},
      {"//double", "//double", 0},
      {"/a%20b", "/a b", 0},
      {"/%D9%85%D9%86%D8%AA%D8%AC", "/\xd9\x85\xd9\x86\xd8\xaa\xd8\xac", 0},
      {"/reports?from=2026-01-01&to=2026-12-31", "/reports", 2},
      {"/x?", "/x", 0},
  };
  for (const auto& c : cases) {
    Request req("GET", c.target);
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.query.size(), c.query_items) << c.target;
  }
  // The constructor itself throws, so no Request exists for these targets: empty, without a
  // leading slash, or holding a raw blank, quote, control byte or fragment.
  for (const char* bad : {"", "products", "/a b", "/a\"b", "/a\x7f", "/a#frag", "*"})
    EXPECT_THROW(Request("GET", bad), HttpError) << bad;
}

}  // namespace
}  // namespace zentill::http
