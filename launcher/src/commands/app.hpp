#pragma once
// What every command body reaches: the platform and the facts fixed when the launcher was built.
#include "platform/platform.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zentill::launcher {

struct LauncherApp {
  Platform& platform;
  // The same build's zentill-backend, used when no packaged program is found (development).
  std::optional<std::filesystem::path> dev_backend;
  // The target triple of this build (for example "x86_64-linux-gnu"); empty when unknown.
  std::string build_triple;
};

}  // namespace zentill::launcher
