#pragma once
// The launcher's facts fixed by this build, shared by every entry (headless now, the window later).
#include "commands/app.hpp"

namespace zentill::launcher {

// The build's triple and, unless the build leaves it out for packages, its own zentill-backend
// as the development runner.
LauncherApp launcher_app_for(Platform& platform);

}  // namespace zentill::launcher
