/*
 * Both public functions go through build, which checks the name and value byte by byte and throws
 * std::invalid_argument before any text is put together, then appends the attributes that are set.
 */
#include "framework/http/cookies.hpp"

#include <stdexcept>

namespace zentill::http {

namespace {
bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

std::string build(const std::string& name, const std::string& value, const CookieOptions& o,
                  const std::string* expires) {
  for (unsigned char c : name)
    if (!is_cookie_octet(c) || c == '=') throw std::invalid_argument("invalid cookie name");
  for (unsigned char c : value)
    if (!is_cookie_octet(c)) throw std::invalid_argument("invalid cookie value");
  // An empty value is written as a pair of double quotes, which parse_cookie_header strips again
  // when the cookie comes back.
  std::string out = name + "=" + (value.empty() ? std::string("\"\"") : value);
  if (o.domain) out += "; Domain=" + *o.domain;
  if (expires) out += "; expires=" + *expires;
  if (o.http_only) out += "; HttpOnly";
  // Tests whether a value is present, not what it is, so the 0 from delete_cookie_value is written
  // as Max-Age=0.
  if (o.max_age) out += "; Max-Age=" + std::to_string(*o.max_age);
  if (!o.path.empty()) out += "; Path=" + o.path;
  if (!o.same_site.empty()) out += "; SameSite=" + o.same_site;
  if (o.secure) out += "; Secure";
  return out;
}
}  // namespace

std::string set_cookie_value(const std::string& name, const std::string& value, const CookieOptions& options) {
  return build(name, value, options, nullptr);
}

std::string delete_cookie_value(const std::string& name, const CookieOptions& options) {
  // Path and domain are kept, because a browser replaces a stored cookie only when name, domain
  // and path all agree.
  CookieOptions o = options;
  o.max_age = 0;
  static const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  return build(name, "", o, &epoch);
}

}  // namespace zentill::http
