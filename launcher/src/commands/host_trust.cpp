/*
 * Judges whether a client can trust the host at a given address and records the owner's consent.
 * Checking and confirming share one look at the host: parse the address, probe it for its
 * certificate chain and the root it hands out, then test the chain against the root kept on disk
 * and, failing that, against the offered one. Confirming therefore looks afresh and writes the
 * root only if its fingerprint still equals the one passed in. What lasts between calls is one PEM
 * file per host in the configuration folder.
 */
#include "commands/host_trust.hpp"

#include "commands/paths.hpp"
#include "platform/files.hpp"
#include "platform/tls_probe.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zentill::launcher {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;
constexpr auto kProbeLimit = 5000ms;
// Where a host hands out its root (the same file a phone installs).
constexpr const char* kRootPath = "/local-root-ca.pem";
constexpr std::size_t kHostLimit = 253;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Null when no certificate can be read, so callers test the result. The BIO reads the string's
// memory without copying it, which is fine because it is gone before the function returns.
X509Ptr parse_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
}

// The cast matters: isalnum is undefined for negative char values.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The file of the root kept for `host`: its name is the host itself (letters, digits, '.', '-'),
// an IPv6 address with its ':' as '_'.
Result<fs::path> kept_root_file(const LauncherApp& app, const std::string& host) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  std::string name = host;
  // "2001:db8::1" is kept as "2001_db8__1.pem". Host names cannot contain '_', so the two kinds
  // never share a file.
  std::replace(name.begin(), name.end(), ':', '_');
  return fs::path(paths->config_dir) / "trusted-hosts" / (name + ".pem");
}

// One look's findings: the answer for the caller, plus the PEM texts trust_host needs to store the
// root and build the pin. offered_root is set only after the chain was verified against it.
struct Seen {
  HostCheck check;
  std::vector<std::string> chain;
  std::optional<std::string> offered_root;
};

// Network and certificate trouble comes back as a state; a Failure means a bad address or a folder
// or file that could not be used.
Result<Seen> look_at(const LauncherApp& app, const std::string& base_url) {
  auto address = parse_host_address(base_url);
  if (!address) return Failure{address.error()};
  Seen seen;
  seen.check.host = address->host;
  ProbeResult probe = probe_host(address->host, address->port, address->tls, kRootPath, kProbeLimit);
  if (probe.failure) {
    using K = ProbeFailure::Kind;
    seen.check.state = probe.failure->kind == K::refused       ? HostState::refused
                       : probe.failure->kind == K::unreachable ? HostState::unreachable
                                                               : HostState::failed;
    seen.check.error = probe.failure->text;
    return seen;
  }
  // Plain http has no certificate to judge, so it ends before any folder or kept root is touched.
  if (!address->tls) {
    seen.check.state = HostState::plain;
    return seen;
  }
  seen.chain = probe.peer.chain_pem;
  auto kept_file = kept_root_file(app, address->host);
  if (!kept_file) return Failure{kept_file.error()};
  auto kept = read_file_if_exists(*kept_file);
  if (!kept) return Failure{kept.error()};
  // A kept root that no longer fits does not end the look: the offered root is tried next, and
  // stored_fingerprint still names the old one for comparison.
  if (*kept) {
    if (auto fp = certificate_fingerprint(**kept)) seen.check.stored_fingerprint = *fp;
    // No reason returned means the chain holds. An empty chain always gives a reason, so front()
    // below is valid.
    if (!chain_failure(seen.chain, **kept, address->host)) {
      seen.check.state = HostState::trusted;
      seen.check.fingerprint = seen.check.stored_fingerprint;
      seen.check.pin = CertificatePin{address->host, seen.chain.front()};
      return seen;
    }
  }
  // What the host offers counts only when its own server certificate leads to it.
  std::string why = kHostOffersNoRoot;
  if (probe.peer.body) {
    auto problem = chain_failure(seen.chain, *probe.peer.body, address->host);
    auto fp = certificate_fingerprint(*probe.peer.body);
    if (!problem && fp) {
      seen.offered_root = *probe.peer.body;
      seen.check.fingerprint = *fp;
      // A kept file that did not verify, even one that cannot be parsed, makes this "changed";
      // "untrusted" is for a host with no kept file.
      seen.check.state = *kept ? HostState::changed : HostState::untrusted;
      return seen;
    }
    why = problem ? *problem : fp.error();
  }
  seen.check.state = HostState::failed;
  seen.check.error = why;
  return seen;
}

}  // namespace

Result<HostAddress> parse_host_address(const std::string& base_url) {
  HostAddress out;
  std::string_view rest(base_url);
  if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
    out.tls = false;
    out.port = 80;
  } else {
    return Failure{kBadHostAddress};
  }
  // The path is cut off first, so an '@' is refused only where it would mark a user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return Failure{kBadHostAddress};
  std::string_view host, port;
  bool has_port = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Failure{kBadHostAddress};
    host = authority.substr(1, close - 1);
    std::string literal(host);
    in6_addr a{};
    if (::inet_pton(AF_INET6, literal.c_str(), &a) != 1) return Failure{kBadHostAddress};
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return Failure{kBadHostAddress};
      port = authority.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" leaves an empty host, and "fe80::1"
    // leaves ":1" as its port.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || host.size() > kHostLimit || !std::all_of(host.begin(), host.end(), is_name_char) ||
        host.front() == '.' || host.front() == '-')
      return Failure{kBadHostAddress};
  }
  if (has_port) {
    // At most five digits reach stoul, so it can neither throw nor overflow; the range check then
    // drops 0 and 65536 to 99999.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Failure{kBadHostAddress};
    unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return Failure{kBadHostAddress};
    out.port = static_cast<std::uint16_t>(n);
  }
  out.host.assign(host);
  // The host names the kept file, so differing case must not lead to different files.
  for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* host_state_name(HostState state) {
  switch (state) {
    case HostState::plain: return "plain";
    case HostState::trusted: return "trusted";
    case HostState::untrusted: return "untrusted";
    case HostState::changed: return "changed";
    case HostState::refused: return "refused";
    case HostState::unreachable: return "unreachable";
    case HostState::failed: break;
  }
  return "failed";
}

ordered_json to_json(const HostCheck& check) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  return ordered_json{{"state", host_state_name(check.state)},
                      {"host", check.host},
                      {"fingerprint", text_or_null(check.fingerprint)},
                      {"stored_fingerprint", text_or_null(check.stored_fingerprint)},
                      {"error", text_or_null(check.error)}};
}

Result<std::string> certificate_fingerprint(const std::string& pem) {
  X509Ptr cert = parse_pem(pem);
  if (!cert) return Failure{"not a PEM certificate"};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) return Failure{"the certificate cannot be hashed"};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Byte 0xAB becomes "AB", and the 32 bytes of SHA-256 give 95 characters with the colons.
  // trust_host compares this text exactly, so its case and separators must stay as they are.
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The store starts empty and receives root_pem alone, so the system's certificate authorities have
// no say in the result.
std::optional<std::string> chain_failure(const std::vector<std::string>& chain, const std::string& root_pem,
                                         const std::string& host) {
  if (chain.empty()) return "no server certificate";
  X509Ptr root = parse_pem(root_pem);
  X509Ptr leaf = parse_pem(chain.front());
  if (!root || !leaf) return "a certificate cannot be read";
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The stack owns its certificates and frees them with itself. The verification context only
  // borrows the store, leaf and stack, so it is declared after them and destroyed first.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (!store || !untrusted || X509_STORE_add_cert(store.get(), root.get()) != 1) return "no room to check";
  // Entry 0 is the leaf, already parsed. The others only help to build a path and are not trusted
  // themselves; an unreadable one is skipped, and verification fails if it was needed.
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (X509* c = parse_pem(chain[i]).release()) sk_X509_push(untrusted.get(), c);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return "no room to check";
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  in_addr a4{};
  in6_addr a6{};
  bool ip = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1)
    return "the host name cannot be checked";
  if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

Result<HostCheck> check_host(const LauncherApp& app, const std::string& base_url) {
  auto seen = look_at(app, base_url);
  if (!seen) return Failure{seen.error()};
  return seen->check;
}

// A state other than untrusted or changed is returned as it is, without comparing the fingerprint
// or writing anything.
Result<HostCheck> trust_host(const LauncherApp& app, const std::string& base_url, const std::string& fingerprint) {
  auto seen = look_at(app, base_url);
  if (!seen) return Failure{seen.error()};
  if (seen->check.state != HostState::untrusted && seen->check.state != HostState::changed) return seen->check;
  // Kept only when the owner confirmed exactly the root the host offers now.
  if (!seen->offered_root || seen->check.fingerprint != fingerprint) return Failure{kRootChangedWhileConfirming};
  auto file = kept_root_file(app, seen->check.host);
  if (!file) return Failure{file.error()};
  // resolve_app_paths does not make the "trusted-hosts" folder, so the first confirmation has to.
  if (auto made = make_dirs(file->parent_path()); !made) return Failure{made.error()};
  if (auto written = write_file_atomic(*file, *seen->offered_root, 0600); !written) return Failure{written.error()};
  // The look predates the write, so its answer is updated here instead of probing again. The chain
  // already verified against the root just stored, which is what entitles its leaf to become the
  // pin.
  HostCheck trusted = seen->check;
  trusted.state = HostState::trusted;
  trusted.stored_fingerprint = trusted.fingerprint;
  trusted.pin = CertificatePin{trusted.host, seen->chain.front()};
  return trusted;
}

// Uses the same formatting as a client's check, so the two texts are equal for the same root.
Result<std::string> host_root_fingerprint(const LauncherApp& app) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  auto pem = read_file_if_exists(fs::path(paths->app_data_dir) / "ssl" / "root_ca.pem");
  if (!pem) return Failure{pem.error()};
  if (!*pem) return Failure{kNoLocalRoot};
  return certificate_fingerprint(**pem);
}

}  // namespace zentill::launcher
