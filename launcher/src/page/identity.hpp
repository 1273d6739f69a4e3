#pragma once
// Who the launcher says it is, and its one window: fixed when the program is built.
#include "commands/paths.hpp"

namespace zentill::launcher {

inline constexpr const char* kProductName = "زنتيل";
inline constexpr const char* kProductVersion = "0.1.0";
inline constexpr const char* kWindowTitle = "زنتيل";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
// The page's origin: the custom scheme, registered secure and CORS-enabled, on this one host.
inline constexpr const char* kPageScheme = "zentill";
inline constexpr const char* kPageHost = "localhost";
inline constexpr const char* kPageOrigin = "zentill://localhost";
inline constexpr const char* kPageUrl = "zentill://localhost/";

}  // namespace zentill::launcher
