#pragma once
// Parts of the launcher's status and customer answers, for tests.
#include "framework/http/http_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::routers::launcher::detail {

// The runtime object of the launcher status, from the environment at the call: database_backend,
// app_timezone, frontend_built (frontend/dist beside `code_dir`), telegram_bot_configured (never
// the token itself).
http::Json _runtime_payload(const std::filesystem::path& code_dir);

}  // namespace zentill::routers::launcher::detail
