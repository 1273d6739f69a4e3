// The scanner link against the real backend: a desk and a phone of a session opened over HTTPS
// join over verified TLS, a scan reaches both, and the access log never shows the token.
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentill::e2e {
namespace {

using nlohmann::json;

TEST(ScannerLinkE2e, DeskAndPhoneJoinBySessionTokenAndTheLogKeepsItHidden) {
  TempDir dir;
  testing::Shop shop(dir.path());
  const std::string code = "5901234123457";
  {
    auto s = shop.session();
    models::Product p;
    p.name = "جبنة";
    p.barcode = code;
    p.price = decimal::Decimal::parse("4.75");
    models::insert(s, p);
    s.commit();
  }
  BackendProcess backend({}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const HttpReply login = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           "username=cash1&password=cash1-pass"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string access = json::parse(login.body)["access_token"];
  const HttpReply opened = backend.request({"POST", "/sessions/open", {{"Authorization", "Bearer " + access}}, ""});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string token = json::parse(opened.body)["session_token"];

  {
    WsClient desk(backend.port(), backend.root_ca(), "/ws/" + token);
    WsClient phone(backend.port(), backend.root_ca(), "/ws/" + token);
    phone.send_text(R"({"type": "mobile_ready"})");
    EXPECT_EQ(json::parse(desk.read()), (json{{"type", "mobile_ready"}, {"session", token}}));
    phone.send_text(json({{"type", "scan_barcode"}, {"barcode", code}, {"scan_id", "p-1"}}).dump());
    const json found = json::parse(desk.read());
    EXPECT_EQ(found["type"], "product_found");
    EXPECT_EQ(found["product"]["price"], 4.75);
    // A frame that is not a JSON object ends only the phone.
    phone.send_text("[1, 2]");
    EXPECT_EQ(phone.wait_closed(), 1007);
    EXPECT_EQ(json::parse(desk.read()), (json{{"type", "mobile_disconnected"}, {"session", token}}));
    desk.close();
  }
  try {
    WsClient stranger(backend.port(), backend.root_ca(), "/ws/" + token + "x");
    ADD_FAILURE() << "an unknown token was accepted";
  } catch (const WsRefused& e) {
    EXPECT_EQ(e.status, 403);
  }
  EXPECT_EQ(backend.get("/ws/" + token + "?a=1").status, 404) << "no plain HTTP route";

  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  const std::string out = backend.stdout_text();
  EXPECT_EQ(out.find(token), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET /ws/{session_token} HTTP/1.1\" 101"), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET /ws/{session_token} HTTP/1.1\" 403"), std::string::npos) << out;
  EXPECT_NE(out.find("\"GET /ws/{session_token} HTTP/1.1\" 404"), std::string::npos) << out;
  EXPECT_NE(out.find("websocket session failed: ListMessage\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace zentill::e2e
