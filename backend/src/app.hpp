#pragma once
// Application assembly: start-up switches, cross-origin rules, the front-end folder, the
// routing table and the lifespan.
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/http/app.hpp"
#include "routers/auth.hpp"
#include "links/web_view_origins.hpp"
#include "telegram/alerts.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentill::backend_app {

inline constexpr const char* kAppTitle = "زنتيل API";
inline constexpr const char* kAppVersion = "2.0.0";

// The built-in origin list (13 origins).
std::vector<std::string> default_cors_origins();
// The built-in origin pattern (full match).
std::string default_cors_origin_pattern();

struct Settings {
  bool enable_telegram_polling = true;
  bool auto_apply_sqlite_compatibility = true;
  std::vector<std::string> cors_origins;
  std::optional<std::string> cors_pattern;  // nullopt: matches nothing
  std::filesystem::path frontend_dir;
  std::filesystem::path mobile_react_file;
  routers::AuthSettings auth;  // cookie and client-address settings of login
};

// Reads the switches, the cross-origin settings and the front-end folder from the environment.
Settings read_settings(const std::filesystem::path& base_dir);

// Builds the application on the engine the start-up made (or a test's): cross-origin rules,
// static front end, routes in table order, lifespan. The requests' sessions, the routes' and the
// lifespan's own are all of `engine`; the app keeps it open while it lives. The routes and the
// polling task reach the Bot API through `telegram`, which must outlive the app.
std::unique_ptr<http::App> create_app(const Settings& settings, const db::Engine& engine,
                                      const telegram_alerts::Runtime& telegram);

// The threads the handlers run on, built by the start-up on its owner of pools
// (async::Workers; see framework/http/server.hpp for what runs where). The runners stay safe to
// call after that owner's stop, which lets what comes late go: the app keeps them.
struct Pools {
  async::PoolRunner readers;       // GET and HEAD
  async::PoolRunner checks;        // the checks of the writes, and a sale's answer
  async::PoolRunner report_readers;
  async::PoolRunner large_bodies;  // requests of a large body, apart from the short ones
  async::PoolRunner slow;          // PDFs, key generation, address detection
  async::PoolRunner hashing;       // bcrypt, so that logins wait only for logins
  // Bot API calls and the alerts' bounded queue: the runtime the app was made with runs on it.
  async::PoolRunner telegram_workers;
  async::WriterRunner writer;
};
// Hands the pools to the app and starts `telegram` (the runtime the app was made with) on its pool.
void run_handlers_on(http::App& app, telegram_alerts::Runtime& telegram, const Pools& pools);

}  // namespace zentill::backend_app
