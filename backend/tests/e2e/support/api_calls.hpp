#pragma once
// The shop's API as a test calls it: log in with the "<username>-pass" password of the test
// shop, and JSON calls with a bearer token. `Backend` is anything that answers
// request(HttpCall): a BackendProcess or an InProcessBackend.
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zentill::e2e {

template <class Backend>
std::string login_as(const Backend& backend, const std::string& username) {
  const HttpReply r = backend.request(login_call(username, username + "-pass"));
  EXPECT_EQ(r.status, 200) << r.body;
  return nlohmann::json::parse(r.body)["access_token"];
}

template <class Backend>
HttpReply api_call(const Backend& backend, const std::string& method, const std::string& target,
                   const std::string& token, const std::optional<nlohmann::json>& body = std::nullopt) {
  HttpCall c{method, target, {}, ""};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    c.headers.emplace_back("Content-Type", "application/json");
    c.body = body->dump();
  }
  return backend.request(c);
}

// A call of the launcher's own routes, as the launcher's page makes them.
inline HttpReply launcher_call(const BackendProcess& backend, const std::string& method, const std::string& target,
                               const std::optional<nlohmann::json>& body = std::nullopt) {
  HttpCall c{method, target, {{"X-Zentill-Launcher", "true"}}, ""};
  if (body) {
    c.headers.emplace_back("Content-Type", "application/json");
    c.body = body->dump();
  }
  return backend.request(c);
}

}  // namespace zentill::e2e
