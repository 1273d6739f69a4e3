#pragma once
// The runtime status documents: the database, the time zone, the local HTTPS state compared with
// the PC's current addresses, Telegram polling and the front-end build. Nothing is cached: every
// call detects the addresses and reads the certificate files afresh.
#include "framework/db/sqlite.hpp"
#include "services/store/local_ssl_service.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::runtime_status_service {

using Json = nlohmann::ordered_json;

inline constexpr const char* kStatusRestartRequired = "ip_changed_restart_required";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusNotReady = "not_ready";
inline constexpr const char* kMessageRestartRequired =
    "تغيّر عنوان الشبكة. اضغط تحديث اتصال الماسح ثم امسح QR جديد؛ لا تحتاج تثبيت شهادة جديدة.";
inline constexpr const char* kMessageReady = "صلاحية شهادة الاتصال سليمة";
inline constexpr const char* kMessageNotReady = "شهادة الاتصال المحلي غير جاهزة";

// What the status documents are built from, fixed at start except the sources tests replace.
struct RuntimeContext {
  bool enable_telegram_polling = true;          // ENABLE_TELEGRAM_POLLING, read once at start
  bool auto_apply_sqlite_compatibility = true;  // AUTO_APPLY_SQLITE_COMPATIBILITY, read once at start
  std::filesystem::path frontend_dir;           // FRONTEND_DIR
  std::filesystem::path mobile_react_file;      // MOBILE_REACT_FILE
  // ZENTILL_APP_DATA_DIR as read at start; none: the working folder, as for the certificates.
  std::optional<std::filesystem::path> app_data_dir;
  local_ssl_service::SslEnvironment ssl_env = local_ssl_service::default_ssl_environment();
  // A database session of its own for the readiness check.
  db::SessionOpener open_session;
};

// The context of the running process: the switches and folders given, ZENTILL_APP_DATA_DIR from
// the environment now, the real address sources and the sessions of the app's engine.
RuntimeContext runtime_context(bool enable_telegram_polling, bool auto_apply_sqlite_compatibility,
                               std::filesystem::path frontend_dir, std::filesystem::path mobile_react_file,
                               db::SessionOpener open_session);

// ZENTILL_APP_DATA_DIR; unset or empty gives none.
std::optional<std::filesystem::path> app_data_dir_from_env();

// The port the server listens on while it does (PORT=0 lets it take a free one), else PORT at
// the call; 8000 when unset or not a port number.
int current_port();
// Set by the lifespan once the port is bound; 0 when the server stops.
void set_listening_port(unsigned short port);

// "postgresql" for a URL that begins with "postgres://" or "postgresql://", else "sqlite"
// (a driver after a plus sign, "postgresql+asyncpg://", counts as "sqlite").
std::string database_backend(std::string_view database_url);

// Opens a session, runs SELECT 1 and closes it; false on any error (an unset opener too).
bool check_database(const db::SessionOpener& open_session);

// The certificate check: the running server certificate against the current addresses.
struct LocalSslRuntimeStatus {
  std::string ssl_dir;
  std::string lan_ip;
  std::vector<std::string> local_ips;
  std::optional<std::string> cert_lan_ip;  // from cert_state.json
  std::vector<std::string> cert_ips;
  std::vector<std::string> cert_dns;
  std::optional<std::string> server_cert_not_after;
  bool root_ca_ready = false;
  bool server_cert_ready = false;
  bool cert_covers_current_ip = false;
  bool restart_required = false;
  std::string status;
  std::string message;

  // Keys in the order above.
  [[nodiscard]] Json to_json() const;
};

// Detects the addresses once for both the LAN address and the list.
LocalSslRuntimeStatus get_local_ssl_runtime_status(const std::optional<std::filesystem::path>& app_data_dir,
                                                   const local_ssl_service::SslEnvironment& env);
LocalSslRuntimeStatus get_local_ssl_runtime_status(const std::optional<std::filesystem::path>& app_data_dir);

// The answer of /local-mobile-url.
Json local_mobile_url_payload(const RuntimeContext& context);

// RuntimeStatus; `database_ok` none means the check did not run (/health).
Json runtime_status_payload(std::optional<bool> database_ok, const RuntimeContext& context);
// The current LAN address (fresh detection).
std::string get_lan_ip(const RuntimeContext& context);

}  // namespace zentill::runtime_status_service
