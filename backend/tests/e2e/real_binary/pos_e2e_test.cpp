// Two cashier sessions opened at once against the real backend over verified HTTPS. The other
// cash-desk scenarios are in in_process/pos_test.cpp.
#include "support/backend_process.hpp"
#include "support/pos_shop_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace zentill::e2e {
namespace {

using nlohmann::json;

class Pos : public PosShopTest<BackendProcess> {};

TEST_F(Pos, TwoOpensAtOnceMakeOneSession) {
  const std::string token = login("cash2");
  auto open = [&] { return call("POST", "/sessions/open", token); };
  auto a = std::async(std::launch::async, open);
  auto b = std::async(std::launch::async, open);
  const json ja = ok(a.get());
  const json jb = ok(b.get());
  EXPECT_EQ(ja["session_token"], jb["session_token"]);
  auto s = shop_.session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace zentill::e2e
