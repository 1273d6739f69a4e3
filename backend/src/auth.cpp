/*
 * Checks the signing secret from the environment and keeps it in one static string, handed out by
 * reference. A failed check throws before the assignment, leaving the held key unchanged.
 */
#include "auth.hpp"

#include "framework/env/env.hpp"
#include "framework/unicode/unicode.hpp"

namespace zentill::auth {

const char* const _DEFAULT_SECRET_KEY = "vlqmxbzatwy-jyk-hvifwo-7391-dnwgbu-ol-yzfqvmxrkb";

namespace {
std::string& signing_key() {
  static std::string key;
  return key;
}
}  // namespace

std::string _load_secret_key() {
  auto raw = env::get("SECRET_KEY");
  std::string key(raw ? unicode::trim(*raw) : std::string_view{});
  if (key.empty()) throw SecretKeyError("المتغير SECRET_KEY مطلوب قبل تشغيل السيرفر.");
  if (key == _DEFAULT_SECRET_KEY) throw SecretKeyError("لا يجوز استخدام القيمة الافتراضية غير الآمنة في SECRET_KEY.");
  // Counts code points, not bytes: 32 two-byte letters pass.
  if (unicode::length(key) < 32) throw SecretKeyError("يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل.");
  signing_key() = key;
  return key;
}

const std::string& secret_key() { return signing_key(); }

}  // namespace zentill::auth
