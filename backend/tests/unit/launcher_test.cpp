// The launcher API on a real SQLite file without sockets: the guard and the launcher's cross-origin
// rule, setup-state detection, the status and storefront documents, the store logo, the stored
// port, the store profile update with its category seeding, and the records of the launcher.
#include "store/database.hpp"
#include "framework/http/app.hpp"
#include "app.hpp"
#include "store/models.hpp"
#include "routers/launcher.hpp"
#include "routers/launcher_detail.hpp"
#include "store/schema_upgrade.hpp"
#include "schemas/launcher_schemas.hpp"
#include "services/store/launcher_service.hpp"
#include "services/store/system_settings_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "framework/time/zone.hpp"
#include "support/files.hpp"
#include "support/finish_request.hpp"
#include "support/temp_dir.hpp"
#include "services/store/store_types.hpp"
#include "telegram/alerts.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace zentill {
namespace {

namespace fs = std::filesystem;
namespace svc = launcher_service;
using http::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::finish_request;
using testing::TempDir;
using testing::write_file;

// Sends launcher requests into an app wired up in process, over a fresh SQLite file for each
// LauncherShop. A Call describes the request and LauncherShop::send turns it into an
// http::Request; the shop's other helpers commit rows in sessions of their own, which the next
// request then reads. Tests compare the HTTP answers with the launcher service's own results on
// the same database. Environment, clock and log hook belong to the whole process, so tests that
// change them restore them before they end. These headers make a request count as the launcher's.
const Headers kLauncher = {{"x-zentill-launcher", "true"}};
// Given to the routes as the machine's address, so network-info answers the same on every host.
constexpr const char* kLanIp = "192.168.1.50";

// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
 public:
  // A value of nullopt unsets the variable, which is not the same as setting it to an empty
  // string.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // Copied before the write, because the pointer from getenv may no longer be valid after
      // setenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Puts back each value, or unsets a name that did not exist before. Nested objects unwind from
  // the inside out, so an inner one restores what the outer one had set.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, possibly after later changes.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Owns its strings; nullopt records that the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};


// The defaults form a request that the guard admits, so an empty Call asks for the status from
// this machine. Tests fill the fields by position: leaving out headers keeps the launcher header,
// while passing {} removes it.
struct Call {
  std::string method = "GET";
  std::string target = "/launcher/status";
  Headers headers = kLauncher;
  std::string body;
  std::string peer = "127.0.0.1";
};

// One shop database with the launcher routes mounted as the application mounts them.
class LauncherShop {
 public:
  // The schema has to exist before the first session is used.
  LauncherShop() {
    schema_upgrade::prepare_database(engine_, true);
    app_.session_factory = [this] { return std::make_shared<db::Session>(engine_.session()); };
    app_.cors.emplace(backend_app::default_cors_origins(), backend_app::default_cors_origin_pattern());
    // Must follow the emplace above, as it changes the rules held there. Paths under /launcher
    // then answer to the web view's origins and no longer to the general ones.
    app_.cors->restrict_path("/launcher", routers::kLauncherWebViewOrigins);
    routers::LauncherRouterSettings settings;
    settings.logo_dir = logo_dir();
    // The folder need not exist. The frontend is looked for relative to it, at
    // backend/frontend/dist, which the status test creates.
    settings.code_dir = dir_.path() / "backend" / "bin";
    settings.lan_ip = [] { return std::string(kLanIp); };
    routers::register_launcher_routes(app_.router, settings, telegram_);
  }

  fs::path logo_dir() const { return dir_.path() / "app" / "uploads" / "logo"; }
  const fs::path& root() const { return dir_.path(); }
  db::Session session() { return engine_.session(); }

  // The peer address travels apart from the headers, because the guard judges the caller by the
  // connection and not by what the request says.
  http::Response send(const Call& c) {
    http::Request req(c.method, c.target);
    req.headers = c.headers;
    req.body = c.body;
    req.peer_address = c.peer;
    return finish_request(app_, req, app_.handle(req));
  }
  // Does not look at the status, so a refusal would come back as ordinary JSON. Use it where the
  // route is expected to answer.
  Json get_json(const std::string& target) { return Json::parse(send({"GET", target}).body); }

  // Commits one profile with fixed texts and returns the id that insert filled in. Its timestamps
  // follow the scoped clock, so a test that compares them sets the clock first.
  std::int64_t add_store(const std::string& type = "pharmacy", std::optional<std::string> logo = std::nullopt) {
    db::Session s = session();
    models::StoreProfile p;
    p.store_id = "zentill-0123456789ab";
    p.store_name = "صيدلية النور";
    p.country = "فلسطين";
    p.currency = "ILS";
    p.store_type = type;
    p.logo_path = std::move(logo);
    p.phone = "0590000000";
    p.address = "رام الله";
    models::insert(s, p);
    s.commit();
    return p.id;
  }
  // The counter keeps user names distinct when a test adds the same role twice. The password hash
  // is a dummy, since nobody logs in here.
  void add_user(const std::string& role, bool active = true) {
    db::Session s = session();
    models::User u;
    u.name = role;
    u.username = role + std::to_string(++users_);
    u.hashed_password = "x";
    u.role = role;
    u.is_active = active;
    models::insert(s, u);
    s.commit();
  }
  // nullopt stores a row whose value is NULL. A test that wants no row at all must not call this.
  void set_setting(const std::string& key, const std::optional<std::string>& value) {
    db::Session s = session();
    system_settings_service::upsert_system_setting(s, key, value);
    s.commit();
  }
  // Opens a new session, so it sees what a request committed and not what it left pending.
  std::optional<std::string> setting(const std::string& key) {
    db::Session s = session();
    return system_settings_service::get_system_setting_value(s, key);
  }
  // Ordering by id gives the order of insertion, which shows that seeding appends.
  std::vector<std::string> categories() {
    db::Session s = session();
    std::vector<std::string> out;
    for (const db::Row& row : s.query("SELECT name FROM categories ORDER BY id")) out.push_back(row.get<std::string>(0));
    return out;
  }
  // Has no WHERE, so it counts on the shop having a single profile. It writes the path as given,
  // without the trimming an update through the API would do.
  void set_logo(const std::string& path) {
    db::Session s = session();
    s.exec("UPDATE store_profiles SET logo_path = ?", path);
    s.commit();
  }

 private:
  // First, so that it is destroyed last and the database file outlives the engine.
  TempDir dir_;
  db::Engine engine_{dir_.path() / "shop.db", database::sqlite_connection_options()};
  telegram_alerts::Runtime telegram_;  // not started: the Bot API calls run in place
  http::App app_;
  int users_ = 0;
};

// A refusal carries a text, whereas validation errors carry a list, which is returned as its JSON
// dump.
std::string detail(const http::Response& r) {
  const Json b = Json::parse(r.body);
  return b["detail"].is_string() ? b["detail"].get<std::string>() : b["detail"].dump();
}

// ---- guard and cross-origin rule ---------------------------------------------------------------

TEST(LauncherGuard, PeerHeaderAndOriginTable) {
  // No store is added, so an admitted request for the profile ends in 404. That tells a passed
  // guard apart from a 403.
  LauncherShop shop;
  // refusal is compared for the 403 rows and left empty for the others.
  struct Case {
    std::string peer;
    Headers headers;
    int status;
    std::string refusal;
  } cases[] = {
      {"127.0.0.1", {{"x-zentill-launcher", "true"}}, 200, ""},
      {"::1", {{"x-zentill-launcher", "true"}}, 200, ""},
      {"::ffff:127.0.0.1", {{"x-zentill-launcher", "true"}}, 200, ""},
      {"127.0.0.1", {{"x-zentill-launcher", "  TRUE "}}, 200, ""},
      {"127.0.0.1", {}, 403, routers::launcher::kNotLauncherRequest},
      {"127.0.0.1", {{"x-zentill-launcher", "false"}}, 403, routers::launcher::kNotLauncherRequest},
      {"127.0.0.1", {{"x-zentill-launcher", "1"}}, 403, routers::launcher::kNotLauncherRequest},
      {"127.0.0.2", {{"x-zentill-launcher", "true"}}, 403, routers::launcher::kLocalOnly},
      {"192.168.1.20", {{"x-zentill-launcher", "true"}}, 403, routers::launcher::kLocalOnly},
      {"::ffff:192.168.1.20", {{"x-zentill-launcher", "true"}}, 403, routers::launcher::kLocalOnly},
      {"", {{"x-zentill-launcher", "true"}}, 403, routers::launcher::kLocalOnly},
      // Forwarded headers never make a remote caller local.
      {"192.168.1.20", {{"x-zentill-launcher", "true"}, {"x-forwarded-for", "127.0.0.1"}, {"x-real-ip", "127.0.0.1"}},
       403, routers::launcher::kLocalOnly},
      // The address is checked first, whatever the headers.
      {"192.168.1.20", {{"origin", "http://evil.example"}}, 403, routers::launcher::kLocalOnly},
      // Only the launcher's web view may drive the API from a page.
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "zentill://localhost"}}, 200, ""},
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "http://zentill.localhost"}}, 200, ""},
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "https://zentill.localhost"}}, 200, ""},
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "https://127.0.0.1:8000"}}, 403,
       routers::launcher::kNotLauncherRequest},
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "http://evil.example"}}, 403,
       routers::launcher::kNotLauncherRequest},
      {"127.0.0.1", {{"x-zentill-launcher", "true"}, {"origin", "null"}}, 403, routers::launcher::kNotLauncherRequest},
      {"127.0.0.1",
       {{"x-zentill-launcher", "true"}, {"origin", "zentill://localhost"}, {"origin", "http://evil.example"}},
       403, routers::launcher::kNotLauncherRequest},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/launcher/status", "/launcher/store-profile", "/launcher/network-info",
                                     "/launcher/category-templates/pharmacy"}) {
      const auto r = shop.send({"GET", target, c.headers, "", c.peer});
      // Just the profile route depends on a stored profile; the other three answer 200 in an empty
      // shop.
      const int expected = c.status == 200 && target == "/launcher/store-profile" ? 404 : c.status;
      EXPECT_EQ(r.status, expected) << c.peer << " " << target;
      if (c.status == 403) {
        EXPECT_EQ(detail(r), c.refusal) << c.peer << " " << target;
      }
    }
    // The empty body is valid, so an admitted PUT gets as far as finding no profile. A refused one
    // stops at the guard with 403.
    const auto put = shop.send({"PUT", "/launcher/store-profile", c.headers, "{}", c.peer});
    EXPECT_EQ(put.status, c.status == 200 ? 404 : 403) << c.peer;
  }
}

// These two routes need neither the launcher header nor a local peer, because shop pages on other
// devices read them.
TEST(LauncherGuard, PublicRoutesAnswerEveryCaller) {
  LauncherShop shop;
  const Headers foreign = {{"origin", "https://192.168.1.7:8000"}};
  const auto storefront = shop.send({"GET", "/launcher/public-storefront", foreign, "", "192.168.1.7"});
  EXPECT_EQ(storefront.status, 200);
  EXPECT_EQ(Json::parse(storefront.body)["initialized"], false);
  const auto logo = shop.send({"GET", "/launcher/store-logo", foreign, "", "192.168.1.7"});
  // 404 and not 403: the caller is admitted, but an empty shop has no logo.
  EXPECT_EQ(logo.status, 404);
  EXPECT_EQ(detail(logo), routers::launcher::kLogoUnavailable);
}

TEST(LauncherCors, OnlyTheWebViewOriginsReadLauncherAnswers) {
  LauncherShop shop;
  // Like a browser's preflight, this names the launcher header in access-control-request-headers
  // without sending it. The preflight therefore has to be answered without the guard's header
  // check.
  auto preflight = [&](const std::string& target, const std::string& origin) {
    return shop.send({"OPTIONS",
                      target,
                      {{"origin", origin},
                       {"access-control-request-method", "GET"},
                       {"access-control-request-headers", "x-zentill-launcher"}},
                      "",
                      "127.0.0.1"});
  };
  // allowed decides both the status, 200 or 400, and whether the origin is echoed back.
  struct Case {
    std::string target;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"/launcher/status", "zentill://localhost", true},
      {"/launcher/status", "http://zentill.localhost", true},
      {"/launcher/status", "https://127.0.0.1:8000", false},  // allowed elsewhere, not here
      {"/launcher/status", "http://192.168.1.9:5173", false},
      {"/launcher/public-storefront", "https://10.0.0.5", false},
      {"/launcher", "https://127.0.0.1:8000", false},
      // Other paths keep the general rules; a longer name is not under the prefix.
      {"/auth/login", "https://127.0.0.1:8000", true},
      {"/launcherx", "https://127.0.0.1:8000", true},
      {"/auth/login", "http://evil.example", false},
      {"/launcher/status", "http://evil.example", false},
  };
  for (const auto& c : cases) {
    const auto r = preflight(c.target, c.origin);
    EXPECT_EQ(r.status, c.allowed ? 200 : 400) << c.target << " " << c.origin;
    // The answer names the asking origin itself, not a wildcard. A refused origin gets no such
    // header, which makes the browser withhold the answer.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed ? std::optional<std::string>(c.origin) : std::nullopt)
        << c.target << " " << c.origin;
  }

  // Ordinary answers: the body is sent, but a foreign page may not read it.
  const auto foreign = shop.send({"GET", "/launcher/public-storefront", {{"origin", "https://127.0.0.1:8000"}}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), std::nullopt);
  const auto own = shop.send({"GET", "/launcher/public-storefront", {{"origin", "zentill://localhost"}}});
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), std::optional<std::string>("zentill://localhost"));
  const auto refused = shop.send(
      {"GET", "/launcher/status", {{"x-zentill-launcher", "true"}, {"origin", "https://127.0.0.1:8000"}}});
  // This origin is refused twice over: the guard answers 403, and the refusal has no header that
  // would let the page read it.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), std::nullopt);
}

// ---- setup state -------------------------------------------------------------------------------

TEST(LauncherSetupState, DetectionTable) {
  // state and reason are the texts that the API reports; name appears in failure messages alone.
  struct Case {
    const char* name;
    bool store;
    std::vector<std::pair<std::string, bool>> users;  // role, active
    std::optional<std::optional<std::string>> flag;   // outer none: no row; inner none: NULL value
    std::string state;
    std::string reason;
    bool has_admin;
  } cases[] = {
      {"empty", false, {}, std::nullopt, "fresh", "empty_database", false},
      {"empty with flag", false, {}, std::optional<std::string>("true"), "fresh", "empty_database", false},
      {"no flag row", true, {{"admin", true}}, std::nullopt, "complete", "legacy_complete", true},
      {"flag NULL", true, {{"admin", true}}, std::optional<std::string>(), "complete", "legacy_complete", true},
      {"flag true", true, {{"admin", true}}, std::optional<std::string>("true"), "complete", "complete", true},
      {"flag padded YES", true, {{"admin", true}}, std::optional<std::string>(" YES "), "complete", "complete", true},
      {"flag 1", true, {{"admin", true}}, std::optional<std::string>("1"), "complete", "complete", true},
      {"flag empty", true, {{"admin", true}}, std::optional<std::string>(""), "incomplete",
       "setup_completion_flag_missing_or_false", true},
      {"flag false", true, {{"admin", true}}, std::optional<std::string>("false"), "incomplete",
       "setup_completion_flag_missing_or_false", true},
      {"inactive admin only", true, {{"admin", false}}, std::nullopt, "incomplete", "store_without_admin", false},
      {"supervisor only", true, {{"supervisor", true}, {"cashier", true}}, std::optional<std::string>("true"),
       "incomplete", "store_without_admin", false},
      {"admin without store", false, {{"admin", true}}, std::optional<std::string>("true"), "incomplete",
       "admin_without_store", true},
  };
  // A new shop for each row, so no users or flags carry over from the row before.
  for (const auto& c : cases) {
    LauncherShop shop;
    if (c.store) shop.add_store();
    for (const auto& [role, active] : c.users) shop.add_user(role, active);
    // Tests the outer optional, so a row is written even when the value inside is NULL. Absent and
    // NULL both lead to "legacy_complete" for a store with an active administrator, while an empty
    // string counts as a flag that is not set.
    if (c.flag) shop.set_setting("launcher_setup_completed", *c.flag);

    const Json status = shop.get_json("/launcher/status");
    EXPECT_EQ(status["setup_state"], c.state) << c.name;
    EXPECT_EQ(status["setup_reason"], c.reason) << c.name;
    EXPECT_EQ(status["has_admin"], c.has_admin) << c.name;
    // Complete is the one state that counts as initialized; fresh and incomplete both report
    // false.
    const bool initialized = c.state == "complete";
    EXPECT_EQ(status["initialized"], initialized) << c.name;
    // The stored profile is reported whenever it exists, also while setup is incomplete.
    EXPECT_EQ(status["store"].is_object(), c.store) << c.name;

    // The public document must agree with the status, but shows the product's default name until
    // setup is complete, even if a profile is already stored.
    const Json storefront = shop.get_json("/launcher/public-storefront");
    EXPECT_EQ(storefront["initialized"], initialized) << c.name;
    EXPECT_EQ(storefront["setup_reason"], c.reason) << c.name;
    EXPECT_EQ(storefront["store_name"], initialized ? "صيدلية النور" : "زنتيل") << c.name;

    db::Session s = shop.session();
    // Asks the service directly, because setup_completed is not compared in the documents above.
    const auto state = svc::get_setup_state(s);
    EXPECT_EQ(state.has_store, c.store) << c.name;
    // Lists each flag text used in the table. at() throws for one that is not here, so a new flag
    // value needs an entry as well.
    const std::map<std::string, bool> set_flags = {{"true", true}, {" YES ", true}, {"1", true}, {"", false}, {"false", false}};
    // This is the flag alone, not the verdict. The "no flag row" case has setup_completed false
    // and is still initialized.
    const bool flag_set = c.flag && *c.flag && set_flags.at(**c.flag);
    EXPECT_EQ(state.setup_completed, flag_set) << c.name;
    EXPECT_EQ(svc::is_initialized(s), initialized) << c.name;
  }
}

// Calls the service without HTTP so that one detection runs while the hook is installed, and the
// line count can be exact.
TEST(LauncherSetupState, WritesOneDetectionLineToItsLog) {
  LauncherShop shop;
  shop.add_store();
  shop.add_user("admin");
  shop.set_setting("launcher_setup_completed", " Yes");
  std::vector<std::string> lines;
  // The hook is shared by the process and holds a reference to lines, so it is cleared before
  // lines goes out of scope.
  svc::set_info_log([&lines](std::string_view line) { lines.emplace_back(line); });
  {
    db::Session s = shop.session();
    svc::get_setup_state(s);
  }
  svc::set_info_log(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // The flag is logged as stored, with its leading space, although it was trimmed for the
  // decision.
  EXPECT_EQ(lines[0],
            "launcher setup detection: initialized=true state=complete reason=complete has_store=true "
            "has_admin=true setup_flag= Yes");
}

// ---- status and storefront documents -----------------------------------------------------------

TEST(LauncherStatus, EmptyDatabaseAndTheRuntimeObject) {
  LauncherShop shop;
  // Clears the variables that the status reads, so the host's own settings cannot change the
  // expected text.
  ScopedEnv env{{"DATABASE_URL", std::nullopt},
                {"APP_TIMEZONE", std::nullopt},
                {"TELEGRAM_BOT_TOKEN", std::nullopt}};
  Json status = shop.get_json("/launcher/status");
  EXPECT_EQ(status.dump(),
            R"({"initialized":false,"setup_state":"fresh","setup_reason":"empty_database","has_admin":false,)"
            R"("server_port":8000,"runtime":{"database_backend":"sqlite","app_timezone":"Asia/Jerusalem",)"
            R"("frontend_built":false,"telegram_bot_configured":false},"store":null})");

  // A made-up token with a recognisable part, which the search in the raw reply below looks for.
  // The answer may say that a bot is configured but must not contain its token.
  const std::string token = "123456:secret-bot-token-for-the-test";
  ScopedEnv changed{{"DATABASE_URL", "postgresql://u@db/shop"},
                    {"APP_TIMEZONE", " Europe/Paris"},
                    {"TELEGRAM_BOT_TOKEN", token}};
  // Created after the first status, so the same shop reports frontend_built first as false and
  // then as true.
  fs::create_directories(shop.root() / "backend" / "frontend" / "dist");
  const auto reply = shop.send({});
  EXPECT_EQ(reply.body.find("secret-bot-token"), std::string::npos);
  status = Json::parse(reply.body);
  // The zone is reported with its leading space, just as the environment holds it.
  EXPECT_EQ(status["runtime"].dump(),
            R"({"database_backend":"postgresql","app_timezone":" Europe/Paris","frontend_built":true,)"
            R"("telegram_bot_configured":true})");

  // A blank token counts as not configured, while " t " counts as configured. An address starting
  // with "postgresql+asyncpg" is reported as sqlite, unlike the two plain PostgreSQL forms.
  struct Case {
    std::optional<std::string> url, token;
    std::string backend;
    bool configured;
  } cases[] = {
      {"postgres://x", "  ", "postgresql", false},
      {"postgresql+asyncpg://u@db/shop", std::nullopt, "sqlite", false},
      {"sqlite:///shop.db", " t ", "sqlite", true},
  };
  for (const auto& c : cases) {
    // Lives for one iteration and then gives back the values set by changed.
    ScopedEnv each{{"DATABASE_URL", c.url}, {"TELEGRAM_BOT_TOKEN", c.token}};
    // Called directly with the folder that the shop gave its routes, which skips building the
    // whole status for each row.
    const Json runtime = routers::launcher::detail::_runtime_payload(shop.root() / "backend" / "bin");
    EXPECT_EQ(runtime["database_backend"], c.backend) << c.url.value_or("-");
    EXPECT_EQ(runtime["telegram_bot_configured"], c.configured) << c.url.value_or("-");
  }
}

TEST(LauncherStatus, StorefrontFormsAndTheStoredProfile) {
  LauncherShop shop;
  // Set before the store is added, because the profile takes its three timestamps from this clock.
  tz::ScopedClock clock(tz::Timestamp(std::chrono::seconds(1'736'935'200)));  // 2025-01-15 10:00:00
  shop.add_store("pharmacy", "/logos/a.png");
  // A store without an administrator: the status carries the profile, the storefront does not.
  EXPECT_EQ(shop.get_json("/launcher/status")["store"].dump(),
            R"({"id":1,"store_id":"zentill-0123456789ab","store_name":"صيدلية النور","country":"فلسطين",)"
            R"("currency":"ILS","store_type":"pharmacy","logo_path":"/logos/a.png","phone":"0590000000",)"
            R"("address":"رام الله","initialized_at":"2025-01-15T10:00:00","created_at":"2025-01-15T10:00:00",)"
            R"("updated_at":"2025-01-15T10:00:00"})");
  // Both routes must give the same form of the profile, key for key.
  EXPECT_EQ(shop.get_json("/launcher/store-profile"), shop.get_json("/launcher/status")["store"]);
  // Until setup is complete, each store detail is null, including the logo path that the status
  // shows.
  EXPECT_EQ(shop.get_json("/launcher/public-storefront").dump(),
            R"({"initialized":false,"setup_state":"incomplete","setup_reason":"store_without_admin",)"
            R"("store_name":"زنتيل","country":null,"currency":null,"store_type":null,"logo_path":null,)"
            R"("logo_url":null,"phone":null,"address":null,"branding_revision":null})");

  // An active administrator is all that was lacking. No flag row exists, so the reason becomes
  // "legacy_complete".
  shop.add_user("admin");
  // The revision is the profile's updated_at, and it is repeated in the logo's address so that a
  // changed profile gives browsers a new address to load.
  EXPECT_EQ(shop.get_json("/launcher/public-storefront").dump(),
            R"({"initialized":true,"setup_state":"complete","setup_reason":"legacy_complete",)"
            R"("store_name":"صيدلية النور","country":"فلسطين","currency":"ILS","store_type":"pharmacy",)"
            R"("logo_path":"/logos/a.png","logo_url":"/launcher/store-logo?v=2025-01-15T10:00:00",)"
            R"("phone":"0590000000","address":"رام الله","branding_revision":"2025-01-15T10:00:00"})");

  // A revision with microseconds goes into the address unencoded; no logo, no address.
  {
    db::Session s = shop.session();
    // Written with plain SQL to get a fractional second, which the whole-second clock above does
    // not produce.
    s.exec("UPDATE store_profiles SET logo_path = NULL, updated_at = '2025-01-16 08:30:00.250000'");
    s.commit();
  }
  const Json storefront = shop.get_json("/launcher/public-storefront");
  EXPECT_EQ(storefront["logo_url"], nullptr);
  EXPECT_EQ(storefront["branding_revision"], "2025-01-16T08:30:00.250000");
}

TEST(LauncherStatus, StoreProfileBeforeSetupAndTheBranding) {
  LauncherShop shop;
  const auto missing = shop.send({"GET", "/launcher/store-profile"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "لم تتم تهيئة المتجر بعد");
  {
    db::Session s = shop.session();
    // Without a profile the branding is the default-built value, whereas get_store_profile gives
    // nothing at all.
    EXPECT_EQ(svc::get_store_branding(s), svc::StoreBranding{});
    EXPECT_FALSE(svc::get_store_profile(s).has_value());
  }
  shop.add_store("clothing");
  db::Session s = shop.session();
  // The third value is the logo, which this store was added without.
  EXPECT_EQ(svc::get_store_branding(s),
            (svc::StoreBranding{"صيدلية النور", "ILS", std::nullopt, "0590000000", "رام الله"}));
}

// ---- stored port and network information -------------------------------------------------------

TEST(LauncherPort, FallsBackToTheDefaultUnlessAWholeNumberInRange) {
  // The outer nullopt means no row, and the inner one means a row holding NULL.
  struct Case {
    std::optional<std::optional<std::string>> stored;
    int port;
  } cases[] = {
      {std::nullopt, 8000},
      {std::optional<std::string>(), 8000},
      {std::optional<std::string>("9000"), 9000},
      {std::optional<std::string>(" 9001 "), 9001},
      {std::optional<std::string>("65535"), 65535},
      {std::optional<std::string>("1"), 1},
      {std::optional<std::string>("70000"), 8000},
      {std::optional<std::string>("0"), 8000},
      {std::optional<std::string>("-80"), 8000},
      {std::optional<std::string>("abc"), 8000},
      {std::optional<std::string>("80a"), 8000},
      {std::optional<std::string>("8080.5"), 8000},
      {std::optional<std::string>(""), 8000},
      {std::optional<std::string>("99999999999999999999"), 8000},
  };
  // Surrounding spaces are accepted and 1 to 65535 is the range. The twenty-digit text must fall
  // back like any other bad value and not overflow into some port.
  for (const auto& c : cases) {
    LauncherShop shop;
    if (c.stored) shop.set_setting("launcher_server_port", *c.stored);
    const std::string label = c.stored ? c.stored->value_or("NULL") : "missing";
    EXPECT_EQ(shop.get_json("/launcher/status")["server_port"], c.port) << label;
    // The addresses use the port in effect, so a bad stored value leads to 8000 here too.
    const std::string base = std::string("https://") + kLanIp + ":" + std::to_string(c.port);
    EXPECT_EQ(shop.get_json("/launcher/network-info"),
              Json({{"lan_ip", kLanIp}, {"desktop_url", base + "/frontend-react/"}, {"mobile_url", base + "/mobile-react/"}}))
        << label;
    db::Session s = shop.session();
    // A different default shows that the fallback comes from the caller. The expectation reads
    // 8000 as "fell back", which holds because no row stores 8000 itself; such a row would break
    // it.
    EXPECT_EQ(svc::get_server_port(s, 8443), c.port == 8000 ? 8443 : c.port) << label;
  }
}

// ---- store logo --------------------------------------------------------------------------------

TEST(LauncherLogo, ServesOnlyRegularImageFilesInsideTheLogoFolder) {
  LauncherShop shop;
  // A path of one space counts as no logo, which the first row checks.
  shop.add_store("pharmacy", " ");
  const fs::path logos = shop.logo_dir();
  write_file(logos / "logo.png", "PNG-BYTES");
  write_file(logos / "SHOUT.PNG", "UPPER");
  write_file(logos / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  write_file(logos / "logo.bmp", "BMP");
  write_file(logos / "noext", "X");
  // A folder with an image's name, to show that the extension alone is not enough.
  fs::create_directories(logos / "folder.png");
  write_file(shop.root() / "outside.png", "SECRET");
  // Two links in opposite directions: one lies in the logo folder and leads out of it, the other
  // lies outside and leads in. The place where the link ends decides, so the first is refused and
  // the second is served.
  fs::create_symlink(shop.root() / "outside.png", logos / "escape.png");
  fs::create_symlink(logos / "logo.png", shop.root() / "pointer-in.png");

  const std::string file_missing = routers::launcher::kLogoFileMissing;
  const std::string unsupported = routers::launcher::kLogoFormatUnsupported;
  // detail_or_type is the refusal text for a 404 and the content type for a 200.
  struct Case {
    std::string stored;
    int status;
    std::string detail_or_type;
    std::string body;
  } cases[] = {
      {" ", 404, routers::launcher::kLogoUnavailable, ""},
      {(logos / "logo.png").string(), 200, "image/png", "PNG-BYTES"},
      {"  " + (logos / "logo.png").string() + "  ", 200, "image/png", "PNG-BYTES"},
      {(logos / "SHOUT.PNG").string(), 200, "image/png", "UPPER"},
      {(logos / "logo.svg").string(), 200, "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {(logos / "logo.bmp").string(), 404, unsupported, ""},
      {(logos / "noext").string(), 404, unsupported, ""},
      {(logos / "folder.png").string(), 404, file_missing, ""},
      {(logos / "absent.png").string(), 404, file_missing, ""},
      {logos.string(), 404, file_missing, ""},
      {(shop.root() / "outside.png").string(), 404, file_missing, ""},
      {(logos / ".." / ".." / ".." / "outside.png").string(), 404, file_missing, ""},
      {(logos / "escape.png").string(), 404, file_missing, ""},
      // A link from elsewhere to a file inside the folder serves that file.
      {(shop.root() / "pointer-in.png").string(), 200, "image/png", "PNG-BYTES"},
  };
  // The path with three ".." steps climbs from app/uploads/logo back to the shop's root, so it
  // names outside.png and is refused like the direct path. An existing file of an unlisted kind
  // has its own message, while folders, absent files and outside files share one.
  for (const auto& c : cases) {
    shop.set_logo(c.stored);
    // Sent from another device and without the launcher header, as a browser on the shop's network
    // would.
    const auto r = shop.send({"GET", "/launcher/store-logo?v=2025-01-15T10:00:00", {}, "", "192.168.1.30"});
    ASSERT_EQ(r.status, c.status) << c.stored;
    if (c.status == 404) {
      EXPECT_EQ(detail(r), c.detail_or_type) << c.stored;
      // Refusals have no image headers to check.
      continue;
    }
    EXPECT_EQ(r.content_type, c.detail_or_type) << c.stored;
    EXPECT_EQ(r.body_bytes(), c.body) << c.stored;
    EXPECT_TRUE(r.header("ETag").has_value());
    EXPECT_TRUE(r.header("Last-Modified").has_value());
    EXPECT_EQ(r.header("X-Content-Type-Options"), std::optional<std::string>("nosniff"));
    const auto csp = r.header("Content-Security-Policy");
    // An SVG can carry scripts, so it is sent with a policy. With default-src 'none' and no
    // script-src, scripts fall under the default and are blocked. The bitmap formats get no
    // policy.
    if (c.detail_or_type == "image/svg+xml") {
      ASSERT_TRUE(csp.has_value());
      EXPECT_NE(csp->find("default-src 'none'"), std::string::npos);
      EXPECT_EQ(csp->find("script-src"), std::string::npos);
    } else {
      EXPECT_FALSE(csp.has_value()) << c.stored;
    }
  }

  // Conditional requests get the whole file.
  shop.set_logo((logos / "logo.png").string());
  const auto first = shop.send({"GET", "/launcher/store-logo", {}});
  // Sends back the tag just received. Many servers would answer 304 without a body, but this route
  // is expected to repeat the whole file.
  const auto again = shop.send({"GET", "/launcher/store-logo", {{"if-none-match", *first.header("ETag")}}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body_bytes(), "PNG-BYTES");
}

// ---- store types, categories and the profile update --------------------------------------------

TEST(StoreTypes, WeightedProductsOnlyForTheSupermarket) {
  // Type names are trimmed and compared without case, but "super market" with a space inside is
  // another name.
  struct Case {
    std::optional<std::string> type;
    bool weighted;
  } cases[] = {{"supermarket", true}, {"  SUPERMARKET ", true}, {std::nullopt, false}, {"clothing", false},
               {"pharmacy", false},   {"cosmetics", false},     {"super market", false}, {"", false}};
  for (const auto& c : cases) {
    // The view points into the table's own string, which outlives the call. An absent type is
    // passed on as nullopt, not as an empty text.
    const auto view = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
    EXPECT_EQ(store_types::supports_weighted_products(view), c.weighted) << c.type.value_or("null");
  }
}

TEST(StoreTypes, CategoryNamesCompareByTheirFoldedForm) {
  // Outer blanks go, and inner runs of spaces, tabs and the no-break space U+00A0 become one
  // space.
  EXPECT_EQ(store_types::normalize_category_name("  مواد \t  غذائية\u00a0 "), store_types::normalize_category_name("مواد غذائية"));
  EXPECT_EQ(store_types::normalize_category_name("Fresh  DRINKS"), "fresh drinks");
  // Needs full case folding, where ß becomes "ss"; plain lower-casing would leave the two
  // different.
  EXPECT_EQ(store_types::normalize_category_name("STRASSE"), store_types::normalize_category_name("straße"));
  // Inner space is reduced but not removed, so two words and one joined word stay apart.
  EXPECT_NE(store_types::normalize_category_name("مواد غذائية"), store_types::normalize_category_name("موادغذائية"));
}

TEST(StoreTypes, SeedingAddsOnlyMissingSuggestionsOnceAProfileExists) {
  LauncherShop shop;
  {
    db::Session s = shop.session();
    // Two names that match supermarket suggestions apart from their spacing, and a blank one,
    // which must match nothing.
    s.exec("INSERT INTO categories (name) VALUES (?), (?), (?)", "  مشروبات  ", "   ", "ألبان   وأجبان");
    s.commit();
    EXPECT_FALSE(svc::ensure_store_categories(s));  // no store yet
  }
  EXPECT_EQ(shop.categories().size(), 3u);

  shop.add_store("supermarket");
  {
    db::Session s = shop.session();
    // True means that rows were added. They stay pending until the caller commits, as the next
    // line does.
    ASSERT_TRUE(svc::ensure_store_categories(s));
    s.commit();
  }
  // The existing rows keep their odd spacing and their place. The two that match after folding are
  // not added again, so four new names follow and the total is 3 + 4 = 7.
  EXPECT_EQ(shop.categories(), (std::vector<std::string>{"  مشروبات  ", "   ", "ألبان   وأجبان", "مواد غذائية",
                                                         "خضار وفواكه", "منظفات", "عناية شخصية"}));
  {
    db::Session s = shop.session();
    EXPECT_FALSE(svc::ensure_store_categories(s));  // nothing left to add
  }
  EXPECT_EQ(shop.categories().size(), 7u);
}

TEST(StoreTypes, CategoryTemplatesRoute) {
  LauncherShop shop;
  // No store is needed. The type is matched without case but returned as it was sent, with its
  // capital.
  const auto r = shop.send({"GET", "/launcher/category-templates/Pharmacy"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"store_type":"Pharmacy","suggestions":["أدوية","مكملات غذائية","عناية بالبشرة","أجهزة طبية",)"
            R"("أطفال","مستلزمات شخصية"]})");
  // The path is decoded and then trimmed, so spaces around the type do no harm.
  EXPECT_EQ(Json::parse(shop.send({"GET", "/launcher/category-templates/%20cosmetics%20"}).body)["suggestions"][1],
            "مكياج");
  const auto unknown = shop.send({"GET", "/launcher/category-templates/bakery"});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(detail(unknown), "نوع المتجر غير مدعوم");
  // An empty type is refused with an exception, which the route turns into a 400 for unknown
  // names.
  EXPECT_THROW(store_types::get_category_suggestions(""), rules::Refusal);
}

// Gives each update test its own empty shop and goes through the routes for both writing and
// reading back. A test adds the profile itself when it needs one, because the first case relies on
// there being none.
class ProfileUpdate : public ::testing::Test {
 protected:
  http::Response put(const Json& body) { return shop_.send({"PUT", "/launcher/store-profile", kLauncher, body.dump()}); }
  Json profile() { return shop_.get_json("/launcher/store-profile"); }
  LauncherShop shop_;
};

TEST_F(ProfileUpdate, RefusedBeforeSetupAndForBadBodies) {
  // A valid body, so the 404 comes from the absent profile and not from validation.
  const auto early = put(Json::object({{"phone", "1"}}));
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(detail(early), "لم تتم تهيئة بيانات المتجر بعد");

  shop_.add_store();
  // Three blank fields but two errors, since an empty phone is allowed and clears the number. The
  // errors follow the record's order and not the body's, where country comes first.
  const auto blank = put(Json::object({{"country", ""}, {"store_name", "  "}, {"phone", ""}}));
  EXPECT_EQ(blank.status, 422);
  const Json errors = Json::parse(blank.body)["detail"];
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["loc"], Json::array({"body", "store_name"}));
  EXPECT_EQ(errors[1]["loc"], Json::array({"body", "country"}));
  EXPECT_EQ(errors[1]["msg"], "Value error, هذا الحقل مطلوب");

  // An unknown type refuses the whole update.
  const Json before = profile();
  const auto unknown = put(Json::object({{"store_type", "bakery"}, {"phone", "999"}}));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(detail(unknown), "نوع المتجر غير مدعوم");
  EXPECT_EQ(profile(), before);
  // The mirrored settings were not written either.
  EXPECT_EQ(shop_.setting("store_name"), std::nullopt);
}

TEST_F(ProfileUpdate, AppliesSentFieldsMovesTheRevisionAndRewritesTheMirrors) {
  {
    // Ends with its block, after the store has been stamped 10:00:00.
    tz::ScopedClock clock(tz::Timestamp(std::chrono::seconds(1'736'935'200)));
    shop_.add_store("pharmacy", "/old/logo.png");
  }
  tz::ScopedClock later(tz::Timestamp(std::chrono::seconds(1'736'938'800)));  // an hour later
  // Mixes the treatments: the name is trimmed, the currency trimmed and put in capitals, a blank
  // phone and logo become null, and a key that the record does not know is ignored.
  const auto r = put(Json::object(
      {{"store_name", "  النور  "}, {"currency", " usd "}, {"phone", "   "}, {"logo_path", ""}, {"unknown", 1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = Json::parse(r.body);
  EXPECT_EQ(out["store_name"], "النور");
  EXPECT_EQ(out["currency"], "USD");
  EXPECT_EQ(out["phone"], nullptr);
  EXPECT_EQ(out["logo_path"], nullptr);
  EXPECT_EQ(out["address"], "رام الله");  // not sent: kept
  EXPECT_EQ(out["country"], "فلسطين");
  // The creation time stays at 10:00 while updated_at moves to 11:00.
  EXPECT_EQ(out["created_at"], "2025-01-15T10:00:00");
  EXPECT_EQ(out["updated_at"], "2025-01-15T11:00:00");
  // The profile is mirrored into system settings. A removed logo is null in the profile but an
  // empty string in its setting.
  EXPECT_EQ(shop_.setting("store_name"), "النور");
  EXPECT_EQ(shop_.setting("store_currency"), "USD");
  EXPECT_EQ(shop_.setting("store_logo_path"), "");
  {
    db::Session s = shop_.session();
    // The mirror also writes a description for the setting, not just its value.
    EXPECT_EQ(s.scalar<std::string>("SELECT description FROM system_settings WHERE key = 'store_currency'"),
              "العملة الافتراضية للمتجر");
  }

  // A body of nulls still moves the revision and rewrites the mirrors.
  shop_.set_setting("store_name", std::string("stale"));
  // Another hour on, nested inside the clock that is still in force, so the revision can be seen
  // to move again.
  tz::ScopedClock latest(tz::Timestamp(std::chrono::seconds(1'736'942'400)));
  const Json nulls = Json::parse(put(Json::object({{"store_name", nullptr}, {"phone", nullptr}})).body);
  EXPECT_EQ(nulls["updated_at"], "2025-01-15T12:00:00");
  // Null means "leave as it is" for the name, unlike a blank text, which is refused. The stale
  // setting is replaced from the profile.
  EXPECT_EQ(nulls["store_name"], "النور");
  EXPECT_EQ(shop_.setting("store_name"), "النور");
}

TEST_F(ProfileUpdate, AChangedTypeSeedsOnlyTheMissingCategories) {
  shop_.add_store("pharmacy");
  {
    db::Session s = shop_.session();
    // Seeds by hand, because add_store writes the profile without its categories. Committing is
    // left to the caller of ensure_store_categories.
    if (svc::ensure_store_categories(s)) s.commit();
  }
  const std::vector<std::string> pharmacy = {"أدوية", "مكملات غذائية", "عناية بالبشرة",
                                             "أجهزة طبية", "أطفال", "مستلزمات شخصية"};
  ASSERT_EQ(shop_.categories(), pharmacy);

  // The same type in capitals is no change.
  ASSERT_EQ(put(Json::object({{"store_type", " PHARMACY "}})).status, 200);
  // The stored spelling stays in lower case, so a type is compared after normalising.
  EXPECT_EQ(profile()["store_type"], "pharmacy");
  EXPECT_EQ(shop_.categories(), pharmacy);

  ASSERT_EQ(put(Json::object({{"store_type", "Cosmetics"}})).status, 200);
  EXPECT_EQ(profile()["store_type"], "cosmetics");
  // The old categories stay when the type changes and new ones go to the end. Five are added: the
  // templates route lists "مكياج" as the second suggestion for cosmetics, yet it is the first one
  // added here, so the one before it was already present.
  std::vector<std::string> expected = pharmacy;
  for (const char* added : {"مكياج", "عطور", "عناية بالشعر", "أدوات تجميل", "إكسسوارات"}) expected.emplace_back(added);
  EXPECT_EQ(shop_.categories(), expected);
}

// ---- masking -----------------------------------------------------------------------------------

TEST(LauncherMask, ChatIdentifiers) {
  // A customer's short chat id is hidden whole; the manager's is shown to the administrator.
  using manager_telegram_service::ShortChatId;
  // hidden and shown are the results expected for the two ways of treating an id of four
  // characters or fewer.
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> hidden, shown;
  } cases[] = {
      {"123456789", "***6789", "***6789"}, {"  -100123456  ", "***3456", "***3456"}, {"1234", "***", "***1234"},
      {" 1 ", "***", "***1"},              {"   ", std::nullopt, std::nullopt},      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},    {"مرحبا بكم", "*** بكم", "*** بكم"},
  };
  // Longer ids give the same mask both ways: the last four characters after three stars. "1234"
  // has nothing left to hide behind its tail, so hidden drops it whole. The Arabic row shows that
  // characters are counted and not bytes, since its tail is a space and three letters.
  for (const auto& c : cases) {
    EXPECT_EQ(manager_telegram_service::mask_chat_id(c.in.value_or(""), ShortChatId::hidden), c.hidden)
        << c.in.value_or("null");
    EXPECT_EQ(manager_telegram_service::mask_chat_id(c.in.value_or(""), ShortChatId::shown), c.shown)
        << c.in.value_or("null");
  }
}

// ---- records -----------------------------------------------------------------------------------

Json setup_body() {
  // A body that passes, with padding and mixed case on purpose. The answer and its confirmation
  // differ in outer spaces, so they agree only after trimming. Port and phone are left out to show
  // their defaults.
  return {{"store_name", " متجري "},     {"country", "PS"},           {"currency", "ils"},
          {"store_type", "Pharmacy"},    {"admin_name", "المدير"},     {"admin_username", " boss "},
          {"admin_password", " pass 123"}, {"secret_question", "سؤال؟"}, {"secret_answer", " الجواب "},
          {"secret_answer_confirm", "الجواب"}};
}

// Gives the error list of a refused setup body, or null when it is accepted, so that the tables
// can compare either outcome as a value.
Json refusal(const Json& body) {
  try {
    records::parse_body(schemas::StoreProfileSetup::record(), body);
  } catch (const records::ValidationError& e) {
    return e.detail;
  }
  return nullptr;
}

TEST(LauncherRecords, SetupBodyTrimsExceptThePassword) {
  const auto in = records::parse_body(schemas::StoreProfileSetup::record(), setup_body());
  EXPECT_EQ(in.store_name, "متجري");
  EXPECT_EQ(in.admin_username, "boss");
  // The password keeps its leading space, because trimming it would store something other than
  // what was typed.
  EXPECT_EQ(in.admin_password, " pass 123");
  EXPECT_EQ(in.secret_answer, "الجواب");
  EXPECT_EQ(in.server_port, std::nullopt);
  EXPECT_EQ(in.phone, std::nullopt);

  Json blanks = setup_body();
  // Eight spaces meet the minimum length, as they are counted untrimmed.
  blanks["admin_password"] = "        ";
  EXPECT_EQ(refusal(blanks), nullptr);
}

TEST(LauncherRecords, SetupBodyRefusals) {
  // changes holds just the fields that differ from setup_body; an empty errors list means the body
  // passes.
  struct Case {
    Json changes;
    std::vector<std::pair<Json, std::string>> errors;  // loc, message
  } cases[] = {
      {{{"store_name", "   "}, {"admin_password", "1234567"}, {"secret_answer_confirm", "other"}},
       {{Json::array({"body", "store_name"}), "هذا الحقل مطلوب"},
        {Json::array({"body", "admin_password"}), "كلمة المرور يجب أن تكون 8 أحرف على الأقل"}}},
      {{{"server_port", 0}}, {{Json::array({"body", "server_port"}), "منفذ السيرفر غير صالح"}}},
      {{{"server_port", 65536}}, {{Json::array({"body", "server_port"}), "منفذ السيرفر غير صالح"}}},
      {{{"secret_answer", " "}}, {{Json::array({"body", "secret_answer"}), "إجابة الاستعادة مطلوبة"}}},
      {{{"secret_answer_confirm", "الجواب "}, {"secret_answer", " الجواب"}}, {}},
      {{{"secret_answer", "Answer"}, {"secret_answer_confirm", "answer"}},
       {{Json::array({"body"}), "تأكيد إجابة الاستعادة غير مطابق"}}},
      {{{"secret_answer", "a  b"}, {"secret_answer_confirm", "a b"}},
       {{Json::array({"body"}), "تأكيد إجابة الاستعادة غير مطابق"}}},
  };
  for (const auto& c : cases) {
    Json body = setup_body();
    // Laid over a fresh valid body, so each refusal comes from the changed fields alone.
    for (const auto& [key, value] : c.changes.items()) body[key] = value;
    const Json detail = refusal(body);
    if (c.errors.empty()) {
      EXPECT_EQ(detail, nullptr) << c.changes.dump();
      continue;
    }
    ASSERT_TRUE(detail.is_array()) << c.changes.dump();
    // The first row also has a confirmation that does not match, but two errors are expected: the
    // comparison waits until the single fields pass.
    ASSERT_EQ(detail.size(), c.errors.size()) << detail.dump();
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // Outer spaces are ignored when the answers are compared, but letter case and inner spaces
      // count, so "a  b" and "a b" differ. That error points at the body, not at a field.
      EXPECT_EQ(detail[i]["loc"], c.errors[i].first) << detail.dump();
      EXPECT_EQ(detail[i]["msg"], "Value error, " + c.errors[i].second) << detail.dump();
    }
  }
  // The rows above refuse the nearest values outside the range, 0 and 65536; this one shows that a
  // port inside it is kept.
  Json ported = setup_body();
  ported["server_port"] = 8443;
  EXPECT_EQ(records::parse_body(schemas::StoreProfileSetup::record(), ported).server_port, 8443);
}

TEST(LauncherRecords, TelegramModeIsNormalised) {
  const auto& record = schemas::TelegramLauncherSettingsUpdate::record();
  const Json base = {{"telegram_enabled", true}, {"telegram_auto_send", false}};
  // The mode may be left out and is then "pdf".
  EXPECT_EQ(records::parse_body(record, base).telegram_mode, "pdf");
  Json padded = base;
  padded["telegram_mode"] = "  PDF ";
  EXPECT_EQ(records::parse_body(record, padded).telegram_mode, "pdf");
  padded["telegram_mode"] = "Text";
  EXPECT_EQ(records::parse_body(record, padded).telegram_mode, "text");
  padded["telegram_mode"] = "html";
  try {
    records::parse_body(record, padded);
    // Reached when parse_body does not throw; without it, accepting "html" would pass unnoticed.
    ADD_FAILURE() << "html accepted";
  } catch (const records::ValidationError& e) {
    EXPECT_EQ(e.detail[0]["msg"], "Value error, نمط تيليجرام يجب أن يكون pdf أو text");
  }
  // The chat id is not a field of this record, so shape drops it from the answer, while undeclared
  // input does not count as an error. The fields not given come out as null or false.
  EXPECT_EQ(records::shape(schemas::TelegramLauncherSettingsOut::record(),
                           {{"telegram_enabled", false}, {"telegram_auto_send", false}, {"telegram_mode", "pdf"},
                            {"bot_status", "unconfigured"}, {"chat_id", "secret"}})
                .dump(),
            R"({"telegram_enabled":false,"telegram_auto_send":false,"telegram_mode":"pdf","bot_username":null,)"
            R"("bot_status":"unconfigured","link":null,"store_linked":false,"store_linked_at":null,)"
            R"("store_linked_username":null})");
}

}  // namespace
}  // namespace zentill
