/*
 * Decides from a request's Origin and path whether the browser may read the answer, and writes the
 * decision into headers. A preflight is answered here in full, while decorate amends an answer
 * that already exists. Both ask the two-argument is_allowed, which applies the policy-wide list
 * and pattern first and the longest matching path rule second, so a path rule can only take
 * origins away.
 */
#include "framework/http/cors.hpp"

#include <algorithm>

namespace zentill::http {

namespace {
// Spelled out because browsers take "*" literally when a request carries credentials.
constexpr std::string_view kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::string_view kPreflightMaxAge = "600";
}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> origins, std::optional<std::string> pattern)
    : origins_(std::move(origins)) {
  // A malformed pattern throws std::regex_error here, at construction, rather than at the first
  // request.
  if (pattern) pattern_.emplace(*pattern, std::regex::ECMAScript);
}

bool CorsPolicy::is_allowed(std::string_view origin) const {
  if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return true;
  return pattern_ && std::regex_match(origin.begin(), origin.end(), *pattern_);
}

// Trailing slashes are cut so that "/api/" and "/api" give the same rule. The loop stops at one
// character, so "/" stays as it is.
void CorsPolicy::restrict_path(std::string prefix, std::vector<std::string> origins) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  path_rules_.push_back(PathRule{std::move(prefix), std::move(origins)});
}

bool CorsPolicy::is_allowed(std::string_view origin, std::string_view path) const {
  if (!is_allowed(origin)) return false;
  const PathRule* rule = nullptr;
  for (const auto& r : path_rules_) {
    // A prefix must end at a segment border: "/api" covers "/api" and "/api/x" but not "/apix".
    // For "/" the prefix's own slash is that border.
    const bool under = path == r.prefix || (path.starts_with(r.prefix) && path.size() > r.prefix.size() &&
                                            (r.prefix.back() == '/' || path[r.prefix.size()] == '/'));
    // Strictly longer, so of two rules with the same prefix the one added first applies.
    if (under && (!rule || r.prefix.size() > rule->prefix.size())) rule = &r;
  }
  return !rule || std::find(rule->origins.begin(), rule->origins.end(), origin) != rule->origins.end();
}

std::optional<Response> CorsPolicy::preflight(const Request& request) const {
  if (request.method != "OPTIONS") return std::nullopt;
  auto origin = request.header("origin");
  auto requested_method = request.header("access-control-request-method");
  if (!origin || !requested_method) return std::nullopt;

  Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.set_header("Vary", "Origin");
  r.set_header("Access-Control-Allow-Methods", std::string(kAllMethods));
  r.set_header("Access-Control-Max-Age", std::string(kPreflightMaxAge));
  r.set_header("Access-Control-Allow-Credentials", "true");
  if (auto requested_headers = request.header("access-control-request-headers"))
    r.set_header("Access-Control-Allow-Headers", std::string(*requested_headers));
  if (is_allowed(*origin, request.path)) {
    r.set_header("Access-Control-Allow-Origin", std::string(*origin));
    r.status = 200;
    r.body = "OK";
  } else {
    // With no Access-Control-Allow-Origin in the answer, the browser does not send the real
    // request.
    r.status = 400;
    r.body = "Disallowed CORS origin";
  }
  return r;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  auto origin = request.header("origin");
  if (!origin) return;
  response.set_header("Access-Control-Allow-Credentials", "true");
  if (is_allowed(*origin, request.path)) {
    response.set_header("Access-Control-Allow-Origin", std::string(*origin));
    // Appended rather than set, since the handler may have given a Vary of its own.
    response.add_vary("Origin");
  }
}

}  // namespace zentill::http
