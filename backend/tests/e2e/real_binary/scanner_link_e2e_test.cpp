// The scanner link against the real backend: a desk and a phone of a session opened over HTTPS
// join over verified TLS, a scan reaches both, and the access log never shows the token; a
// phone's flood of long scan ids leaves the server holding no more than the token's bound.
#include "services/scanner/scanner_session_service.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zentill::e2e {
namespace {

using nlohmann::json;

// The session token of cash1's cashier session, opened over HTTPS.
std::string open_cashier_session(const BackendProcess& backend) {
  const HttpReply login = backend.request(login_call("cash1", "cash1-pass"));
  if (login.status != 200) throw std::runtime_error("login: " + login.body);
  const std::string access = json::parse(login.body)["access_token"];
  const HttpReply opened = backend.request({"POST", "/sessions/open", {{"Authorization", "Bearer " + access}}, ""});
  if (opened.status != 200) throw std::runtime_error("open: " + opened.body);
  return json::parse(opened.body)["session_token"];
}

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

  const std::string token = open_cashier_session(backend);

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

// A phone that sends distinct scan ids as fast as the link answers them: an id past the length a
// phone's ids reach ends its connection, and ids at that length, several times the token's bound,
// leave the server's memory where the bound put it. The newest ids are still known as repeats,
// the oldest are forgotten.
TEST(ScannerLinkE2e, AFloodOfLongScanIdsIsHeldWithinTheTokensBound) {
  using scanner_session_service::kWsScanIdMaxBytes;
  using scanner_session_service::kWsScanIdsPerSession;
  TempDir dir;
  testing::Shop shop(dir.path());
  // The sanitizer's quarantine of freed blocks would otherwise hide what the server holds.
  BackendProcess backend({{"ASAN_OPTIONS", "quarantine_size_mb=4:detect_leaks=1:abort_on_error=1"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = open_cashier_session(backend);
  const std::string target = "/ws/" + token;
  // Codes that are no EAN-13 are answered without a lookup: the scan id is all a scan holds.
  const auto scan = [](WsClient& phone, const std::string& id) {
    phone.send_text(json{{"type", "scan_barcode"}, {"barcode", "12"}, {"scan_id", id}}.dump());
  };

  for (const std::size_t length : {kWsScanIdMaxBytes + 1, std::size_t{60 * 1024}}) {
    WsClient phone(backend.port(), backend.root_ca(), target);
    scan(phone, std::string(length, 'L'));
    EXPECT_EQ(phone.wait_closed(), 1007) << length;
  }

  WsClient phone(backend.port(), backend.root_ca(), target);
  const auto id = [](int n) {
    std::string text = "scan-" + std::to_string(n) + "-";
    text.resize(kWsScanIdMaxBytes, 'x');
    return text;
  };
  constexpr int kBatch = 512;
  int sent = 0;
  const auto batch = [&] {
    for (int i = sent; i < sent + kBatch; ++i) scan(phone, id(i));
    for (int i = sent; i < sent + kBatch; ++i) {
      const json answer = json::parse(phone.read());
      ASSERT_EQ(answer["type"], "product_not_found") << answer.dump().substr(0, 200);
      ASSERT_EQ(answer["scan_id"], id(i));
    }
    sent += kBatch;
  };
  // Up to the bound the memory fills; past it, as much leaves as comes.
  const std::size_t before = backend.resident_kib();
  while (sent < static_cast<int>(kWsScanIdsPerSession)) ASSERT_NO_FATAL_FAILURE(batch());
  const std::size_t full = backend.resident_kib();
  while (sent < 5 * static_cast<int>(kWsScanIdsPerSession)) ASSERT_NO_FATAL_FAILURE(batch());
  const std::size_t after = backend.resident_kib();
  const double grown_mb = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
  std::printf("%d scan ids of %zu bytes: resident %zu KiB before, %zu at the bound, %zu after (%+.1f MB)\n", sent,
              kWsScanIdMaxBytes, before, full, after, grown_mb);
  ASSERT_GT(before, 0u) << "no resident size read";
  EXPECT_LE(grown_mb, 20.0);

  // The token keeps its last kWsScanIdsPerSession ids: repeats of them are known, older ones are
  // new again (each of which then takes the place of the oldest kept).
  const int oldest_kept = sent - static_cast<int>(kWsScanIdsPerSession);
  for (const int n : {sent - 1, sent - 10, oldest_kept}) {
    scan(phone, id(n));
    const json answer = json::parse(phone.read());
    EXPECT_EQ(answer["type"], "duplicate_scan_ignored") << n;
    EXPECT_EQ(answer["scan_id"], id(n));
  }
  for (const int n : {oldest_kept - 1, 0}) {
    scan(phone, id(n));
    EXPECT_EQ(json::parse(phone.read())["type"], "product_not_found") << n;
  }
  phone.close();
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  EXPECT_NE(backend.stdout_text().find("websocket session failed: ScanIdTooLong\n"), std::string::npos);
}

}  // namespace
}  // namespace zentill::e2e
