#pragma once
// The launcher's configuration file `launcher-state.json`: device mode, host address, installation id.
#include "commands/app.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::launcher {

struct LauncherConfigFile {
  std::optional<std::string> mode;
  std::optional<std::string> client_base_url;
  std::optional<std::string> installation_id;
};

struct LauncherConfig {
  std::optional<std::string> mode;
  std::optional<std::string> client_base_url;
  std::string installation_id;
};

Result<std::filesystem::path> launcher_state_path(const LauncherApp& app);
Result<LauncherConfigFile> read_launcher_config_file(const std::filesystem::path& path);
// The file's exact layout (three keys, two-blank indent, no final line break).
std::string format_launcher_config_file(const LauncherConfigFile& file);
// The same layout for text-or-null fields in the given order.
std::string format_config_fields(const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);
Done write_launcher_config_file(const std::filesystem::path& path, const LauncherConfigFile& file);

std::optional<std::string> normalize_launcher_mode(const std::optional<std::string>& mode);
std::optional<std::string> normalize_base_url(const std::optional<std::string>& url);
Result<std::string> new_installation_id(const LauncherApp& app);

Result<LauncherConfig> load_launcher_config(const LauncherApp& app);

nlohmann::ordered_json to_json(const LauncherConfig& config);

// Commands.
Result<LauncherConfig> launcher_config(const LauncherApp& app);
Result<LauncherConfig> save_launcher_mode(const LauncherApp& app, const std::optional<std::string>& mode);
Result<LauncherConfig> save_client_connection(const LauncherApp& app, const std::string& base_url);

}  // namespace zentill::launcher
