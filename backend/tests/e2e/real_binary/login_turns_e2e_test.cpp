// Logins in crowds against the real backend: the password checks take turns by address, the line
// of checks has a bound, and an address's attempts beyond its places wait for one.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// "admin" is hashed at the server's own cost (a quarter of a second per check), so that checks
// pile up as they do in a shop; "desk" at a lower cost, for the cases that need many checks.
void prepare_login_shop(const std::filesystem::path& folder) {
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  const auto add = [&](const std::string& username, const std::string& hash) {
    models::User u;
    u.name = username;
    u.username = username;
    u.hashed_password = hash;
    u.role = "cashier";
    models::insert(s, u);
  };
  add("admin", auth_service::get_password_hash("admin-pass"));
  add("desk", auth_service::detail::_bcrypt_hash("desk-pass", 10));
  s.commit();
}

std::string login_request_bytes(const std::string& username, const std::string& password) {
  const std::string body = "username=" + username + "&password=" + password;
  return "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct CrowdAnswer {
  int status = 0;
  std::string retry_after;
  std::string detail;
  int arrived = -1;  // place among the crowd's answers, in the order they came
};

CrowdAnswer parse_crowd_answer(const std::string& head, const std::string& body) {
  CrowdAnswer a;
  if (head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(head.substr(9, 3));
  const auto at = head.find("\r\nRetry-After: ");
  if (at != std::string::npos) a.retry_after = head.substr(at + 15, head.find("\r\n", at + 15) - at - 15);
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("detail") && doc["detail"].is_string()) a.detail = doc["detail"];
  return a;
}

// Requests on connections opened (handshakes done) before any is sent, then sent all at once,
// each answer read on a thread of its own and numbered as it comes.
class LoginCrowd {
 public:
  LoginCrowd(const BackendProcess& backend, const std::vector<std::pair<std::string, std::string>>& sources_and_requests)
      : conversations_(sources_and_requests.size()), answers_(sources_and_requests.size()) {
    // Side by side: a new connection has 10 s for its first request.
    std::vector<std::thread> openers;
    for (std::size_t k = 0; k < 8; ++k) {
      openers.emplace_back([&, k] {
        for (std::size_t i = k; i < sources_and_requests.size(); i += 8) {
          conversations_[i] = std::make_unique<TlsConversation>(backend.port(), backend.root_ca(),
                                                                sources_and_requests[i].first);
        }
      });
    }
    for (auto& t : openers) t.join();
    for (const auto& sent : sources_and_requests) requests_.push_back(sent.second);
  }
  ~LoginCrowd() { join(); }

  void send_all() {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      threads_.emplace_back([this, i] {
        TlsConversation& c = *conversations_[i];
        if (!c.send(requests_[i])) return;
        const std::string head = c.read_until("\r\n\r\n", 120s);
        if (head.find("\r\n\r\n") == std::string::npos) return;
        const std::string body = c.read_until("}", 10s);
        std::lock_guard lock(mutex_);
        answers_[i] = parse_crowd_answer(head, body);
        answers_[i].arrived = arrived_++;
        came_.notify_all();
      });
    }
  }
  // Waits until an answer satisfies `pred` (true) or `wait` runs out.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return came_.wait_for(lock, wait, [&] {
      for (const CrowdAnswer& a : answers_) {
        if (a.arrived >= 0 && pred(a)) return true;
      }
      return false;
    });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Numbers an answer that came outside the crowd, among the crowd's.
  int mark() {
    std::lock_guard lock(mutex_);
    return arrived_++;
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<CrowdAnswer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::vector<std::unique_ptr<TlsConversation>> conversations_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<CrowdAnswer> answers_;
  int arrived_ = 0;
};

// Eight addresses send ten wrong passwords each at once (each address inside its limit): more
// checks than the line holds. Those past it are answered 503 with a wait; a right login from
// another address, sent once the line is full, is checked next, ahead of the failures waiting.
TEST(LoginCrowds, ARightLoginFromAnotherAddressGoesAheadOfTheWaitingFailures) {
  TempDir dir;
  prepare_login_shop(dir.path());
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  std::vector<std::pair<std::string, std::string>> wrong;
  for (int address = 2; address < 10; ++address) {
    for (int i = 0; i < 10; ++i) wrong.emplace_back("127.0.0." + std::to_string(address), login_request_bytes("admin", "wrong"));
  }
  LoginCrowd crowd(backend, wrong);
  crowd.send_all();
  // A 503 says the line is full: every check it holds was sent before the right login.
  ASSERT_TRUE(crowd.wait_for([](const CrowdAnswer& a) { return a.status == 503; }, 60s)) << "no wrong login was refused 503";
  const int before_sent = crowd.arrived();
  const HttpReply right = backend.request_from(login_call("admin", "admin-pass"), "127.0.0.50");
  const int right_at = crowd.mark();
  EXPECT_EQ(right.status, 200) << right.body;

  // Checked at the next free worker: besides those already answered, at most the two checks
  // running and the other worker's next ones came before it. In arrival order it would wait for
  // the sixty-odd checks of the line.
  const std::vector<CrowdAnswer> answers = crowd.answers();
  int failures_before = 0, failures_before_sent = 0;
  for (const CrowdAnswer& a : answers) {
    if (a.status == 401 && a.arrived >= 0 && a.arrived < right_at) ++failures_before;
    if (a.status == 401 && a.arrived >= 0 && a.arrived < before_sent) ++failures_before_sent;
  }
  EXPECT_LE(failures_before - failures_before_sent, 6) << failures_before << " wrong logins were checked before it";

  int busy = 0;
  for (const CrowdAnswer& a : answers) {
    EXPECT_NE(a.status, 429) << "no address reached its limit";
    if (a.status != 503) continue;
    ++busy;
    ASSERT_FALSE(a.retry_after.empty());
    const int wait = std::stoi(a.retry_after);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 30);
    EXPECT_EQ(a.detail, "الخادم مشغول بمحاولات دخول كثيرة، أعد المحاولة بعد " + a.retry_after + " ثانية");
  }
  // The line holds 64 and two are checked: the rest of the eighty are refused.
  EXPECT_GE(busy, 80 - 64 - 2 - 4);
  // The rest of the line is not waited for.
  backend.kill();
  crowd.join();
}

// Thirty right logins at once from one address (the desks and the launcher of the host PC share
// 127.0.0.1): those beyond the address's ten places wait for one and are all let in.
TEST(LoginCrowds, ThirtyRightLoginsAtOnceFromOneAddressAreAllLetIn) {
  TempDir dir;
  prepare_login_shop(dir.path());
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  LoginCrowd crowd(backend, std::vector<std::pair<std::string, std::string>>(30, {"127.0.0.1", login_request_bytes("desk", "desk-pass")}));
  crowd.send_all();
  crowd.join();
  for (const CrowdAnswer& a : crowd.answers()) EXPECT_EQ(a.status, 200) << a.detail;
}

// Fourteen wrong passwords at once from one address: ten are checked and fail, and the four that
// waited for a place are refused as the limit is reached, with the wait the failures give (300 s
// from the oldest, rounded down); then the right password is refused too.
TEST(LoginCrowds, TenFailuresStillLockTheAddressWithTheTrueWait) {
  TempDir dir;
  prepare_login_shop(dir.path());
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  LoginCrowd crowd(backend, std::vector<std::pair<std::string, std::string>>(14, {"127.0.0.3", login_request_bytes("desk", "wrong")}));
  crowd.send_all();
  crowd.join();
  int wrong = 0, locked = 0, first_wait = 300;
  for (const CrowdAnswer& a : crowd.answers()) {
    if (a.status == 401) ++wrong;
    if (a.status != 429) continue;
    ++locked;
    EXPECT_EQ(a.detail, "تم تجاوز عدد محاولات الدخول — انتظر " + a.retry_after + " ثانية");
    const int wait = std::stoi(a.retry_after);
    EXPECT_GE(wait, 280);
    EXPECT_LT(wait, 300) << "counted from the oldest failure, which is already some time old";
    first_wait = std::min(first_wait, wait);
  }
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(locked, 4);

  const HttpReply right = backend.request_from(login_call("desk", "desk-pass"), "127.0.0.3");
  EXPECT_EQ(right.status, 429) << right.body;
  const auto wait = right.header("retry-after");
  ASSERT_TRUE(wait.has_value());
  EXPECT_LE(std::stoi(*wait), first_wait);
  EXPECT_EQ(json::parse(right.body)["detail"], "تم تجاوز عدد محاولات الدخول — انتظر " + *wait + " ثانية");
  // Another address is not held.
  EXPECT_EQ(backend.request_from(login_call("desk", "desk-pass"), "127.0.0.4").status, 200);
}

}  // namespace
}  // namespace zentill::e2e
