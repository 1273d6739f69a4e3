#pragma once
// The shop's API as the e2e tests call it on a running backend: log in as a user of the test shop
// (password "<username>-pass"), send JSON with a bearer token, read answers and refusals.
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace zentill::e2e {

class ShopClient {
 public:
  // `backend`: a BackendProcess or an InProcessBackend, which must outlive the client.
  template <class Backend>
    requires(!std::is_same_v<Backend, ShopClient>)
  explicit ShopClient(const Backend& backend) : send_([&backend](const HttpCall& c) { return backend.request(c); }) {}

  HttpReply request(const HttpCall& c) const { return send_(c); }
  std::string login(const std::string& username) const { return login_as(*this, username); }

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<nlohmann::json>& body = std::nullopt) const {
    return api_call(*this, method, target, token, body);
  }

  static nlohmann::json ok(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  }

  // The detail text (a non-text detail as its JSON).
  static std::string detail(const HttpReply& r) {
    const nlohmann::json j = nlohmann::json::parse(r.body);
    return j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
  }

 private:
  std::function<HttpReply(const HttpCall&)> send_;
};

}  // namespace zentill::e2e
