// The transport under a hostile peer, against the real binary started with a 256 KiB stack, so
// that any recursion growing with what the peer sends shows at once: request bodies up to the
// limit and past it over TLS 1.2 and 1.3, floods of WebSocket pings and small frames, and
// refusals of oversized heads that must reach a client which is still sending; and JSON nested
// as deep as it may be, with a stack far smaller still.
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;

const std::vector<std::string> kSmallStack = {"/usr/bin/prlimit", "--stack=262144", "--"};
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kShortBodyLimit = 16 * 1024;

// A shop's database and the real binary on it, started with the small stack.
struct SmallStackShop {
  SmallStackShop() { backend.launch_prefix = kSmallStack; }
  TempDir dir;
  testing::Shop shop{dir.path()};
  BackendProcess backend{{}, dir.path()};
};

std::string login_cashier(const BackendProcess& backend) {
  const HttpReply r = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "username=cash1&password=cash1-pass"});
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  return json::parse(r.body)["access_token"];
}

// A body of exactly `size` bytes for each route.
std::string login_form(std::size_t size) {
  const std::string head = "username=", tail = "&password=x";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}
std::string invoice_json(std::size_t size) {
  const std::string head = R"({"items":[],"customer_name":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Transport, BodiesOfAnySizeUpToTheLimitAreAnsweredAndLargerOnesRefused) {
  SmallStackShop running;
  BackendProcess& backend = running.backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_cashier(backend);

  struct Case {
    std::string target;
    std::size_t size;
    int tls;
  };
  std::vector<Case> cases;
  for (int tls : {12, 13}) {
    for (std::size_t size : {std::size_t{500'000}, std::size_t{1'000'000}, std::size_t{4'000'000}, kBodyLimit, kBodyLimit + 1})
      cases.push_back({"/invoices", size, tls});
    // The login reads its body before any credential: a form's size at most.
    for (std::size_t size : {kShortBodyLimit, kShortBodyLimit + 1, std::size_t{1'000'000}})
      cases.push_back({"/auth/login", size, tls});
  }
  for (std::size_t size : {std::size_t{1'000'000}, kBodyLimit}) cases.push_back({"/no-such-route", size, 13});
  for (const auto& c : cases) {
    const std::string what = c.target + " " + std::to_string(c.size) + " bytes over TLS 1." + std::to_string(c.tls % 10);
    HttpCall call{"POST", c.target, {{"Authorization", "Bearer " + token}}, ""};
    if (c.target == "/invoices") {
      call.headers.emplace_back("Content-Type", "application/json");
      call.body = invoice_json(c.size);
    } else {
      call.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      call.body = login_form(c.size);
    }
    HttpReply r;
    try {
      r = https_request_over(backend.port(), backend.root_ca(), call, c.tls);
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
    if (c.size > (c.target == "/auth/login" ? kShortBodyLimit : kBodyLimit)) {
      EXPECT_EQ(r.status, 413) << what;
    } else {
      // Read whole and answered by the route (or its guard), never refused for its size.
      EXPECT_GE(r.status, 400) << what;
      EXPECT_LT(r.status, 500) << what << ": " << r.body.substr(0, 200);
      EXPECT_NE(r.status, 413) << what;
      if (c.target == "/no-such-route") {
        EXPECT_EQ(r.status, 404) << what;
      }
    }
    ASSERT_TRUE(backend.running()) << what << ": the server died\n" << backend.stderr_text();
  }
  EXPECT_EQ(backend.get("/").status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

// JSON as deep as the parser admits is copied and written back (a 422 echoes it, the scanner link
// writes a field back as text) on the workers and on the loop; with a 32 KiB `ulimit -s`, which
// threads take as their stack, that once killed the process, a stranger's pairing code included.
TEST(Transport, JsonNestedToTheLimitIsAnsweredWhateverTheStackLimit) {
  SmallStackShop running;
  running.backend.launch_prefix = {"/usr/bin/prlimit", "--stack=32768", "--"};
  BackendProcess& backend = running.backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_cashier(backend);
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = nested(256);
  // Past the large-body threshold, so its parse and checks run on the large-body workers.
  const std::string large =
      R"({"items": )" + nested(255) + R"(, "customer_name": ")" + std::string(300'000, 'x') + R"("})";
  struct Case {
    const char* what;
    std::string target;
    bool with_token;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the pairing code, without a token", "/sessions/mobile-bootstrap/consume", false, deepest},
      {"the pairing code, a deep field", "/sessions/mobile-bootstrap/consume", false,
       R"({"bootstrap_token": )" + nested(255) + "}"},
      {"a sale", "/invoices", true, deepest},
      {"an offline sync", "/invoices/sync", true, "[" + nested(255) + "]"},
      {"a sale of a large body", "/invoices", true, large},
      {"a write route checked on a worker", "/returns", true, R"({"invoice_id": )" + nested(255) + "}"},
  };
  for (const Case& c : cases) {
    HttpCall call{"POST", c.target, {{"Content-Type", "application/json"}}, c.body};
    if (c.with_token) call.headers.emplace_back("Authorization", "Bearer " + token);
    HttpReply r;
    try {
      r = backend.request(call);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    EXPECT_EQ(r.status, 422) << c.what << ": " << r.body.substr(0, 200);
    ASSERT_TRUE(backend.running()) << c.what << ": the server died\n" << backend.stderr_text();
  }
  // The scanner link writes a barcode that is not text back as its JSON text, on the loop.
  const HttpReply opened = backend.request({"POST", "/sessions/open", {{"Authorization", "Bearer " + token}}, ""});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = json::parse(opened.body)["session_token"];
  WsClient phone(backend.port(), backend.root_ca(), "/ws/" + session);
  phone.send_text(R"({"type": "scan_barcode", "barcode": )" + nested(255) + "}");
  const json answer = json::parse(phone.read());
  EXPECT_EQ(answer["type"], "product_not_found");
  EXPECT_EQ(answer["barcode"], nested(255));
  ASSERT_TRUE(backend.running()) << backend.stderr_text();
  EXPECT_EQ(backend.get("/").status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

TEST(Transport, FloodsOfPingsAndSmallFramesOnTheScannerLinkEndNothingButTheFlooder) {
  SmallStackShop running;
  BackendProcess& backend = running.backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string access = login_cashier(backend);
  const HttpReply opened = backend.request({"POST", "/sessions/open", {{"Authorization", "Bearer " + access}}, ""});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = json::parse(opened.body)["session_token"];

  WsClient desk(backend.port(), backend.root_ca(), "/ws/" + session);
  constexpr std::size_t kPings = 50'000;
  constexpr std::size_t kFrames = 50'000;
  {
    WsClient phone(backend.port(), backend.root_ca(), "/ws/" + session);
    std::string pings;
    for (std::size_t i = 0; i < kPings; ++i) pings += client_frame(0x9, i % 2 ? "" : "p");
    const bool sent = phone.send_raw(pings);
    // Every ping is answered, or the flooding peer alone is cut off.
    if (!phone.wait_pongs(kPings)) {
      EXPECT_TRUE(!sent || phone.ended()) << phone.pongs() << " pongs, still open";
    }

    std::string frames;
    const std::string small = client_frame(0x1, R"({"type":"noop"})");
    for (std::size_t i = 0; i < kFrames; ++i) frames += small;
    if (!phone.ended() && phone.send_raw(frames)) {
      // Still open: the link still works after the flood.
      phone.send_text(R"({"type":"mobile_ready"})");
      // The session hears it (the phone too), then the phone gets its own answer.
      EXPECT_EQ(json::parse(desk.read()), (json{{"type", "mobile_ready"}, {"session", session}}));
      EXPECT_EQ(json::parse(phone.read()), (json{{"type", "mobile_ready"}, {"session", session}}));
      EXPECT_EQ(json::parse(phone.read()), json({{"type", "desktop_ready"}}));
    }
  }
  ASSERT_TRUE(backend.running()) << backend.stderr_text();
  EXPECT_EQ(backend.get("/").status, 200);
  // The other peer of the session is still served.
  desk.send_text(R"({"type":"desktop_ready"})");
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) {
    const json message = json::parse(desk.read());
    answered = message["type"] == "mobile_ready" || message["type"] == "mobile_disconnected";
  }
  EXPECT_TRUE(answered);
  desk.close();
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

TEST(Transport, RefusalsOfOversizedHeadsReachAClientThatIsStillSending) {
  BackendProcess backend;
  backend.launch_prefix = kSmallStack;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  // 1 MB of header lines: the server refuses after its 16 KiB limit while the client is still
  // sending the rest, and the client reads only once all of it is out, as most clients do.
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; head.size() < 1'000'000; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  head += "\r\n";
  int arrived = 0;
  for (int i = 0; i < 20; ++i) {
    bool closed = false, sent = false;
    const std::string got =
        raw_tls_exchange(backend.port(), backend.root_ca(), head, std::chrono::seconds(10), &closed, &sent);
    EXPECT_TRUE(sent) << "attempt " << i << ": the connection was reset while the client was sending";
    if (sent && closed && got.rfind("HTTP/1.1 431", 0) == 0) ++arrived;
  }
  EXPECT_EQ(arrived, 20);
  ASSERT_TRUE(backend.running()) << backend.stderr_text();
  EXPECT_EQ(backend.get("/").status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
