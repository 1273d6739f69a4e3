#pragma once
// Set-Cookie header values.
#include <optional>
#include <string>

namespace zentill::http {

struct CookieOptions {
  std::optional<long long> max_age;  // seconds
  std::string path = "/";
  std::optional<std::string> domain;
  bool secure = false;
  bool http_only = false;
  std::string same_site = "lax";  // "lax", "strict" or "none"; empty leaves it out
};

std::string set_cookie_value(const std::string& name, const std::string& value, const CookieOptions& options);
// A cookie that the browser drops at once.
std::string delete_cookie_value(const std::string& name, const CookieOptions& options);

}  // namespace zentill::http
