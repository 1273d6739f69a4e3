#include "app.hpp"
#include "app_detail.hpp"

#include "services/accounts/auth_service.hpp"
#include "services/store/launcher_service.hpp"
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/env/env.hpp"
#include "framework/http/static_files.hpp"
#include "framework/log/log.hpp"
#include "routers/attendance.hpp"
#include "routers/certificates.hpp"
#include "routers/customers.hpp"
#include "routers/inventory.hpp"
#include "routers/invoices.hpp"
#include "routers/launcher.hpp"
#include "routers/products.hpp"
#include "routers/purchases.hpp"
#include "routers/reports.hpp"
#include "routers/returns.hpp"
#include "routers/runtime.hpp"
#include "routers/suppliers.hpp"
#include "routers/system_settings.hpp"
#include "routers/users.hpp"
#include "store/schema_upgrade.hpp"
#include "links/telegram_polling.hpp"
#include "routers/scanner_link.hpp"
#include "telegram/alerts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zentill::backend_app {

namespace fs = std::filesystem;

bool detail::_env_flag(const char* name, bool default_value) {
  auto raw = env::get(name);
  if (!raw) return default_value;
  const std::string v = text::ascii_lower(env::trim_ascii(*raw));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::vector<std::string> default_cors_origins() {
  std::vector<std::string> origins = {
      "http://localhost",     "http://localhost:8000",     "http://localhost:5173", "https://localhost",
      "https://localhost:8000", "http://127.0.0.1",        "http://127.0.0.1:8000", "http://127.0.0.1:5173",
      "https://127.0.0.1",    "https://127.0.0.1:8000",
  };
  origins.insert(origins.end(), routers::kLauncherWebViewOrigins.begin(), routers::kLauncherWebViewOrigins.end());
  return origins;
}

std::string default_cors_origin_pattern() {
  const std::string g = "[0-9]{1,3}";
  return "https?://(zentill\\.localhost|10\\." + g + "\\." + g + "\\." + g + "|127\\." + g + "\\." + g + "\\." + g +
         "|192\\.168\\." + g + "\\." + g + "|172\\.(1[6-9]|2[0-9]|3[0-1])\\." + g + "\\." + g + ")(:[0-9]+)?";
}

std::vector<std::string> detail::_parse_cors_origins(const std::optional<std::string>& raw) {
  if (!raw) return default_cors_origins();
  std::string_view text = env::trim_ascii(*raw);
  if (text.empty()) return default_cors_origins();
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = env::trim_ascii(text.substr(0, comma));
    while (!item.empty() && item.back() == '/') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return default_cors_origins();
  return out;
}

fs::path detail::_resolve_frontend_dist(const std::optional<std::string>& env_value,
                                        const std::optional<fs::path>& bundle_dir, const fs::path& base_dir) {
  if (env_value) {
    auto v = env::trim_ascii(*env_value);
    if (!v.empty()) return fs::absolute(fs::path(std::string(v))).lexically_normal();
  }
  std::error_code ec;
  if (bundle_dir) {
    fs::path candidate = *bundle_dir / "frontend" / "dist";
    if (fs::exists(candidate, ec)) return candidate;
  }
  return (base_dir.parent_path() / "frontend" / "dist").lexically_normal();
}

Settings read_settings(const fs::path& base_dir) {
  Settings s;
  s.enable_telegram_polling = detail::_env_flag("ENABLE_TELEGRAM_POLLING", true);
  s.auto_apply_sqlite_compatibility = detail::_env_flag("AUTO_APPLY_SQLITE_COMPATIBILITY", true);
  s.cors_origins = detail::_parse_cors_origins(env::get("CORS_ALLOWED_ORIGINS"));
  if (auto pattern = env::get("CORS_ALLOWED_ORIGIN_REGEX")) {
    // Set but empty: no origin matches by pattern.
    if (!pattern->empty()) s.cors_pattern = *pattern;
  } else {
    s.cors_pattern = default_cors_origin_pattern();
  }
  s.frontend_dir = detail::_resolve_frontend_dist(env::get("ZENTILL_FRONTEND_DIST"), std::nullopt, base_dir);
  s.mobile_react_file = s.frontend_dir / "mobile.html";
  s.auth = routers::read_auth_settings();
  return s;
}

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether a path exists, looked at again at most once a second: the root document is polled
// hard, and a front end built meanwhile still shows within a second.
class ExistenceProbe {
 public:
  explicit ExistenceProbe(fs::path path) : path_(std::move(path)) {}
  bool operator()() {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_check_) {
      exists_ = path_exists(path_);
      next_check_ = now + std::chrono::seconds(1);
    }
    return exists_;
  }

 private:
  fs::path path_;
  std::chrono::steady_clock::time_point next_check_{};
  bool exists_ = false;
};

// What the lifespan holds between the start and the stop: the engine it prepares, the polling
// task it starts and stops, both on the loop's thread, and the Telegram runtime the task runs on.
struct Lifespan {
  db::Engine engine;
  routers::telegram_polling::Task polling;
  const telegram_alerts::Runtime& telegram;
};

void lifespan_start(Lifespan& lifespan, const Settings& settings, unsigned short port, const http::Loop& loop) {
  // Throws on failure: the process then ends before it listens.
  schema_upgrade::prepare_database(lifespan.engine, settings.auto_apply_sqlite_compatibility);
  {
    db::Session session = lifespan.engine.session();
    // A store without its type's categories (a file from before they were seeded at setup) gets them.
    if (launcher_service::ensure_store_categories(session)) session.commit();
    // The accounts the head check of a large body reads on the loop.
    auth_service::load_accounts(session);
  }
  runtime_status_service::set_listening_port(port);
  log::line("local HTTPS/WSS mode active on port " + std::to_string(port) +
            "; public tunnel runtime is disabled.");
  if (!settings.enable_telegram_polling) {
    log::line("Telegram polling disabled by ENABLE_TELEGRAM_POLLING=false.");
  } else if (env::get("TELEGRAM_BOT_TOKEN").value_or("").empty()) {
    log::line("Telegram polling enabled, but TELEGRAM_BOT_TOKEN is not configured.");
  } else {
    lifespan.polling.start(loop, lifespan.engine.opener(), lifespan.telegram);
  }
}

// Cancels the polling task: its pause ends and a poll in flight is abandoned.
void lifespan_stop(Lifespan& lifespan) {
  lifespan.polling.stop();
  runtime_status_service::set_listening_port(0);
}

}  // namespace

std::unique_ptr<http::App> create_app(const Settings& settings, const db::Engine& engine,
                                      const telegram_alerts::Runtime& telegram) {
  auto app = std::make_unique<http::App>();
  app->cors.emplace(settings.cors_origins, settings.cors_pattern);
  // The launcher API answers cross-origin pages only when they are the launcher's own web view.
  app->cors->restrict_path("/launcher", routers::kLauncherWebViewOrigins);
  const db::SessionOpener open = engine.opener();
  app->session_factory = [open] { return std::make_shared<db::Session>(open()); };
  auto lifespan = std::make_shared<Lifespan>(Lifespan{engine, {}, telegram});
  app->on_start = [lifespan, settings, loop = &app->loop](unsigned short port) {
    lifespan_start(*lifespan, settings, port, *loop);
  };
  // The logins' record and turns: when the stop begins, logins still waiting are answered as
  // stopping (at once, not at the end of the stop) and nothing more is handed to the hashing
  // workers.
  auto login_limit = std::make_shared<routers::LoginFailureLimit>();
  app->on_stopping = [login_limit] { login_limit->close(); };
  app->on_stop = [lifespan] { lifespan_stop(*lifespan); };

  auto& r = app->router;
  if (path_exists(settings.frontend_dir)) r.mount("/frontend-react", http::static_files(settings.frontend_dir, true));
  routers::register_auth_routes(r, settings.auth, login_limit);
  routers::register_users_routes(r);
  routers::register_products_routes(r);
  routers::register_categories_routes(r);
  routers::register_sessions_routes(r);
  routers::register_invoices_routes(r, open, telegram);
  routers::register_reports_routes(r, telegram);
  routers::register_returns_routes(r);
  routers::register_attendance_routes(r, telegram);
  routers::register_suppliers_routes(r);
  routers::register_purchases_routes(r);
  routers::register_inventory_routes(r);
  routers::register_customers_routes(r, telegram);
  routers::register_system_settings_routes(r);
  routers::register_launcher_routes(r, routers::read_launcher_router_settings(), telegram);

  const fs::path frontend_dir = settings.frontend_dir;
  const fs::path mobile_file = settings.mobile_react_file;
  auto desktop_built = std::make_shared<ExistenceProbe>(frontend_dir);
  auto mobile_built = std::make_shared<ExistenceProbe>(mobile_file);
  // The answer depends only on which front ends are built: its four forms are made once.
  auto root_answers = std::make_shared<std::array<http::Response, 4>>();
  for (int form = 0; form < 4; ++form) {
    http::Json doc = {{"status", "ok"}};
    if (form & 1) doc["frontend_react"] = "/frontend-react/";
    if (form & 2) doc["mobile_react"] = "/mobile-react/";
    (*root_answers)[static_cast<std::size_t>(form)] = http::json_response(doc);
  }
  // Answered on the loop: it reads nothing but the answers made above.
  r.get("/", http::placed(http::Placement::loop, [desktop_built, mobile_built, root_answers](http::Request&) {
    const int form = ((*desktop_built)() ? 1 : 0) | ((*mobile_built)() ? 2 : 0);
    const http::Response& answer = (*root_answers)[static_cast<std::size_t>(form)];
    http::Response response;
    response.content_type = answer.content_type;
    response.body = answer.body;
    return response;
  }));
  const auto runtime = std::make_shared<const runtime_status_service::RuntimeContext>(
      runtime_status_service::runtime_context(settings.enable_telegram_polling,
                                              settings.auto_apply_sqlite_compatibility, frontend_dir, mobile_file,
                                              open));
  routers::register_health_routes(r, runtime);

  auto mobile_react = [mobile_file](http::Request&) -> http::Response {
    std::error_code ec;
    if (!fs::is_regular_file(mobile_file, ec)) throw http::HttpError(404, "واجهة الموبايل الحديثة غير مبنية بعد");
    std::ifstream in(mobile_file, std::ios::binary);
    return http::html_response(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  r.get("/mobile-react", mobile_react);
  r.get("/mobile-react/", mobile_react);
  routers::register_certificate_routes(r, runtime);
  routers::register_network_routes(r, runtime);
  routers::register_websocket_route(*app, open);

  return app;
}

namespace {

http::Runner runner_of(const async::PoolRunner& pool) {
  return [pool](std::function<void()> work, std::function<void()> done) { pool.run(std::move(work), std::move(done)); };
}

}  // namespace

void run_handlers_on(http::App& app, telegram_alerts::Runtime& telegram, const Pools& pools) {
  app.readers = runner_of(pools.readers);
  app.checks = runner_of(pools.checks);
  // The reports' own workers, shared with the long reads that routes hand on to them.
  app.long_readers = runner_of(pools.report_readers);
  app.large_bodies = runner_of(pools.large_bodies);
  app.slow = runner_of(pools.slow);
  app.hashing = runner_of(pools.hashing);
  app.writer = [writer = pools.writer](std::function<void()> work, std::function<void()> done) {
    writer.run(std::move(work), std::move(done));
  };
  app.grouped_writer = [writer = pools.writer](std::function<void(db::Connection&)> work,
                                               std::function<void(bool)> done) {
    writer.run_grouped(std::move(work), std::move(done));
  };
  telegram.run_on(pools.telegram_workers);
}

}  // namespace zentill::backend_app
