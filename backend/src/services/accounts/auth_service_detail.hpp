#pragma once
// The signing and hashing steps under the auth service, for the entry file and tests.
#include "services/accounts/auth_service.hpp"

#include <string>
#include <string_view>

namespace zentill::auth_service::detail {
// get_password_hash at a given cost (4..31); fixtures use a low cost to stay quick.
std::string _bcrypt_hash(std::string_view password, int cost);
// verify_token under an explicit key.
Json _verify_token(std::string_view token, std::string_view key);
// Signs the claims under an explicit key with the header {"alg":"HS256","typ":"JWT"}.
std::string _sign_token(const Json& claims, std::string_view key);
// Forgets the published accounts, as before load_accounts (tests that load several files).
void _forget_accounts();
}  // namespace zentill::auth_service::detail
