#pragma once
// Token-signing secret, password hashing and access tokens.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zentill::db {
class Session;
}

namespace zentill::auth_service {

using Json = nlohmann::ordered_json;

// Refuses to start without a proper signing secret; the message is shown to whoever started it.
struct SecretKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The placeholder that must never sign anything.
extern const char* const kDefaultSecretKey;

// The signing key settled at start (empty before load_secret_key succeeded).
const std::string& secret_key();

// ---- passwords --------------------------------------------------------------------------------

// Cost of new hashes: about a quarter of a second per hash here. Stored hashes keep their own.
inline constexpr int kBcryptCost = 12;

// A new "$2b$" bcrypt hash with a fresh salt. Slow: call it off the event loop. bcrypt reads
// the first 72 bytes only; a password holding a NUL byte throws std::invalid_argument, since
// everything after the NUL would be ignored.
std::string get_password_hash(std::string_view password);

// True when `plain` matches a bcrypt hash ($2a$, $2b$, $2y$). Anything that is not a
// well-formed bcrypt hash, and a password holding a NUL byte, gives false. Slow, as above.
bool verify_password(std::string_view plain, std::string_view hashed);

// ---- access tokens ----------------------------------------------------------------------------

inline constexpr const char* ALGORITHM = "HS256";
inline constexpr int ACCESS_TOKEN_EXPIRE_DAYS = 7;
inline constexpr const char* kInvalidTokenDetail = "التوكن غير صالح";

// A compact HS256 token of `data`'s claims (a JSON object) plus `exp`: now (time::utc_now) plus
// seven days, in whole seconds since 1970. Signed with secret_key(); throws std::logic_error
// before the key is settled. A token for a user whose tokens were ended is dated no earlier than
// `valid_from` (user_tokens_valid_from below).
std::string create_access_token(const Json& data, std::int64_t valid_from = 0);

// The claims of a well-formed token signed with secret_key() under HS256 whose integer `exp`
// lies in the future. Any other token throws rules::Refusal 401 "التوكن غير صالح".
Json verify_token(std::string_view token);

// ---- ending a user's tokens --------------------------------------------------------------------

// Tokens stay stateless; a user's tokens are ended by one settings row per user,
// "user_tokens_valid_after:<user id>" = the first whole second (Unix time as decimal text) whose
// tokens still count. A token's second of issue is its exp minus the seven days, so no claim
// beyond sub, role and exp is needed. Ending writes a second past every token made so far (the
// next one, or the one after the previous cut-off), so a token made earlier in the same second
// ends too; a token made for the user after that is dated no earlier than the cut-off (its life
// then runs a second or so longer), so it is not ended by the change it followed.
inline constexpr std::string_view USER_TOKENS_VALID_AFTER_KEY = "user_tokens_valid_after";
inline constexpr std::int64_t kAccessTokenLifetimeSeconds = std::int64_t{ACCESS_TOKEN_EXPIRE_DAYS} * 24 * 60 * 60;

std::string user_tokens_valid_after_key(std::int64_t user_id);

// Ends every token of the user made so far (a new password, a recovery reset), and with them
// the user's pending phone pairing codes. Joins the caller's write transaction; does not commit.
void end_user_tokens(db::Session& session, std::int64_t user_id);
// Ends only the pending pairing codes (a deactivation: the account's tokens answer 403 while
// it is inactive, but a code must not outlive it). Joins the caller's transaction.
void end_pairing_codes(db::Session& session, std::int64_t user_id);

// The first second whose tokens the user's cut-off admits; 0 when their tokens were never ended.
// Read it with the password hash a login checks, and pass it to create_access_token.
std::int64_t user_tokens_valid_from(db::Session& session, std::int64_t user_id);

// True when verified claims belong to a token issued before the user's tokens were ended.
bool token_ended(db::Session& session, std::int64_t user_id, const Json& claims);
// The same against a known cut-off (0: none).
bool issued_before(const Json& claims, std::int64_t valid_from);

// ---- the accounts as the event loop sees them (account_mirror.cpp) -------------------------------

// What the guard needs of a user besides the token: the active flag and the token cut-off. The
// loop reads the last published view without the database, to refuse a large body's head as the
// guard would refuse it after the body.
struct Account {
  bool active = false;
  std::int64_t tokens_valid_from = 0;
};
using Accounts = std::unordered_map<std::int64_t, Account>;

// Reads every user's account and publishes the view (at start-up, before requests are served).
void load_accounts(db::Session& session);
// The last published view; null before load_accounts, when no account is known.
std::shared_ptr<const Accounts> accounts();
// Publishes the user's account (or that there is no such user) once `session` commits: read in
// the transaction just before its commit, published once the commit succeeded, and nothing when it
// rolls back. Every write that creates a user or changes its active flag or cut-off calls it
// (end_user_tokens does so itself). The one writer publishes in commit order.
void publish_account_at_commit(db::Session& session, std::int64_t user_id);

// Reads SECRET_KEY, trimmed: required, not the placeholder, at least 32 characters.
// On success it becomes the signing key for the life of the process.
std::string load_secret_key();

}  // namespace zentill::auth_service
