#pragma once
// The launcher's per-user folders and database path.
#include "commands/app.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace zentill::launcher {

struct AppPaths {
  std::string app_data_dir;
  std::string config_dir;
  std::string data_dir;
  std::string uploads_dir;
  std::string backups_dir;
  std::string database_path;
  std::string logo_dir;
};

inline constexpr const char* kAppIdentifier = "com.zentill.launcher";

// The paths only, nothing created ("unknown path" when no data folder can be named).
Result<AppPaths> app_paths_of(const LauncherApp& app);
// The paths, with the five folders created (0700, with their parents).
Result<AppPaths> resolve_app_paths(const LauncherApp& app);

nlohmann::ordered_json to_json(const AppPaths& paths);

// Command `app_paths`.
Result<AppPaths> app_paths(const LauncherApp& app);

}  // namespace zentill::launcher
