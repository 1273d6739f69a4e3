#pragma once
// A real backend on a shop of its own with a cashier's desk signed in (cash1) and a product it
// sells, for the tests of what strangers of the network can make the server hold beside it; and
// tokens as the login makes them, for strangers that forge or replay one.
#include "services/accounts/auth_service_detail.hpp"
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zentill::e2e {

// A key other than the server's: a token signed with it is badly signed.
inline constexpr const char* kAnotherKey = "another-key-0123456789abcdef0123456789abcdef";

class DeskWithStrangersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    token_ = client_.login("cash1");
    product_ = shop_.add_product("خبز", false);
    shop_.exec("UPDATE products SET stock = 1000, is_sellable = 1 WHERE id = ?", product_);
  }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  // An administrator's token for user `sub` that expires at `exp`, signed with `key`.
  static std::string signed_token(std::int64_t sub, std::int64_t exp, const std::string& key = kTestSecretKey) {
    return auth_service::detail::_sign_token({{"sub", std::to_string(sub)}, {"role", "admin"}, {"exp", exp}}, key);
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
  std::string token_;  // the desk's
  std::int64_t product_ = 0;
};

}  // namespace zentill::e2e
