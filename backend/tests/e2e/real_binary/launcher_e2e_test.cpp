// The launcher API over verified HTTPS against the real backend: the guard and the launcher's
// cross-origin rule as the server wires them, the status documents, the store logo and the
// profile update.
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zentill::testing::write_file;

// Sent with the launcher's own calls; the first test shows the same status request refused with
// 403 when this pair is left out.
const std::pair<std::string, std::string> kLauncherHeader = {"X-Zentill-Launcher", "true"};


// A set-up pharmacy whose logo lives in the backend's logo folder.
void prepare_store(const fs::path& folder) {
  // Engine and session are locals, so both are gone when the function returns, before the test
  // starts a backend on the same file.
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  models::StoreProfile p;
  p.store_id = "zentill-a1b2c3d4e5f6";
  p.store_name = "صيدلية الشفاء";
  p.country = "PS";
  p.currency = "ILS";
  p.store_type = "pharmacy";
  // Only the path is recorded here; the test writes the picture itself afterwards, under the same
  // folder.
  p.logo_path = (folder / "uploads" / "logo" / "logo.png").string();
  models::insert(s, p);
  models::User admin;
  admin.name = "المدير";
  admin.username = "admin";
  // Neither test logs in, so this column needs some text but no real hash.
  admin.hashed_password = "unused";
  admin.role = "admin";
  models::insert(s, admin);
  s.exec("INSERT INTO system_settings (key, value) VALUES ('launcher_setup_completed', 'true')");
  s.commit();
}

// Opens the database file directly, beside the running backend, and so sees what the backend has
// committed. Ordering by id gives the rows in the order they were added, which lets the caller
// tell the seeded names from the later ones.
std::vector<std::string> category_names(const fs::path& folder) {
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  std::vector<std::string> out;
  for (const db::Row& row : s.query("SELECT name FROM categories ORDER BY id")) out.push_back(row.get<std::string>(0));
  return out;
}

TEST(LauncherOverHttps, GuardAndCrossOriginRulesOfTheRunningServer) {
  // The token holds the text "e2e-token", which is searched for in the raw status body below: the
  // reply may say that a bot is configured, but must not show its token.
  BackendProcess backend(std::map<std::string, std::string>{{"TELEGRAM_BOT_TOKEN", "777:e2e-token-that-must-not-leak"}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const HttpReply status = backend.request({"GET", "/launcher/status", {kLauncherHeader}, ""});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find("e2e-token"), std::string::npos);
  const json doc = json::parse(status.body);
  // No store was prepared for this backend, hence the fresh state and the null store.
  EXPECT_EQ(doc["setup_state"], "fresh");
  EXPECT_EQ(doc["server_port"], 8000);
  EXPECT_EQ(doc["runtime"]["telegram_bot_configured"], true);
  EXPECT_EQ(doc["store"], nullptr);

  // Without the header, and below with a foreign origin, the refusal has the same status and text,
  // so a caller cannot tell from it which rule it broke.
  const HttpReply bare = backend.get("/launcher/status");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(json::parse(bare.body)["detail"], "طلب اللانشر غير مصرح");

  // A page of the cash desk on this PC carries the header too, but not the launcher's origin.
  const HttpReply page = backend.request(
      {"GET", "/launcher/status", {kLauncherHeader, {"Origin", "https://127.0.0.1:" + std::to_string(backend.port())}}, ""});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(json::parse(page.body)["detail"], "طلب اللانشر غير مصرح");
  EXPECT_FALSE(page.header("access-control-allow-origin").has_value());

  // Asks as a browser does before a cross-origin GET with a custom header: the header is named in
  // the request, not sent, so this has to be answered without it.
  auto preflight = [&](const std::string& origin) {
    return backend.request({"OPTIONS",
                            "/launcher/status",
                            {{"Origin", origin},
                             {"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "x-zentill-launcher"}},
                            ""});
  };
  const HttpReply foreign = preflight("http://127.0.0.1:5173");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_FALSE(foreign.header("access-control-allow-origin").has_value());
  const HttpReply own = preflight("zentill://localhost");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("access-control-allow-origin"), std::optional<std::string>("zentill://localhost"));

  // A passed preflight is not enough: the browser also withholds the real reply from the page
  // unless that reply names the page's origin.
  const HttpReply from_web_view =
      backend.request({"GET", "/launcher/status", {kLauncherHeader, {"Origin", "zentill://localhost"}}, ""});
  EXPECT_EQ(from_web_view.status, 200);
  EXPECT_EQ(from_web_view.header("access-control-allow-origin"), std::optional<std::string>("zentill://localhost"));

  const HttpReply storefront = backend.get("/launcher/public-storefront");
  EXPECT_EQ(storefront.status, 200);
  EXPECT_EQ(json::parse(storefront.body)["store_name"], "زنتيل");

  const HttpReply network = backend.request({"GET", "/launcher/network-info", {kLauncherHeader}, ""});
  ASSERT_EQ(network.status, 200);
  const json info = json::parse(network.body);
  // The address differs from machine to machine, so the expected link is built from the one
  // reported.
  const std::string lan_ip = info["lan_ip"];
  EXPECT_EQ(info["mobile_url"], "https://" + lan_ip + ":8000/mobile-react/");

  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

TEST(LauncherOverHttps, StoreLogoAndProfileUpdate) {
  // Declared before the backend, so it is destroyed after it and the folder outlives the process
  // using it.
  TempDir dir;
  prepare_store(dir.path());
  const fs::path logos = dir.path() / "uploads" / "logo";
  // The hex escape ends at P, which is no hex digit: one byte 0x89 and the seven of "PNG-e2e" make
  // the 8 expected as the content length.
  write_file(logos / "logo.png", "\x89PNG-e2e");
  write_file(logos / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  write_file(dir.path() / "private.png", "PRIVATE");
  // By name the link lies in the logo folder, but it leads to a file two levels above it.
  fs::create_symlink(dir.path() / "private.png", logos / "link.png");

  BackendProcess backend({}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  const json storefront = json::parse(backend.get("/launcher/public-storefront").body);
  ASSERT_EQ(storefront["initialized"], true);
  // Taken from the reply, not spelled out, because it is compared with the address given after the
  // logo changes.
  const std::string logo_url = storefront["logo_url"];
  const HttpReply logo = backend.get(logo_url);
  ASSERT_EQ(logo.status, 200) << logo.body;
  EXPECT_EQ(logo.body, "\x89PNG-e2e");
  EXPECT_EQ(logo.header("content-type"), std::optional<std::string>("image/png"));
  EXPECT_EQ(logo.header("content-length"), std::optional<std::string>("8"));

  auto put = [&](const json& body) {
    return backend.request({"PUT", "/launcher/store-profile", {kLauncherHeader, {"Content-Type", "application/json"}},
                            body.dump()});
  };
  // Sent with outer spaces and a capital to show that the type is normalised: " Cosmetics " comes
  // back as "cosmetics".
  const HttpReply changed = put({{"store_type", " Cosmetics "}, {"logo_path", (logos / "logo.svg").string()}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["store_type"], "cosmetics");
  // The start seeded the pharmacy's six (the file's store had none); the new type adds the five
  // of its own that are missing.
  EXPECT_EQ(category_names(dir.path()),
            (std::vector<std::string>{"أدوية", "مكملات غذائية", "عناية بالبشرة", "أجهزة طبية", "أطفال",
                                      "مستلزمات شخصية", "مكياج", "عطور", "عناية بالشعر", "أدوات تجميل",
                                      "إكسسوارات"}));

  const json after = json::parse(backend.get("/launcher/public-storefront").body);
  // A new address for the new picture keeps a client from showing the old one out of its cache.
  EXPECT_NE(after["logo_url"], logo_url);
  const HttpReply svg = backend.get(after["logo_url"]);
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("content-type"), std::optional<std::string>("image/svg+xml"));
  // An SVG can carry script, which a PNG cannot, so its reply must also forbid type guessing and,
  // by its policy, loading from any source.
  EXPECT_EQ(svg.header("x-content-type-options"), std::optional<std::string>("nosniff"));
  ASSERT_TRUE(svg.header("content-security-policy").has_value());
  EXPECT_NE(svg.header("content-security-policy")->find("default-src 'none'"), std::string::npos);

  // Saving the link's path succeeds; the refusal comes when the logo is fetched, as a 404 in place
  // of the outside file's content.
  ASSERT_EQ(put({{"logo_path", (logos / "link.png").string()}}).status, 200);
  const HttpReply escaped = backend.get("/launcher/store-logo");
  EXPECT_EQ(escaped.status, 404);
  EXPECT_EQ(json::parse(escaped.body)["detail"], "ملف شعار المتجر غير موجود");

  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
