#pragma once
// How the settings read their switches, origins and front-end folder, for tests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zentill::backend_app::detail {

// Unset: the default; set: trimmed and lower-cased, off only for "0", "no", "off", "false".
bool _env_flag(const char* name, bool default_value);

// CORS_ALLOWED_ORIGINS as the origin list (nullopt: unset).
std::vector<std::string> _parse_cors_origins(const std::optional<std::string>& raw);

// ZENTILL_FRONTEND_DIST (trimmed) if set, else the bundle's frontend/dist when it exists,
// else frontend/dist beside the program's folder.
std::filesystem::path _resolve_frontend_dist(const std::optional<std::string>& env_value,
                                             const std::optional<std::filesystem::path>& bundle_dir,
                                             const std::filesystem::path& base_dir);

}  // namespace zentill::backend_app::detail
