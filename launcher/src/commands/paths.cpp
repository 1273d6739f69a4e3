/*
 * Derives the launcher's folders and database path from the user's environment. app_paths_of only
 * computes them, while resolve_app_paths also creates the folders, so callers that go on to write
 * there use the latter. Nothing is cached: each call reads the environment again.
 */
#include "commands/paths.hpp"

#include "platform/files.hpp"

namespace zentill::launcher {

namespace fs = std::filesystem;

Result<AppPaths> app_paths_of(const LauncherApp& app) {
  // The per-user data folder of the XDG base directories; relative values are ignored as the
  // standard asks.
  fs::path base;
  // A variable that is set but empty counts as unset. With HOME at "/home/u" and no XDG value, the
  // base is "/home/u/.local/share".
  if (auto xdg = app.platform.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = app.platform.getenv("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    return Failure{"unknown path"};
  }
  fs::path root = base / kAppIdentifier;
  AppPaths p;
  p.app_data_dir = root.string();
  p.config_dir = (root / "config").string();
  p.data_dir = (root / "data").string();
  p.uploads_dir = (root / "uploads").string();
  p.backups_dir = (root / "backups").string();
  p.database_path = (root / "data" / "zentill.db").string();
  p.logo_dir = (root / "uploads" / "logo").string();
  return p;
}

Result<AppPaths> resolve_app_paths(const LauncherApp& app) {
  auto paths = app_paths_of(app);
  if (!paths) return paths;
  // The root folder needs no entry, as these lie below it. The database file itself is not created
  // here.
  for (const auto* dir : {&paths->config_dir, &paths->data_dir, &paths->uploads_dir, &paths->backups_dir, &paths->logo_dir}) {
    if (auto made = make_dirs(*dir); !made) return Failure{made.error()};
  }
  return paths;
}

nlohmann::ordered_json to_json(const AppPaths& p) {
  nlohmann::ordered_json j;
  j["app_data_dir"] = p.app_data_dir;
  j["config_dir"] = p.config_dir;
  j["data_dir"] = p.data_dir;
  j["uploads_dir"] = p.uploads_dir;
  j["backups_dir"] = p.backups_dir;
  j["database_path"] = p.database_path;
  j["logo_dir"] = p.logo_dir;
  return j;
}

Result<AppPaths> app_paths(const LauncherApp& app) { return resolve_app_paths(app); }

}  // namespace zentill::launcher
