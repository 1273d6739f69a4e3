#pragma once
// An error a handler raises to end the request with a status and a {"detail": ...} document.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zentill::http {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpError : std::runtime_error {
  int status;
  Json detail;
  HeaderList headers;

  HttpError(int status_code, Json detail_value, HeaderList extra_headers = {})
      : std::runtime_error(detail_value.is_string() ? detail_value.get<std::string>() : detail_value.dump()),
        status(status_code),
        detail(std::move(detail_value)),
        headers(std::move(extra_headers)) {}
};

}  // namespace zentill::http
