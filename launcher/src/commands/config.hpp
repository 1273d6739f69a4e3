#pragma once
// The launcher's configuration file `launcher-state.json`: device mode, host address, installation
// id, and the port of the backend's last successful start.
#include "commands/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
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
  // Added after the first three: an earlier launcher skips it. A value that is no port reads none.
  std::optional<std::uint16_t> server_port;
};

struct LauncherConfig {
  std::optional<std::string> mode;
  std::optional<std::string> client_base_url;
  std::string installation_id;
};

Result<std::filesystem::path> launcher_state_path(const LauncherApp& app);
Result<LauncherConfigFile> read_launcher_config_file(const std::filesystem::path& path);
// The file's exact layout (three keys, then `server_port` when known; two-blank indent, no final
// line break).
std::string format_launcher_config_file(const LauncherConfigFile& file);
// The same layout for the given fields in the given order.
using ConfigField = std::pair<std::string, nlohmann::json>;
std::string format_config_fields(const std::vector<ConfigField>& fields);
nlohmann::json json_text_or_null(const std::optional<std::string>& value);
Done write_launcher_config_file(const std::filesystem::path& path, const LauncherConfigFile& file);

std::optional<std::string> normalize_launcher_mode(const std::optional<std::string>& mode);
std::optional<std::string> normalize_base_url(const std::optional<std::string>& url);
Result<std::string> new_installation_id(const LauncherApp& app);

Result<LauncherConfig> load_launcher_config(const LauncherApp& app);

// The port the backend last started on, none before the first start (or when unreadable).
std::optional<std::uint16_t> remembered_server_port(const LauncherApp& app);
// Keeps `port` in the file beside the other keys; rewrites nothing when it is already there.
Done remember_server_port(const LauncherApp& app, std::uint16_t port);

nlohmann::ordered_json to_json(const LauncherConfig& config);

// Commands.
Result<LauncherConfig> launcher_config(const LauncherApp& app);
Result<LauncherConfig> save_launcher_mode(const LauncherApp& app, const std::optional<std::string>& mode);
Result<LauncherConfig> save_client_connection(const LauncherApp& app, const std::string& base_url);

}  // namespace zentill::launcher
