#pragma once
// The origins of the launcher's own web view (its custom scheme, and its local host name): the
// cross-origin defaults admit them and the launcher routes answer them only.
#include <string>
#include <vector>

namespace zentill::routers {

inline const std::vector<std::string> kLauncherWebViewOrigins = {
    "zentill://localhost", "http://zentill.localhost", "https://zentill.localhost"};
inline constexpr const char* kLauncherWebViewHost = "zentill.localhost";

}  // namespace zentill::routers
