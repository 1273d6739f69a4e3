#pragma once
// The shop PC as its own small certificate authority: a long-lived local root, a server
// certificate naming the PC's current IPv4 addresses, and the detection of those addresses.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentill::local_ssl_service {

inline constexpr int ROOT_CA_DAYS = 3650;
inline constexpr int SERVER_CERT_DAYS = 397;
inline constexpr int SERVER_RENEW_AFTER_DAYS = 360;

// Everything lives in `<app data>/ssl`.
struct SslPaths {
  std::filesystem::path ssl_dir;
  std::filesystem::path root_ca_path;
  std::filesystem::path root_ca_key_path;
  std::filesystem::path server_cert_path;
  std::filesystem::path server_key_path;
  std::filesystem::path cert_state_path;
};

struct LocalSslState {
  std::filesystem::path ssl_dir;
  std::filesystem::path root_ca_path;
  std::filesystem::path server_cert_path;
  std::filesystem::path server_key_path;
  std::filesystem::path cert_state_path;
  std::string lan_ip;
  bool cert_ready = false;
  bool root_ca_ready = false;
  bool server_cert_ready = false;
  bool root_ca_installed = false;
  std::string status;   // "ready" or "server_cert_updated"
  std::string message;  // Arabic, shown to the user
};

// The clock and the raw address candidates, replaceable so tests can age certificates and
// move the PC between networks without touching the real network.
struct SslEnvironment {
  std::function<std::chrono::system_clock::time_point()> now;
  // Unfiltered candidates in order of discovery; the module trims, checks and de-duplicates them.
  std::function<std::vector<std::string>()> candidate_addresses;
};

// System clock; candidates from the outgoing-route probe, then the host name, then the interfaces.
SslEnvironment default_ssl_environment();

// The individual address sources behind the default environment. Each answers nothing on failure.
std::vector<std::string> outgoing_route_address();  // local end of a UDP "connection" (no packet is sent)
std::vector<std::string> host_name_addresses();     // IPv4 addresses of gethostname()
std::vector<std::string> interface_addresses();     // IPv4 interfaces that are up, not loopback, not link-local

// The six paths for an application-data folder (none or empty: the working folder), made absolute.
SslPaths paths_for(const std::optional<std::filesystem::path>& app_data_dir);

// IPv4 addresses in order of first discovery, without duplicates or link-local ones; "127.0.0.1" always last.
std::vector<std::string> get_local_ipv4_addresses();
std::vector<std::string> get_local_ipv4_addresses(const SslEnvironment& env);

// The first local address outside 127.0.0.0/8, else "127.0.0.1". Detected afresh at every call.
std::string get_lan_ip();
std::string get_lan_ip(const SslEnvironment& env);

// Makes sure the root and a current server certificate exist and rewrites cert_state.json.
// Throws std::runtime_error when the folder or a file cannot be made or written.
LocalSslState ensure_local_ssl(std::optional<std::filesystem::path> app_data_dir);
LocalSslState ensure_local_ssl(std::optional<std::filesystem::path> app_data_dir, const SslEnvironment& env);

// Subject alternative names of a PEM certificate file, in the certificate's order.
struct CertificateAltNames {
  std::vector<std::string> ip_addresses;  // text forms
  std::vector<std::string> dns_names;
};
// Throws std::runtime_error when the file cannot be read or parsed or has no such extension.
CertificateAltNames read_certificate_alt_names(const std::filesystem::path& cert_file);
// End of validity of a PEM certificate file; throws std::runtime_error when unreadable.
std::chrono::system_clock::time_point read_certificate_not_after(const std::filesystem::path& cert_file);

// "2030-03-01T12:00:00.250000+00:00"; the fraction is left out when it is zero.
std::string iso8601_utc(std::chrono::system_clock::time_point when);

}  // namespace zentill::local_ssl_service
