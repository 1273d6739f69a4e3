#pragma once
// A stand-in for the Telegram Bot API on 127.0.0.1, speaking plain HTTP/1.1 as the backend's
// client does: "/bot<token>/<method>" for getMe, sendMessage, sendDocument (multipart) and
// getUpdates (long polls with offsets). Every request is recorded; answers can be scripted per
// method (status, body, delay) to play failures and slow answers.
//
//   FakeBotApi bot;                                   // listens on a free port
//   setenv("ZENTILL_TELEGRAM_API_BASE", bot.base_url().c_str(), 1);
//   setenv("TELEGRAM_BOT_TOKEN", "123:abc", 1);      // the fake accepts any token unless told
//   bot.script("sendMessage", {409, R"({"ok":false,"description":"Conflict"})"});
//   ... code under test ...
//   ASSERT_TRUE(bot.wait_for_requests(1));
//   auto sent = bot.requests("sendMessage").front().json["text"];
//
// For a real backend process pass base_url() as ZENTILL_TELEGRAM_API_BASE in its environment.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentill::testing {

class FakeBotApi {
 public:
  using Json = nlohmann::ordered_json;

  struct Reply {
    int status = 200;
    std::string body;  // sent as it is (may be anything, not only JSON)
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
    // Held: not answered until answer_held_at() names the moment, given after the request
    // arrived (a test's own moment, such as a given time after it stops the backend).
    bool held = false;
  };

  struct Part {
    std::string value;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
  };

  struct Received {
    std::string http_method;  // "POST", "GET"
    std::string token;        // from the path
    std::string method;       // "sendMessage", ...
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    Json json;                          // the body when it is JSON, else null
    std::map<std::string, Part> form;   // multipart fields by name
    std::chrono::steady_clock::time_point received_at;  // when its headers arrived
  };

  FakeBotApi();
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>", the value of ZENTILL_TELEGRAM_API_BASE.
  [[nodiscard]] std::string base_url() const;

  // The next request of `method` gets `reply` (queued in order); unscripted requests get the
  // default answer: {"ok":true,"result":...} with a message, the bot (getMe) or the updates.
  void script(const std::string& method, Reply reply);
  // Only this token is accepted; others get 401 {"ok":false,"error_code":401,...}. Default: any.
  void require_token(std::string token);
  // The user name getMe answers (default "zentill_test_bot"); empty: a result without one.
  void set_bot_username(std::string name);
  // An update for getUpdates; update_id is numbered from 1 when missing. A waiting long poll
  // answers at once.
  void push_update(Json update);
  // The held replies waiting now (Reply::held) are sent at `at` (at once when it has passed).
  void answer_held_at(std::chrono::steady_clock::time_point at);

  [[nodiscard]] std::vector<Received> requests() const;
  [[nodiscard]] std::vector<Received> requests(const std::string& method) const;
  [[nodiscard]] std::size_t request_count() const;
  // Waits until at least `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(int fd);
  // The reply to `request`, and the answer_held_at() calls made until it came.
  Reply answer(Received& request, std::uint64_t& releases_seen);
  Reply default_answer(const Received& request, std::unique_lock<std::mutex>& lock);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::optional<std::string> required_token_;
  std::string bot_username_ = "zentill_test_bot";
  std::vector<Json> updates_;
  std::int64_t next_update_id_ = 1;
  std::int64_t next_message_id_ = 1;
  std::uint64_t releases_ = 0;  // answer_held_at() calls
  std::chrono::steady_clock::time_point held_until_{};
  std::vector<Received> received_;
};

}  // namespace zentill::testing
