// A route that waits for a Telegram delivery answers through a deferred answer: the event loop
// keeps serving other requests while the Bot API is slow.
#include "framework/http/server.hpp"
#include "services/store/local_ssl_service.hpp"
#include "support/backend_process.hpp"
#include "support/loop_slot.hpp"
#include "support/fake_bot_api.hpp"
#include "support/scoped_env.hpp"
#include "support/telegram_pool.hpp"
#include "links/telegram_answer.hpp"
#include "telegram/alerts.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zentill::e2e {
namespace {

// Runs the HTTPS server inside the test process on its own thread, with a fake Bot API whose first
// answer is slow and whose second is a failure. One thread posts to /deliver and waits while the
// test thread calls /fast, which must be answered first. The same route is then called again to
// see a failed delivery come back as an HTTP error.
TEST(TelegramDeferred, ASlowDeliveryDoesNotHoldTheLoop) {
  TempDir dir;
  local_ssl_service::SslEnvironment env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.candidate_addresses = [] { return std::vector<std::string>{}; };
  const auto ssl = local_ssl_service::ensure_local_ssl(dir.path(), env);

  testing::FakeBotApi bot;
  testing::ScopedEnv base("ZENTILL_TELEGRAM_API_BASE", bot.base_url());
  testing::ScopedEnv token("TELEGRAM_BOT_TOKEN", std::string("1:x"));
  // The pool needs its way back to the loop at construction, but the server is made later; the
  // slot bridges the gap and is filled before the loop thread starts.
  testing::LoopSlot to_loop;
  testing::TelegramPool telegram({}, to_loop.post_back());  // the delivery reads no database
  // Answers are used in order: the first delivery gets the 200 after 1500 ms, the second the 500.
  // Those 1500 ms are the window in which /fast must finish.
  bot.script("sendMessage", {200, R"({"ok":true})", std::chrono::milliseconds(1500)});
  bot.script("sendMessage", {500, R"({"ok":false})"});

  http::App app;
  app.router.post("/deliver", [&telegram](http::Request&) {
    return routers::after_telegram<bool>(
        telegram.runtime(), [&telegram] { return telegram_alerts::send_message_to_chat_sync(telegram.runtime(), "42", "hi"); },
        [](bool sent) -> http::Response {
          if (!sent) throw http::HttpError(503, "تعذر الإرسال");
          return http::json_response({{"sent", true}});
        });
  });
  app.router.get("/fast", [](http::Request&) { return http::json_response({{"ok", true}}); });

  http::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.cert_file = ssl.server_cert_path;
  config.key_file = ssl.server_key_path;
  config.access_log = false;
  http::Server server(config, app);
  to_loop.set(server.loop().post);
  std::thread loop([&] { server.run(); });
  // Port 0 lets the system choose, so the real port is known only once the loop thread has bound
  // it. The wait gives up after 2000 × 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && server.bound_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(server.bound_port(), 0);
  const auto port = server.bound_port();
  const auto ca = ssl.root_ca_path;

  auto slow = std::async(std::launch::async, [&] { return https_request(port, ca, {"POST", "/deliver", {}, ""}); });
  // Without this wait /fast could be served before the delivery had reached the Bot API, and the
  // test would prove nothing.
  ASSERT_TRUE(bot.wait_for_requests(1));
  const HttpReply fast = https_request(port, ca, {"GET", "/fast", {}, ""});
  EXPECT_EQ(fast.status, 200);
  // A zero wait only polls: timeout means the slow reply is still pending.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the quick answer came while the delivery still waited";
  const HttpReply delivered = slow.get();
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.body, R"({"sent":true})");
  // The scripted 500 makes the send return false, which the answer callback turns into a 503 with
  // the detail text.
  const HttpReply refused = https_request(port, ca, {"POST", "/deliver", {}, ""});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"تعذر الإرسال"})");

  // The stop comes before the join, which waits until run() returns.
  server.stop();
  loop.join();
}

}  // namespace
}  // namespace zentill::e2e
