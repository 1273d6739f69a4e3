/*
 * Keeps a private root certificate and an HTTPS server certificate for the local network in an
 * "ssl" folder, and makes or replaces them when needed. ensure_local_ssl drives it all: it finds
 * the machine's IPv4 addresses, loads or makes the root, then keeps the server pair or issues a
 * new one signed by that root, and last writes a JSON state file. The root must be settled before
 * the server certificate is judged, because one signed by another root counts as due for renewal.
 * The clock and the address discovery come in through SslEnvironment, while everything kept
 * between calls lives in the files. The remaining public functions read addresses or certificate
 * fields without writing.
 */
#include "services/store/local_ssl_service.hpp"

#include "framework/text/text.hpp"
#include "framework/tls/openssl_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace zentill::local_ssl_service {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using tls::PkeyPtr;
using tls::X509Ptr;

namespace {

// Added as the last candidate by get_local_ipv4_addresses and returned by get_lan_ip when nothing
// else is found, so a new server certificate covers it too.
constexpr const char* kLoopback = "127.0.0.1";
// Any public address will do: connecting a datagram socket only asks the kernel for a route.
constexpr const char* kRouteProbeTarget = "8.8.8.8";
// Connecting a datagram socket sends no packet, so nothing has to listen on this port.
constexpr int kRouteProbePort = 80;

// These names and the key sizes below go into newly made certificates only. No check compares them
// with stored files, so changing them does not by itself replace an existing pair.
constexpr const char* kOrganisation = "Zentill Local";
constexpr const char* kRootCommonName = "Zentill Local Root CA";
constexpr const char* kServerCommonName = "Zentill Local HTTPS Server";
constexpr int kRootKeyBits = 4096;
constexpr int kServerKeyBits = 2048;

// The status goes both into the state file and into the returned LocalSslState; the Arabic message
// goes only into the latter.
constexpr const char* kStatusReady = "ready";
constexpr const char* kStatusUpdated = "server_cert_updated";
constexpr const char* kMessageReady = "صلاحية شهادة الاتصال سليمة";
constexpr const char* kMessageUpdated = "تم تحديث شهادة الاتصال المحلي";

// Owns both handles. The certificate carries the public half of the key: generation builds it that
// way, and load_matching_pair refuses anything else.
struct KeyPair {
  PkeyPtr key;
  X509Ptr cert;
};

// ---- addresses -------------------------------------------------------------------------------

// Raw network-order bytes of an IPv4 or IPv6 address in text form.
std::optional<std::string> ip_address_bytes(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  // Sized for the larger family. The length of the result, 4 or 16 bytes, is what tells IPv4 from
  // IPv6 later on.
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, copy.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
  if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
  return std::nullopt;
}

// The reverse of ip_address_bytes: the length alone picks the family, and anything but 4 or 16
// bytes gives nothing. inet_ntop writes one fixed spelling per address, which lets
// server_cert_needs_renewal compare addresses as text.
std::optional<std::string> ip_address_text(const unsigned char* bytes, int length) {
  char text[INET6_ADDRSTRLEN];
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC || inet_ntop(family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// Gives an empty string on failure; the callers test for it before they keep the result.
std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// A candidate in its normal text form, or nothing when it is not a usable IPv4 address.
std::optional<std::string> normalised_ipv4(std::string_view candidate) {
  const std::string_view text = zentill::text::trim_ascii(candidate);
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  std::string normal = ipv4_text(address);
  // 169.254.x.x is the link-local range that a machine assigns to itself when it gets no address
  // from the network, so it is not offered as a usable address.
  if (normal.empty() || normal.starts_with("169.254.")) return std::nullopt;
  return normal;
}

// The order of the sources matters: the address of the outgoing route comes first, so get_lan_ip
// prefers it over those of other interfaces. Duplicates stay in here and are dropped by
// get_local_ipv4_addresses.
std::vector<std::string> default_candidate_addresses() {
  std::vector<std::string> all;
  for (auto* source : {&outgoing_route_address, &host_name_addresses, &interface_addresses}) {
    try {
      auto found = source();
      all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } catch (...) {
      // A failing source only shortens the list.
    }
  }
  return all;
}

// An environment without a clock falls back to the system clock.
Clock::time_point now_utc(const SslEnvironment& env) { return env.now ? env.now() : Clock::now(); }

// ---- files -----------------------------------------------------------------------------------

// Nothing when the path is no readable regular file (a folder in its place included).
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat info {};
  // The check is made on the open descriptor, so the file examined is the very one that is read.
  // Opening a folder read-only succeeds, which is why this test is needed to refuse it.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // From here an empty regular file gives an empty string, which is distinct from nothing.
    content.emplace();
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        content->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        // A read error drops what was gathered so far, so a caller never gets half a PEM text as
        // if it were whole. An interrupted read (EINTR) is simply tried again.
        content.reset();
        break;
      }
    }
  }
  ::close(fd);
  return content;
}

// Takes the error as a value because errno can change while the message is built or while the
// cleanup in write_file_atomically closes and unlinks.
[[noreturn]] void throw_write_error(const fs::path& target, int error) {
  throw std::runtime_error("cannot write \"" + target.string() + "\": " + std::generic_category().message(error));
}

std::string random_suffix() {
  std::random_device device;
  // Two 32-bit draws of eight hex digits each, plus the terminating NUL, make 17 characters.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

// Replaces `target` in one step: a temporary file beside it is written, flushed to disk and renamed
// over it, so a crash leaves either the old file or the new one. Secret files are created 0600,
// so they are never readable by others, not even before the permissions are set.
void write_file_atomically(const fs::path& target, std::string_view content, bool secret) {
  const fs::path folder = target.parent_path();
  const mode_t mode = secret ? 0600 : 0644;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary file must be in the target's own folder, since rename replaces a file in one
    // step only within one file system.
    temp = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // O_EXCL makes open fail on a name that exists instead of reusing that file. Only such a clash
    // is retried with a new suffix, for attempts 0 to 8, nine opens at most; other errors throw at
    // once.
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) throw_write_error(target, errno);
  }
  // Runs on every way out, thrown errors included. It holds references, so it sees the later
  // changes to fd and removes the temporary file unless keep was set.
  struct Cleanup {
    const fs::path& temp;
    int& fd;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(temp.c_str());
    }
  } cleanup{temp, fd};

  // The umask can only have narrowed the bits; make them exact. Failure is harmless.
  if (secret) (void)::fchmod(fd, mode);

  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take only part of the data, so the loop moves on by the amount accepted until
    // nothing is left.
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_write_error(target, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the target
  // name pointing at incomplete data.
  if (::fsync(fd) != 0) throw_write_error(target, errno);
  const int closed = ::close(fd);
  // Cleared before the result of close is tested, so that Cleanup does not close the same
  // descriptor number a second time if the next line throws.
  fd = -1;
  if (closed != 0) throw_write_error(target, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) throw_write_error(target, errno);
  // After the rename the temporary name no longer exists, so there is nothing left to unlink.
  cleanup.keep = true;

  // Make the rename itself durable; some file systems cannot sync a folder, which is fine.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    ::close(folder_fd);
  }
}

// Private keys are written as secret (0600), while certificates, which hold only public data, get
// 0644.
void write_private_key(const fs::path& path, EVP_PKEY* key) {
  write_file_atomically(path, tls::private_key_pem_traditional(key), true);
}

void write_cert(const fs::path& path, X509* cert) { write_file_atomically(path, tls::certificate_pem(cert), false); }

// An unreadable file gives a null pointer, as in load_cert, so the result has to be tested before
// use.
PkeyPtr load_key(const fs::path& path) {
  const auto text = read_file(path);
  return text ? tls::parse_unencrypted_private_key_pem(*text) : nullptr;
}

X509Ptr load_cert(const fs::path& path) {
  const auto text = read_file(path);
  return text ? tls::parse_certificate_pem(*text) : nullptr;
}

// The error_code overload turns a failed lookup, such as a folder that may not be searched, into
// false instead of an exception.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A key and certificate are usable together only when both load and the certificate carries that key.
std::optional<KeyPair> load_matching_pair(const fs::path& key_path, const fs::path& cert_path) {
  if (!exists_quietly(key_path) || !exists_quietly(cert_path)) return std::nullopt;
  KeyPair pair{load_key(key_path), load_cert(cert_path)};
  if (!pair.key || !pair.cert) return std::nullopt;
  // This also catches an interrupted update: ensure_local_ssl writes the key before the
  // certificate, so a stop in between leaves a new key beside an old certificate. They do not
  // match here, and the next run makes a new pair.
  const bool matches = X509_check_private_key(pair.cert.get(), pair.key.get()) == 1;
  // A mismatch leaves an entry in OpenSSL's per-thread error queue, which could otherwise turn up
  // in the report of a later, unrelated failure.
  ERR_clear_error();
  if (!matches) return std::nullopt;
  return pair;
}

// ---- certificates ----------------------------------------------------------------------------

void add_extension(X509* cert, int nid, void* value, bool critical) {
  // The structure is encoded into the certificate, so the caller keeps ownership and frees it.
  // X509V3_ADD_DEFAULT fails if the extension is already there, so each kind can be added only
  // once per certificate.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    tls::throw_openssl_error("cannot add a certificate extension");
  }
}

void add_name_entry(X509_NAME* name, const char* field, const char* value) {
  // The first -1 has OpenSSL measure the string and the second appends the entry, so the name
  // keeps the order of the calls.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                 0) != 1) {
    tls::throw_openssl_error("cannot build a certificate name");
  }
}

// Positive and at most 159 bits long.
void set_random_serial(X509* cert) {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) tls::throw_openssl_error("cannot draw a certificate serial number");
  // 20 bytes are 160 bits; the shift right by one leaves at most 159. With the top bit clear, the
  // DER integer needs no extra sign byte and stays within the 20 octets that X.509 allows for a
  // serial number.
  tls::BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial || BN_rshift1(serial.get(), serial.get()) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    tls::throw_openssl_error("cannot set a certificate serial number");
  }
}

// Gives a certificate with version, serial, validity and public key only; the caller adds names
// and extensions and signs last. The key has to be in place before the subject key identifier is
// added, because that is computed from the certificate itself.
X509Ptr new_certificate(EVP_PKEY* key, Clock::time_point not_before, Clock::time_point not_after) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) tls::throw_openssl_error("cannot create a certificate");
  set_random_serial(cert.get());
  tls::set_asn1_time(X509_getm_notBefore(cert.get()), not_before);
  tls::set_asn1_time(X509_getm_notAfter(cert.get()), not_after);
  if (X509_set_pubkey(cert.get(), key) != 1) tls::throw_openssl_error("cannot set the certificate key");
  return cert;
}

void add_basic_constraints(X509* cert, bool ca, int path_length) {
  tls::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) tls::throw_openssl_error("cannot build basic constraints");
  // 0xFF is how DER encodes a true boolean.
  constraints->ca = ca ? 0xFF : 0;
  if (ca) {
    // The constraints structure owns this integer from the start, so it is freed with it even when
    // the next check throws. path_length has no effect when ca is false.
    constraints->pathlen = ASN1_INTEGER_new();
    if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, path_length) != 1) {
      tls::throw_openssl_error("cannot build basic constraints");
    }
  }
  add_extension(cert, NID_basic_constraints, constraints.get(), true);
}

// Bits are numbered as in X.509, where bit 0 is the highest of the first byte: {0, 2} gives 1010
// 0000 (0xA0) and {0, 5, 6} gives 1000 0110 (0x86).
void add_key_usage(X509* cert, std::initializer_list<int> bits) {
  tls::Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) tls::throw_openssl_error("cannot build key usage");
  for (const int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) tls::throw_openssl_error("cannot build key usage");
  }
  add_extension(cert, NID_key_usage, usage.get(), true);
}

// Used for a certificate's own identifier and for the reference to its issuer. Both are computed
// in the same way from the public key, so the server's authority identifier equals the root's
// subject identifier.
tls::Asn1OctetStringPtr key_identifier_of(X509* cert) {
  const std::vector<unsigned char> id = tls::public_key_identifier(cert);
  tls::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
  if (!octets || ASN1_OCTET_STRING_set(octets.get(), id.data(), static_cast<int>(id.size())) != 1) {
    tls::throw_openssl_error("cannot build a key identifier");
  }
  return octets;
}

void add_subject_key_identifier(X509* cert) {
  const auto id = key_identifier_of(cert);
  add_extension(cert, NID_subject_key_identifier, id.get(), false);
}

void add_authority_key_identifier(X509* cert, X509* issuer) {
  tls::AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
  if (!authority) tls::throw_openssl_error("cannot build an authority key identifier");
  // release() hands the octets to the authority structure, which frees them; keeping the smart
  // pointer as owner would free them twice.
  authority->keyid = key_identifier_of(issuer).release();
  add_extension(cert, NID_authority_key_identifier, authority.get(), false);
}

void add_server_auth_usage(X509* cert) {
  tls::ExtendedKeyUsagePtr usage(sk_ASN1_OBJECT_new_null());
  // sk_ASN1_OBJECT_push returns the new element count, so zero or less means failure.
  if (!usage || sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    tls::throw_openssl_error("cannot build extended key usage");
  }
  add_extension(cert, NID_ext_key_usage, usage.get(), false);
}

// Must be the last step on a certificate: the signature covers its names, dates and extensions,
// and a later change would make it invalid.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) tls::throw_openssl_error("cannot sign a certificate");
}

KeyPair generate_root_ca(Clock::time_point now) {
  using namespace std::chrono;
  PkeyPtr key = tls::generate_rsa_key(kRootKeyBits);
  // Validity starts a day in the past, so a client whose clock runs up to a day behind still
  // accepts the root.
  X509Ptr cert = new_certificate(key.get(), now - days{1}, now + days{ROOT_CA_DAYS});

  tls::X509NamePtr name(X509_NAME_new());
  if (!name) tls::throw_openssl_error("cannot build a certificate name");
  add_name_entry(name.get(), "C", "PS");
  add_name_entry(name.get(), "O", kOrganisation);
  add_name_entry(name.get(), "CN", kRootCommonName);
  // Subject and issuer are the same name because the root is signed with its own key.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    tls::throw_openssl_error("cannot set the root certificate names");
  }

  // Path length 1 allows at most one intermediate authority between this root and a server
  // certificate. The server certificate made here is signed by the root directly.
  add_basic_constraints(cert.get(), true, 1);
  add_subject_key_identifier(cert.get());
  add_key_usage(cert.get(), {0 /* digitalSignature */, 5 /* keyCertSign */, 6 /* cRLSign */});
  sign(cert.get(), key.get());
  return {std::move(key), std::move(cert)};
}

void push_name(GENERAL_NAMES* names, int type, std::string_view value) {
  // A DNS name is stored as an IA5 string, an IP address as its raw 4 or 16 bytes.
  ASN1_STRING* text = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (text == nullptr || name == nullptr || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    // Until GENERAL_NAME_set0_value joins them, text and name are separate allocations and both
    // need freeing; the two free functions accept null.
    ASN1_STRING_free(text);
    GENERAL_NAME_free(name);
    tls::throw_openssl_error("cannot build a subject alternative name");
  }
  // From here the name owns the text, and after a successful push the list owns the name. That is
  // why the failure path below frees only the name.
  GENERAL_NAME_set0_value(name, type, text);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    tls::throw_openssl_error("cannot build a subject alternative name");
  }
}

// "localhost", then the LAN address, then every local address, each once; text that is no address is skipped.
tls::GeneralNamesPtr server_alt_names(const std::string& lan_ip, const std::vector<std::string>& local_ips) {
  tls::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) tls::throw_openssl_error("cannot build subject alternative names");
  push_name(names.get(), GEN_DNS, "localhost");
  std::vector<std::string> seen;
  auto add_ip = [&](const std::string& candidate) {
    auto bytes = ip_address_bytes(candidate);
    if (!bytes || std::find(seen.begin(), seen.end(), *bytes) != seen.end()) return;
    push_name(names.get(), GEN_IPADD, *bytes);
    seen.push_back(std::move(*bytes));
  };
  add_ip(lan_ip);
  for (const auto& ip : local_ips) add_ip(ip);
  return names;
}

KeyPair generate_server_cert(const KeyPair& root, const std::string& lan_ip, const std::vector<std::string>& local_ips,
                             Clock::time_point now) {
  using namespace std::chrono;
  PkeyPtr key = tls::generate_rsa_key(kServerKeyBits);
  // The five minutes allow for clients with slightly slow clocks. They make the whole span
  // SERVER_CERT_DAYS plus 5 minutes, which must stay within the 10 minutes of slack in
  // server_cert_needs_renewal, or every run would renew the certificate.
  X509Ptr cert = new_certificate(key.get(), now - minutes{5}, now + days{SERVER_CERT_DAYS});

  tls::X509NamePtr name(X509_NAME_new());
  if (!name) tls::throw_openssl_error("cannot build a certificate name");
  add_name_entry(name.get(), "O", kOrganisation);
  add_name_entry(name.get(), "CN", kServerCommonName);
  if (X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(root.cert.get())) != 1) {
    tls::throw_openssl_error("cannot set the server certificate names");
  }

  add_basic_constraints(cert.get(), false, 0);
  const auto alt_names = server_alt_names(lan_ip, local_ips);
  add_extension(cert.get(), NID_subject_alt_name, alt_names.get(), false);
  add_server_auth_usage(cert.get());
  add_subject_key_identifier(cert.get());
  add_authority_key_identifier(cert.get(), root.cert.get());
  add_key_usage(cert.get(), {0 /* digitalSignature */, 2 /* keyEncipherment */});
  // Signed with the root's key, not with the new server key.
  sign(cert.get(), root.key.get());
  return {std::move(key), std::move(cert)};
}

CertificateAltNames alt_names_of(X509* cert) {
  // The result is null when the extension is absent or cannot be decoded, and both cases are
  // reported as having no names.
  tls::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) {
    ERR_clear_error();
    throw std::runtime_error("the certificate has no subject alternative names");
  }
  CertificateAltNames result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Entries of other kinds are passed over, as are IP entries whose length is neither 4 nor 16.
    if (name->type == GEN_IPADD) {
      if (auto text = ip_address_text(ASN1_STRING_get0_data(name->d.iPAddress), ASN1_STRING_length(name->d.iPAddress))) {
        result.ip_addresses.push_back(std::move(*text));
      }
    } else if (name->type == GEN_DNS) {
      result.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                    static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
  }
  return result;
}

// Signed by this root: names and key identifiers line up and the signature checks with its key.
bool issued_by(X509* cert, X509* root) {
  // X509_check_issued takes the issuer first and compares names and identifiers without checking
  // the signature, so X509_verify has to follow.
  const bool issued = X509_check_issued(root, cert) == X509_V_OK && X509_verify(cert, X509_get0_pubkey(root)) == 1;
  ERR_clear_error();
  return issued;
}

// Answers true as soon as one check fails and false only when all pass. ensure_local_ssl calls it
// after the key and certificate were found to match, so the key is not looked at here.
bool server_cert_needs_renewal(const fs::path& cert_path, const std::string& lan_ip, const KeyPair& root,
                               const SslEnvironment& env) {
  using namespace std::chrono;
  try {
    if (!exists_quietly(cert_path)) return true;
    const X509Ptr cert = load_cert(cert_path);
    if (!cert) return true;
    const auto not_before = tls::to_time_point(X509_get0_notBefore(cert.get()));
    const auto not_after = tls::to_time_point(X509_get0_notAfter(cert.get()));
    // Replaces a certificate whose whole lifetime is longer than this code issues. One made by
    // generate_server_cert spans SERVER_CERT_DAYS plus 5 minutes and passes.
    if (not_after - not_before > days{SERVER_CERT_DAYS} + minutes{10}) return true;
    const auto now = now_utc(env);
    // Exactly 25 days left already counts as due. This and the age check below work independently,
    // and whichever is reached first triggers the renewal.
    if (not_after <= now + days{25}) return true;
    if (now - not_before >= days{SERVER_RENEW_AFTER_DAYS}) return true;

    const CertificateAltNames names = alt_names_of(cert.get());
    std::vector<std::string> wanted{lan_ip};
    const auto local_ips = get_local_ipv4_addresses(env);
    wanted.insert(wanted.end(), local_ips.begin(), local_ips.end());
    for (const auto& address : wanted) {
      const auto bytes = ip_address_bytes(address);
      if (!bytes) return true;
      // Going through the bytes gives the address the same inet_ntop spelling as the names read
      // from the certificate, so the text comparison is exact.
      const auto text = ip_address_text(reinterpret_cast<const unsigned char*>(bytes->data()),
                                        static_cast<int>(bytes->size()));
      if (!text || std::find(names.ip_addresses.begin(), names.ip_addresses.end(), *text) == names.ip_addresses.end()) {
        return true;
      }
    }
    if (std::find(names.dns_names.begin(), names.dns_names.end(), "localhost") == names.dns_names.end()) return true;

    // A root made afresh leaves the earlier server certificate unverifiable for every client.
    if (!issued_by(cert.get(), root.cert.get())) return true;
    return false;
  } catch (...) {
    // A certificate that cannot be judged, for example one without alternative names, is replaced
    // rather than kept.
    return true;
  }
}

// This system has no per-user root store to add the root to; phones install it from the download pages.
bool install_windows_user_root(const fs::path& /*root_ca_path*/) { return false; }

void make_ssl_dir(const fs::path& ssl_dir) {
  std::error_code ec;
  fs::create_directories(ssl_dir, ec);
  // A path that exists but is no folder is turned into an error code too, so the single test below
  // covers every failure.
  if (!ec && !fs::is_directory(ssl_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw std::runtime_error("cannot create the certificate folder \"" + ssl_dir.string() + "\": " + ec.message());
}

void write_cert_state(const SslPaths& paths, const std::string& lan_ip, const std::string& status,
                      const SslEnvironment& env) {
  nlohmann::ordered_json state;
  state["lan_ip"] = lan_ip;
  state["local_ips"] = get_local_ipv4_addresses(env);
  state["status"] = status;
  state["root_ca_path"] = paths.root_ca_path.string();
  state["server_cert_path"] = paths.server_cert_path.string();
  // Read back from the file, so the server certificate must be written before this runs; an
  // unreadable one throws and no new state is written.
  state["server_cert_not_after"] = iso8601_utc(read_certificate_not_after(paths.server_cert_path));
  state["updated_at"] = iso8601_utc(now_utc(env));
  // The replace handler puts the Unicode replacement character where a path holds invalid UTF-8;
  // the default handler would throw.
  write_file_atomically(paths.cert_state_path, state.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        false);
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

std::vector<std::string> outgoing_route_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // 200000 microseconds, that is 0.2 seconds.
  timeval timeout{0, 200000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRouteProbePort);
  std::vector<std::string> found;
  if (inet_pton(AF_INET, kRouteProbeTarget, &remote.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting fixed the socket's local address, which is read back here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      std::string text = ipv4_text(local.sin_addr);
      if (!text.empty()) found.push_back(std::move(text));
    }
  }
  ::close(fd);
  return found;
}

std::vector<std::string> host_name_addresses() {
  char host[256] = {};
  // The array starts zeroed and its last byte is held back, so the name is terminated even if
  // gethostname cuts it short.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &results) != 0) return {};
  std::vector<std::string> found;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    // A host name may resolve to a loopback address such as 127.0.1.1. It stays in the list, and
    // get_lan_ip passes over it.
    if (!text.empty()) found.push_back(std::move(text));
  }
  ::freeaddrinfo(results);
  return found;
}

std::vector<std::string> interface_addresses() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return {};
  std::vector<std::string> found;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list interfaces with no address at all, so the null test has to come before
    // the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (!text.empty() && !text.starts_with("169.254.")) found.push_back(std::move(text));
  }
  ::freeifaddrs(interfaces);
  return found;
}

SslEnvironment default_ssl_environment() { return {[] { return Clock::now(); }, default_candidate_addresses}; }

SslPaths paths_for(const std::optional<fs::path>& app_data_dir) {
  // An empty path counts as none given. Both forms depend on the working directory: a relative
  // path is resolved against it at the time of the call.
  const fs::path base = app_data_dir && !app_data_dir->empty() ? fs::absolute(*app_data_dir) : fs::current_path();
  const fs::path ssl_dir = base / "ssl";
  // The values are matched to the members by position and all are paths, so a swapped pair would
  // compile and mix up the files.
  return {ssl_dir,
          ssl_dir / "root_ca.pem",
          ssl_dir / "root_ca_key.pem",
          ssl_dir / "server_cert.pem",
          ssl_dir / "server_key.pem",
          ssl_dir / "cert_state.json"};
}

std::vector<std::string> get_local_ipv4_addresses(const SslEnvironment& env) {
  std::vector<std::string> found;
  std::vector<std::string> candidates;
  try {
    if (env.candidate_addresses) candidates = env.candidate_addresses();
  } catch (...) {
    // Detection failures only shorten the list.
  }
  // 127.0.0.1 is the last source, so it is always listed; first discovery decides the order.
  std::vector<std::string> all = candidates;
  all.emplace_back(kLoopback);
  for (const auto& candidate : all) {
    auto address = normalised_ipv4(candidate);
    if (!address) continue;
    if (std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(std::move(*address));
  }
  return found;
}

std::vector<std::string> get_local_ipv4_addresses() { return get_local_ipv4_addresses(default_ssl_environment()); }

// Takes the first address outside 127.x.x.x, so the discovery order decides on a machine with
// several networks.
std::string get_lan_ip(const SslEnvironment& env) {
  for (const auto& address : get_local_ipv4_addresses(env)) {
    if (!address.starts_with("127.")) return address;
  }
  return kLoopback;
}

std::string get_lan_ip() { return get_lan_ip(default_ssl_environment()); }

// Can be called repeatedly: files that still pass the checks are kept, and only the state file is
// rewritten each time. Failures to create the folder, make a certificate or write a file reach the
// caller as exceptions.
LocalSslState ensure_local_ssl(std::optional<fs::path> app_data_dir, const SslEnvironment& env) {
  const SslPaths paths = paths_for(app_data_dir);
  make_ssl_dir(paths.ssl_dir);
  const std::string lan_ip = get_lan_ip(env);

  std::optional<KeyPair> root = load_matching_pair(paths.root_ca_key_path, paths.root_ca_path);
  // A new root also forces a new server certificate, since the old one fails issued_by. Devices
  // that installed the earlier root must install this one before they trust the server again.
  if (!root) {
    root = generate_root_ca(now_utc(env));
    write_private_key(paths.root_ca_key_path, root->key.get());
    write_cert(paths.root_ca_path, root->cert.get());
  }

  const bool server_usable = load_matching_pair(paths.server_key_path, paths.server_cert_path).has_value();
  // The short circuit matters: the renewal check looks only at the certificate, so a missing or
  // mismatched key has to be caught first.
  const bool renew = !server_usable || server_cert_needs_renewal(paths.server_cert_path, lan_ip, *root, env);
  if (renew) {
    const KeyPair server = generate_server_cert(*root, lan_ip, get_local_ipv4_addresses(env), now_utc(env));
    // Key before certificate, as for the root; load_matching_pair finds a half-finished update on
    // the next run.
    write_private_key(paths.server_key_path, server.key.get());
    write_cert(paths.server_cert_path, server.cert.get());
  }
  const std::string status = renew ? kStatusUpdated : kStatusReady;

  const bool root_installed = install_windows_user_root(paths.root_ca_path);
  write_cert_state(paths, lan_ip, status, env);

  // Filled by position as well. The three fixed true values are reached only if each step above
  // finished without throwing.
  return LocalSslState{paths.ssl_dir,
                       paths.root_ca_path,
                       paths.server_cert_path,
                       paths.server_key_path,
                       paths.cert_state_path,
                       lan_ip,
                       true,
                       true,
                       true,
                       root_installed,
                       status,
                       renew ? kMessageUpdated : kMessageReady};
}

LocalSslState ensure_local_ssl(std::optional<fs::path> app_data_dir) {
  return ensure_local_ssl(std::move(app_data_dir), default_ssl_environment());
}

CertificateAltNames read_certificate_alt_names(const fs::path& cert_file) {
  const X509Ptr cert = load_cert(cert_file);
  if (!cert) throw std::runtime_error("cannot read the certificate \"" + cert_file.string() + "\"");
  // The inner error does not know the file, so it is replaced by one that names the path.
  try {
    return alt_names_of(cert.get());
  } catch (const std::runtime_error&) {
    throw std::runtime_error("the certificate \"" + cert_file.string() + "\" has no subject alternative names");
  }
}

// Throws when the file is missing or holds no readable certificate; write_cert_state relies on
// this to report the expiry of the file really on disk.
Clock::time_point read_certificate_not_after(const fs::path& cert_file) {
  const X509Ptr cert = load_cert(cert_file);
  if (!cert) throw std::runtime_error("cannot read the certificate \"" + cert_file.string() + "\"");
  return tls::to_time_point(X509_get0_notAfter(cert.get()));
}

std::string iso8601_utc(Clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, where a plain cast rounds towards zero, so the time of day
  // stays non-negative for moments before 1970 too.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  // The fraction appears only when it is not zero: 1.5 seconds after the epoch gives
  // 1970-01-01T00:00:01.500000+00:00, while exactly 1 second gives 1970-01-01T00:00:01+00:00. A
  // reader of these texts must accept both lengths.
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06d",
                            static_cast<int>(fraction));
  }
  return std::string(text, static_cast<std::size_t>(length)) + "+00:00";
}

}  // namespace zentill::local_ssl_service
