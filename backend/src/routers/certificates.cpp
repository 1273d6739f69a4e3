/*
 * Hands a phone the local root certificate in several forms, together with a page that explains
 * how to install it. A download handler reads the stored PEM from disk at each request. The DER
 * and profile routes then pass it through OpenSSL, and the profile route wraps the DER in a tree
 * of PlistNode values that is printed as XML. The guide page is built from constant pieces around
 * one variable part, the scanner button or a hint. A missing file is answered 404 and a PEM that
 * does not parse 500. Nothing is cached between requests.
 */
#include "routers/certificates.hpp"

#include "framework/http/response.hpp"
#include "framework/records/kind.hpp"
#include "framework/records/record.hpp"
#include "framework/text/text.hpp"
#include "framework/tls/openssl_util.hpp"
#include "framework/unicode/unicode.hpp"
#include "routers/deps.hpp"
#include "services/store/local_ssl_service.hpp"
#include "services/store/runtime_status_service.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace zentill::routers {

namespace fs = std::filesystem;
namespace rs = runtime_status_service;

namespace {

// ---- property list ------------------------------------------------------------------------------

// A property-list value. Dictionaries are written with their keys sorted.
struct PlistNode {
  // The kind decides which of the fields below write_plist reads; the others keep their defaults
  // and are ignored.
  enum class Kind { string, integer, boolean, data, array, dict };
  Kind kind = Kind::string;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::vector<unsigned char> bytes;
  // Runs parallel to `items` in a dict: keys[i] names items[i], so both must grow together, as
  // set() does. An array leaves it empty.
  std::vector<std::string> keys;  // dict
  std::vector<PlistNode> items;   // array elements, or dict values in the order of `keys`

  static PlistNode string(std::string value) {
    PlistNode n;
    n.text = std::move(value);
    return n;
  }
  static PlistNode integer(std::int64_t value) {
    PlistNode n;
    n.kind = Kind::integer;
    n.number = value;
    return n;
  }
  static PlistNode boolean(bool value) {
    PlistNode n;
    n.kind = Kind::boolean;
    n.flag = value;
    return n;
  }
  // Copies the bytes, so the node does not depend on how long the caller's buffer lives.
  static PlistNode data(std::span<const unsigned char> value) {
    PlistNode n;
    n.kind = Kind::data;
    n.bytes.assign(value.begin(), value.end());
    return n;
  }
  static PlistNode array(std::vector<PlistNode> elements) {
    PlistNode n;
    n.kind = Kind::array;
    n.items = std::move(elements);
    return n;
  }
  static PlistNode dict() {
    PlistNode n;
    n.kind = Kind::dict;
    return n;
  }
  // Appends without looking for an equal key, so setting a key twice would write it twice. It
  // returns the node itself, which lets calls be chained.
  PlistNode& set(std::string key, PlistNode value) {
    keys.push_back(std::move(key));
    items.push_back(std::move(value));
    return *this;
  }
};

// Encodes in one call and without line breaks; write_plist does the wrapping. The size is passed
// to OpenSSL as an int, so the input must fit in one.
std::string base64(std::span<const unsigned char> bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. Four input bytes give 4 * (6 / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so the resize cuts it off: 9 becomes 8 in the example
  // above.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Appends the node and, by recursion, its children to `out`, with `depth` tabs before each line.
// Text and keys are escaped here, so callers store them raw in the tree.
void write_plist(const PlistNode& node, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  switch (node.kind) {
    case PlistNode::Kind::string: out += indent + "<string>" + text::escape_markup(node.text) + "</string>\n"; break;
    case PlistNode::Kind::integer: out += indent + "<integer>" + std::to_string(node.number) + "</integer>\n"; break;
    case PlistNode::Kind::boolean: out += indent + (node.flag ? "<true/>\n" : "<false/>\n"); break;
    case PlistNode::Kind::data: {
      constexpr std::size_t kLine = 68;
      const std::string text = base64(node.bytes);
      out += indent + "<data>\n";
      // Cuts the text into lines of 68 characters, and substr shortens the last one: 150
      // characters give lines of 68, 68 and 14. Empty data gives no line between the tags.
      for (std::size_t at = 0; at < text.size(); at += kLine) out += indent + text.substr(at, kLine) + "\n";
      out += indent + "</data>\n";
      break;
    }
    case PlistNode::Kind::array:
      out += indent + "<array>\n";
      for (const auto& item : node.items) write_plist(item, depth + 1, out);
      out += indent + "</array>\n";
      break;
    case PlistNode::Kind::dict: {
      // Sorts positions instead of the keys themselves, because sorting `keys` alone would break
      // its pairing with `items`. Keys "b", "a" give the order 1, 0, and each position then
      // fetches both the key and its value. The comparison is by bytes, so capitals come before
      // small letters.
      std::vector<std::size_t> order(node.keys.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return node.keys[a] < node.keys[b]; });
      out += indent + "<dict>\n";
      for (const std::size_t i : order) {
        out += indent + "\t<key>" + text::escape_markup(node.keys[i]) + "</key>\n";
        write_plist(node.items[i], depth + 1, out);
      }
      out += indent + "</dict>\n";
      break;
    }
  }
}

// Wraps the tree in the XML header and the plist element. The root starts at depth 0, so it is not
// indented inside that element.
std::string plist_document(const PlistNode& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_plist(root, 0, out);
  out += "</plist>\n";
  return out;
}

// ---- the root certificate -----------------------------------------------------------------------

fs::path root_ca_file(const rs::RuntimeContext& context) {
  return local_ssl_service::paths_for(context.app_data_dir).root_ca_path;
}

// The stored PEM, read afresh: a root remade at the last start is served at once.
std::string read_root_pem(const rs::RuntimeContext& context) {
  const fs::path file = root_ca_file(context);
  // The overload with an error code does not throw, so a file that is not there leads to the 404
  // below and not to a filesystem exception.
  std::error_code ec;
  if (!fs::exists(file, ec)) throw http::HttpError(404, kRootCaNotReady);
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit but not the end-of-file bit. A file that exists but cannot be
  // opened therefore ends in this error instead of being served as an empty certificate.
  if (!in && !in.eof()) throw std::runtime_error("cannot read the root certificate \"" + file.string() + "\"");
  return text;
}

// DER of the stored root; nothing when it does not parse.
std::optional<std::vector<unsigned char>> root_der(const std::string& pem) {
  const tls::X509Ptr cert = tls::parse_certificate_pem(pem);
  if (!cert) return std::nullopt;
  // With a null output pointer i2d_X509 writes nothing and only returns the length, which sizes
  // the buffer for the second call.
  const int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote. It gets this copy, and the
  // vector keeps its own start.
  unsigned char* cursor = der.data();
  if (i2d_X509(cert.get(), &cursor) != length) return std::nullopt;
  return der;
}

// Makes the browser save the body under `file_name` instead of showing it. The name goes between
// the quotes unchanged, so it must hold no quote itself; the callers here pass fixed names.
http::Response download(std::string body, std::string content_type, const std::string& file_name) {
  http::Response r = http::text_response(std::move(body), 200, std::move(content_type));
  r.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  return r;
}

// ---- the page -----------------------------------------------------------------------------------

constexpr const char* kPageHead = R"(<!doctype html>
<html lang="ar" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>زنتيل | إعداد الاتصال الآمن</title>
<style>
*{box-sizing:border-box}
body{margin:0;font-family:Tahoma, Arial, sans-serif;background:linear-gradient(145deg,#fff7ed,#f8fafc);color:#172033}
main{max-width:760px;margin:0 auto;padding:28px 18px}
.card{background:rgba(255,255,255,.88);border:1px solid rgba(15,23,42,.08);border-radius:28px;padding:24px;box-shadow:0 22px 60px rgba(15,23,42,.12)}
h1{margin-top:0;margin-bottom:10px;font-size:1.9rem}
p,li{line-height:1.85;color:#5b6475}
.btn{display:block;text-align:center;margin:18px 0;padding:15px 18px;border-radius:18px;background:linear-gradient(135deg,#f59e0b,#f57c00);color:#fff;font-weight:800;text-decoration:none}
.btn.secondary{background:#172033}
.hint{background:#fff7ed;border:1px solid rgba(245,124,0,.18);border-radius:18px;padding:14px}
.warning{background:#fff1f2;border:1px solid rgba(244,63,94,.22);border-radius:18px;padding:14px;margin:14px 0}
.browsers{display:grid;grid-template-columns:1fr 1fr;gap:12px;margin:16px 0}
.browser{background:#eef6ff;border:1px solid rgba(37,99,235,.16);border-radius:18px;padding:14px;color:#172033;font-weight:800}
.browser small{display:block;margin-top:6px;color:#5b6475;font-size:.95rem;font-weight:600}
.hint .next-title{display:block;margin-top:16px}
@media (max-width:620px){.browsers{grid-template-columns:1fr}}
</style>
</head>
<body>
<main>
<section class="card">
<h1>إعداد الماسح الآمن</h1>
<p>لتشغيل ماسح زنتيل محليًا بدون إنترنت، ثبّت شهادة الثقة على هذا الموبايل ثم فعّل الثقة الكاملة لها.</p>
<div class="browsers" aria-label="المتصفحات المعتمدة">
<div class="browser">iPhone: Safari فقط<small>لا تستخدم Chrome على iPhone لتثبيت الشهادة أو فتح الماسح.</small></div>
<div class="browser">Android: Google Chrome فقط<small>تجنب المتصفح الداخلي للتطبيقات أو المتصفحات غير المعروفة.</small></div>
</div>
<div class="warning">على iPhone استخدم Safari فقط لتثبيت الشهادة وتشغيل الماسح. إذا ظهر تنبيه أن الصفحة غير آمنة في Safari، اضغط <b>إظهار التفاصيل</b> ثم <b>زيارة هذا الموقع</b> مرة واحدة فقط حتى تصل لصفحة تنزيل الشهادة.</div>
<div class="warning">لا تحذف شهادة زنتيل أو ملف الثقة من الموبايل بعد تفعيلها؛ حذفها سيجعل الماسح يظهر رسالة أن الاتصال غير آمن مرة أخرى، وستحتاج إلى تثبيتها وتفعيلها من جديد.</div>
<a class="btn" href="/local-root-ca.mobileconfig" download="zentill-root-ca.mobileconfig">iPhone: تحميل ملف الثقة Profile</a>
<a class="btn secondary" href="/local-root-ca.cer" download="zentill-root-ca.cer">Android: تحميل شهادة الثقة CER</a>
<div class="hint">
<b>Android:</b>
<ol>
<li>استخدم Google Chrome لفتح رابط التثبيت والماسح، ولا تستخدم المتصفح الداخلي للتطبيقات أو متصفحًا غير معروف.</li>
<li>افتح ملف الشهادة بعد التحميل.</li>
<li>اختر تثبيت كشهادة CA من إعدادات الأمان.</li>
<li>بعد التثبيت ارجع لهذه الصفحة وافتح الماسح.</li>
</ol>
<b class="next-title">iPhone:</b>
<ol>
<li>استخدم Safari على iPhone. إذا فتح الرابط داخل Chrome وظهر تحذير، افتحه من Safari بعد تفعيل Full Trust.</li>
<li>اضغط زر <b>iPhone: تحميل ملف الثقة Profile</b>.</li>
<li>افتح تطبيق Settings، وسيظهر خيار <b>Install Profile</b> أعلى الصفحة الرئيسية.</li>
<li>اضغط Install Profile وثبّت شهادة زنتيل.</li>
<li>بعد انتهاء التثبيت، اذهب إلى: Settings → General → About → Certificate Trust Settings.</li>
<li>فعّل خيار <b>Full Trust</b> لشهادة Zentill.</li>
<li>بعد تفعيل Full Trust فقط، ارجع وافتح رابط الماسح أو امسح QR الماسح من شاشة الكاشير.</li>
</ol>
</div>
)";

// Takes the place of the scanner button when the page is asked for with cert_only.
constexpr const char* kPageCertOnlyHint =
    "<div class=\"hint\" style=\"margin-top:18px\"><b>مهم:</b> على iPhone لا تفتح الماسح قبل تثبيت الشهادة ثم تفعيل "
    "Full Trust من Certificate Trust Settings.</div>\n";

// Closes the section and main elements that kPageHead leaves open, so whatever install_ca_page
// adds between the two lands inside the card.
constexpr const char* kPageTail = R"(</section>
</main>
</body>
</html>
)";

}  // namespace

// Hashes the namespace followed by the name and keeps the first 16 of SHA-1's 20 bytes. Equal
// arguments give an equal UUID on every machine.
std::string uuid5(const Uuid& name_space, std::string_view name) {
  // The namespace enters as its 16 raw bytes, not as its text form; hashing the text would give a
  // different UUID.
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16) {
    tls::throw_openssl_error("cannot compute SHA-1");
  }
  // The high half of the byte is replaced and the low half kept: 0xA7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  // Only the top two bits are replaced: 0xFF becomes 0xBF, so the first digit of the fourth group
  // is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens, the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string scanner_address(const std::optional<std::string>& next, const std::string& lan_ip, int port) {
  // Both the test of `next` and the fallback use this string, so a `next` that carries another
  // host name or port of the same server is not accepted.
  const std::string origin = "https://" + lan_ip + ":" + std::to_string(port);
  if (next && !next->empty()) {
    const std::string_view wanted = unicode::trim(*next);
    // Only the server's own scanner page: the page never sends a phone elsewhere.
    if (wanted.starts_with(origin + "/mobile-react")) return std::string(wanted);
  }
  // Reached when `next` is absent, empty, blank or begins with anything else.
  return origin + "/mobile-react/";
}

// With cert_only set, `scanner_url` is not used at all.
std::string install_ca_page(const std::string& scanner_url, bool cert_only) {
  std::string page = kPageHead;
  if (cert_only) {
    page += kPageCertOnlyHint;
  } else {
    // The address can carry text from the request's `next`, so it is escaped before it goes inside
    // the quoted href.
    page += "<a class=\"btn secondary\" href=\"" + text::escape_markup_attribute(scanner_url) + "\">فتح ماسح زنتيل</a>\n";
  }
  page += kPageTail;
  return page;
}

// Builds two dictionaries, one inside the other: the certificate payload, and the profile whose
// PayloadContent is an array holding that payload. The DER stays binary in the tree and becomes
// base64 when the document is written. The order of the set() calls does not affect the output, as
// keys are sorted then.
std::string root_ca_mobileconfig(std::span<const unsigned char> root_der) {
  PlistNode certificate = PlistNode::dict();
  certificate.set("PayloadCertificateFileName", PlistNode::string("zentill-root-ca.cer"))
      .set("PayloadContent", PlistNode::data(root_der))
      .set("PayloadDescription", PlistNode::string("Zentill local Root CA for secure LAN scanner access."))
      .set("PayloadDisplayName", PlistNode::string("Zentill Local Root CA"))
      .set("PayloadIdentifier", PlistNode::string("com.zentill.local.rootca.cert"))
      .set("PayloadType", PlistNode::string("com.apple.security.root"))
      .set("PayloadUUID", PlistNode::string(uuid5(kUuidNamespaceDns, "zentill.local.root.cert")))
      .set("PayloadVersion", PlistNode::integer(1));

  std::vector<PlistNode> content;
  // The payload is complete by now and is moved, so `certificate` must not be used after this
  // line.
  content.push_back(std::move(certificate));
  PlistNode profile = PlistNode::dict();
  profile.set("PayloadContent", PlistNode::array(std::move(content)))
      .set("PayloadDescription",
           PlistNode::string("Installs the Zentill local Root CA. After installation, enable Full Trust in "
                             "Certificate Trust Settings."))
      .set("PayloadDisplayName", PlistNode::string("Zentill Local Root CA"))
      .set("PayloadIdentifier", PlistNode::string("com.zentill.local.rootca"))
      .set("PayloadOrganization", PlistNode::string("Zentill"))
      .set("PayloadRemovalDisallowed", PlistNode::boolean(false))
      .set("PayloadType", PlistNode::string("Configuration"))
      // Fixed names give the same UUIDs everywhere, so a newer profile replaces the older one.
      .set("PayloadUUID", PlistNode::string(uuid5(kUuidNamespaceDns, "zentill.local.root.profile")))
      .set("PayloadVersion", PlistNode::integer(1));
  return plist_document(profile);
}

// Each handler holds its own copy of `context`, so it does not rely on this function's parameter
// after the registration returns.
void register_certificate_routes(http::Router& router, RuntimeContextPtr context) {
  router.get("/install-ca", [context](http::Request& req) {
    std::optional<std::string> next = deps::query_text(req, "next");
    // The text may end up in a page declared as UTF-8, so its bytes are made valid before anything
    // is built from them.
    if (next) next = unicode::to_valid_utf8(*next);
    records::Issues issues;
    // A parameter not given reads as false, so an empty result here means a value that could not
    // be read.
    const std::optional<bool> cert_only_value = deps::query(req, issues, "cert_only", records::boolean(), false);
    // raise() has to leave the handler, because the next line dereferences the value.
    if (!cert_only_value) issues.raise();
    const bool cert_only = *cert_only_value;
    // The LAN address needs a fresh detection, which may wait on name resolution.
    return http::after_off_loop<std::string>(req, 
        [context] { return rs::get_lan_ip(*context); },
        [next = std::move(next), cert_only](std::string lan_ip) {
          // Runs once the address is known; the port is read at this point, not when the request
          // came in.
          return http::html_response(install_ca_page(scanner_address(next, lan_ip, rs::current_port()), cert_only));
        });
  });

  router.get("/local-root-ca.pem", [context](http::Request&) {
    // The stored text is sent without being parsed, unlike in the two routes below.
    return download(read_root_pem(*context), "application/x-pem-file", "zentill-root-ca.pem");
  });

  router.get("/local-root-ca.cer", [context](http::Request&) {
    // A missing file leaves read_root_pem as a 404 before any conversion, so the 500 below stands
    // for a stored file that could not be turned into DER.
    const auto der = root_der(read_root_pem(*context));
    if (!der) throw http::HttpError(500, kRootCaDerFailed);
    // Built from a pair of iterators, so zero bytes inside the DER are kept and do not end the
    // string.
    return download(std::string(der->begin(), der->end()), "application/x-x509-ca-cert", "zentill-root-ca.cer");
  });

  router.get("/local-root-ca.mobileconfig", [context](http::Request&) {
    const auto der = root_der(read_root_pem(*context));
    // The same failure as in the .cer route, answered with a text about the profile.
    if (!der) throw http::HttpError(500, kRootCaProfileFailed);
    return download(root_ca_mobileconfig(*der), "application/x-apple-aspen-config", "zentill-root-ca.mobileconfig");
  });
}

}  // namespace zentill::routers
