#include "services/store/local_ssl_service.hpp"

#include "framework/tls/openssl_util.hpp"
#include "support/files.hpp"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zentill::local_ssl_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
using zentill::testing::read_file;

// 2030-03-01 12:00:00.250 UTC: the moment the shared folder was first set up.
const system_clock::time_point kStart = sys_days{year{2030} / 3 / 1} + hours{12} + milliseconds{250};

// What three sources report at the shop: route probe, host name, interface list.
const std::vector<std::string> kShopNetwork = {"192.168.1.5", " 10.0.0.2 ", "192.168.1.5"};

const std::vector<std::string> kFourFiles = {"root_ca.pem", "root_ca_key.pem", "server_cert.pem", "server_key.pem"};

SslEnvironment environment(system_clock::time_point now, std::vector<std::string> candidates) {
  return {[now] { return now; }, [candidates = std::move(candidates)] { return candidates; }};
}


void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file of a folder by name, with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

tls::X509Ptr cert_at(const fs::path& path) { return tls::parse_certificate_pem(read_file(path)); }
tls::PkeyPtr key_at(const fs::path& path) { return tls::parse_unencrypted_private_key_pem(read_file(path)); }

// Full chain check as a TLS client would do it, strict about extensions, at the given moment.
bool verifies_as_server(const fs::path& cert_path, const fs::path& root_path, system_clock::time_point at) {
  const auto cert = cert_at(cert_path);
  const auto root = cert_at(root_path);
  if (!cert || !root) return false;
  tls::X509StorePtr store(X509_STORE_new());
  tls::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, system_clock::to_time_t(at));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

bool pair_matches(const fs::path& key_path, const fs::path& cert_path) {
  const auto key = key_at(key_path);
  const auto cert = cert_at(cert_path);
  return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

fs::perms permission_bits(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

nlohmann::ordered_json cert_state_of(const fs::path& ssl_dir) {
  return nlohmann::ordered_json::parse(read_file(ssl_dir / "cert_state.json"));
}

// One folder set up from nothing at kStart (making the slow 4096-bit root once); tests work on copies.
struct SharedFolder {
  fs::path work;
  fs::path app_dir;
  LocalSslState state;

  SharedFolder() {
    std::string pattern = (fs::temp_directory_path() / "zentill-ssl-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    work = pattern;
    app_dir = work / "shared" / "متجر";  // a non-ASCII folder name must reach cert_state.json unescaped
    state = ensure_local_ssl(app_dir, environment(kStart, kShopNetwork));
  }
  ~SharedFolder() {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  fs::path ssl_dir() const { return app_dir / "ssl"; }
};

const SharedFolder& shared() {
  static const SharedFolder folder;
  return folder;
}

fs::path new_case_dir() {
  static std::atomic<int> counter{0};
  const fs::path dir = shared().work / ("case-" + std::to_string(counter++));
  fs::create_directories(dir);
  return dir;
}

// A copy of the shared application-data folder, certificates included.
fs::path copy_of_shared() {
  const fs::path dir = new_case_dir();
  fs::copy(shared().ssl_dir(), dir / "ssl", fs::copy_options::recursive);
  return dir;
}

// ---- first start ---------------------------------------------------------------------------

TEST(LocalSslFirstStart, MakesBothPairsWithPrivateKeysAndAStateFile) {
  const SharedFolder& folder = shared();
  const LocalSslState& state = folder.state;
  const fs::path ssl = folder.ssl_dir();

  EXPECT_EQ(state.ssl_dir, ssl);
  EXPECT_TRUE(state.ssl_dir.is_absolute());
  EXPECT_EQ(state.root_ca_path, ssl / "root_ca.pem");
  EXPECT_EQ(state.server_cert_path, ssl / "server_cert.pem");
  EXPECT_EQ(state.server_key_path, ssl / "server_key.pem");
  EXPECT_EQ(state.cert_state_path, ssl / "cert_state.json");
  EXPECT_EQ(state.lan_ip, "192.168.1.5");
  EXPECT_TRUE(state.cert_ready);
  EXPECT_TRUE(state.root_ca_ready);
  EXPECT_TRUE(state.server_cert_ready);
  EXPECT_FALSE(state.root_ca_installed);
  EXPECT_EQ(state.status, "server_cert_updated");
  EXPECT_EQ(state.message, "تم تحديث شهادة الاتصال المحلي");

  // Nothing else: no temporary files left behind.
  EXPECT_EQ(entry_names(ssl), (std::vector<std::string>{"cert_state.json", "root_ca.pem", "root_ca_key.pem",
                                                        "server_cert.pem", "server_key.pem"}));
  for (const char* key_file : {"root_ca_key.pem", "server_key.pem"}) {
    SCOPED_TRACE(key_file);
    EXPECT_EQ(permission_bits(ssl / key_file), fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = read_file(ssl / key_file);
    EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("-----END RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(pem, Not(HasSubstr("ENCRYPTED")));
  }
  for (const char* cert_file : {"root_ca.pem", "server_cert.pem"}) {
    SCOPED_TRACE(cert_file);
    const std::string pem = read_file(ssl / cert_file);
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    // The server certificate stands alone, without the root appended.
    EXPECT_EQ(pem.find("BEGIN CERTIFICATE", pem.find("BEGIN CERTIFICATE") + 1), std::string::npos);
  }

  EXPECT_TRUE(pair_matches(ssl / "root_ca_key.pem", ssl / "root_ca.pem"));
  EXPECT_TRUE(pair_matches(ssl / "server_key.pem", ssl / "server_cert.pem"));
  EXPECT_TRUE(verifies_as_server(ssl / "server_cert.pem", ssl / "root_ca.pem", kStart + hours{1}));

  const CertificateAltNames names = read_certificate_alt_names(ssl / "server_cert.pem");
  EXPECT_EQ(names.dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(names.ip_addresses, (std::vector<std::string>{"192.168.1.5", "10.0.0.2", "127.0.0.1"}));
}

struct NameEntry {
  int nid;
  std::string value;
  bool operator==(const NameEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const NameEntry& entry) {
  return os << OBJ_nid2sn(entry.nid) << "=" << entry.value;
}

std::vector<NameEntry> entries_of(const X509_NAME* name) {
  std::vector<NameEntry> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    entries.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<std::size_t>(ASN1_STRING_length(data)))});
  }
  return entries;
}

std::vector<std::pair<int, bool>> extensions_of(X509* cert) {
  std::vector<std::pair<int, bool>> extensions;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    extensions.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), X509_EXTENSION_get_critical(extension) == 1);
  }
  return extensions;
}

int rsa_bits_and_exponent(EVP_PKEY* key, BN_ULONG* exponent) {
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  *exponent = e ? BN_get_word(e) : 0;
  BN_free(e);
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0;
}

struct CertificateShape {
  std::string file;
  std::vector<NameEntry> subject;
  std::vector<NameEntry> issuer;
  std::vector<std::pair<int, bool>> extensions;  // in order, with their critical flag
  uint32_t key_usage;
  int key_bits;
  system_clock::time_point not_before;
  system_clock::time_point not_after;
};

TEST(LocalSslFirstStart, CertificatesHaveTheirNamesExtensionsKeysAndValidity) {
  const system_clock::time_point start = floor<seconds>(kStart);
  const std::vector<NameEntry> root_name = {{NID_countryName, "PS"},
                                            {NID_organizationName, "Zentill Local"},
                                            {NID_commonName, "Zentill Local Root CA"}};
  const std::vector<CertificateShape> shapes = {
      {"root_ca.pem", root_name, root_name,
       {{NID_basic_constraints, true}, {NID_subject_key_identifier, false}, {NID_key_usage, true}},
       KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN, 4096, start - days{1}, start + days{3650}},
      {"server_cert.pem",
       {{NID_organizationName, "Zentill Local"}, {NID_commonName, "Zentill Local HTTPS Server"}},
       root_name,
       {{NID_basic_constraints, true},
        {NID_subject_alt_name, false},
        {NID_ext_key_usage, false},
        {NID_subject_key_identifier, false},
        {NID_authority_key_identifier, false},
        {NID_key_usage, true}},
       KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, 2048, start - minutes{5}, start + days{397}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.file);
    const auto cert = cert_at(shared().ssl_dir() / shape.file);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(entries_of(X509_get_subject_name(cert.get())), shape.subject);
    EXPECT_EQ(entries_of(X509_get_issuer_name(cert.get())), shape.issuer);
    EXPECT_EQ(extensions_of(cert.get()), shape.extensions);
    EXPECT_EQ(X509_get_key_usage(cert.get()), shape.key_usage);
    EXPECT_EQ(tls::to_time_point(X509_get0_notBefore(cert.get())), shape.not_before);
    EXPECT_EQ(tls::to_time_point(X509_get0_notAfter(cert.get())), shape.not_after);

    BN_ULONG exponent = 0;
    EXPECT_EQ(rsa_bits_and_exponent(X509_get0_pubkey(cert.get()), &exponent), shape.key_bits);
    EXPECT_EQ(exponent, 65537u);

    tls::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 159);
  }

  const auto root = cert_at(shared().ssl_dir() / "root_ca.pem");
  const auto server = cert_at(shared().ssl_dir() / "server_cert.pem");
  EXPECT_EQ(X509_get_pathlen(root.get()), 1);
  EXPECT_NE(X509_get_extension_flags(root.get()) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_get_extension_flags(server.get()) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  const ASN1_OCTET_STRING* root_id = X509_get0_subject_key_id(root.get());
  const ASN1_OCTET_STRING* authority_id = X509_get0_authority_key_id(server.get());
  ASSERT_TRUE(root_id && authority_id);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(root_id, authority_id), 0);
  // Only the key identifier: no issuer name and serial that would tie the server to one root certificate.
  EXPECT_EQ(X509_get0_authority_issuer(server.get()), nullptr);
  EXPECT_EQ(X509_get0_authority_serial(server.get()), nullptr);
}

TEST(LocalSslFirstStart, StateFileRecordsTheStartInOrder) {
  const fs::path ssl = shared().ssl_dir();
  const std::string text = read_file(ssl / "cert_state.json");
  EXPECT_TRUE(text.starts_with("{\n  \"lan_ip\": \"192.168.1.5\",\n  \"local_ips\": [\n    \"192.168.1.5\",")) << text;
  EXPECT_THAT(text, HasSubstr("متجر"));

  const nlohmann::ordered_json state = nlohmann::ordered_json::parse(text);
  const nlohmann::ordered_json expected = {
      {"lan_ip", "192.168.1.5"},
      {"local_ips", {"192.168.1.5", "10.0.0.2", "127.0.0.1"}},
      {"status", "server_cert_updated"},
      {"root_ca_path", (ssl / "root_ca.pem").string()},
      {"server_cert_path", (ssl / "server_cert.pem").string()},
      {"server_cert_not_after", "2031-04-02T12:00:00+00:00"},
      {"updated_at", "2030-03-01T12:00:00.250000+00:00"},
  };
  EXPECT_EQ(state, expected);
}

// ---- later starts --------------------------------------------------------------------------

TEST(LocalSslLaterStart, SameNetworkRewritesOnlyTheStateFile) {
  const fs::path dir = copy_of_shared();
  const auto before = snapshot(dir / "ssl");

  const LocalSslState state = ensure_local_ssl(dir, environment(kStart + hours{1}, kShopNetwork));

  EXPECT_EQ(state.status, "ready");
  EXPECT_EQ(state.message, "صلاحية شهادة الاتصال سليمة");
  EXPECT_EQ(state.lan_ip, "192.168.1.5");
  const auto after = snapshot(dir / "ssl");
  for (const auto& name : kFourFiles) EXPECT_EQ(after.at(name), before.at(name)) << name;
  EXPECT_EQ(after.size(), before.size());
  const auto cert_state = cert_state_of(dir / "ssl");
  EXPECT_EQ(cert_state["status"], "ready");
  EXPECT_EQ(cert_state["updated_at"], "2030-03-01T13:00:00.250000+00:00");
  EXPECT_EQ(cert_state["root_ca_path"], (dir / "ssl" / "root_ca.pem").string());
}

struct NetworkCase {
  std::string name;
  std::vector<std::string> candidates;
  std::string lan_ip;
  bool renewed;
  std::vector<std::string> cert_ips;
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class LocalSslNetworkChange : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(LocalSslNetworkChange, ServerCertificateFollowsTheAddressesAndTheRootStays) {
  const NetworkCase& c = GetParam();
  const fs::path dir = copy_of_shared();
  const auto before = snapshot(dir / "ssl");

  const LocalSslState state = ensure_local_ssl(dir, environment(kStart + days{10}, c.candidates));

  EXPECT_EQ(state.lan_ip, c.lan_ip);
  EXPECT_EQ(state.status, c.renewed ? "server_cert_updated" : "ready");
  const auto after = snapshot(dir / "ssl");
  EXPECT_EQ(after.at("root_ca.pem"), before.at("root_ca.pem"));
  EXPECT_EQ(after.at("root_ca_key.pem"), before.at("root_ca_key.pem"));
  EXPECT_EQ(after.at("server_cert.pem") != before.at("server_cert.pem"), c.renewed);
  EXPECT_EQ(after.at("server_key.pem") != before.at("server_key.pem"), c.renewed);
  EXPECT_EQ(read_certificate_alt_names(dir / "ssl" / "server_cert.pem").ip_addresses, c.cert_ips);
  EXPECT_TRUE(verifies_as_server(dir / "ssl" / "server_cert.pem", dir / "ssl" / "root_ca.pem", kStart + days{11}));
  EXPECT_EQ(cert_state_of(dir / "ssl")["lan_ip"], c.lan_ip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSslNetworkChange,
    ::testing::Values(
        NetworkCase{"new_lan_address", {"192.168.7.20"}, "192.168.7.20", true, {"192.168.7.20", "127.0.0.1"}},
        NetworkCase{"extra_adapter",
                    {"192.168.1.5", "10.0.0.2", "172.16.4.1"},
                    "192.168.1.5",
                    true,
                    {"192.168.1.5", "10.0.0.2", "172.16.4.1", "127.0.0.1"}},
        // Every current address is still named, so phones keep working without a new certificate.
        NetworkCase{"adapter_gone", {"192.168.1.5"}, "192.168.1.5", false, {"192.168.1.5", "10.0.0.2", "127.0.0.1"}},
        NetworkCase{"network_lost", {}, "127.0.0.1", false, {"192.168.1.5", "10.0.0.2", "127.0.0.1"}}),
    [](const auto& info) { return info.param.name; });

struct FreshServerCase {
  std::string name;
  std::vector<std::string> candidates;
  std::string lan_ip;
  std::vector<std::string> cert_ips;
};

void PrintTo(const FreshServerCase& c, std::ostream* os) { *os << c.name; }

class LocalSslNewServerCertificate : public ::testing::TestWithParam<FreshServerCase> {};

TEST_P(LocalSslNewServerCertificate, NamesLocalhostTheLanAddressAndEveryLocalAddress) {
  const FreshServerCase& c = GetParam();
  const fs::path dir = copy_of_shared();
  fs::remove(dir / "ssl" / "server_cert.pem");
  fs::remove(dir / "ssl" / "server_key.pem");

  const LocalSslState state = ensure_local_ssl(dir, environment(kStart, c.candidates));

  EXPECT_EQ(state.lan_ip, c.lan_ip);
  EXPECT_EQ(state.status, "server_cert_updated");
  const CertificateAltNames names = read_certificate_alt_names(dir / "ssl" / "server_cert.pem");
  EXPECT_EQ(names.dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(names.ip_addresses, c.cert_ips);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSslNewServerCertificate,
    ::testing::Values(FreshServerCase{"no_network", {}, "127.0.0.1", {"127.0.0.1"}},
                      FreshServerCase{"link_local_only", {"169.254.20.7", "169.254.20.7"}, "127.0.0.1", {"127.0.0.1"}},
                      // The route probe reports first, so its adapter is the LAN address.
                      FreshServerCase{"two_adapters",
                                      {"10.1.2.3", "192.168.50.4", "10.1.2.3"},
                                      "10.1.2.3",
                                      {"10.1.2.3", "192.168.50.4", "127.0.0.1"}}),
    [](const auto& info) { return info.param.name; });

struct AgeCase {
  std::string name;
  system_clock::duration age;  // since the shared folder was made
  bool renewed;
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

class LocalSslCertificateAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(LocalSslCertificateAge, RenewsAfterThreeHundredSixtyDays) {
  const AgeCase& c = GetParam();
  const fs::path dir = copy_of_shared();
  const auto before = snapshot(dir / "ssl");
  const system_clock::time_point now = kStart + c.age;

  const LocalSslState state = ensure_local_ssl(dir, environment(now, kShopNetwork));

  EXPECT_EQ(state.status, c.renewed ? "server_cert_updated" : "ready");
  const auto after = snapshot(dir / "ssl");
  EXPECT_EQ(after.at("root_ca.pem"), before.at("root_ca.pem"));
  EXPECT_EQ(after.at("server_cert.pem") != before.at("server_cert.pem"), c.renewed);
  const auto expected_end = c.renewed ? floor<seconds>(now) + days{397} : floor<seconds>(kStart) + days{397};
  EXPECT_EQ(read_certificate_not_after(dir / "ssl" / "server_cert.pem"), expected_end);
  EXPECT_EQ(cert_state_of(dir / "ssl")["server_cert_not_after"], iso8601_utc(expected_end));
  EXPECT_TRUE(verifies_as_server(dir / "ssl" / "server_cert.pem", dir / "ssl" / "root_ca.pem", now));
}

// The certificate starts five minutes before kStart, so it turns 360 days old at kStart + 360 d - 5 min.
INSTANTIATE_TEST_SUITE_P(Cases, LocalSslCertificateAge,
                         ::testing::Values(AgeCase{"days_300", days{300}, false},
                                           AgeCase{"a_minute_short_of_360_days", days{360} - minutes{6}, false},
                                           AgeCase{"days_360", days{360} - minutes{5}, true},
                                           AgeCase{"days_370", days{370}, true}),
                         [](const auto& info) { return info.param.name; });

// ---- damaged or mismatched files ---------------------------------------------------------------

std::string encrypted_pem_of(const fs::path& key_path) {
  const auto key = key_at(key_path);
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  static const char pass[] = "secret";
  PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass),
                           sizeof pass - 1, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct DamageCase {
  std::string name;
  std::function<void(const fs::path& ssl)> damage;
  bool root_remade;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class LocalSslDamagedFiles : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LocalSslDamagedFiles, UnusableFilesAreReplacedByAWorkingPair) {
  const DamageCase& c = GetParam();
  const fs::path dir = copy_of_shared();
  const fs::path ssl = dir / "ssl";
  const auto before = snapshot(ssl);
  c.damage(ssl);

  const LocalSslState state = ensure_local_ssl(dir, environment(kStart + days{1}, kShopNetwork));

  EXPECT_EQ(state.status, "server_cert_updated");
  const auto after = snapshot(ssl);
  EXPECT_EQ(after.at("root_ca.pem") != before.at("root_ca.pem"), c.root_remade);
  EXPECT_EQ(after.at("root_ca_key.pem") != before.at("root_ca_key.pem"), c.root_remade);
  EXPECT_NE(after.at("server_key.pem"), before.at("server_key.pem"));
  EXPECT_NE(after.at("server_cert.pem"), before.at("server_cert.pem"));
  EXPECT_TRUE(pair_matches(ssl / "root_ca_key.pem", ssl / "root_ca.pem"));
  EXPECT_TRUE(pair_matches(ssl / "server_key.pem", ssl / "server_cert.pem"));
  EXPECT_TRUE(verifies_as_server(ssl / "server_cert.pem", ssl / "root_ca.pem", kStart + days{2}));
  EXPECT_EQ(permission_bits(ssl / "server_key.pem"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permission_bits(ssl / "root_ca_key.pem"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entry_names(ssl), (std::vector<std::string>{"cert_state.json", "root_ca.pem", "root_ca_key.pem",
                                                        "server_cert.pem", "server_key.pem"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSslDamagedFiles,
    ::testing::Values(
        DamageCase{"server_key_garbled", [](const fs::path& ssl) { write_bytes(ssl / "server_key.pem", "not a key\n"); },
                   false},
        DamageCase{"server_key_missing", [](const fs::path& ssl) { fs::remove(ssl / "server_key.pem"); }, false},
        DamageCase{"server_cert_truncated",
                   [](const fs::path& ssl) {
                     const std::string pem = read_file(ssl / "server_cert.pem");
                     write_bytes(ssl / "server_cert.pem", pem.substr(0, pem.size() / 2));
                   },
                   false},
        DamageCase{"server_cert_missing", [](const fs::path& ssl) { fs::remove(ssl / "server_cert.pem"); }, false},
        // A good key that belongs to another certificate, as a crash between the two writes would leave.
        DamageCase{"server_key_of_another_certificate",
                   [](const fs::path& ssl) {
                     fs::copy_file(ssl / "root_ca_key.pem", ssl / "server_key.pem", fs::copy_options::overwrite_existing);
                   },
                   false},
        // A matching pair, but a ten-year certificate without alternative names.
        DamageCase{"server_pair_replaced_by_the_root",
                   [](const fs::path& ssl) {
                     fs::copy_file(ssl / "root_ca_key.pem", ssl / "server_key.pem", fs::copy_options::overwrite_existing);
                     fs::copy_file(ssl / "root_ca.pem", ssl / "server_cert.pem", fs::copy_options::overwrite_existing);
                   },
                   false},
        // The old server certificate passes every other test but no longer verifies under the new root.
        DamageCase{"root_files_deleted",
                   [](const fs::path& ssl) {
                     fs::remove(ssl / "root_ca.pem");
                     fs::remove(ssl / "root_ca_key.pem");
                   },
                   true},
        DamageCase{"root_key_encrypted",
                   [](const fs::path& ssl) { write_bytes(ssl / "root_ca_key.pem", encrypted_pem_of(ssl / "root_ca_key.pem")); },
                   true},
        DamageCase{"root_key_of_another_certificate",
                   [](const fs::path& ssl) {
                     fs::copy_file(ssl / "server_key.pem", ssl / "root_ca_key.pem", fs::copy_options::overwrite_existing);
                   },
                   true}),
    [](const auto& info) { return info.param.name; });

// ---- failures ------------------------------------------------------------------------------

TEST(LocalSslFailure, FolderThatCannotBeMadeIsReported) {
  const fs::path dir = new_case_dir();
  write_bytes(dir / "not-a-folder", "x");

  try {
    ensure_local_ssl(dir / "not-a-folder", environment(kStart, kShopNetwork));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot create the certificate folder"));
    EXPECT_THAT(error.what(), HasSubstr((dir / "not-a-folder" / "ssl").string()));
  }
}

TEST(LocalSslFailure, FileThatCannotBeWrittenIsReportedAndLeavesNoTemporaryFile) {
  const fs::path dir = copy_of_shared();
  const fs::path ssl = dir / "ssl";
  fs::remove(ssl / "server_key.pem");
  fs::create_directory(ssl / "server_key.pem");  // a folder in the key's place cannot be replaced by a file
  const auto names_before = entry_names(ssl);

  try {
    ensure_local_ssl(dir, environment(kStart, kShopNetwork));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot write"));
    EXPECT_THAT(error.what(), HasSubstr((ssl / "server_key.pem").string()));
  }
  EXPECT_EQ(entry_names(ssl), names_before);
  EXPECT_TRUE(fs::is_directory(ssl / "server_key.pem"));
}

TEST(LocalSslCertificateFile, AltNamesOfAFileWithoutThemOrWithoutACertificateAreErrors) {
  EXPECT_THROW(read_certificate_alt_names(shared().ssl_dir() / "root_ca.pem"), std::runtime_error);
  EXPECT_THROW(read_certificate_alt_names(shared().ssl_dir() / "server_key.pem"), std::runtime_error);
  EXPECT_THROW(read_certificate_alt_names(shared().work / "missing.pem"), std::runtime_error);
  EXPECT_THROW(read_certificate_not_after(shared().work / "missing.pem"), std::runtime_error);
}

// ---- addresses -----------------------------------------------------------------------------

struct AddressCase {
  std::string name;
  std::vector<std::string> candidates;
  std::vector<std::string> addresses;
  std::string lan_ip;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class LocalAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LocalAddresses, CandidatesAreCheckedNormalisedAndOrdered) {
  const AddressCase& c = GetParam();
  const SslEnvironment env = environment(kStart, c.candidates);
  EXPECT_EQ(get_local_ipv4_addresses(env), c.addresses);
  EXPECT_EQ(get_lan_ip(env), c.lan_ip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddresses,
    ::testing::Values(
        AddressCase{"nothing_found", {}, {"127.0.0.1"}, "127.0.0.1"},
        AddressCase{"trimmed_and_deduplicated",
                    {" 192.168.1.5\n", "192.168.1.5", "\t10.0.0.2"},
                    {"192.168.1.5", "10.0.0.2", "127.0.0.1"},
                    "192.168.1.5"},
        AddressCase{"link_local_dropped", {"169.254.1.1", "169.254.200.3"}, {"127.0.0.1"}, "127.0.0.1"},
        AddressCase{"not_ipv4_dropped",
                    {"fe80::1", "::1", "shop-pc.local", "1.2.3", "256.1.1.1", "", "   ", "192.168.01.5"},
                    {"127.0.0.1"},
                    "127.0.0.1"},
        AddressCase{"loopback_reported_early_keeps_its_place", {"127.0.0.1", "10.0.0.2"}, {"127.0.0.1", "10.0.0.2"}, "10.0.0.2"},
        AddressCase{"other_loopback_address_is_listed_but_never_the_lan",
                    {"127.0.1.1", "192.168.1.5"},
                    {"127.0.1.1", "192.168.1.5", "127.0.0.1"},
                    "192.168.1.5"},
        AddressCase{"only_loopback_addresses", {"127.0.1.1"}, {"127.0.1.1", "127.0.0.1"}, "127.0.0.1"},
        AddressCase{"two_adapters_outgoing_route_first",
                    {"10.1.2.3", "192.168.50.4", "10.1.2.3", "192.168.50.4"},
                    {"10.1.2.3", "192.168.50.4", "127.0.0.1"},
                    "10.1.2.3"}),
    [](const auto& info) { return info.param.name; });

TEST(LocalAddressSources, FailingSourceLeavesLoopbackAndEveryCallDetectsAfresh) {
  const SslEnvironment failing{[] { return kStart; },
                               []() -> std::vector<std::string> { throw std::runtime_error("no network"); }};
  EXPECT_EQ(get_local_ipv4_addresses(failing), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(get_lan_ip(failing), "127.0.0.1");

  int calls = 0;
  const SslEnvironment moving{[] { return kStart; },
                              [&calls] { return std::vector<std::string>{"10.0.0." + std::to_string(++calls)}; }};
  EXPECT_EQ(get_lan_ip(moving), "10.0.0.1");
  EXPECT_EQ(get_lan_ip(moving), "10.0.0.2");
}

// Reads only the kernel's interface table.
TEST(LocalAddressSources, InterfaceListHoldsOnlyRoutableIpv4Addresses) {
  for (const auto& address : interface_addresses()) {
    SCOPED_TRACE(address);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1);
    EXPECT_FALSE(address.starts_with("169.254."));
    EXPECT_FALSE(address.starts_with("127."));
  }
}

// ---- paths and times -----------------------------------------------------------------------

TEST(LocalSslPaths, BaseFolderIsMadeAbsoluteAndDefaultsToTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  const std::vector<std::pair<std::optional<fs::path>, fs::path>> cases = {
      {std::nullopt, cwd / "ssl"},
      {fs::path{}, cwd / "ssl"},
      {fs::path{"shop-data"}, cwd / "shop-data" / "ssl"},
      {fs::path{"/srv/zentill"}, fs::path{"/srv/zentill/ssl"}},
  };
  for (const auto& [base, ssl_dir] : cases) {
    SCOPED_TRACE(base ? base->string() : "none");
    const SslPaths paths = paths_for(base);
    EXPECT_EQ(paths.ssl_dir, ssl_dir);
    EXPECT_EQ(paths.root_ca_path, ssl_dir / "root_ca.pem");
    EXPECT_EQ(paths.root_ca_key_path, ssl_dir / "root_ca_key.pem");
    EXPECT_EQ(paths.server_cert_path, ssl_dir / "server_cert.pem");
    EXPECT_EQ(paths.server_key_path, ssl_dir / "server_key.pem");
    EXPECT_EQ(paths.cert_state_path, ssl_dir / "cert_state.json");
  }
}

TEST(LocalSslTimes, IsoTextWithMicrosecondsOnlyWhenPresent) {
  const sys_days day = year{2030} / 3 / 1;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {day + hours{12} + milliseconds{250}, "2030-03-01T12:00:00.250000+00:00"},
      {day + hours{23} + minutes{59} + seconds{59}, "2030-03-01T23:59:59+00:00"},
      {day + microseconds{1}, "2030-03-01T00:00:00.000001+00:00"},
      {day + seconds{7} + nanoseconds{999}, "2030-03-01T00:00:07+00:00"},  // below a microsecond is dropped
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(iso8601_utc(when), text);
}

}  // namespace
}  // namespace zentill::local_ssl_service
