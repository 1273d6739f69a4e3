#pragma once
// The client address that the login failure limit counts, for tests.
#include "framework/http/request.hpp"

#include <string>

namespace zentill::routers::detail {

// The client address of the failure limit: with trust_proxy_headers, the first item of a
// non-blank X-Forwarded-For (trimmed, when not empty); else the socket's peer; "unknown" when
// neither is known.
std::string _client_ip_from_request(const http::Request& request, bool trust_proxy_headers);

}  // namespace zentill::routers::detail
