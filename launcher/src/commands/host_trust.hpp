#pragma once
// A client PC's trust in its host: the host's root certificate, confirmed once by the owner from
// its fingerprint, kept per host in the configuration folder; server certificates of that host
// are trusted only when they chain to it.
#include "commands/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zentill::launcher {

struct HostAddress {
  bool tls = true;
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 443;
};

// "https://host[:port]" or "http://…" with nothing but a path after it; no user part.
Result<HostAddress> parse_host_address(const std::string& base_url);

enum class HostState { plain, trusted, untrusted, changed, refused, unreachable, failed };
const char* host_state_name(HostState state);

// A server certificate the web view may accept for `host`, checked here against the kept root.
struct CertificatePin {
  std::string host;
  std::string certificate_pem;
};

struct HostCheck {
  HostState state = HostState::failed;
  std::string host;
  std::optional<std::string> fingerprint;         // of the root the host offers now
  std::optional<std::string> stored_fingerprint;  // of the root kept for it
  std::optional<std::string> error;               // the system's words for a failure
  std::optional<CertificatePin> pin;              // trusted only; never sent to the page
};

nlohmann::ordered_json to_json(const HostCheck& check);

// SHA-256 of a certificate's DER form as upper-case hex pairs joined by ':'.
Result<std::string> certificate_fingerprint(const std::string& pem);
// Whether `chain` (the server's own certificate first) leads to `root_pem` and names `host`;
// nullopt when it does, else the reason.
std::optional<std::string> chain_failure(const std::vector<std::string>& chain, const std::string& root_pem,
                                         const std::string& host);

// Commands `check_host`, `trust_host` and `host_root_fingerprint` (this PC's own root).
Result<HostCheck> check_host(const LauncherApp& app, const std::string& base_url);
Result<HostCheck> trust_host(const LauncherApp& app, const std::string& base_url, const std::string& fingerprint);
Result<std::string> host_root_fingerprint(const LauncherApp& app);

inline constexpr const char* kRootChangedWhileConfirming =
    "تغيرت شهادة السيرفر المضيف قبل التأكيد. راجع البصمة الجديدة ثم أكد مرة أخرى.";
inline constexpr const char* kBadHostAddress = "عنوان السيرفر المضيف غير صالح.";
inline constexpr const char* kHostOffersNoRoot = "الجهاز المضيف لا يقدّم شهادة الجذر الخاصة به، فلا يمكن التحقق منه.";
inline constexpr const char* kNoLocalRoot = "شهادة الجذر لهذا الجهاز غير موجودة بعد. شغّل السيرفر أولًا.";

}  // namespace zentill::launcher
