#pragma once
// The store data reset: the host PC's store wiped so that a new one can be set up; backups,
// certificates, logs and the installation id survive.
#include "commands/app.hpp"
#include "commands/server.hpp"

namespace zentill::launcher {

inline constexpr const char* kResetStopFailed = "تعذر إيقاف السيرفر قبل مسح بيانات المتجر";

// Command `reset_host_store_data`.
Done reset_host_store_data(const LauncherApp& app, ServerState& state);

}  // namespace zentill::launcher
