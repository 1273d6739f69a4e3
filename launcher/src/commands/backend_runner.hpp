#pragma once
// Which program runs as the backend: the packaged one installed beside the launcher, else the
// development build's.
#include "commands/app.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zentill::launcher {

struct BackendRunner {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> arguments;
};

inline constexpr const char* kSourcePackaged = "packaged-sidecar";
inline constexpr const char* kSourceDevelopment = "development";
inline constexpr const char* kNoRunner = "تعذر العثور على مشغل backend للتطوير أو sidecar الإنتاج";

// The installed resource folder: <executable folder>/../lib/zentill-launcher.
std::optional<std::filesystem::path> resource_dir(const LauncherApp& app);
std::vector<std::string> sidecar_names(const std::string& build_triple);
std::optional<BackendRunner> resolve_sidecar(const LauncherApp& app);
Result<BackendRunner> resolve_dev_backend(const LauncherApp& app);

// The bot settings an install for every user of the PC (the package, the prefix /usr or
// /usr/local) keeps, when that file exists: zentill/bot.env in the system configuration folder
// of the launcher's prefix, which is the `etc` beside a prefix named `usr` (/usr: /etc) and
// <prefix>/etc for any other. A user's own install keeps its settings in the `.env` beside the
// backend instead, which the backend reads by itself.
std::optional<std::filesystem::path> installed_bot_settings(const LauncherApp& app);

}  // namespace zentill::launcher
