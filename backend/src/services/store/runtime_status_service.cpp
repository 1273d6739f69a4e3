/*
 * Builds status documents by combining the process's fixed settings with what is found at the
 * moment of the call. The context is made once at start; each payload function then takes the
 * port, checks the certificate files against the current addresses and builds its URLs from that
 * one result. The shared mutable state here is the listening port, which overrides the PORT
 * variable while it is non-zero. The database result is passed in by the caller, so building a
 * payload opens no session.
 */
#include "services/store/runtime_status_service.hpp"

#include "framework/env/env.hpp"
#include "framework/json/optional.hpp"
#include "framework/time/zone.hpp"
#include "telegram/polling_state.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace zentill::runtime_status_service {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultPort = 8000;

bool exists_quietly(const fs::path& path) {
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing out of a status request.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The recorded LAN address of cert_state.json; none when the file is missing, damaged or blank.
std::optional<std::string> recorded_lan_ip(const fs::path& cert_state_path) {
  std::error_code ec;
  if (!fs::is_regular_file(cert_state_path, ec)) return std::nullopt;
  std::ifstream in(cert_state_path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions switched off, damaged JSON yields a discarded value, which the object test
  // below rejects along with valid JSON of another kind, such as an array.
  const Json state = Json::parse(text, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  const auto found = state.find("lan_ip");
  if (found == state.end() || !found->is_string()) return std::nullopt;
  const std::string_view value = env::trim_ascii(found->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// One detection serves every use within a call.
local_ssl_service::SslEnvironment detect_once(const local_ssl_service::SslEnvironment& env) {
  local_ssl_service::SslEnvironment once = env;
  // The cache is shared because std::function may be copied: every copy of the returned
  // environment then sees the same first detection. The wrapped environment never detects again,
  // so it must stay local to one call.
  auto cache = std::make_shared<std::optional<std::vector<std::string>>>();
  auto source = env.candidate_addresses;
  once.candidate_addresses = [cache, source]() -> std::vector<std::string> {
    // An unset source is stored as an empty list; calling an empty std::function would throw.
    if (!*cache) *cache = source ? source() : std::vector<std::string>{};
    return **cache;
  };
  return once;
}

std::string origin_for(const std::string& lan_ip, int port) { return "https://" + lan_ip + ":" + std::to_string(port); }

// The braces are literal output: {session_token} is left in the text for the reader of the
// document to fill in.
std::string websocket_url_template(const std::string& lan_ip, int port) {
  return "wss://" + lan_ip + ":" + std::to_string(port) + "/ws/{session_token}";
}

}  // namespace

RuntimeContext runtime_context(bool enable_telegram_polling, bool auto_apply_sqlite_compatibility,
                               fs::path frontend_dir, fs::path mobile_react_file, db::SessionOpener open_session) {
  RuntimeContext context;
  context.enable_telegram_polling = enable_telegram_polling;
  context.auto_apply_sqlite_compatibility = auto_apply_sqlite_compatibility;
  context.frontend_dir = std::move(frontend_dir);
  context.mobile_react_file = std::move(mobile_react_file);
  // The folder is captured here, so a later change of the variable does not affect this context.
  // PORT, DATABASE_URL and TELEGRAM_BOT_TOKEN are instead read whenever a document is built.
  context.app_data_dir = app_data_dir_from_env();
  context.open_session = std::move(open_session);
  return context;
}

std::optional<fs::path> app_data_dir_from_env() {
  auto value = env::get("ZENTILL_APP_DATA_DIR");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

namespace {
// Zero means that no port is recorded. It is atomic so that one thread can set it while another
// builds a status document.
std::atomic<unsigned short> g_listening_port{0};
}  // namespace

void set_listening_port(unsigned short port) { g_listening_port = port; }

int current_port() {
  // The value is loaded once, so the port tested is the port returned even if the server stops in
  // between.
  if (const unsigned short listening = g_listening_port) return listening;
  const std::string text = env::get("PORT").value_or("");
  std::string_view digits = env::trim_ascii(text);
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is removed first:
  // "+8080" gives 8080.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end pointer must reach the end of the text, otherwise "80a" would pass as 80. "80a",
  // "70000", "-1" and a lone "+" all give 8000, while "0" is in range and is returned as 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return kDefaultPort;
  }
  return port;
}

std::string database_backend(std::string_view database_url) {
  // The comparison is case-sensitive and includes "://"; an empty URL falls through to "sqlite".
  if (database_url.starts_with("postgres://") || database_url.starts_with("postgresql://")) return "postgresql";
  return "sqlite";
}

bool check_database(const db::SessionOpener& open_session) {
  if (!open_session) return false;
  try {
    db::Session session = open_session();
    session.scalar<std::int64_t>("SELECT 1");
    // A successful query is not enough: if the connection reports its database file as replaced,
    // the check fails. The flag is read before the session is closed.
    const bool replaced = session.connection().file_replaced();
    session.close();
    return !replaced;
  } catch (...) {
    return false;
  }
}

// Json is an ordered type, so the order of these assignments is the order of the keys in the
// output. Absent optionals are written as null, which keeps every key present.
Json LocalSslRuntimeStatus::to_json() const {
  Json out;
  out["ssl_dir"] = ssl_dir;
  out["lan_ip"] = lan_ip;
  out["local_ips"] = local_ips;
  out["cert_lan_ip"] = json::or_null(cert_lan_ip);
  out["cert_ips"] = cert_ips;
  out["cert_dns"] = cert_dns;
  out["server_cert_not_after"] = json::or_null(server_cert_not_after);
  out["root_ca_ready"] = root_ca_ready;
  out["server_cert_ready"] = server_cert_ready;
  out["cert_covers_current_ip"] = cert_covers_current_ip;
  out["restart_required"] = restart_required;
  out["status"] = status;
  out["message"] = message;
  return out;
}

LocalSslRuntimeStatus get_local_ssl_runtime_status(const std::optional<fs::path>& app_data_dir,
                                                   const local_ssl_service::SslEnvironment& env) {
  const local_ssl_service::SslPaths paths = local_ssl_service::paths_for(app_data_dir);
  const local_ssl_service::SslEnvironment once = detect_once(env);

  LocalSslRuntimeStatus result;
  result.ssl_dir = paths.ssl_dir.string();
  // Both calls use the cached environment, so the LAN address and the list come from the same
  // detection even if the network changes meanwhile.
  result.lan_ip = local_ssl_service::get_lan_ip(once);
  result.local_ips = local_ssl_service::get_local_ipv4_addresses(once);
  result.cert_lan_ip = recorded_lan_ip(paths.cert_state_path);
  result.root_ca_ready = exists_quietly(paths.root_ca_path);
  result.server_cert_ready = exists_quietly(paths.server_cert_path);

  if (result.server_cert_ready) {
    try {
      result.server_cert_not_after =
          local_ssl_service::iso8601_utc(local_ssl_service::read_certificate_not_after(paths.server_cert_path));
      local_ssl_service::CertificateAltNames names =
          local_ssl_service::read_certificate_alt_names(paths.server_cert_path);
      result.cert_ips = std::move(names.ip_addresses);
      result.cert_dns = std::move(names.dns_names);
      result.cert_covers_current_ip =
          std::all_of(result.local_ips.begin(), result.local_ips.end(), [&](const auto& ip) {
            return std::find(result.cert_ips.begin(), result.cert_ips.end(), ip) != result.cert_ips.end();
          });
    } catch (...) {
      // A certificate that exists but cannot be read or has no alternative names is treated as not
      // ready. Coverage is still false at this point, and the status below becomes "not_ready"
      // rather than a restart request.
      result.server_cert_ready = false;
    }
  }

  // A restart is asked for only when both files are ready, so a missing root or server certificate
  // is reported as not ready instead of as an address change.
  result.restart_required = result.root_ca_ready && result.server_cert_ready && !result.cert_covers_current_ip;
  if (result.restart_required) {
    result.status = kStatusRestartRequired;
    result.message = kMessageRestartRequired;
  } else if (result.root_ca_ready && result.server_cert_ready) {
    result.status = kStatusReady;
    result.message = kMessageReady;
  } else {
    result.status = kStatusNotReady;
    result.message = kMessageNotReady;
  }
  return result;
}

LocalSslRuntimeStatus get_local_ssl_runtime_status(const std::optional<fs::path>& app_data_dir) {
  return get_local_ssl_runtime_status(app_data_dir, local_ssl_service::default_ssl_environment());
}

std::string get_lan_ip(const RuntimeContext& context) { return local_ssl_service::get_lan_ip(context.ssl_env); }

Json runtime_status_payload(std::optional<bool> database_ok, const RuntimeContext& context) {
  const int port = current_port();
  const LocalSslRuntimeStatus ssl = get_local_ssl_runtime_status(context.app_data_dir, context.ssl_env);
  const std::string lan_ip = ssl.lan_ip.empty() ? get_lan_ip(context) : ssl.lan_ip;
  const std::string origin = origin_for(lan_ip, port);
  const tz::TimezoneSettings& zone = tz::timezone_settings();

  Json doc;
  // Comparing the optional with false is true only for a check that ran and failed; an absent
  // result counts as "ok" here and appears as null in database_ok.
  doc["status"] = database_ok == false ? "degraded" : "ok";
  doc["database_backend"] = database_backend(env::get("DATABASE_URL").value_or(""));
  doc["database_ok"] = json::or_null(database_ok);
  doc["timezone"] = {{"configured", zone.configured}, {"resolved", zone.zone.name()}};
  doc["sqlite_compatibility_auto_apply"] = context.auto_apply_sqlite_compatibility;

  Json https;
  https["enabled"] = true;
  https["active"] = !ssl.restart_required;
  https["lan_ip"] = lan_ip;
  https["cert_lan_ip"] = json::or_null(ssl.cert_lan_ip);
  https["cert_covers_current_ip"] = ssl.cert_covers_current_ip;
  https["restart_required"] = ssl.restart_required;
  https["port"] = port;
  https["desktop_url"] = origin + "/frontend-react/";
  https["mobile_url"] = origin + "/mobile-react/";
  https["websocket_url_template"] = websocket_url_template(lan_ip, port);
  https["status"] = ssl.status.empty() ? std::string(kStatusReady) : ssl.status;
  https["message"] = ssl.message.empty() ? std::string(kMessageReady) : ssl.message;
  doc["local_https"] = std::move(https);

  doc["telegram_polling"] = {
      {"enabled", context.enable_telegram_polling},
      {"configured", !env::get("TELEGRAM_BOT_TOKEN").value_or("").empty()},
      {"active", telegram_polling_state::task_active()},
      {"error", json::or_null(telegram_polling_state::error())},
  };
  doc["frontend"] = {
      {"desktop_built", exists_quietly(context.frontend_dir)},
      {"mobile_built", exists_quietly(context.mobile_react_file)},
  };
  return doc;
}

Json local_mobile_url_payload(const RuntimeContext& context) {
  const int port = current_port();
  const LocalSslRuntimeStatus ssl = get_local_ssl_runtime_status(context.app_data_dir, context.ssl_env);
  const std::string lan_ip = ssl.lan_ip.empty() ? get_lan_ip(context) : ssl.lan_ip;
  const std::string origin = origin_for(lan_ip, port);
  Json doc;
  // This is the bare origin without a path; the mobile page has its own key below.
  doc["url"] = origin;
  doc["mobile_url"] = origin + "/mobile-react/";
  doc["websocket_url_template"] = websocket_url_template(lan_ip, port);
  doc["active"] = !ssl.restart_required;
  doc["mode"] = "local_https";
  doc["lan_ip"] = lan_ip;
  doc["cert_lan_ip"] = json::or_null(ssl.cert_lan_ip);
  doc["cert_covers_current_ip"] = ssl.cert_covers_current_ip;
  doc["restart_required"] = ssl.restart_required;
  doc["message"] = ssl.message;
  doc["port"] = port;
  return doc;
}

}  // namespace zentill::runtime_status_service
