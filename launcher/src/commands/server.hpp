#pragma once
// The backend supervisor: the one record of the backend process, its status reply, and the
// commands server_status, start_server, stop_server and restart_server.
#include "commands/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace zentill::launcher {

// What the supervisor knows of its backend; "starting" only while a start holds the lock.
enum class BackendStatus { stopped, starting, running, error };
inline constexpr BackendStatus kBackendStatuses[] = {BackendStatus::stopped, BackendStatus::starting,
                                                     BackendStatus::running, BackendStatus::error};
// The word the page reads in `status`.
const char* status_word(BackendStatus status);
std::ostream& operator<<(std::ostream& out, BackendStatus status);

struct ServerState {
  std::mutex mutex;
  bool poisoned = false;  // a holder ended by an exception: the record may be half-changed

  std::unique_ptr<ProcessHandle> child;
  BackendStatus status = BackendStatus::stopped;
  std::optional<std::string> last_error;
  // The process reported as the backend, named with its start time so that a reused id is
  // never taken for it.
  std::optional<ProcessRef> tracked_pid;
  std::uint16_t port = 8000;
  // Whether `port` was taken from the configuration's port of the last start yet (once per process).
  bool port_recalled = false;
};

struct ServerStatus {
  BackendStatus status = BackendStatus::stopped;
  std::uint16_t port = 8000;
  std::optional<std::uint32_t> pid;
  std::string url;
  std::string mobile_url;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const ServerStatus& status);

inline constexpr const char* kStatusUnreadable = "تعذر قراءة حالة السيرفر";
inline constexpr const char* kStateUnusable = "تعذر تحديث حالة السيرفر";
inline constexpr const char* kClientModeRefusal = "هذا الجهاز مضبوط على وضع العميل ولا يمكنه تشغيل السيرفر المحلي";

// A start while the store file is restored or wiped, or served by a backend not ours.
inline constexpr const char* kStoreStillReplaced =
    "ما زالت استعادة نسخة احتياطية أو مسح بيانات المتجر جارية، أعد تشغيل السيرفر بعد انتهائها";
inline constexpr const char* kStoreServedElsewhere = "ملف قاعدة البيانات يعمل عليه سيرفر آخر، أوقفه أولاً: ";

inline constexpr Millis kSpawnPause{350};
// How long a start waits for a restore or a wipe of the store file to end.
inline constexpr Millis kReplacedWait{300000};
inline constexpr Millis kReadyDeadline{55000};
inline constexpr Millis kProbePause{450};
inline constexpr Millis kStrayPause{300};
inline constexpr int kStrayPasses = 10;
inline constexpr std::size_t kExitTailLines = 20;
inline constexpr std::size_t kReadyTailLines = 24;

// The lock of the record; an exception that leaves while it is held makes the record unusable.
class StateLock {
 public:
  explicit StateLock(ServerState& state);
  // Takes the lock only when it is free; not usable otherwise.
  StateLock(ServerState& state, std::try_to_lock_t);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  [[nodiscard]] bool usable() const { return usable_; }

 private:
  ServerState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  bool usable_;
};

// Caller holds the lock.
void refresh_server_state(const LauncherApp& app, ServerState& state);
ServerStatus server_status_snapshot(const ServerState& state);
void stop_backend_processes(const LauncherApp& app, ServerState& state);
void wait_for_strays_gone(const LauncherApp& app);

// Whether a backend runs, refreshed without waiting for the record: nullopt while a command (a
// start that waits for its backend) holds it. For the window's own words, on its loop.
std::optional<bool> backend_runs_now(const LauncherApp& app, ServerState& state);

// Commands.
Result<ServerStatus> server_status(const LauncherApp& app, ServerState& state);
// Port 0 lets the backend bind a free port, which its start-up line in the log names; the status
// and the kept port are that one. `for_store`: the owner chose the port for this store (another
// program holds its own), so a backend that starts on it serves the store there from now on.
Result<ServerStatus> start_server(const LauncherApp& app, ServerState& state, std::optional<std::uint16_t> port,
                                  bool for_store = false);
Result<ServerStatus> stop_server(const LauncherApp& app, ServerState& state);
Result<ServerStatus> restart_server(const LauncherApp& app, ServerState& state, std::optional<std::uint16_t> port);

// The backend's environment as start_server gives it (the launcher's own is inherited besides).
std::string database_url_for(const std::string& database_path);

}  // namespace zentill::launcher
