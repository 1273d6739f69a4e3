#pragma once
// The status document and LAN address as the runtime routes build them.
#include "services/runtime_status_service.hpp"

#include <optional>
#include <string>

namespace zentill::runtime_status_service::detail {

// RuntimeStatus; `database_ok` none means the check did not run (/health).
Json _runtime_status_payload(std::optional<bool> database_ok, const RuntimeContext& context);

// The current LAN address (fresh detection).
std::string _get_lan_ip(const RuntimeContext& context);

}  // namespace zentill::runtime_status_service::detail
