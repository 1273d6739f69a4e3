// The small refusals of HTTP/1.1 and WebSocket against the real binary over verified TLS: a
// request without its one Host, an upgrade whose key is not 16 bytes, "Expect: 100-continue"
// answered before the body is sent (or refused without it), and close codes that may not
// travel on the wire.
#include "support/api_calls.hpp"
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
using namespace std::chrono_literals;

class ProtocolRefusals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.stderr_text(); }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  std::string open_session() {
    const HttpReply r = api_call(backend_, "POST", "/sessions/open", login_as(backend_, "cash1"));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["session_token"];
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  BackendProcess backend_{{}, dir_.path()};
};

std::string upgrade(const std::string& session, const std::string& key_lines) {
  return "GET /ws/" + session +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         key_lines + "\r\n";
}

TEST_F(ProtocolRefusals, TheHeadAloneDecidesHostKeyAndWhetherTheBodyMayCome) {
  const std::string session = open_session();
  const std::string login_form = "username=cash1&password=cash1-pass";
  const auto login_head = [&](const std::string& version, const std::string& extra) {
    return "POST /auth/login HTTP/" + version +
           "\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(login_form.size()) + "\r\n" + extra + "\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    bool interim;      // "100 Continue" comes before the body is sent
    std::string body;  // sent after the head (and the interim answer); empty: none is sent
    const char* status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false, "", "400"},
      {"HTTP/1.1 with two Host lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n", false, "",
       "400"},
      {"HTTP/1.1 with its Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "", "200"},
      {"HTTP/1.0 needs none", "GET / HTTP/1.0\r\n\r\n", false, "", "200"},
      {"key of 12 bytes", upgrade(session, "Sec-WebSocket-Key: AAAAAAAAAAAAAAAA\r\n"), false, "", "400"},
      {"key of 17 bytes", upgrade(session, "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"), false, "", "400"},
      {"key of 18 bytes", upgrade(session, "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAA\r\n"), false, "", "400"},
      {"key of 24 letters outside base64", upgrade(session, "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n"), false,
       "", "400"},
      {"two keys",
       upgrade(session, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       false, "", "400"},
      {"no key", upgrade(session, ""), false, "", "400"},
      {"key of 16 bytes", upgrade(session, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), false, "", "101"},
      {"expecting 100-continue", login_head("1.1", "Expect: 100-continue\r\n"), true, login_form, "200"},
      {"expecting it in other letters", login_head("1.1", "Expect: 100-Continue\r\n"), true, login_form, "200"},
      // The guard needs the caller's row: the body comes first, then the route answers.
      {"expecting it on a guarded route without a token",
       "POST /users HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Expect: 100-continue\r\n\r\n",
       true, "{}", "401"},
      {"HTTP/1.0 expecting it is not answered early", login_head("1.0", "Expect: 100-continue\r\n"), false, login_form,
       "200"},
      {"expecting it with a body over the limit",
       "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n", false,
       "", "413"},
      {"expecting it with a head over the limit",
       "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') +
           "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       false, "", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConversation conversation(backend_.port(), backend_.root_ca());
    ASSERT_TRUE(conversation.send(c.head));
    if (c.interim) {
      EXPECT_EQ(conversation.read_until("\r\n\r\n", 20s), "HTTP/1.1 100 Continue\r\n\r\n");
    } else if (!c.body.empty()) {
      // Nothing comes while the server waits for the body.
      EXPECT_EQ(conversation.read_until("\r\n\r\n", 1s), "");
    }
    if (!c.body.empty()) {
      ASSERT_TRUE(conversation.send(c.body));
    }
    const std::string answer = conversation.read_until("\r\n\r\n", 20s);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << answer;
  }
  ASSERT_TRUE(backend_.running()) << backend_.stderr_text();
}

TEST_F(ProtocolRefusals, ACloseCodeThatMayNotTravelIsAnsweredWithAProtocolError) {
  const std::string session = open_session();
  struct Case {
    int sent;
    int answered;
  };
  const Case cases[] = {
      // Not to be sent (RFC 6455 section 7.4): below 1000, reserved, kept for local use, beyond 4999.
      {999, 1002}, {1004, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002}, {2999, 1002}, {5000, 1002}, {65535, 1002},
      // Allowed: echoed.
      {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    WsClient phone(backend_.port(), backend_.root_ca(), "/ws/" + session);
    const std::string code{static_cast<char>(c.sent >> 8), static_cast<char>(c.sent & 0xff)};
    phone.send_raw(client_frame(0x8, code));
    EXPECT_EQ(phone.wait_closed(), c.answered);
  }
  // The link still serves a connection that closes as it should.
  WsClient desk(backend_.port(), backend_.root_ca(), "/ws/" + session);
  desk.close();
  ASSERT_TRUE(backend_.running()) << backend_.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
