// What strangers' bodies under the large-body mark can make the server hold. Past the short
// limit, a route behind the sign-in refuses a head its check does not admit before the body is
// read; the bodies held at once have a budget, per address and for every stranger together, that
// a signed-in desk's bodies never wait on. And the host PC's own address is no stranger: a program
// holding many connections there leaves the PC's desk its own.
#include "support/desk_with_strangers_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kShortLimit = 16 * 1024;
constexpr std::size_t kUnderLarge = 256 * 1024 - 1;  // the largest body that is not large
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string stranger_head(const std::string& method, const std::string& target, const std::string& credential,
                    std::size_t length, bool expect = false) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head += credential;
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (expect) head += "Expect: 100-continue\r\n";
  return head + "\r\n";
}

std::string bearer_line(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

int answer_status(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

using StrangerBodies = DeskWithStrangersTest;

// Heads of bodies between the short limit and the large mark, each from an address of its own,
// with no credential the head check admits: each is answered at once, before its body is sent.
// The body then sent is dropped, and the connection takes the next request; one that waited for
// "100 Continue" sends none, and its connection ends. A body of the short limit is still read
// before the guard answers, and the routes that take no credential take their bodies as before.
TEST_F(StrangerBodies, BodiesPastTheShortLimitWithoutAnAdmittedCredentialAreRefusedFromTheirHead) {
  const std::int64_t cashier = shop_.id("cash1");
  struct Case {
    const char* what;
    std::string target;
    std::string credential;
    std::size_t length;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"sync without a token, just past the short limit", "/invoices/sync", "", kShortLimit + 1, false},
      {"sale without a token", "/invoices", "", 100'000, false},
      {"category with a badly signed token", "/categories",
       bearer_line(signed_token(cashier, in_a_day(), kAnotherKey)), 200'000, false},
      {"purchase with an expired token", "/purchases", bearer_line(signed_token(cashier, 1'000'000'000)), kUnderLarge,
       false},
      {"sale with a malformed token", "/invoices", bearer_line("a.b.c"), 50'000, false},
      {"sync with a token of no user", "/invoices/sync", bearer_line(signed_token(999'999, in_a_day())), kUnderLarge, false},
      {"sale with a cookie that is no token", "/invoices", "Cookie: pos_token=garbage\r\n", 30'000, false},
      {"sync without a token, waiting for 100 Continue", "/invoices/sync", "", kUnderLarge, true},
  };
  const std::string next_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int address = 10;
  for (const Case& c : cases) {
    const std::string source = "127.0.0." + std::to_string(address++);
    TlsConversation stranger(backend_.port(), backend_.root_ca(), source);
    ASSERT_TRUE(stranger.send(stranger_head("POST", c.target, c.credential, c.length, c.expect))) << c.what;
    // The server waits 10 s for a body's first 64 KiB: an answer well before that came from the
    // head (the detail's JSON ends the answer).
    const std::string answer = stranger.read_until("}", 5s);
    EXPECT_EQ(answer_status(answer), 401) << c.what << ": " << answer;
    if (c.expect) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
      (void)stranger.read_until("\x01never", 5s);
      EXPECT_TRUE(stranger.peer_closed()) << c.what << ": a body that is not coming ends the connection";
      continue;
    }
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << c.what;
    ASSERT_TRUE(stranger.send(std::string(c.length, '{') + next_request)) << c.what;
    const std::string after = stranger.read_until("}", 5s);
    EXPECT_EQ(answer_status(after), 200) << c.what << ": the body was dropped, the next request answered: " << after;
  }

  // At the short limit the body is read first, and the guard's answer keeps the connection.
  TlsConversation at_limit(backend_.port(), backend_.root_ca(), "127.0.0." + std::to_string(address++));
  ASSERT_TRUE(at_limit.send(stranger_head("POST", "/invoices", "", kShortLimit)));
  EXPECT_EQ(at_limit.read_until("\r\n\r\n", 300ms), "") << "answered before its body";
  ASSERT_TRUE(at_limit.send(std::string(kShortLimit, ' ')));
  const std::string answer = at_limit.read_until("}", 5s);
  EXPECT_EQ(answer_status(answer), 401) << answer;
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;

  // The routes that take no credential: the login, and the pairing code's consume with a body past
  // the smallest sizes, answered for what they say rather than refused for their size.
  const HttpReply login = backend_.request_from(login_call("cash1", "cash1-pass"), "127.0.0.30");
  EXPECT_EQ(login.status, 200) << login.body;
  const HttpReply consume = backend_.request_from(
      {"POST", "/sessions/mobile-bootstrap/consume", {{"Content-Type", "application/json"}},
       json{{"bootstrap_token", std::string(8'000, 'x')}}.dump()},
      "127.0.0.31");
  EXPECT_GE(consume.status, 400) << consume.body;
  EXPECT_LT(consume.status, 500) << consume.body;
  EXPECT_NE(consume.status, 413) << consume.body;
}

// Strangers' bodies just under the large mark, to a route that needs no credential, each asking
// for "100 Continue": four fill one address's share and sixteen addresses fill the strangers' part
// of the budget; past them a body waits, unread, for room given back, while a signed-in desk's body
// of the same size and a stranger's short one are answered at once.
TEST_F(StrangerBodies, TheBodiesHeldAtOnceStayWithinTheirBudget) {
  const auto open_body = [&](const std::string& source) {
    auto c = std::make_unique<TlsConversation>(backend_.port(), backend_.root_ca(), source);
    EXPECT_TRUE(c->send(stranger_head("GET", "/", "", kUnderLarge, true))) << source;
    return c;
  };
  const std::string piece(64 * 1024, ' ');  // a window's worth: the body's time starts over
  constexpr int kAddresses = 16;
  constexpr int kPerAddress = 4;
  std::vector<std::unique_ptr<TlsConversation>> holders;
  for (int a = 0; a < kAddresses; ++a) {
    for (int k = 0; k < kPerAddress; ++k) {
      holders.push_back(open_body("127.0.0." + std::to_string(40 + a)));
      ASSERT_EQ(holders.back()->read_until(kContinue, 10s), kContinue) << "address " << a << ", body " << k;
      ASSERT_TRUE(holders.back()->send(piece));
    }
  }
  auto fifth = open_body("127.0.0.40");       // its address's share is full
  auto seventeenth = open_body("127.0.0.56");  // an address holding nothing, but the pool is full
  EXPECT_EQ(fifth->read_until(kContinue, 500ms), "") << "past its address's share";
  EXPECT_EQ(seventeenth->read_until(kContinue, 300ms), "") << "past the strangers' part";

  json sale = {{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}}};
  const std::string padded = "{" + std::string(200'000, ' ') + sale.dump().substr(1);
  const HttpReply sold = https_request_from(
      backend_.port(), backend_.root_ca(),
      {"POST", "/invoices", {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}}, padded},
      "127.0.0.60");
  EXPECT_EQ(sold.status, 200) << sold.body.substr(0, 300);
  EXPECT_EQ(backend_.request_from(login_call("cash1", "cash1-pass"), "127.0.0.61").status, 200);

  // Room given back goes to the waiters in turn, passing one whose share is still full.
  for (auto& h : holders) ASSERT_TRUE(h->send(piece));
  holders[0].reset();  // 127.0.0.40's first
  EXPECT_EQ(fifth->read_until(kContinue, 10s), kContinue) << "its address's room came back";
  EXPECT_EQ(seventeenth->read_until(kContinue, 300ms), "") << "the pool is full again";
  holders[kPerAddress].reset();  // 127.0.0.41's first
  EXPECT_EQ(seventeenth->read_until(kContinue, 10s), kContinue) << "room in the pool came back";
}

// A program on the host PC holding more connections than one address of the network may: the
// PC's desk still connects there, and is answered and logs in.
TEST_F(StrangerBodies, AProgramHoldingManyLoopbackConnectionsLeavesThePcsDeskIn) {
  constexpr int kHeld = 300;  // past what an address of the network may hold (256)
  std::vector<pollfd> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = quiet_tcp_connection(backend_.port(), "127.0.0.1");
    ASSERT_GE(fd, 0) << i;
    held.push_back({fd, POLLIN, 0});
  }
  // A connection the server refuses is closed at once; the held ones wait for their head.
  const HttpReply root = backend_.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_FALSE(client_.login("cash1").empty());
  const int ended = ::poll(held.data(), held.size(), 0);
  EXPECT_EQ(ended, 0) << "connections of the host's own address closed";
  for (const pollfd& p : held) ::close(p.fd);
}

}  // namespace
}  // namespace zentill::e2e
