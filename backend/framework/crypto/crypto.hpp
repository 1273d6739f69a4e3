#pragma once
// Small crypto helpers shared by tokens, pairing codes and activation links: URL-safe Base64
// without padding, secure random bytes, version-4 UUIDs and SHA-256.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::crypto {

// RFC 4648 base64url, no padding.
std::string base64url_encode(std::string_view bytes);
// Unpadded base64url in its one canonical spelling (left-over bits zero); nullopt otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// `count` bytes from the operating system's secure random source; throws std::runtime_error
// when it cannot deliver.
std::string random_bytes(std::size_t count);
// `count` random bytes written in base64url: 24 bytes give 32 characters.
std::string random_token(std::size_t count);

// Lower-case hex digits of the bytes.
std::string to_hex(std::string_view bytes);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex.
std::string uuid4();

// Whether two secrets are equal, in time that depends on their lengths only.
bool equal_secrets(std::string_view a, std::string_view b);

// The 32-byte digest, and its 64 lower-case hex digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace zentill::crypto
