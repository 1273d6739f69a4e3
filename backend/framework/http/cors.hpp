#pragma once
// Cross-origin rules: an origin is allowed when it is in the list or fully matches the pattern.
// Credentials are allowed, so an allowed origin is echoed back (never "*").
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

#include <optional>
// GCC 12 warns about uninitialised members deep inside <regex>; the warning is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

namespace zentill::http {

class CorsPolicy {
 public:
  CorsPolicy() = default;
  // An empty optional pattern admits no origin by pattern.
  CorsPolicy(std::vector<std::string> origins, std::optional<std::string> pattern);

  [[nodiscard]] bool is_allowed(std::string_view origin) const;
  // Narrows the rules for the path `prefix` and everything below it: there an origin must also be
  // one of `origins`. The narrowest (longest) matching prefix applies.
  void restrict_path(std::string prefix, std::vector<std::string> origins);
  // Whether answers of `path` may be read from `origin`.
  [[nodiscard]] bool is_allowed(std::string_view origin, std::string_view path) const;
  // The answer to a preflight request (OPTIONS with Origin and Access-Control-Request-Method),
  // or nothing when the request is not one.
  [[nodiscard]] std::optional<Response> preflight(const Request& request) const;
  // Adds the cross-origin headers of an ordinary request's answer.
  void decorate(const Request& request, Response& response) const;

  [[nodiscard]] const std::vector<std::string>& origins() const { return origins_; }

 private:
  struct PathRule {
    std::string prefix;
    std::vector<std::string> origins;
  };

  std::vector<std::string> origins_;
  std::optional<std::regex> pattern_;
  std::vector<PathRule> path_rules_;
};

}  // namespace zentill::http
