// The status documents, the address routes and the certificate downloads of the real backend,
// over HTTPS verified against the root it generated.
#include "services/accounts/auth_service.hpp"
#include "store/database.hpp"
#include "framework/tls/openssl_util.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace zentill::e2e {
namespace {

using nlohmann::ordered_json;
using zentill::testing::read_file;


// Fills the database before the backend process exists, so that the login later in the test finds
// a cashier. The password goes in as the hash auth_service makes, while the test logs in with the
// plain text. The commit is needed because the backend opens the file from another process and
// sees only committed rows. Engine and session end with this function, before the backend starts.
void prepare_shop(const std::filesystem::path& folder) {
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  models::User u;
  u.name = "cash";
  u.username = "cash";
  u.hashed_password = auth_service::get_password_hash("cash-pass");
  u.role = "cashier";
  models::insert(s, u);
  s.commit();
}

TEST(RuntimeOverHttps, StatusDocumentsAddressesAndRootDownloads) {
  TempDir dir;
  prepare_shop(dir.path());
  const auto frontend = dir.path() / "frontend";
  std::filesystem::create_directories(frontend);
  // The temporary stream is destroyed at the end of this statement, so the page is written and
  // closed before the backend starts. This single file is enough for both frontend flags to be
  // expected true below.
  std::ofstream(frontend / "mobile.html") << "<!doctype html>";
  BackendProcess backend({{"ZENTILL_FRONTEND_DIST", frontend.string()}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const HttpReply health = backend.get("/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.header("content-type"), "application/json");
  // ordered_json keeps the keys in the order they were sent, so the comparison below fixes their
  // order as well as their names; plain json would sort them.
  const ordered_json doc = ordered_json::parse(health.body);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "database_backend", "database_ok", "timezone",
                                            "sqlite_compatibility_auto_apply", "local_https", "telegram_polling",
                                            "frontend"}));
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["database_backend"], "sqlite");
  // /health leaves the database result null, while /ready, asked of the same process below, must
  // answer true.
  EXPECT_TRUE(doc["database_ok"].is_null());
  EXPECT_EQ(doc["sqlite_compatibility_auto_apply"], true);
  EXPECT_EQ(doc["telegram_polling"],
            (ordered_json{{"enabled", false}, {"configured", false}, {"active", false}, {"error", nullptr}}));
  EXPECT_EQ(doc["frontend"], (ordered_json{{"desktop_built", true}, {"mobile_built", true}}));

  // The certificate made at this start covers the PC's addresses.
  const ordered_json& https = doc["local_https"];
  const ordered_json state = ordered_json::parse(read_file(dir.path() / "ssl" / "cert_state.json"));
  // The address depends on the machine running the test, so it is taken from the answer and then
  // used to check the other routes against each other.
  const std::string lan_ip = https["lan_ip"];
  const std::string port = std::to_string(backend.port());
  EXPECT_EQ(https["cert_lan_ip"], state["lan_ip"]);
  EXPECT_EQ(https["status"], "ready");
  EXPECT_EQ(https["restart_required"], false);
  EXPECT_EQ(https["active"], true);
  EXPECT_EQ(https["cert_covers_current_ip"], true);
  EXPECT_EQ(https["port"], backend.port());
  EXPECT_EQ(https["mobile_url"], "https://" + lan_ip + ":" + port + "/mobile-react/");

  const HttpReply ready = backend.get("/ready");
  ASSERT_EQ(ready.status, 200) << ready.body;
  const ordered_json ready_doc = ordered_json::parse(ready.body);
  EXPECT_EQ(ready_doc["status"], "ok");
  EXPECT_EQ(ready_doc["database_ok"], true);

  // The cash desk's routes need a login.
  EXPECT_EQ(backend.get("/server-ip").status, 401);
  EXPECT_EQ(backend.get("/local-mobile-url").status, 401);
  // The login takes a form body, not JSON; the token in its answer goes into the Authorization
  // header of the two requests that follow.
  const HttpReply login = backend.request({"POST",
                                           "/auth/login",
                                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           "username=cash&password=cash-pass"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer = "Bearer " + ordered_json::parse(login.body)["access_token"].get<std::string>();
  const HttpReply ip = backend.request({"GET", "/server-ip", {{"Authorization", bearer}}, ""});
  ASSERT_EQ(ip.status, 200) << ip.body;
  EXPECT_EQ(ordered_json::parse(ip.body), (ordered_json{{"ip", lan_ip}}));
  const HttpReply mobile = backend.request({"GET", "/local-mobile-url", {{"Authorization", bearer}}, ""});
  ASSERT_EQ(mobile.status, 200) << mobile.body;
  // This URL has neither path nor closing slash, unlike mobile_url above, which ends in
  // /mobile-react/.
  EXPECT_EQ(ordered_json::parse(mobile.body)["url"], "https://" + lan_ip + ":" + port);

  // The phone's page and the root in its three forms.
  const HttpReply page = backend.get("/install-ca?cert_only=true");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<b>مهم:</b>"), std::string::npos);

  const std::string stored = read_file(backend.root_ca());
  const HttpReply pem = backend.get("/local-root-ca.pem");
  ASSERT_EQ(pem.status, 200);
  EXPECT_EQ(pem.body, stored);
  EXPECT_EQ(pem.header("content-type"), "application/x-pem-file");

  const HttpReply cer = backend.get("/local-root-ca.cer");
  ASSERT_EQ(cer.status, 200);
  // d2i_X509 moves the pointer it is given past what it read, so it gets this separate variable.
  // DER is binary and may hold zero bytes, hence the explicit size.
  const auto* bytes = reinterpret_cast<const unsigned char*>(cer.body.data());
  tls::X509Ptr from_der(d2i_X509(nullptr, &bytes, static_cast<long>(cer.body.size())));
  ASSERT_TRUE(from_der);
  // The two downloads differ in encoding, so the parsed certificates are compared; X509_cmp
  // answers 0 when they are the same.
  EXPECT_EQ(X509_cmp(from_der.get(), tls::parse_certificate_pem(stored).get()), 0);

  const HttpReply profile = backend.get("/local-root-ca.mobileconfig");
  ASSERT_EQ(profile.status, 200);
  EXPECT_EQ(profile.header("content-type"), "application/x-apple-aspen-config");
  EXPECT_EQ(profile.header("content-disposition"), "attachment; filename=\"zentill-root-ca.mobileconfig\"");

  // The backend must also end with exit code 0 when asked to stop.
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
