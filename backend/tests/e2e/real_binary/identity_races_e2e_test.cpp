// Where time and identity meet, on the real backend: logins in flight while their password is
// replaced, a stranger's burst of wrong logins beside a desk's right one, and the head of a large
// body under each kind of token the guard refuses. One row per scenario; each gets a fresh shop.
#include "framework/crypto/crypto.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeBody = 300'000;  // past the 256 KiB at which a body is large

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct World {
  TempDir dir;
  testing::Shop shop{dir.path()};
  BackendProcess backend{{}, dir.path()};
  ShopClient client{backend};

  std::string admin() { return client.login("admin"); }
  HttpReply put_user(std::int64_t id, const json& body) {
    return client.call("PUT", "/users/" + std::to_string(id), admin(), body);
  }
  // A cashier made through the API, so that its hash has the server's own (slow) cost.
  std::int64_t add_cashier(const std::string& username, const std::string& password) {
    const HttpReply r = client.call("POST", "/users", admin(),
                                    json{{"name", username}, {"username", username}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["id"].get<std::int64_t>() : 0;
  }
  std::string login(const std::string& username, const std::string& password) {
    const HttpReply r = backend.request(login_call(username, password));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["access_token"].get<std::string>() : std::string();
  }
};

// 16 logins of one cashier with its right password are in flight (from addresses of their own,
// so the failure limit keeps out of it) while the owner replaces that password: once the change
// is answered, no token any of them got works, however late it was made; the new password does.
void logins_racing_a_password_change(World& w) {
  constexpr int kRounds = 3;
  constexpr int kLogins = 16;
  std::string password = "old-pass-0";
  const std::int64_t id = w.add_cashier("racer", password);
  const std::string admin = w.admin();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string next = "new-pass-" + std::to_string(round + 1);
    // The change goes first: its hash holds the hashing workers while the logins read the old one.
    auto change = std::async(std::launch::async, [&] {
      const HttpReply r = w.client.call("PUT", "/users/" + std::to_string(id), admin, json{{"password", next}});
      return std::make_pair(r, Clock::now());
    });
    std::this_thread::sleep_for(20ms);
    std::vector<std::future<std::pair<HttpReply, Clock::time_point>>> logins;
    for (int i = 0; i < kLogins; ++i) {
      logins.push_back(std::async(std::launch::async, [&, i] {
        const HttpReply r = w.backend.request_from(login_call("racer", password), "127.0.0." + std::to_string(20 + i));
        return std::make_pair(r, Clock::now());
      }));
    }
    const auto [changed, changed_at] = change.get();
    ASSERT_EQ(changed.status, 200) << changed.body;
    int issued = 0, refused = 0, answered_after = 0;
    for (auto& login : logins) {
      const auto [reply, at] = login.get();
      if (at > changed_at) ++answered_after;
      if (reply.status == 401) {
        EXPECT_EQ(ShopClient::detail(reply), "بيانات الدخول غير صحيحة");
        ++refused;
        continue;
      }
      ASSERT_EQ(reply.status, 200) << reply.body;
      ++issued;
      const HttpReply me = w.client.call("GET", "/users/me", json::parse(reply.body)["access_token"].get<std::string>());
      EXPECT_EQ(me.status, 401) << "a token made from the replaced password works: " << me.body;
    }
    std::printf("round %d: %d tokens made, %d refused, %d answered after the change\n", round, issued, refused,
                answered_after);
    password = next;
    EXPECT_EQ(w.client.call("GET", "/users/me", w.login("racer", password)).status, 200);
  }
}

// 400 wrong logins from one address at once cost that address's ten checks: ten answer 401, the
// rest 429 (its failures) or 503 (past the bound of attempts waiting), each with Retry-After, and
// a desk's right login from another address meanwhile is answered soon.
void wrong_login_burst_beside_a_right_login(World& w) {
  constexpr int kBurst = 400;
  constexpr int kSenders = 100;
  constexpr double kBoundSeconds = 20;  // generous for a loaded sanitizer build; bench/ has the tight figure
  std::atomic<int> next{0}, unauthorized{0}, limited{0}, busy{0}, other{0}, sent{0}, without_wait{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      while (next.fetch_add(1) < kBurst) {
        // An unknown name costs the same hash check as a wrong password.
        const HttpReply r = w.backend.request_from(login_call("nobody", "guess"), "127.0.0.2");
        ++sent;
        (r.status == 401 ? unauthorized : r.status == 429 ? limited : r.status == 503 ? busy : other)++;
        if ((r.status == 429 || r.status == 503) && !r.header("retry-after")) ++without_wait;
      }
    });
  }
  while (sent.load() < kSenders / 2) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const HttpReply desk = w.backend.request_from(login_call("cash1", "cash1-pass"), "127.0.0.3");
  const double waited = seconds_since(start);
  for (auto& t : senders) t.join();
  std::printf("the other address's login was answered after %.3f s\n", waited);
  EXPECT_EQ(desk.status, 200) << desk.body;
  EXPECT_LT(waited, kBoundSeconds);
  EXPECT_EQ(unauthorized.load(), 10);
  EXPECT_GT(limited.load(), 0);
  EXPECT_EQ(limited.load() + busy.load(), kBurst - 10);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(without_wait.load(), 0);
  // The limited address stays limited, even with a right password.
  EXPECT_EQ(w.backend.request_from(login_call("cash2", "cash2-pass"), "127.0.0.2").status, 429);
}

// The answer of a large body's head, sent without its body: the status line and the JSON body of
// a refusal, or the interim answer that asks for the body.
std::pair<int, std::string> large_head_answer(World& w, const std::string& token) {
  TlsConversation conversation(w.backend.port(), w.backend.root_ca());
  const std::string head = "POST /invoices/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer " + token + "\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(kLargeBody) + "\r\n\r\n";
  if (!conversation.send(head)) return {0, "send failed"};
  const std::string status_and_headers = conversation.read_until("\r\n\r\n", 10s);
  if (status_and_headers.rfind("HTTP/1.1 ", 0) != 0) return {0, status_and_headers};
  const int status = std::stoi(status_and_headers.substr(9, 3));
  if (status == 100) return {status, ""};
  // A refusal from the head ends the connection, its body unread.
  std::string body = conversation.read_until("\x01never", 10s);
  if (!conversation.peer_closed()) return {-status, body};
  return {status, body};
}

// Every kind of token the guard refuses is refused from the head, with the guard's answer to
// the same request with a small body; every caller the guard admits is asked for its body.
void head_check_under_every_refused_token(World& w) {
  struct Case {
    const char* what;
    std::function<std::string(World&)> token;  // made and then refused or admitted
    int status;                                 // 100: admitted
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a deactivated user",
       [](World& w) {
         const std::string token = w.client.login("cash1");
         EXPECT_EQ(w.client.call("DELETE", "/users/" + std::to_string(w.shop.id("cash1")), w.admin()).status, 200);
         return token;
       },
       403, "الحساب موقوف"},
      {"a user set inactive",
       [](World& w) {
         const std::string token = w.client.login("cash2");
         EXPECT_EQ(w.put_user(w.shop.id("cash2"), json{{"is_active", false}}).status, 200);
         return token;
       },
       403, "الحساب موقوف"},
      {"a user whose password changed since",
       [](World& w) {
         const std::string token = w.client.login("super");
         EXPECT_EQ(w.put_user(w.shop.id("super"), json{{"password", "super-pass-2"}}).status, 200);
         return token;
       },
       401, auth_service::kInvalidTokenDetail},
      {"a user that does not exist",
       [](World&) {
         return auth_service::detail::_sign_token({{"sub", "98765"}, {"role", "admin"}, {"exp", in_a_day()}},
                                                  kTestSecretKey);
       },
       401, "المستخدم غير موجود"},
      // Admitted: what the committed state admits is never refused from the head.
      {"the new password's token", [](World& w) { return w.login("super", "super-pass-2"); }, 100, ""},
      {"a user active again",
       [](World& w) {
         EXPECT_EQ(w.put_user(w.shop.id("cash2"), json{{"is_active", true}}).status, 200);
         return w.client.login("cash2");
       },
       100, ""},
      {"a user made since the start",
       [](World& w) {
         w.add_cashier("newcomer", "newcomer-pass");
         return w.login("newcomer", "newcomer-pass");
       },
       100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = c.token(w);
    const auto [status, body] = large_head_answer(w, token);
    ASSERT_EQ(status, c.status) << body.substr(0, 300);
    if (c.status == 100) continue;
    EXPECT_EQ(json::parse(body)["detail"], c.detail);
    // The guard's answer after a small body is the same one.
    const HttpReply late = w.client.call("POST", "/invoices/sync", token, json::array());
    EXPECT_EQ(late.status, c.status);
    EXPECT_EQ(late.body, body);
  }
}

// A user removed from the file while the server was stopped is unknown to the next start's head check.
void head_check_after_a_restart(World& w) {
  const std::string token = w.client.login("cash3");
  ASSERT_EQ(w.backend.stop(), 0);
  w.shop.exec("DELETE FROM users WHERE username = 'cash3'");
  ASSERT_TRUE(w.backend.start()) << w.backend.stderr_text();
  const auto [status, body] = large_head_answer(w, token);
  ASSERT_EQ(status, 401) << body;
  EXPECT_EQ(json::parse(body)["detail"], "المستخدم غير موجود");
  EXPECT_EQ(large_head_answer(w, w.client.login("cash1")).first, 100);
}

struct Scenario {
  const char* name;
  void (*run)(World&);
};

const Scenario kScenarios[] = {
    {"LoginsRacingAPasswordChange", logins_racing_a_password_change},
    {"WrongLoginBurstBesideARightLogin", wrong_login_burst_beside_a_right_login},
    {"HeadCheckUnderEveryRefusedToken", head_check_under_every_refused_token},
    {"HeadCheckAfterARestart", head_check_after_a_restart},
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class IdentityRaces : public ::testing::TestWithParam<Scenario> {};

TEST_P(IdentityRaces, Holds) {
  World w;
  ASSERT_TRUE(w.backend.start()) << w.backend.stderr_text();
  GetParam().run(w);
  EXPECT_EQ(w.backend.stop(), 0) << w.backend.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IdentityRaces, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentill::e2e
