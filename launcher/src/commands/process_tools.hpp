#pragma once
// The supervisor's reach beyond its one child handle: our backend processes found in the process
// list, ending a process with everything it started, and the loopback port.
#include "commands/app.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zentill::launcher {

inline constexpr const char* kBackendNamePrefix = "zentill-backend";
inline constexpr Millis kProbeTimeout{900};
// A backend told to stop answers the requests it has already read before it exits (it refuses the
// writes not begun after 10 s, and ends 3 s later): killing it sooner could store a sale whose
// desk never hears of it.
inline constexpr Millis kTermGrace{15000};

// Backend processes of this data folder: our user, an executable file whose name begins with
// "zentill-backend", not ended, and ZENTILL_APP_DATA_DIR equal to `app_data_dir`; in pid order.
std::vector<ProcessRef> find_stray_backends(const LauncherApp& app, const std::string& app_data_dir);

// SIGTERM to the process, its process group and its descendants; SIGKILL to whatever is left
// after 3 s. Each process is re-checked (start time) and signalled through a pidfd, so an id that
// was reused is never signalled. Never fails.
void kill_process_tree(const LauncherApp& app, const ProcessRef& root);
// The same for our own child, through the handle that we hold.
void kill_child_tree(const LauncherApp& app, ProcessHandle& child);

Done probe_backend_port(const LauncherApp& app, std::uint16_t port);

// Whether a socket listening on `port` belongs to `owner` or to a process of its group.
bool port_listener_is(const LauncherApp& app, std::uint16_t port, std::uint32_t owner);

}  // namespace zentill::launcher
