// The server framework driven in-process with routes of the test's own: WebSocket upgrade and
// queued sends, and answers that wait for work off the event loop.
#include "framework/async/worker_pool.hpp"
#include "framework/http/websocket.hpp"
#include "support/backend_process.hpp"
#include "support/loop_slot.hpp"
#include "support/in_process_server.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zentill::e2e {
namespace {

class InProcessServer : public ::testing::Test {
 protected:
  // The app's slow work runs on a pool of the test's own, as the start-up gives the real one.
  void start(std::chrono::seconds timeouts = std::chrono::seconds(30)) {
    app_.slow = [this](std::function<void()> work, std::function<void()> done) {
      slow_.run(std::move(work), std::move(done));
    };
    server_.start(app_, timeouts);
    loop_.set(server_.loop().post);
  }

  TempDir dir_;
  testing::LoopSlot loop_;
  async::WorkerPool slow_{2, 0, "slow-work", loop_.post_back()};
  http::App app_;
  InProcessTlsServer server_{dir_.path()};  // stops before the app and the pool go
};

TEST_F(InProcessServer, WebSocketRouteReceivesParametersAndQueuesEverySend) {
  std::mutex m;
  std::vector<std::string> events;
  http::WebSocketHandlers handlers;
  handlers.on_open = [&](const std::shared_ptr<http::WebSocketConnection>& c, const http::Request& r) {
    c->send_text("hello " + r.path_param("token"));
  };
  handlers.on_message = [&](const std::shared_ptr<http::WebSocketConnection>& c, std::string_view text) {
    if (text == "burst") {
      for (int i = 0; i < 200; ++i) c->send_text("n" + std::to_string(i));  // no waiting between sends
    } else if (text == "bye") {
      c->close(1000, "done");
    } else {
      c->send_text("echo " + std::string(text));
    }
  };
  handlers.on_close = [&](const std::shared_ptr<http::WebSocketConnection>&) {
    std::lock_guard l(m);
    events.push_back("closed");
  };
  app_.router.websocket("/ws/{token}", handlers);
  start();

  WsClient client(server_.port(), server_.root_ca(), "/ws/abc%20d");
  EXPECT_EQ(client.read(), "hello abc d");
  client.send_text("ping");
  EXPECT_EQ(client.read(), "echo ping");
  client.send_text("burst");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(client.read(), "n" + std::to_string(i));
  client.send_text("bye");
  EXPECT_EQ(client.wait_closed(), 1000);

  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(m);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(m);
  EXPECT_EQ(events, std::vector<std::string>{"closed"});
}

TEST_F(InProcessServer, UpgradeToAnUnknownPathIsRefused) {
  app_.router.get("/", [](http::Request&) { return http::json_response("x"); });
  start();
  EXPECT_THROW(WsClient(server_.port(), server_.root_ca(), "/ws/x"), WsRefused);
}

TEST_F(InProcessServer, SlowWorkOffTheLoopDoesNotHoldUpOtherRequests) {
  std::atomic<bool> release{false};
  std::atomic<bool> work_started{false};
  app_.router.get("/slow", [&](http::Request& req) {
    std::string who = req.query_value("who").value_or("");
    return http::after_off_loop<int>(req, 
        [&] {
          work_started = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return 7;
        },
        [who](int v) { return http::json_response({{"value", v}, {"who", who}}); });
  });
  app_.router.get("/fail-later", [](http::Request& req) {
    return http::after_off_loop<int>(req, []() -> int { throw http::HttpError(409, "later"); },
                                     [](int) { return http::json_response("unreached"); });
  });
  app_.router.get("/fast", [](http::Request&) { return http::json_response("fast"); });
  start();
  unsigned short port = server_.port();

  HttpReply slow;
  std::thread t([&] { slow = https_request(port, server_.root_ca(), {"GET", "/slow?who=me", {}, {}}); });
  while (!work_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The slow answer is still pending: the loop must keep serving.
  auto fast = https_request(port, server_.root_ca(), {"GET", "/fast", {}, {}});
  EXPECT_EQ(fast.status, 200);
  EXPECT_FALSE(release.load());
  release = true;
  t.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"value":7,"who":"me"})");

  auto failed = https_request(port, server_.root_ca(), {"GET", "/fail-later", {}, {}});
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body, R"({"detail":"later"})");
}

// An answer may come as a front and the rest: both arrive, in order, counted in one length,
// whether they go out with the head or after it.
TEST_F(InProcessServer, AnswerInTwoPiecesArrivesWholeInOrder) {
  app_.router.get("/split", [](http::Request& req) {
    const auto size = [&](const char* name) { return std::stoul(req.query_value(name).value_or("0")); };
    http::Response r = http::text_response(std::string(size("rest"), 'r') + "$");
    r.body_front = "^" + std::string(size("front"), 'f');
    return r;
  });
  start();
  struct Case {
    std::size_t front, rest;
  };
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{10, 16 * 1024}, Case{300, 3 * 1024 * 1024}, Case{40 * 1024, 5}}) {
    const auto reply = https_request(server_.port(), server_.root_ca(),
                                     {"GET", "/split?front=" + std::to_string(c.front) + "&rest=" + std::to_string(c.rest), {}, {}});
    const std::string want = "^" + std::string(c.front, 'f') + std::string(c.rest, 'r') + "$";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(want.size())) << c.front << " " << c.rest;
    EXPECT_TRUE(reply.body == want) << c.front << " " << c.rest << ": " << reply.body.size() << " bytes";
  }
}

TEST_F(InProcessServer, StalledAndIdleClientsAreCutOff) {
  app_.router.get("/", [](http::Request&) { return http::json_response("ok"); });
  start(std::chrono::seconds(1));
  unsigned short port = server_.port();
  // Each exchange would wait far longer than the server's time-outs; the server must end it.
  const auto patience = std::chrono::milliseconds(20000);
  bool closed = false;
  EXPECT_EQ(raw_tcp_exchange(port, "", patience, &closed), "");  // never starts the handshake
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw_tls_exchange(port, server_.root_ca(), "GET / HTTP/1.1\r\nHost: x\r\n", patience, &closed), "");
  EXPECT_TRUE(closed);  // half a request
  std::string kept = raw_tls_exchange(port, server_.root_ca(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", patience, &closed);
  EXPECT_EQ(kept.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed);  // answered, then cut off once idle
  EXPECT_EQ(https_request(port, server_.root_ca(), {"GET", "/", {}, {}}).status, 200);
}

TEST_F(InProcessServer, WorkLongerThanTheRequestTimeOutStillAnswers) {
  // The time-outs guard the client's sending and reading, not the server's own work: a year's
  // report on a slow PC may take longer than them.
  app_.router.get("/report", [](http::Request& req) {
    return http::after_off_loop<int>(req, 
        [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          return 1;
        },
        [](int v) { return http::json_response({{"rows", v}}); });
  });
  start(std::chrono::seconds(1));
  auto reply = https_request(server_.port(), server_.root_ca(), {"GET", "/report", {}, {}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"rows":1})");
}

TEST_F(InProcessServer, UpgradeCheckRefusesBeforeTheHandshakeAndAdmittedSocketsEndOnce) {
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  };
  http::WebSocketHandlers handlers;
  handlers.before_accept = [&](const std::shared_ptr<http::WebSocketConnection>& c, http::Request& r,
                               std::function<void(int)> decide) {
    const std::string& token = r.path_param("token");
    if (token == "boom") throw std::runtime_error("check failed");
    if (token == "later") {
      // Decided on a later turn of the loop, as a check whose work is queued elsewhere would be.
      server_.loop().post([c, decide, note] {
        c->send_text("queued before the handshake");
        note("admitted later");
        decide(0);
      });
      return;
    }
    if (token != "ok") return decide(403);
    c->send_text("queued before the handshake");
    note("admitted");
    decide(0);
  };
  handlers.on_message = [&](const std::shared_ptr<http::WebSocketConnection>& c, std::string_view text) {
    c->send_text("text " + std::string(text));
  };
  handlers.on_close = [&](const std::shared_ptr<http::WebSocketConnection>&) { note("closed"); };
  app_.router.websocket("/ws/{token}", handlers);
  start();
  const unsigned short port = server_.port();

  for (const auto& [token, status] : std::vector<std::pair<std::string, int>>{{"no", 403}, {"boom", 500}}) {
    try {
      WsClient refused(port, server_.root_ca(), "/ws/" + token);
      ADD_FAILURE() << token << " was accepted";
    } catch (const WsRefused& e) {
      EXPECT_EQ(e.status, status) << token;
    }
  }
  {
    WsClient client(port, server_.root_ca(), "/ws/ok");
    EXPECT_EQ(client.read(), "queued before the handshake");
    client.send_text("a");
    EXPECT_EQ(client.read(), "text a");
    // No binary handler: a binary frame ends the connection as unsupported data.
    client.send_binary(std::string("\x00\x01", 2));
    EXPECT_EQ(client.wait_closed(), 1003);
  }
  {
    WsClient client(port, server_.root_ca(), "/ws/later");
    EXPECT_EQ(client.read(), "queued before the handshake");
    client.send_text("b");
    EXPECT_EQ(client.read(), "text b");
  }
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(m);
      if (events.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(m);
  EXPECT_EQ(events, (std::vector<std::string>{"admitted", "closed", "admitted later", "closed"}))
      << "refused upgrades get no close";
}

TEST_F(InProcessServer, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  app_.router.get("/", [](http::Request&) { return http::json_response("ok"); });
  start();
  const unsigned short port = server_.port();
  // CBC suites, with and without ECDHE, and plain RSA key exchange are refused.
  for (const char* suites : {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384", "AES128-GCM-SHA256", "AES256-SHA"}) {
    EXPECT_EQ(tls12_negotiated_cipher(port, server_.root_ca(), suites), std::nullopt) << suites;
  }
  // The client's own order does not decide.
  EXPECT_EQ(tls12_negotiated_cipher(port, server_.root_ca(),
                                    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"),
            "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(tls12_negotiated_cipher(port, server_.root_ca(), "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"),
            "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(tls12_negotiated_cipher(port, server_.root_ca(), "ECDHE-RSA-CHACHA20-POLY1305"),
            "ECDHE-RSA-CHACHA20-POLY1305");
  // TLS 1.3 still works with its own suites.
  EXPECT_EQ(https_request(port, server_.root_ca(), {"GET", "/", {}, {}}).status, 200);
}

}  // namespace
}  // namespace zentill::e2e
