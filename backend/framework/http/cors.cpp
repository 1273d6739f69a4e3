#include "framework/http/cors.hpp"

#include <algorithm>

namespace zentill::http {

namespace {
constexpr std::string_view kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::string_view kPreflightMaxAge = "600";
}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> origins, std::optional<std::string> pattern)
    : origins_(std::move(origins)) {
  if (pattern) pattern_.emplace(*pattern, std::regex::ECMAScript);
}

bool CorsPolicy::is_allowed(std::string_view origin) const {
  if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return true;
  return pattern_ && std::regex_match(origin.begin(), origin.end(), *pattern_);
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
  if (is_allowed(*origin)) {
    r.set_header("Access-Control-Allow-Origin", std::string(*origin));
    r.status = 200;
    r.body = "OK";
  } else {
    r.status = 400;
    r.body = "Disallowed CORS origin";
  }
  return r;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  auto origin = request.header("origin");
  if (!origin) return;
  response.set_header("Access-Control-Allow-Credentials", "true");
  if (is_allowed(*origin)) {
    response.set_header("Access-Control-Allow-Origin", std::string(*origin));
    response.add_vary("Origin");
  }
}

}  // namespace zentill::http
