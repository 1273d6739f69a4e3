#pragma once
// The shop's API as the e2e tests call it on a running backend: log in as a user of the test shop
// (password "<username>-pass"), send JSON with a bearer token, read answers and refusals.
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zentill::e2e {

class ShopClient {
 public:
  explicit ShopClient(const BackendProcess& backend) : backend_(backend) {}

  std::string login(const std::string& username) const { return login_as(backend_, username); }

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<nlohmann::json>& body = std::nullopt) const {
    return api_call(backend_, method, target, token, body);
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
  const BackendProcess& backend_;
};

}  // namespace zentill::e2e
