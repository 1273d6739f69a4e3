/*
 * Starts the real binary, fetches its root page over HTTPS with the certificate checked against
 * the backend's own root authority, then expects a stop with exit code 0 and a start-up line
 * naming the bound port.
 */
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentill::e2e {
namespace {

using nlohmann::json;

TEST(ServerStart, ServesRootOverVerifiedHttps) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  auto reply = backend.get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), json({{"status", "ok"}}));
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  EXPECT_NE(backend.stdout_text().find("local HTTPS/WSS mode active on port " + std::to_string(backend.port()) +
                                       "; public tunnel runtime is disabled."),
            std::string::npos);
}

}  // namespace
}  // namespace zentill::e2e
