#pragma once
// Application assembly: start-up switches, cross-origin rules, the front-end folder, the
// routing table and the lifespan.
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

namespace zentill::async {
class WorkerPool;
class Writer;
}  // namespace zentill::async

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

// The threads the handlers run on, built by the start-up (see framework/http/server.hpp).
struct Pools {
  async::WorkerPool& readers;       // GET and HEAD
  async::WorkerPool& checks;        // the checks of the writes, and a sale's answer
  async::WorkerPool& report_readers;
  async::WorkerPool& large_bodies;  // requests of a large body, apart from the short ones
  async::WorkerPool& slow;          // PDFs, key generation, address detection
  async::WorkerPool& hashing;       // bcrypt, so that logins wait only for logins
  // Bot API calls and the alerts' bounded queue: the runtime the app was made with runs on them
  // from run_handlers_on to stop_handlers. The start-up keeps both for the process's life.
  telegram_alerts::Runtime& telegram;
  async::WorkerPool& telegram_workers;
  async::Writer& writer;
};
void run_handlers_on(http::App& app, const Pools& pools);
// Once the pools have stopped: what still comes (the scanner link's last drops as the server
// closes its sockets) runs in place, and the Telegram runtime is stopped, so a late Bot API call
// or alert finds no pool and reads no database.
void stop_handlers(http::App& app, telegram_alerts::Runtime& telegram);

}  // namespace zentill::backend_app
