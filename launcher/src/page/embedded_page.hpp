#pragma once
// The page built from launcher/ui and the window icon, embedded when the launcher is built.
#include "page/page_assets.hpp"

#include <cstdint>

namespace zentill::launcher {

extern const AssetMap kLauncherPage;
extern const std::uint8_t kLauncherIcon16[1024];  // 16 × 16 RGBA, rows top to bottom

}  // namespace zentill::launcher
