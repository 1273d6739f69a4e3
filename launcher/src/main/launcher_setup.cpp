/*
 * Combines the given platform with compile-time settings; `dev_backend` stays empty unless
 * `ZENTILL_DEV_BACKEND` is defined.
 */
#include "main/launcher_setup.hpp"

namespace zentill::launcher {

LauncherApp launcher_app_for(Platform& platform) {
  LauncherApp app{platform, std::nullopt, ZENTILL_BUILD_TRIPLE};
#ifdef ZENTILL_DEV_BACKEND
  app.dev_backend = std::filesystem::path(ZENTILL_DEV_BACKEND);
#endif
  return app;
}

}  // namespace zentill::launcher
