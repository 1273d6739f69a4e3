/*
 * Hashes and checks bcrypt passwords, and signs and verifies HS256 access tokens under one
 * process-wide key. load_secret_key must succeed first: until then create_access_token throws and
 * verify_token refuses whatever it is given. Tokens are not stored, so ending a user's tokens
 * means writing a cut-off second to the settings. verify_token checks the form, signature and
 * expiry but not that cut-off; a caller compares the verified claims with it through token_ended
 * or issued_before.
 */
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"

#include "framework/crypto/crypto.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/env/env.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/clock.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace zentill::auth_service {

const char* const kDefaultSecretKey = "vlqmxbzatwy-jyk-hvifwo-7391-dnwgbu-ol-yzfqvmxrkb";

namespace {
// A function-local static is built on first use, so the key can be reached whatever the order in
// which other globals are initialised. load_secret_key writes through this reference; secret_key()
// hands it out as const.
std::string& signing_key() {
  static std::string key;
  return key;
}
}  // namespace

std::string load_secret_key() {
  auto raw = env::get("SECRET_KEY");
  // An unset variable and one holding only blanks both become an empty string here, so one check
  // covers both.
  std::string key(raw ? unicode::trim(*raw) : std::string_view{});
  if (key.empty()) throw SecretKeyError("المتغير SECRET_KEY مطلوب قبل تشغيل السيرفر.");
  if (key == kDefaultSecretKey) throw SecretKeyError("لا يجوز استخدام القيمة الافتراضية غير الآمنة في SECRET_KEY.");
  if (unicode::length(key) < 32) throw SecretKeyError("يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل.");
  // Stored only after all the checks pass: a refused value leaves the previous key, or the empty
  // one, in place.
  signing_key() = key;
  return key;
}

const std::string& secret_key() { return signing_key(); }

// ---- passwords --------------------------------------------------------------------------------

namespace {

// crypt_rn takes C strings, so text after a NUL would be dropped: "abc\0x" would hash the same as
// "abc". Both password entry points test for this before they call crypt_text.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_bcrypt_char(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "$2b$12$" + 22 salt characters + 31 digest characters. libcrypt would also take DES, MD5 or
// SHA settings; a stored value of another kind must never verify.
bool is_bcrypt_hash(std::string_view h) {
  // The length test comes first so that the fixed indexes below stay in range. 60 is 7 characters
  // of prefix, 22 of salt and 31 of digest.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  // "$2b$12$" gives 1 * 10 + 2 = 12. The digit test above lets 00 to 39 through; the range check
  // then drops 00 to 03 and 32 to 39.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    if (!is_bcrypt_char(h[i])) return false;
  }
  return true;
}

// Takes either a fresh salt setting or a whole stored hash as `setting`, since bcrypt reads only
// the prefix, cost and salt from it. A failure gives nullopt: libcrypt reports one by a null
// pointer or by text that starts with '*', which must not be taken for a hash.
std::optional<std::string> crypt_text(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed: crypt_rn wants a clean area on first use
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  if (out && out[0] != '*') result.emplace(out);
  // `out` points into this area, so the result is copied before the wipe. OPENSSL_cleanse is used
  // because a plain memset just before the memory is freed may be optimised away.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

std::string detail::_bcrypt_hash(std::string_view password, int cost) {
  if (holds_nul(password)) throw std::invalid_argument("password holds a NUL byte");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // No random bytes passed: libcrypt draws them from the operating system.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting.data(),
                        static_cast<int>(setting.size()))) {
    throw std::runtime_error("bcrypt salt generation failed");
  }
  auto hash = crypt_text(std::string(password), setting.data());
  // The new hash must pass the same shape test that verify_password applies; otherwise a hash
  // could be stored that no password would ever match.
  if (!hash || !is_bcrypt_hash(*hash)) throw std::runtime_error("bcrypt hashing failed");
  return *hash;
}

std::string get_password_hash(std::string_view password) { return detail::_bcrypt_hash(password, kBcryptCost); }

// Hashes `plain` again with the stored hash as the setting, so the cost and salt come from the
// stored value and older hashes keep working when kBcryptCost changes. The shape test runs before
// any slow hashing.
bool verify_password(std::string_view plain, std::string_view hashed) {
  if (holds_nul(plain) || !is_bcrypt_hash(hashed)) return false;
  const std::string stored(hashed);
  auto again = crypt_text(std::string(plain), stored);
  if (!again || again->size() != stored.size()) return false;
  // The comparison takes the same time wherever the first difference lies. It reads stored.size()
  // bytes from both sides, hence the size check before it.
  return CRYPTO_memcmp(again->data(), stored.data(), stored.size()) == 0;
}

// ---- access tokens ----------------------------------------------------------------------------

namespace {

// Returns the raw 32 digest bytes, not hex. The buffer has room for the largest OpenSSL digest, so
// `length` decides how much of it is kept.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md.data(), &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md.data()), length);
}

// Every refusal carries the same status and text, so the answer does not tell which check failed.
// [[noreturn]] matters to the callers: they dereference optionals and iterators right after a
// failed test would have called this.
[[noreturn]] void refuse_token() { throw rules::Refusal(401, kInvalidTokenDetail); }

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(time::utc_now()).time_since_epoch().count();
}

// Parses with exceptions turned off, so malformed JSON comes back as a discarded value instead of
// a throw. Arrays and bare values are refused too, which lets callers use find() on the result.
std::optional<Json> decode_json_part(std::string_view part) {
  auto bytes = crypto::base64url_decode(part);
  if (!bytes) return std::nullopt;
  Json value = Json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string detail::_sign_token(const Json& claims, std::string_view key) {
  static const Json header = {{"alg", ALGORITHM}, {"typ", "JWT"}};
  // The signature covers the encoded text, not the JSON. Verification hashes the received text as
  // it stands and so does not depend on key order or spacing.
  const std::string signing_input = crypto::base64url_encode(header.dump()) + "." + crypto::base64url_encode(claims.dump());
  return signing_input + "." + crypto::base64url_encode(hmac_sha256(key, signing_input));
}

std::string create_access_token(const Json& data, std::int64_t valid_from) {
  const std::string& key = secret_key();
  if (key.empty()) throw std::logic_error("the signing key is not settled");
  Json claims = data.is_object() ? data : Json::object();
  // Overwrites any `exp` in `data`. With valid_from 1000 and a clock at 999, exp is 1000 + 604800
  // = 605800; issued_before subtracts the lifetime again, gets 1000, and the token counts.
  claims["exp"] = std::max(now_seconds(), valid_from) + kAccessTokenLifetimeSeconds;
  return detail::_sign_token(claims, key);
}

Json detail::_verify_token(std::string_view token, std::string_view key) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) refuse_token();
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) refuse_token();

  const auto header = decode_json_part(token.substr(0, first));
  if (!header) refuse_token();
  const auto alg = header->find("alg");
  // The header must name the one algorithm used here, so a token cannot choose "none" or another
  // scheme for its own check.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != ALGORITHM) refuse_token();

  const auto signature = crypto::base64url_decode(token.substr(second + 1));
  if (!signature) refuse_token();
  const std::string expected = hmac_sha256(key, token.substr(0, second));
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    refuse_token();
  }

  // The claims are decoded only once the signature has matched, so unsigned content is never
  // parsed as claims.
  auto claims = decode_json_part(token.substr(first + 1, second - first - 1));
  if (!claims) refuse_token();
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) refuse_token();
  // The JSON parser holds non-negative integers as unsigned, and one above the signed 64-bit range
  // would turn negative if read as signed. The clock is clamped to 0 for the same reason in the
  // other direction. An exp equal to the current second has already expired.
  if (exp->is_number_unsigned() ? exp->get<std::uint64_t>() <= std::uint64_t(std::max<std::int64_t>(now_seconds(), 0))
                                : exp->get<std::int64_t>() <= now_seconds()) {
    refuse_token();
  }
  return *claims;
}

Json verify_token(std::string_view token) {
  const std::string& key = secret_key();
  if (key.empty()) refuse_token();
  return detail::_verify_token(token, key);
}

// ---- ending a user's tokens --------------------------------------------------------------------

std::string user_tokens_valid_after_key(std::int64_t user_id) {
  return std::string(USER_TOKENS_VALID_AFTER_KEY) + ":" + std::to_string(user_id);
}

namespace {

// The last second of 9999-12-31: no clock this program reads writes a cut-off past it.
constexpr std::int64_t kLatestCutOff = 253402300799;

// The stored cut-off; a row this program did not write ends nothing rather than everything. One
// past the year 9999 is such a row, and the token's expiry and the next cut-off are counted from
// it without leaving 64 bits.
std::int64_t stored_cut_off(db::Session& session, std::int64_t user_id) {
  const auto stored = system_settings_service::get_system_setting_value(session, user_tokens_valid_after_key(user_id));
  if (!stored || stored->empty()) return 0;
  std::int64_t valid_from = 0;
  const auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), valid_from);
  // `end` must reach the end of the text, so "120x" is rejected and not read as 120.
  if (ec != std::errc() || end != stored->data() + stored->size() || valid_from > kLatestCutOff) return 0;
  return valid_from;
}

}  // namespace

void end_pairing_codes(db::Session& session, std::int64_t user_id) {
  session.exec(
      "UPDATE sessions SET mobile_bootstrap_token = NULL, mobile_bootstrap_expires_at = NULL"
      " WHERE user_id = ? AND mobile_bootstrap_token IS NOT NULL",
      user_id);
}

void end_user_tokens(db::Session& session, std::int64_t user_id) {
  // A pending code would trade for a fresh token after the cut-off.
  end_pairing_codes(session, user_id);
  // Past every token made so far: those of this second, and those dated at an earlier cut-off
  // (two changes in one second, or a clock set back, which must not bring ended tokens back).
  const std::int64_t valid_from = std::max(stored_cut_off(session, user_id), now_seconds()) + 1;
  // With a stored cut-off of 1005 and a clock reading 1000, this writes 1006, and a second call
  // writes 1007: the cut-off moves forward on each call.
  system_settings_service::upsert_system_setting(session, user_tokens_valid_after_key(user_id),
                                                 std::to_string(valid_from),
                                                 std::string("Access tokens of this user issued earlier are refused"));
  publish_account_at_commit(session, user_id);
}

std::int64_t user_tokens_valid_from(db::Session& session, std::int64_t user_id) {
  return stored_cut_off(session, user_id);
}

bool token_ended(db::Session& session, std::int64_t user_id, const Json& claims) {
  return issued_before(claims, stored_cut_off(session, user_id));
}

// Recovers the second of issue from exp: 1604800 - 604800 = 1000000, which a cut-off of 1000000
// admits and 1000001 ends. Claims without an integer exp count as ended once a cut-off exists.
bool issued_before(const Json& claims, std::int64_t valid_from) {
  if (valid_from == 0) return false;
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) return true;
  // Such an exp does not fit the signed subtraction below, and its second of issue would lie far
  // beyond any stored cut-off.
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
  return exp->get<std::int64_t>() - kAccessTokenLifetimeSeconds < valid_from;
}

}  // namespace zentill::auth_service
