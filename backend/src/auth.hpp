#pragma once
// Token-signing secret, password hashing and access tokens.
#include <stdexcept>
#include <string>

namespace zentill::auth {

// Refuses to start without a proper signing secret; the message is shown to whoever started it.
struct SecretKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The placeholder that must never sign anything.
extern const char* const _DEFAULT_SECRET_KEY;

// Reads SECRET_KEY, trimmed: required, not the placeholder, at least 32 characters.
// On success it becomes the signing key for the life of the process.
std::string _load_secret_key();

// The signing key settled at start (empty before _load_secret_key succeeded).
const std::string& secret_key();

}  // namespace zentill::auth
