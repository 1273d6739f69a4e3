#include "commands/maintenance.hpp"

#include "commands/backup.hpp"
#include "commands/config.hpp"
#include "commands/launcher_log.hpp"
#include "commands/paths.hpp"
#include "commands/store_owner.hpp"
#include "platform/files.hpp"

namespace zentill::launcher {

namespace fs = std::filesystem;

Result<std::optional<std::string>> reset_host_store_data(const LauncherApp& app, ServerState& state) {
  (void)stop_server(app, state);
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  auto config = load_launcher_config(app);
  if (!config) return Failure{config.error()};
  // Read before the wipe: the lookup makes the folders again (the emptied logo folder with them).
  auto kept_port = remembered_server_port(app);
  {
    // An open database can be deleted here, so a backend that outlived the stop would go on
    // writing into a deleted file: nothing is wiped while one runs.
    StateLock lock(state);
    if (!lock.usable() || backend_of_ours_runs(app, state)) return Failure{kResetStopFailed};
  }
  // The store file's one owner until the wipe is done: no backend serves it from elsewhere, none
  // starts on it meanwhile (one that does waits, then makes the new store), and a restore waits.
  StoreClaim claim = claim_store_to_replace(paths->database_path);
  if (claim.state == StoreClaim::State::served) return Failure{kResetStopFailed};
  if (claim.state != StoreClaim::State::claimed) return Failure{claim.error};
  // One press wipes the store: keep a copy so that a slip of the hand can be undone.
  std::optional<std::string> backup;
  if (store_file_holds_data(paths->database_path)) {
    if (auto valid = validate_backup_file(paths->database_path); !valid) return Failure{valid.error()};
    auto saved = backup_database(app, *paths);
    if (!saved) return Failure{saved.error()};
    backup = *saved;
    append_launcher_log(app, fs::path(paths->app_data_dir) / "logs", "store reset: backup kept at \"" + *backup + "\"");
  }
  if (auto removed = remove_file_if_exists(paths->database_path); !removed) return Failure{removed.error()};
  for (const char* suffix : kDatabaseSideSuffixes)
    if (auto removed = remove_file_if_exists(paths->database_path + suffix); !removed) return Failure{removed.error()};
  if (auto emptied = remove_dir_entries(paths->uploads_dir); !emptied) return Failure{emptied.error()};
  if (auto removed = remove_file_if_exists(fs::path(paths->config_dir) / "secret.key"); !removed)
    return Failure{removed.error()};
  // The port of the last start stays: it is still the one a stopped backend comes back on.
  std::vector<ConfigField> fields{{"client_base_url", nullptr}, {"installation_id", config->installation_id}, {"mode", "host"}};
  if (kept_port) fields.emplace_back("server_port", *kept_port);
  std::string state_file = format_config_fields(fields);
  if (auto written = write_file_atomic(fs::path(paths->config_dir) / "launcher-state.json", state_file, 0600); !written)
    return Failure{written.error()};
  return backup;
}

}  // namespace zentill::launcher
