// The certificate page and downloads for phones, driven through an application without sockets,
// with real certificates read back through OpenSSL.
#include "framework/http/app.hpp"
#include "framework/tls/openssl_util.hpp"
#include "routers/certificates.hpp"
#include "services/store/runtime_status_service.hpp"
#include "support/files.hpp"
#include "support/finish_request.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zentill {
namespace {

namespace fs = std::filesystem;
namespace rs = runtime_status_service;
using http::Json;
using testing::finish_request;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These two strings tell the variants of the page apart: scanner_href finds the button by its
// text, and the hint is expected only when cert_only is on. If the page's wording changes, they
// must change with it.
constexpr const char* kScannerButton = "فتح ماسح زنتيل";
constexpr const char* kCertOnlyHint = "<b>مهم:</b>";

// uuid.uuid5(uuid.NAMESPACE_DNS, name) of Python's standard library.
constexpr const char* kProfileUuid = "a485eae4-e3d3-5031-a4fe-b2e7877d5115";  // "zentill.local.root.profile"
constexpr const char* kCertUuid = "97b31cd0-ae53-5864-9816-16ccb291f319";     // "zentill.local.root.cert"

// A small self-signed certificate (EC P-256, quick to make) in PEM.
std::string self_signed_pem(const std::string& common_name) {
  tls::PkeyPtr key(EVP_EC_gen("P-256"));
  tls::X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("openssl");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 63 bits, so a first byte of 0xFF becomes 0x7F. As
  // a DER integer it then needs no extra zero byte in front to stay positive.
  serial[0] &= 0x7F;
  tls::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // The offsets are seconds from now, so the certificate is valid from this moment for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // The name belongs to the certificate: adding an entry edits the certificate in place, and the
  // pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The issuer is copied from the subject, so this has to follow the CN entry. Equal names,
  // together with a signature by the certificate's own key, make it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's length, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign");
  return tls::certificate_pem(cert.get());
}



// Gives the bytes that the profile's data element must hold. It throws on unreadable PEM, so a
// broken fixture can't pass as an empty certificate.
std::vector<unsigned char> der_of_pem(const std::string& pem) {
  const tls::X509Ptr cert = tls::parse_certificate_pem(pem);
  if (!cert) throw std::runtime_error("not a PEM certificate");
  // With a null pointer i2d_X509 allocates the buffer itself. The bytes are copied into the vector
  // before OPENSSL_free releases it.
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert.get(), &out);
  std::vector<unsigned char> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// Strips whitespace first, because the data comes from indented and possibly wrapped lines while
// EVP_DecodeBlock wants whole groups of four characters.
std::vector<unsigned char> base64_decode(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  // Four characters decode to three bytes, so a buffer as long as the text is large enough.
  std::vector<unsigned char> out(text.size());
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("bad base64");
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock counts padding as zero bytes, which have to be cut off again. "Zg==" reports 3
  // bytes; its two '=' leave 1, the letter f.
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// What a profile reader needs of the property list: each dictionary's keys in written order, the
// values of the PayloadUUID keys, and the certificate data.
struct ProfileView {
  std::vector<std::vector<std::string>> dict_keys;
  std::vector<std::string> uuids;
  std::vector<unsigned char> data;
};

// Removes leading spaces and tabs only, so "\t\t<dict>" becomes "<dict>". A line of nothing else
// becomes empty.
std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first == std::string::npos ? "" : line.substr(first);
}

// Returns the text between two tags on one line: "<key>PayloadUUID</key>" gives "PayloadUUID". The
// result is empty both when a tag is missing and when nothing stands between them, so read_profile
// takes an empty key for no key.
std::string between(const std::string& line, const std::string& open, const std::string& close) {
  if (!line.starts_with(open) || !line.ends_with(close)) return {};
  return line.substr(open.size(), line.size() - open.size() - close.size());
}

// Reads the profile line by line instead of parsing XML, so it relies on each dict and data tag
// standing on its own line and on each key or string fitting on one. Other lines, such as array
// tags, only end the reach of the previous key. It expects a single data element.
ProfileView read_profile(const std::string& xml) {
  ProfileView view;
  std::vector<std::vector<std::string>> open;
  std::istringstream lines(xml);
  std::string line, previous_key, data_text;
  bool in_data = false;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (in_data) {
      if (line == "</data>") {
        in_data = false;
        view.data = base64_decode(data_text);
      } else {
        // The lines are joined and decoded once at the closing tag, since a single line need not
        // hold whole groups of four characters.
        data_text += line;
      }
    } else if (line == "<dict>") {
      // The stack follows the nesting: keys go to the innermost open dictionary, and after its end
      // tag the enclosing one receives keys again.
      open.emplace_back();
    } else if (line == "</dict>") {
      // A dictionary is recorded when it closes, so an inner one comes before the one around it.
      view.dict_keys.push_back(open.back());
      open.pop_back();
    } else if (auto key = between(line, "<key>", "</key>"); !key.empty()) {
      open.back().push_back(key);
      previous_key = key;
      // Skipping the clear at the end of the loop lets previous_key survive for exactly one more
      // line, the one with the value. A string further down can't then be mistaken for a UUID.
      continue;
    } else if (line == "<data>") {
      in_data = true;
    } else if (previous_key == "PayloadUUID") {
      view.uuids.push_back(between(line, "<string>", "</string>"));
    }
    previous_key.clear();
  }
  return view;
}

// The href of the scanner button, or nothing when the page has none.
std::optional<std::string> scanner_href(const std::string& page) {
  // The search text includes the end of the opening tag, so the button is found only if a quoted
  // attribute comes last in it. That attribute has to be href, because everything from its start
  // up to here is returned.
  const auto button = page.find(std::string("\">") + kScannerButton + "</a>");
  if (button == std::string::npos) return std::nullopt;
  const auto start = page.rfind("href=\"", button);
  // Six is the length of href=" with its quote. The value stays HTML-escaped as it stands in the
  // page, so an & in the link is expected as &amp;.
  return page.substr(start + 6, button - start - 6);
}

// Each request runs through a new application built from the current context_, so a test can
// change the context, PORT or the stored root between two requests and see the effect in the next
// one. The fixture writes no root certificate; tests that need one put it in place themselves.
class CertificatePages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, because the pointer from getenv may not outlive
    // the unsetenv below. Without PORT the links carry port 8000, which the scanner button test
    // expects.
    if (const char* port = std::getenv("PORT")) saved_port_ = port;
    ::unsetenv("PORT");
    context_.app_data_dir = dir_.path() / "data";
    // A fixed address replaces the machine's own, so the expected links are the same wherever the
    // test runs.
    context_.ssl_env.candidate_addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
  }
  void TearDown() override {
    if (saved_port_) ::setenv("PORT", saved_port_->c_str(), 1);
  }

  // value() throws once app_data_dir is reset, so the test without that folder spells out its own
  // path.
  fs::path root_file() const { return context_.app_data_dir.value() / "ssl" / "root_ca.pem"; }

  http::Response get(const std::string& target) const {
    http::App app;
    // The routes receive a copy of the context as it is now; later changes to context_ reach only
    // later calls.
    routers::register_certificate_routes(app.router, std::make_shared<const rs::RuntimeContext>(context_));
    http::Request req("GET", target);
    return finish_request(app, req, app.handle(req));
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. The body is
  // returned even after a failed check.
  std::string page(const std::string& target) const {
    const http::Response r = get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    return r.body;
  }

  TempDir dir_{"zentill-ca"};
  rs::RuntimeContext context_;
  std::optional<std::string> saved_port_;
};

// The first vector checks the algorithm on a name outside this program; the other two tie the
// constants above to their names, so the profile test can compare with the constants alone.
TEST(Uuid5, MatchesTheStandardVectors) {
  EXPECT_EQ(routers::uuid5(routers::kUuidNamespaceDns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(routers::uuid5(routers::kUuidNamespaceDns, "zentill.local.root.profile"), kProfileUuid);
  EXPECT_EQ(routers::uuid5(routers::kUuidNamespaceDns, "zentill.local.root.cert"), kCertUuid);
}

// The refused links mostly differ from the accepted one in a single part: path, port, host or
// scheme. The host ending in .200 begins with the same characters as .20, so comparing only the
// start of the address would let it through. An accepted link is trimmed and then escaped for the
// attribute; a refused one gives way to the fallback.
TEST_F(CertificatePages, TheScannerButtonLeadsOnlyToThisServersScannerPage) {
  const std::string fallback = "https://192.168.1.20:8000/mobile-react/";
  struct Case {
    const char* next;  // null: not sent
    std::string href;
  } cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {"https://evil.example/mobile-react/", fallback},
      {"https://192.168.1.20:8000/frontend-react/", fallback},
      {"https://192.168.1.20:8001/mobile-react/", fallback},
      {"https://192.168.1.200:8000/mobile-react/", fallback},
      {"http://192.168.1.20:8000/mobile-react/", fallback},
      {"javascript:alert(1)//https://192.168.1.20:8000/mobile-react/", fallback},
      {"https://192.168.1.20:8000/mobile-react/", "https://192.168.1.20:8000/mobile-react/"},
      {"  https://192.168.1.20:8000/mobile-react/?session=a1&pair=\"7\"'  ",
       "https://192.168.1.20:8000/mobile-react/?session=a1&amp;pair=&quot;7&quot;&#x27;"},
      {"https://192.168.1.20:8000/mobile-react\"><script>x</script>",
       "https://192.168.1.20:8000/mobile-react&quot;&gt;&lt;script&gt;x&lt;/script&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next ? c.next : "(none)");
    std::string target = "/install-ca";
    if (c.next) {
      // Percent-encode everything but unreserved characters.
      std::string encoded;
      // Going through unsigned char keeps bytes above 127 from turning negative, which isalnum
      // doesn't allow.
      for (const unsigned char ch : std::string(c.next)) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
          encoded += static_cast<char>(ch);
        } else {
          // Room for the percent sign, two hex digits and the closing null: a space becomes %20.
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", ch);
          encoded += hex;
        }
      }
      // An empty value still sends "?next=", which is a different request from sending no
      // parameter at all.
      target += "?next=" + encoded;
    }
    const std::string body = page(target);
    EXPECT_EQ(scanner_href(body), c.href);
    // Searches the whole page, not just the link, so the page itself may not contain a bare script
    // tag either.
    EXPECT_EQ(body.find("<script>"), std::string::npos);
  }
}

TEST_F(CertificatePages, PageTakesThePortAndCertOnlyReplacesTheButton) {
  ::setenv("PORT", "8443", 1);
  std::string body = page("/install-ca");
  // The port from the environment replaces 8000 in the fallback link.
  EXPECT_EQ(scanner_href(body), "https://192.168.1.20:8443/mobile-react/");
  EXPECT_EQ(body.find(kCertOnlyHint), std::string::npos);
  EXPECT_NE(body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(body.find("<title>زنتيل | إعداد الاتصال الآمن</title>"), std::string::npos);
  // The download names on the page match the file names that the download routes send in
  // Content-Disposition.
  EXPECT_NE(body.find("href=\"/local-root-ca.mobileconfig\" download=\"zentill-root-ca.mobileconfig\""),
            std::string::npos);
  EXPECT_NE(body.find("href=\"/local-root-ca.cer\" download=\"zentill-root-ca.cer\""), std::string::npos);

  for (const char* yes : {"true", "1", "yes", "on", "TRUE"}) {
    body = page(std::string("/install-ca?cert_only=") + yes);
    EXPECT_FALSE(scanner_href(body).has_value()) << yes;
    EXPECT_NE(body.find(kCertOnlyHint), std::string::npos) << yes;
  }
  for (const char* no : {"false", "0", "off"}) {
    EXPECT_TRUE(scanner_href(page(std::string("/install-ca?cert_only=") + no)).has_value()) << no;
  }
  // A word that is no known boolean is refused instead of counting as false, and the error names
  // the parameter. The parentheses around the expected Json keep the comma in its braces from
  // splitting the macro's arguments.
  const http::Response bad = get("/install-ca?cert_only=maybe");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Json::parse(bad.body)["detail"][0]["loc"], (Json{"query", "cert_only"}));
}

TEST_F(CertificatePages, PemAndDerDownloadsAreTheStoredRoot) {
  const std::string pem = self_signed_pem("Zentill Local Root CA");
  write_file(root_file(), pem);

  const http::Response p = get("/local-root-ca.pem");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.content_type, "application/x-pem-file");
  EXPECT_EQ(p.header("Content-Disposition"), "attachment; filename=\"zentill-root-ca.pem\"");
  // The PEM download is the file byte for byte.
  EXPECT_EQ(p.body, read_file(root_file()));

  const http::Response d = get("/local-root-ca.cer");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.content_type, "application/x-x509-ca-cert");
  EXPECT_EQ(d.header("Content-Disposition"), "attachment; filename=\"zentill-root-ca.cer\"");
  // d2i_X509 moves this pointer past what it has read. Comparing it with the end of the body then
  // shows whether anything follows the certificate.
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.body.data());
  tls::X509Ptr from_der(d2i_X509(nullptr, &bytes, static_cast<long>(d.body.size())));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(bytes, reinterpret_cast<const unsigned char*>(d.body.data()) + d.body.size());  // nothing trailing
  const tls::X509Ptr stored = tls::parse_certificate_pem(pem);
  // PEM and DER can't be compared as text, so both are parsed and compared as certificates; 0
  // means equal.
  EXPECT_EQ(X509_cmp(from_der.get(), stored.get()), 0);
}

TEST_F(CertificatePages, ProfileCarriesFixedUuidsAndTheCurrentRoot) {
  const std::string first_pem = self_signed_pem("first root");
  write_file(root_file(), first_pem);
  const http::Response first = get("/local-root-ca.mobileconfig");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/x-apple-aspen-config");
  EXPECT_EQ(first.header("Content-Disposition"), "attachment; filename=\"zentill-root-ca.mobileconfig\"");
  EXPECT_TRUE(first.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));

  const ProfileView view = read_profile(first.body);
  // ASSERT, because the lines below index both entries. Each key list is expected in alphabetical
  // order.
  ASSERT_EQ(view.dict_keys.size(), 2u);  // the certificate payload closes first
  EXPECT_EQ(view.dict_keys[0],
            (std::vector<std::string>{"PayloadCertificateFileName", "PayloadContent", "PayloadDescription",
                                      "PayloadDisplayName", "PayloadIdentifier", "PayloadType", "PayloadUUID",
                                      "PayloadVersion"}));
  EXPECT_EQ(view.dict_keys[1],
            (std::vector<std::string>{"PayloadContent", "PayloadDescription", "PayloadDisplayName", "PayloadIdentifier",
                                      "PayloadOrganization", "PayloadRemovalDisallowed", "PayloadType", "PayloadUUID",
                                      "PayloadVersion"}));
  // The certificate's UUID is read first because its payload sits inside the outer PayloadContent,
  // which is written before the outer PayloadUUID.
  EXPECT_EQ(view.uuids, (std::vector<std::string>{kCertUuid, kProfileUuid}));
  EXPECT_EQ(view.data, der_of_pem(first_pem));
  // read_profile keeps only UUID values and data, so other values are looked up in the raw text,
  // down to the line break and tab.
  EXPECT_NE(first.body.find("<key>PayloadRemovalDisallowed</key>\n\t<false/>"), std::string::npos);
  EXPECT_NE(first.body.find("<string>com.apple.security.root</string>"), std::string::npos);

  // The root was remade at a later start: same identity, new certificate data.
  const std::string second_pem = self_signed_pem("second root");
  write_file(root_file(), second_pem);
  const ProfileView again = read_profile(get("/local-root-ca.mobileconfig").body);
  EXPECT_EQ(again.uuids, view.uuids);
  EXPECT_EQ(again.data, der_of_pem(second_pem));
  EXPECT_NE(again.data, view.data);
}

TEST_F(CertificatePages, MissingAndDamagedRoot) {
  // These requests have to run before the write below, while there is no root file.
  for (const char* target : {"/local-root-ca.pem", "/local-root-ca.cer", "/local-root-ca.mobileconfig"}) {
    const http::Response r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(Json::parse(r.body)["detail"], routers::kRootCaNotReady) << target;
  }
  // The page does not depend on the root.
  EXPECT_EQ(get("/install-ca").status, 200);

  // The markers are right but the content is no certificate. The PEM route doesn't parse the file
  // and still answers; the other two have to parse it, and each fails with its own message.
  write_file(root_file(), "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(get("/local-root-ca.pem").body, read_file(root_file()));  // sent as stored
  const http::Response der = get("/local-root-ca.cer");
  EXPECT_EQ(der.status, 500);
  EXPECT_EQ(Json::parse(der.body)["detail"], routers::kRootCaDerFailed);
  const http::Response profile = get("/local-root-ca.mobileconfig");
  EXPECT_EQ(profile.status, 500);
  EXPECT_EQ(Json::parse(profile.body)["detail"], routers::kRootCaProfileFailed);
}

// Without ZENTILL_APP_DATA_DIR the certificates live under the working folder, and so do the
// downloads: the page never links to a download that answers 404.
TEST_F(CertificatePages, WithoutAppDataDirTheDownloadsUseTheWorkingFolder) {
  context_.app_data_dir.reset();
  const fs::path previous = fs::current_path();
  fs::create_directories(dir_.path() / "work");
  // The working folder belongs to the whole process, so the destructor of restore puts it back
  // even if the test ends early. That happens before the fixture's temporary folder goes away.
  fs::current_path(dir_.path() / "work");
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{previous};

  EXPECT_EQ(get("/local-root-ca.pem").status, 404);
  const std::string pem = self_signed_pem("root under the working folder");
  // The ssl folder lies directly under the working folder, with no data folder between.
  write_file(dir_.path() / "work" / "ssl" / "root_ca.pem", pem);
  const http::Response r = get("/local-root-ca.pem");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pem);
  EXPECT_EQ(get("/local-root-ca.cer").status, 200);
  EXPECT_EQ(get("/local-root-ca.mobileconfig").status, 200);
}

}  // namespace
}  // namespace zentill
