// Large bodies are read a few at a time. A route behind the sign-in answers a head that cannot
// pass its guard (no token, or one that is malformed, badly signed or expired) before the body
// takes a turn, with the guard's own answer, and then ends the connection; and callers that no
// token vouches for never hold every turn. So strangers that send such heads and then stall hold
// nothing a signed-in desk's offline sync needs.
#include "framework/crypto/crypto.hpp"
#include "support/desk_with_strangers_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLarge = 300'000;  // past the 256 KiB at which a body is large

// How a client sends a large body's head: waiting for "100 Continue", chunked, or the whole
// body at once.
enum class Delivery { expect, chunked, whole };

std::string large_head(const std::string& method, const std::string& target, const std::string& credential,
                       Delivery delivery, bool close = false) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head += credential;
  if (close) head += "Connection: close\r\n";
  if (delivery == Delivery::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(kLarge) + "\r\n";
    if (delivery == Delivery::expect) head += "Expect: 100-continue\r\n";
  }
  head += "\r\n";
  if (delivery == Delivery::whole) head += std::string(kLarge, ' ');
  return head;
}

// The status and body of one raw answer (a Content-Length framed one).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
RawAnswer parse_answer(const std::string& text) {
  RawAnswer out;
  const auto end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(text.substr(9, 3));
  out.head = text.substr(0, end);
  out.body = text.substr(end + 4);
  return out;
}

class StalledBodies : public DeskWithStrangersTest {
 protected:
  // A token as login makes them, signed with a key other than the server's.
  std::string bad_signature() { return signed_token(shop_.id("cash1"), in_a_day(), kAnotherKey); }
};

// Strangers send large heads to signed-in routes (waiting for 100 Continue, chunked, with a badly
// signed token), four and more of them, and as many to routes that need no token, and then stall;
// a desk's offline sync of more than 256 KiB is answered while every staller still holds its
// connection, long before their 30 s time-out.
TEST_F(StalledBodies, StrangersStallingLargeHeadsNeverHoldASignedInDesksSync) {
  const std::string forged = "Authorization: Bearer " + bad_signature() + "\r\n";
  struct Staller {
    const char* what;
    std::string head;
    int refused;   // the status it is answered from its head; 0: it holds or waits for a turn
    bool interim;  // holds a turn at once and is told to send its body
  };
  const std::vector<Staller> stallers = {
      {"sync without a token, expecting 100-continue", large_head("POST", "/invoices/sync", "", Delivery::expect), 401, false},
      {"sync without a token, chunked", large_head("POST", "/invoices/sync", "", Delivery::chunked), 401, false},
      {"sale with a forged token, expecting 100-continue", large_head("POST", "/invoices", forged, Delivery::expect),
       401, false},
      {"sale with a forged token, chunked", large_head("POST", "/invoices", forged, Delivery::chunked), 401, false},
      {"purchase without a token, chunked", large_head("POST", "/purchases", "", Delivery::chunked), 401, false},
      {"return with a forged token, expecting 100-continue", large_head("POST", "/returns", forged, Delivery::expect),
       401, false},
      {"login, chunked", large_head("POST", "/auth/login", "", Delivery::chunked), 0, false},
      {"pairing code, expecting 100-continue",
       large_head("POST", "/sessions/mobile-bootstrap/consume", "", Delivery::expect), 413, false},
      {"root document with a large length", large_head("GET", "/", "", Delivery::expect), 0, true},
      {"scanner link upgrade, chunked",
       large_head("GET", "/ws/not-a-session",
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                  Delivery::chunked),
       0, false},
      {"login with a large length", large_head("POST", "/auth/login", "", Delivery::whole).substr(0, 200'000), 413,
       false},
      {"sync without a token, chunked, after the others", large_head("POST", "/invoices/sync", "", Delivery::chunked),
       401, false},
  };
  std::vector<std::unique_ptr<TlsConversation>> open;
  for (const Staller& s : stallers) {
    auto conversation = std::make_unique<TlsConversation>(backend_.port(), backend_.root_ca());
    ASSERT_TRUE(conversation->send(s.head)) << s.what;
    if (s.refused) {
      const RawAnswer answer = parse_answer(conversation->read_until("\x01never", 10s));
      EXPECT_EQ(answer.status, s.refused) << s.what << ": " << answer.head;
      EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << s.what;
      EXPECT_TRUE(conversation->peer_closed()) << s.what << ": the unread body ends the connection";
    }
    // The strangers on the routes without a token hold what turns they may, and stall.
    if (s.interim) {
      EXPECT_EQ(conversation->read_until("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n") << s.what;
    }
    open.push_back(std::move(conversation));
  }

  // Padding makes the batch large without making its work long.
  json batch = json::array();
  for (int i = 0; i < 20; ++i) {
    batch.push_back({{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}},
                     {"offline_uuid", "stalled-" + std::to_string(i)}});
  }
  const std::string body = "[" + std::string(kLarge, ' ') + batch.dump().substr(1);
  const auto start = Clock::now();
  const HttpReply synced = backend_.request(
      {"POST", "/invoices/sync", {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}}, body});
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("the desk's sync of %zu bytes was answered after %.3f s\n", body.size(), waited);
  ASSERT_EQ(synced.status, 200) << synced.body.substr(0, 300);
  const json results = json::parse(synced.body);
  ASSERT_EQ(results.size(), batch.size());
  for (const auto& one : results) EXPECT_EQ(one["status"], "ok") << one.dump();
  EXPECT_EQ(backend_.get("/").status, 200);

  // Answered while the stallers still hold their connections: it did not wait for their time-out.
  for (std::size_t i = 0; i < stallers.size(); ++i) {
    if (stallers[i].refused) continue;
    (void)open[i]->read_until("\x01never", 50ms);
    EXPECT_FALSE(open[i]->peer_closed()) << stallers[i].what;
  }
}

// The answer a large head gets before its body is the one the same request got after its body
// (status, body, the cross-origin headers); the refused connection then ends. A token that passes
// what the head shows is never admitted by it: the whole guard still answers after the body.
TEST_F(StalledBodies, ARefusalFromTheHeadIsTheAnswerTheGuardGaveAfterTheBody) {
  const std::string cash1 = std::to_string(shop_.id("cash1"));
  const std::string expired =
      auth_service::detail::_sign_token({{"sub", cash1}, {"role", "cashier"}, {"exp", in_a_day() - 2 * 86'400}}, kTestSecretKey);
  const std::string no_user_id = auth_service::detail::_sign_token({{"sub", "cash1"}, {"exp", in_a_day()}}, kTestSecretKey);
  const std::string wrong_alg = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + std::string("eyJzdWIiOiIxIn0") + ".";
  // Read on the event loop now: a header part nested as deep as the head's limit allows.
  const std::string nested = crypto::base64url_encode(std::string(4000, '[') + std::string(4000, ']')) + ".e30.e30";
  struct Credential {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Credential> credentials = {
      {"no token", {}},
      {"an empty bearer", {{"Authorization", "Bearer "}}},
      {"a bearer in other letters", {{"Authorization", "bearer " + token_}}},
      {"a malformed token", {{"Authorization", "Bearer not-a-token"}}},
      {"an unsigned token", {{"Authorization", "Bearer " + wrong_alg}}},
      {"a badly signed token", {{"Authorization", "Bearer " + bad_signature()}}},
      {"an expired token", {{"Authorization", "Bearer " + expired}}},
      {"a sub that is no user id", {{"Authorization", "Bearer " + no_user_id}}},
      {"a token nested deep", {{"Authorization", "Bearer " + nested}}},
      {"a bad cookie", {{"Cookie", "pos_token=" + bad_signature()}}},
      {"no token from an allowed origin", {{"Origin", "http://localhost:5173"}}},
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/invoices/sync"}, {"POST", "/invoices"}, {"POST", "/purchases"}, {"PUT", "/users/" + cash1},
      {"POST", "/returns"},       {"GET", "/products"},  {"POST", "/customers/telegram/activation-request"},
  };
  const Delivery deliveries[] = {Delivery::expect, Delivery::chunked, Delivery::whole};
  for (const auto& [method, target] : routes) {
    for (const Credential& c : credentials) {
      const std::string what = method + " " + target + ", " + c.what;
      // Today's answer after a small body.
      HttpCall call{method, target, c.headers, "{}"};
      call.headers.emplace_back("Content-Type", "application/json");
      const HttpReply late = backend_.request(call);
      ASSERT_EQ(late.status / 100, 4) << what << ": " << late.body;
      std::string credential;
      for (const auto& [name, value] : c.headers) credential += name + ": " + value + "\r\n";
      for (const Delivery delivery : deliveries) {
        SCOPED_TRACE(what + ", delivery " + std::to_string(static_cast<int>(delivery)));
        TlsConversation conversation(backend_.port(), backend_.root_ca());
        ASSERT_TRUE(conversation.send(large_head(method, target, credential, delivery)));
        const RawAnswer early = parse_answer(conversation.read_until("\x01never", 10s));
        EXPECT_EQ(early.status, late.status) << early.head;
        EXPECT_EQ(early.body, late.body);
        const auto allowed = late.header("access-control-allow-origin");
        EXPECT_EQ(early.head.find("Access-Control-Allow-Origin: " + allowed.value_or("")) != std::string::npos,
                  allowed.has_value());
        EXPECT_NE(early.head.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(conversation.peer_closed()) << "the unread body ends the connection";
        if (HasFailure()) return;  // the other cases would only wait out their time to repeat it
      }
    }
  }

  // What the head cannot refuse is asked for its body, then answered by the whole guard.
  const std::string cash3 = client_.login("cash3");
  shop_.exec("UPDATE users SET is_active = 0 WHERE username = 'cash3'");
  struct Admitted {
    const char* what;
    std::string method, target, credential;
    int status;
    std::string detail;  // empty: any
  };
  const std::vector<Admitted> admitted = {
      {"a desk's own token", "POST", "/invoices/sync", "Authorization: Bearer " + token_ + "\r\n", 422, ""},
      {"a cashier's token on a manager's route", "POST", "/purchases", "Authorization: Bearer " + token_ + "\r\n", 403,
       "غير مصرح بهذه العملية"},
      {"a token of an account since stopped", "POST", "/invoices", "Authorization: Bearer " + cash3 + "\r\n", 403,
       "الحساب موقوف"},
      {"a token as a cookie", "POST", "/invoices", "Cookie: pos_token=" + cash3 + "\r\n", 403, "الحساب موقوف"},
  };
  for (const Admitted& a : admitted) {
    SCOPED_TRACE(a.what);
    TlsConversation conversation(backend_.port(), backend_.root_ca());
    ASSERT_TRUE(conversation.send(large_head(a.method, a.target, a.credential, Delivery::expect, true)));
    ASSERT_EQ(conversation.read_until("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conversation.send(std::string(kLarge, ' ')));
    const RawAnswer answer = parse_answer(conversation.read_until("\x01never", 10s));
    EXPECT_EQ(answer.status, a.status) << answer.head << "\n" << answer.body.substr(0, 200);
    if (!a.detail.empty()) {
      EXPECT_EQ(json::parse(answer.body)["detail"], a.detail);
    }
  }

  // The routes that read their body before any credential take only short ones: a larger one is
  // refused from its head (or, chunked, once it passes the limit), and never reaches a worker.
  for (const std::string target : {"/auth/login", "/sessions/mobile-bootstrap/consume"}) {
    for (const Delivery delivery : deliveries) {
      SCOPED_TRACE(target + ", delivery " + std::to_string(static_cast<int>(delivery)));
      TlsConversation conversation(backend_.port(), backend_.root_ca());
      ASSERT_TRUE(conversation.send(large_head("POST", target, "", delivery)));
      if (delivery == Delivery::chunked) {
        const std::string chunk(4096, ' ');
        for (int i = 0; i < 8 && conversation.send("1000\r\n" + chunk + "\r\n"); ++i) {
        }
      }
      const RawAnswer answer = parse_answer(conversation.read_until("\x01never", 10s));
      EXPECT_EQ(answer.status, 413) << answer.head;
      EXPECT_NE(answer.head.find("Connection: close"), std::string::npos);
    }
    // A body of a login form's size is read as before.
    HttpCall small{"POST", target, {{"Content-Type", "application/json"}}, std::string(8000, ' ') + "{}"};
    EXPECT_EQ(backend_.request(small).status, 422) << target;
  }
}

// One desk's stalled large heads hold at most all turns but one while another desk waits, so
// that desk's sync is answered at once; a turn whose body stops coming is taken back, and the
// next waiter gets it.
TEST_F(StalledBodies, OneDesksStalledBodiesNeverHoldAnotherDesksTurn) {
  const std::string credential = "Authorization: Bearer " + token_ + "\r\n";
  std::vector<std::unique_ptr<TlsConversation>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<TlsConversation>(backend_.port(), backend_.root_ca()));
    ASSERT_TRUE(stalled.back()->send(large_head("POST", "/invoices/sync", credential, Delivery::expect)));
  }
  // Three of them are asked for their bodies (the last turn is kept for another caller); the rest
  // wait for a turn.
  std::vector<std::size_t> holding, waiting;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string interim = stalled[i]->read_until("\r\n\r\n", i < 3 ? 10'000ms : 300ms);
    (interim == "HTTP/1.1 100 Continue\r\n\r\n" ? holding : waiting).push_back(i);
  }
  ASSERT_EQ(holding.size(), 3u);
  ASSERT_EQ(waiting.size(), 3u);

  const std::string other = client_.login("cash2");
  json batch = json::array();
  batch.push_back({{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}}, {"offline_uuid", "other-desk"}});
  const auto start = Clock::now();
  const HttpReply synced = backend_.request({"POST", "/invoices/sync",
                                             {{"Authorization", "Bearer " + other}, {"Content-Type", "application/json"}},
                                             "[" + std::string(280'000, ' ') + batch.dump().substr(1)});
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("the other desk's sync was answered after %.3f s\n", waited);
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_LT(waited, 8.0) << "it waited for a stalled turn to be taken back";

  // The holders send nothing: each is cut once its body window passes, and a waiter is asked.
  for (const std::size_t i : holding) {
    (void)stalled[i]->read_until("\x01never", 25s);
    EXPECT_TRUE(stalled[i]->peer_closed()) << "holder " << i;
  }
  EXPECT_EQ(stalled[waiting.front()]->read_until("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
}

// An upload slower than any fixed deadline arrives: its limit is on progress. A body that waits
// for a turn longer than the wait allows is answered "busy", never dropped unanswered.
TEST_F(StalledBodies, ASlowUploadArrivesAndALongWaitForATurnIsAnswered) {
  constexpr std::size_t kUpload = 14'000'000;
  constexpr std::size_t kPiece = 40'000;  // every 100 ms: 0.4 MB/s
  const std::string desk = client_.login("cash2");
  // Three other users send bodies slowly but steadily, so every turn stays held.
  std::vector<std::thread> senders;
  std::vector<int> sender_status(3, 0);
  const std::vector<std::string> users = {"admin", "super", "cash3"};
  for (std::size_t u = 0; u < users.size(); ++u) {
    senders.emplace_back([&, u, user_token = client_.login(users[u])] {
      TlsConversation c(backend_.port(), backend_.root_ca());
      const std::string body = "[" + std::string(kLarge - 2, ' ') + "]";
      std::string head = large_head("POST", "/invoices/sync", "Authorization: Bearer " + user_token + "\r\n", Delivery::whole);
      head.resize(head.size() - kLarge);
      if (!c.send(head)) return;
      for (std::size_t sent = 0; sent < body.size(); sent += 8'000) {
        if (!c.send(body.substr(sent, 8'000))) return;
        std::this_thread::sleep_for(1s);
      }
      sender_status[u] = parse_answer(c.read_until("\x01never", 30s)).status;
    });
  }
  std::this_thread::sleep_for(1s);

  json batch = json::array();
  batch.push_back({{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}}, {"offline_uuid", "slow-link"}});
  const std::string body = "[" + std::string(kUpload, ' ') + batch.dump().substr(1);
  TlsConversation upload(backend_.port(), backend_.root_ca());
  ASSERT_TRUE(upload.send("POST /invoices/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\n"
                          "Authorization: Bearer " + desk + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // A fourth caller's bodies find every turn held, and wait.
  std::vector<std::unique_ptr<TlsConversation>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::make_unique<TlsConversation>(backend_.port(), backend_.root_ca()));
    ASSERT_TRUE(queued.back()->send(large_head("POST", "/invoices/sync", "Authorization: Bearer " + token_ + "\r\n", Delivery::expect)));
  }
  const auto start = Clock::now();
  std::thread waiters([&] {
    for (auto& q : queued) {
      const RawAnswer busy = parse_answer(q->read_until("\x01never", 40s));
      EXPECT_EQ(busy.status, 503) << busy.head;
      EXPECT_EQ(json::parse(busy.body.empty() ? "{}" : busy.body).value("detail", ""),
                "الخادم مشغول باستلام ملفات كبيرة، أعد المحاولة بعد قليل");
    }
  });
  for (std::size_t sent = 0; sent < body.size(); sent += kPiece) {
    ASSERT_TRUE(upload.send(body.substr(sent, kPiece))) << "cut after " << sent << " bytes";
    std::this_thread::sleep_for(100ms);
  }
  std::printf("the upload was sent after %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  const RawAnswer answer = parse_answer(upload.read_until("\x01never", 60s));
  std::printf("the %zu-byte upload was answered %d after %.1f s\n", body.size(), answer.status,
              std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(answer.status, 200) << answer.head;
  waiters.join();
  for (auto& s : senders) s.join();
  for (std::size_t u = 0; u < users.size(); ++u) EXPECT_NE(sender_status[u], 0) << users[u] << " was cut";
}

}  // namespace
}  // namespace zentill::e2e
