// The status documents and the address routes, driven through an application without sockets,
// with real certificates made for injected network addresses and real SQLite files.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "framework/http/app.hpp"
#include "store/models.hpp"
#include "routers/runtime.hpp"
#include "services/store/local_ssl_service.hpp"
#include "services/store/runtime_status_service.hpp"
#include "framework/time/zone.hpp"
#include "support/files.hpp"
#include "support/finish_request.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telegram/polling_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentill {
namespace {

namespace fs = std::filesystem;
namespace rs = runtime_status_service;
using http::Json;
using testing::finish_request;
using testing::TempDir;
using testing::write_file;

using testing::ScopedEnv;

// Only the source of the addresses is replaced, by a list held in the closure; the rest of the
// environment stays the default. The tests therefore do not depend on the network adapters of the
// machine they run on.
local_ssl_service::SslEnvironment addresses(std::vector<std::string> candidates) {
  local_ssl_service::SslEnvironment env = local_ssl_service::default_ssl_environment();
  env.candidate_addresses = [candidates] { return candidates; };
  return env;
}

// Keys come in the order the object holds them, so comparing the result checks the order as well
// as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Tests change context_ and then call get, which builds a new application from a copy of it, so a
// change counts from the next request on. The certificates on disk stand for the start of the
// server and context_.ssl_env for the addresses it has now; the two are set apart from each other.
class RuntimeStatus : public ::testing::Test {
 protected:
  // Making the root (RSA 4096) is slow: one for the whole suite, copied into each data folder.
  static void SetUpTestSuite() {
    root_dir_ = new TempDir("zentill-rt-root");
    // No addresses are needed here, as only the root files are taken from this folder. The
    // NetworkRoutes suite inherits this step and makes a root of its own.
    local_ssl_service::ensure_local_ssl(root_dir_->path(), addresses({}));
  }
  static void TearDownTestSuite() {
    delete root_dir_;
    root_dir_ = nullptr;
  }

  void SetUp() override {
    // The polling state belongs to the process and not to the fixture, so what an earlier test
    // left would show in the next document.
    telegram_polling_state::set_error(std::nullopt);
    telegram_polling_state::set_task_running(false);
    db_engine_ = std::make_shared<db::Engine>(dir_.path() / "shop.db", database::sqlite_connection_options());
    // These are only paths: neither the data folder nor the front end exists until a test writes
    // into it.
    context_.app_data_dir = dir_.path() / "data";
    context_.frontend_dir = dir_.path() / "frontend" / "dist";
    context_.mobile_react_file = context_.frontend_dir / "mobile.html";
    context_.ssl_env = addresses({"192.168.1.20"});
    auto engine = db_engine_;
    // This is the way to the database that /ready uses. The application's session factory is a
    // separate one with its own counter, which lets a test tell the two apart.
    context_.open_session = [engine] { return engine->session(); };
  }
  void TearDown() override {
    // Reset again at the end, because suites without this fixture may run later in the same
    // process.
    telegram_polling_state::set_error(std::nullopt);
    telegram_polling_state::set_task_running(false);
  }

  // Certificates as a start on a PC with these addresses leaves them.
  void start_with_addresses(const std::vector<std::string>& candidates) {
    const fs::path ssl = context_.app_data_dir.value() / "ssl";
    fs::create_directories(ssl);
    // Only the root pair is copied. The server certificate must not come along, since it has to be
    // made for the addresses of the case at hand.
    for (const char* name : {"root_ca.pem", "root_ca_key.pem"}) {
      fs::copy_file(root_dir_->path() / "ssl" / name, ssl / name, fs::copy_options::overwrite_existing);
    }
    local_ssl_service::ensure_local_ssl(context_.app_data_dir, addresses(candidates));
  }

  // The shared context is a const copy, so an application keeps the settings it was built with.
  // The session factory holds a pointer to the fixture's counter, so the application must not
  // outlive the fixture.
  std::unique_ptr<http::App> app() const {
    auto app = std::make_unique<http::App>();
    auto engine = db_engine_;
    auto* requests = &request_sessions_;
    app->session_factory = [engine, requests] {
      ++*requests;
      return std::make_shared<db::Session>(engine->session());
    };
    auto context = std::make_shared<const rs::RuntimeContext>(context_);
    routers::register_health_routes(app->router, context);
    routers::register_network_routes(app->router, context);
    return app;
  }

  http::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    auto a = app();
    http::Request req("GET", target);
    req.headers = std::move(headers);
    // The handler's result goes through finish_request before the test sees it, so the status and
    // body checked are those of the finished answer.
    return finish_request(*a, req, a->handle(req));
  }

  Json get_json(const std::string& target) const {
    const http::Response r = get(target);
    // A wrong status is noted without stopping, and the body is still parsed; a body that is not
    // JSON then throws.
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }

  static TempDir* root_dir_;
  TempDir dir_{"zentill-rt"};
  std::shared_ptr<db::Engine> db_engine_;
  rs::RuntimeContext context_;
  // Mutable because app() is const, yet passes a pointer through which each request session is
  // counted.
  mutable int request_sessions_ = 0;
};

TempDir* RuntimeStatus::root_dir_ = nullptr;

TEST_F(RuntimeStatus, HealthDocumentHasItsKeysInOrder) {
  start_with_addresses({"192.168.1.20"});
  const Json doc = get_json("/health");
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"status", "database_backend", "database_ok", "timezone",
                                                    "sqlite_compatibility_auto_apply", "local_https",
                                                    "telegram_polling", "frontend"}));
  EXPECT_EQ(keys_of(doc["timezone"]), (std::vector<std::string>{"configured", "resolved"}));
  EXPECT_EQ(keys_of(doc["local_https"]),
            (std::vector<std::string>{"enabled", "active", "lan_ip", "cert_lan_ip", "cert_covers_current_ip",
                                      "restart_required", "port", "desktop_url", "mobile_url", "websocket_url_template",
                                      "status", "message"}));
  EXPECT_EQ(keys_of(doc["telegram_polling"]), (std::vector<std::string>{"enabled", "configured", "active", "error"}));
  EXPECT_EQ(keys_of(doc["frontend"]), (std::vector<std::string>{"desktop_built", "mobile_built"}));
  EXPECT_EQ(doc["local_https"]["enabled"], true);
}

// The certificate was made at start for some addresses; the PC now has others.
TEST_F(RuntimeStatus, CertificateAgainstTheCurrentAddresses) {
  // The certificate must name every current address: a second adapter that came up makes it stale
  // even though the first is still named. Names it has beyond those do no harm, as when an adapter
  // went down.
  struct Case {
    const char* what;
    std::vector<std::string> at_start;
    std::vector<std::string> now;
    bool covers;
    const char* status;
  } cases[] = {
      {"same network", {"192.168.1.20"}, {"192.168.1.20"}, true, "ready"},
      {"address changed", {"192.168.1.20"}, {"192.168.1.77"}, false, "ip_changed_restart_required"},
      {"both adapters named", {"192.168.1.20", "10.0.0.5"}, {"192.168.1.20", "10.0.0.5"}, true, "ready"},
      {"second adapter came up", {"192.168.1.20"}, {"192.168.1.20", "10.0.0.5"}, false, "ip_changed_restart_required"},
      {"adapter went down", {"192.168.1.20", "10.0.0.5"}, {"10.0.0.5"}, true, "ready"},
  };
  ScopedEnv port("PORT", "8443");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the certificate and state file of the case before would still be there, and the
    // start might find something to reuse.
    fs::remove_all(context_.app_data_dir.value());
    start_with_addresses(c.at_start);
    // The addresses change only after the certificate is made, as on a PC that moves to another
    // network while the server runs.
    context_.ssl_env = addresses(c.now);

    const Json https = get_json("/health")["local_https"];
    const std::string lan = c.now.front();
    EXPECT_EQ(https["cert_covers_current_ip"], c.covers);
    // The restart flag and the active flag both follow from coverage alone, in opposite
    // directions.
    EXPECT_EQ(https["restart_required"], !c.covers);
    EXPECT_EQ(https["active"], c.covers);
    EXPECT_EQ(https["status"], c.status);
    EXPECT_EQ(https["message"], c.covers ? rs::kMessageReady : rs::kMessageRestartRequired);
    // The addresses are already the new ones; the certificate's is the one of the start.
    EXPECT_EQ(https["lan_ip"], lan);
    EXPECT_EQ(https["cert_lan_ip"], c.at_start.front());
    EXPECT_EQ(https["port"], 8443);
    EXPECT_EQ(https["desktop_url"], "https://" + lan + ":8443/frontend-react/");
    EXPECT_EQ(https["mobile_url"], "https://" + lan + ":8443/mobile-react/");
    // The braces are part of the answer: the template goes out with its placeholder unfilled.
    EXPECT_EQ(https["websocket_url_template"], "wss://" + lan + ":8443/ws/{session_token}");

    // These fields are not part of the /health document, so the service is asked directly.
    const rs::LocalSslRuntimeStatus check = rs::get_local_ssl_runtime_status(context_.app_data_dir, context_.ssl_env);
    std::vector<std::string> local = c.now;
    // The loopback address is added after the adapters' own, and the comparison depends on that
    // order.
    local.push_back("127.0.0.1");
    EXPECT_EQ(check.local_ips, local);
    EXPECT_EQ(check.cert_dns, std::vector<std::string>{"localhost"});
    EXPECT_TRUE(check.root_ca_ready);
    EXPECT_TRUE(check.server_cert_ready);
    // The expected date is read back from the certificate file itself, so the check does not
    // depend on how long certificates are made to last.
    EXPECT_EQ(check.server_cert_not_after, local_ssl_service::iso8601_utc(local_ssl_service::read_certificate_not_after(
                                               context_.app_data_dir.value() / "ssl/server_cert.pem")));
  }
}

TEST_F(RuntimeStatus, DamagedOrMissingCertificateFiles) {
  // The damage functions refer to this path, so it has to be declared before the table and outlive
  // the loop.
  const fs::path ssl = context_.app_data_dir.value() / "ssl";
  // Two sources are told apart. A certificate file that is missing or unreadable gives
  // "not_ready"; the state file has no part in the status and only supplies cert_lan_ip.
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* status;
    Json cert_lan_ip;
  } cases[] = {
      {"no files at all", [&] { fs::remove_all(ssl); }, "not_ready", nullptr},
      {"server certificate only missing", [&] { fs::remove(ssl / "server_cert.pem"); }, "not_ready", "192.168.1.20"},
      {"root only missing", [&] { fs::remove(ssl / "root_ca.pem"); }, "not_ready", "192.168.1.20"},
      {"server certificate damaged", [&] { write_file(ssl / "server_cert.pem", "not a certificate"); }, "not_ready",
       "192.168.1.20"},
      {"state file damaged", [&] { write_file(ssl / "cert_state.json", "{\"lan_ip\": "); }, "ready", nullptr},
      {"state file with a blank address", [&] { write_file(ssl / "cert_state.json", R"({"lan_ip": "  "})"); }, "ready",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(context_.app_data_dir.value());
    start_with_addresses({"192.168.1.20"});
    // The damage comes after a complete start, so exactly one thing is wrong in each case but the
    // first, where the whole folder is gone.
    c.damage();
    const Json https = get_json("/health")["local_https"];
    EXPECT_EQ(https["status"], c.status);
    // The restart and active flags are the same in all six cases; what varies is the status, its
    // message and the certificate's address.
    EXPECT_EQ(https["restart_required"], false);
    EXPECT_EQ(https["active"], true);
    // The address outlives a lost or damaged server certificate because it is read from the state
    // file. When that file is cut short or holds only blanks, the answer is null and not an empty
    // text.
    EXPECT_EQ(https["cert_lan_ip"], c.cert_lan_ip);
    EXPECT_EQ(https["lan_ip"], "192.168.1.20");
    // Converted to a string first, as == on two character pointers would compare their addresses.
    if (std::string(c.status) == "not_ready") {
      EXPECT_EQ(https["message"], rs::kMessageNotReady);
    }
  }
}

TEST_F(RuntimeStatus, ReadyChecksTheDatabaseInASessionOfItsOwn) {
  struct Case {
    const char* what;
    // A function and not a path, because it prepares the files, and that must happen when its case
    // runs.
    std::function<fs::path()> database_file;
    bool ok;
  } cases[] = {
      {"healthy file", [&] { return dir_.path() / "shop.db"; }, true},
      {"folder removed",
       [&] {
         // Made and then removed, so that the folder is sure to be missing. SQLite creates a
         // missing file but not a missing folder, so opening must fail.
         fs::create_directories(dir_.path() / "gone");
         fs::remove_all(dir_.path() / "gone");
         return dir_.path() / "gone" / "shop.db";
       },
       false},
      {"file replaced by garbage",
       [&] {
         // The file exists and can be opened, but its first bytes are not an SQLite header, so the
         // failure comes only when the database is read.
         write_file(dir_.path() / "garbage.db", std::string(4096, 'x'));
         return dir_.path() / "garbage.db";
       },
       false},
  };
  start_with_addresses({"192.168.1.20"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Making the engine must succeed even for a bad path; the failure has to appear in the answer
    // and not here.
    auto engine = std::make_shared<db::Engine>(c.database_file(), database::sqlite_connection_options());
    int opened = 0;
    // The counter lives for one pass of the loop, and the function that refers to it is replaced
    // in the next pass before any request is made.
    context_.open_session = [engine, &opened] {
      ++opened;
      return engine->session();
    };
    request_sessions_ = 0;

    // get_json expects status 200, so a database that fails is reported in the document and not by
    // the HTTP status.
    const Json ready = get_json("/ready");
    EXPECT_EQ(ready["status"], c.ok ? "ok" : "degraded");
    EXPECT_EQ(ready["database_ok"], c.ok);
    EXPECT_EQ(opened, 1);
    // The check runs without a request session: if the route asked for one, a broken database
    // could fail the request before the check had its say.
    EXPECT_EQ(request_sessions_, 0);

    // /health does no database work at all.
    const Json health = get_json("/health");
    // With a broken file too: the status stays "ok" and database_ok is null, which means not
    // checked, as opposed to false.
    EXPECT_EQ(health["status"], "ok");
    EXPECT_TRUE(health["database_ok"].is_null());
    // Still the one session that /ready opened.
    EXPECT_EQ(opened, 1);
  }
}

TEST_F(RuntimeStatus, DatabaseBackendFollowsTheUrlAtTheCall) {
  struct Case {
    std::optional<std::string> url;
    const char* backend;
  } cases[] = {
      {std::nullopt, "sqlite"},
      {"sqlite:///shop.db", "sqlite"},
      {"sqlite+aiosqlite:////var/shop.db", "sqlite"},
      {"postgres://u:p@db/shop", "postgresql"},
      {"postgresql://u@db/shop", "postgresql"},
      // A driver named after a plus sign is not recognised as PostgreSQL.
      {"postgresql+asyncpg://u@db/shop", "sqlite"},
      {"mysql://u@db/shop", "sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(unset)"));
    // An empty optional leaves the variable unset, which is the first case. Schemes that are not
    // recognised, mysql among them, are answered as "sqlite".
    ScopedEnv url("DATABASE_URL", c.url);
    EXPECT_EQ(get_json("/health")["database_backend"], c.backend);
  }
}

TEST_F(RuntimeStatus, SwitchesTimeZoneAndFrontEndBuild) {
  context_.enable_telegram_polling = false;
  context_.auto_apply_sqlite_compatibility = false;
  // The zone name is unknown, so the second argument decides: an offset of 3 hours resolves to
  // UTC+03:00, while the configured name is still shown as it was given.
  tz::ScopedTimezone zone("No/Such_Zone", "3");
  Json doc = get_json("/health");
  EXPECT_EQ(doc["timezone"], (Json{{"configured", "No/Such_Zone"}, {"resolved", "UTC+03:00"}}));
  EXPECT_EQ(doc["sqlite_compatibility_auto_apply"], false);
  EXPECT_EQ(doc["telegram_polling"]["enabled"], false);
  // Both are false because the dist folder has not been made yet.
  EXPECT_EQ(doc["frontend"], (Json{{"desktop_built", false}, {"mobile_built", false}}));

  // A front end built while the server runs shows at the next call.
  write_file(context_.mobile_react_file, "<!doctype html>");
  doc = get_json("/health");
  // One file, mobile.html inside the dist folder, is enough to turn both flags.
  EXPECT_EQ(doc["frontend"], (Json{{"desktop_built", true}, {"mobile_built", true}}));
}

TEST_F(RuntimeStatus, TelegramPollingNeverShowsTheBotToken) {
  const std::string token = "7012345678:AAHd0-Secret_Part_of_the_Bot_Token_xyz";
  // Unsets the variable for the first request. The same guard puts back the earlier value at the
  // end, which also covers the direct setenv further down.
  ScopedEnv bot("TELEGRAM_BOT_TOKEN", std::nullopt);
  Json polling = get_json("/health")["telegram_polling"];
  // Enabled is the switch in the context and configured is the presence of a token, so the one can
  // be true without the other.
  EXPECT_EQ(polling, (Json{{"enabled", true}, {"configured", false}, {"active", false}, {"error", nullptr}}));

  ::setenv("TELEGRAM_BOT_TOKEN", token.c_str(), 1);
  telegram_polling_state::set_task_running(true);
  // The token stands inside the request's address, as it does in the Bot API, so the text of a
  // failed call would carry it along.
  telegram_polling_state::set_error("getUpdates failed: POST https://api.telegram.org/bot" + token +
                                    "/getUpdates: timed out");
  polling = get_json("/health")["telegram_polling"];
  EXPECT_EQ(polling["configured"], true);
  EXPECT_EQ(polling["active"], true);
  const std::string error = polling["error"];
  // Both halves of the token must be gone, the number before the colon too, while the useful part
  // of the message stays.
  EXPECT_EQ(error.find("Secret_Part"), std::string::npos) << error;
  EXPECT_EQ(error.find("7012345678"), std::string::npos) << error;
  EXPECT_NE(error.find("getUpdates failed"), std::string::npos) << error;

  // A token-shaped text is hidden even when it is not the configured one (it may have changed).
  EXPECT_EQ(telegram_polling_state::mask_bot_token("url bot123456:ABCDEFGHIJKLMNOPQRSTUVWXYZ_abc-123/getMe", "other"),
            "url bot***/getMe");
  // Ordinary texts with colons stay as they are.
  EXPECT_EQ(telegram_polling_state::mask_bot_token("at 12:30: connection reset", token), "at 12:30: connection reset");
}

// Adds what the address routes need beyond the status ones: a signing key, a stored user and a
// token for that user. The role is the lowly cashier, so the routes are shown to ask for a login
// and not for an admin.
class NetworkRoutes : public RuntimeStatus {
 protected:
  void SetUp() override {
    RuntimeStatus::SetUp();
    ::setenv("SECRET_KEY", "unit-test-signing-key-0123456789abcdef", 1);
    // Reads the key set just above, and must come before create_access_token, which signs with it.
    auth_service::load_secret_key();
    db::Session s = db_engine_->session();
    models::create_missing_tables(s);
    models::User u;
    u.name = "كاشير";
    u.username = "cash";
    // No login with a password takes place, so this need not be a real hash.
    u.hashed_password = "x";
    u.role = "cashier";
    models::insert(s, u);
    // The request looks the user up in a session of its own, which needs the row committed.
    s.commit();
    // The subject is the id as text, known only once the row has been inserted.
    token_ = auth_service::create_access_token({{"sub", std::to_string(u.id)}, {"role", "cashier"}});
  }
  std::string token_;
};

TEST_F(NetworkRoutes, AnyLoggedInUserGetsTheAddresses) {
  start_with_addresses({"192.168.1.20"});
  context_.ssl_env = addresses({"169.254.3.3", "10.1.2.3", "192.168.1.20"});
  // With PORT unset the addresses below use the default, 8000.
  ScopedEnv port("PORT", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> auth_header = {{"authorization", "Bearer " + token_}};

  http::Response r = get("/server-ip", auth_header);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"ip", "10.1.2.3"}}));

  r = get("/local-mobile-url", auth_header);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json doc = Json::parse(r.body);
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"url", "mobile_url", "websocket_url_template", "active", "mode", "lan_ip",
                                      "cert_lan_ip", "cert_covers_current_ip", "restart_required", "message", "port"}));
  // The plain url ends at the port, while mobile_url adds the path of the mobile page.
  EXPECT_EQ(doc["url"], "https://10.1.2.3:8000");
  EXPECT_EQ(doc["mobile_url"], "https://10.1.2.3:8000/mobile-react/");
  EXPECT_EQ(doc["websocket_url_template"], "wss://10.1.2.3:8000/ws/{session_token}");
  EXPECT_EQ(doc["mode"], "local_https");
  EXPECT_EQ(doc["lan_ip"], "10.1.2.3");
  EXPECT_EQ(doc["cert_lan_ip"], "192.168.1.20");
  EXPECT_EQ(doc["cert_covers_current_ip"], false);
  EXPECT_EQ(doc["restart_required"], true);
  EXPECT_EQ(doc["active"], false);
  EXPECT_EQ(doc["message"], rs::kMessageRestartRequired);
  EXPECT_EQ(doc["port"], 8000);
}

TEST_F(NetworkRoutes, WithoutATokenBothAnswer401) {
  for (const char* target : {"/server-ip", "/local-mobile-url"}) {
    // No headers are passed, so the request carries no token, and both routes must refuse it with
    // the same text.
    const http::Response r = get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(Json::parse(r.body)["detail"], "يرجى تسجيل الدخول أولًا") << target;
  }
}

}  // namespace
}  // namespace zentill
