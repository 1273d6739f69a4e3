#pragma once
// The store data reset: the host PC's store wiped so that a new one can be set up; backups,
// certificates, logs and the installation id survive.
#include "commands/app.hpp"
#include "commands/server.hpp"

#include <optional>
#include <string>

namespace zentill::launcher {

inline constexpr const char* kResetStopFailed = "تعذر إيقاف السيرفر قبل مسح بيانات المتجر";

// Command `reset_host_store_data` (answered true): the path of the backup made of the wiped store,
// none when there was no store to keep; `launcher.log` names it.
Result<std::optional<std::string>> reset_host_store_data(const LauncherApp& app, ServerState& state);

}  // namespace zentill::launcher
