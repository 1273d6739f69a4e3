#include "startup.hpp"

#include "services/accounts/auth_service.hpp"
#include "store/database.hpp"
#include "framework/async/workers.hpp"
#include "framework/db/checkpoints.hpp"
#include "framework/db/file_owner.hpp"
#include "framework/env/env.hpp"
#include "framework/http/server.hpp"
#include "framework/log/log.hpp"
#include "app.hpp"
#include "telegram/alerts.hpp"
#include "services/store/local_ssl_service.hpp"
#include "framework/time/zone.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace zentill::startup {

namespace fs = std::filesystem;

namespace {

// Read handlers at once; the writes have their one writer.
constexpr std::size_t kReadWorkers = 4;
// Writes checked at once (guard, body, record), apart from the reads: a sale never queues behind
// another client's long read.
constexpr std::size_t kCheckWorkers = 2;
// Reports at once, apart from the short reads.
constexpr std::size_t kReportWorkers = 2;
// Large bodies parsed and checked at once: few parsed documents are held, and short requests
// never queue behind them.
constexpr std::size_t kLargeBodyWorkers = 2;
// Slow work handlers defer (PDF, key generation, address detection).
constexpr std::size_t kSlowWorkers = 2;
// Password hashes at once. The logins take their turns among themselves and hand these at most
// one check each, so other hashing work (a password change) waits behind few logins.
constexpr std::size_t kHashingWorkers = 2;
static_assert(kHashingWorkers == routers::LoginFailureLimit::kChecksAtOnce);
// Bot API calls at once: the polling loop's long wait holds one, deliveries share the rest.
constexpr std::size_t kTelegramWorkers = 4;

// A program run unpackaged has no bundle folder, so only the first two candidates apply. The
// files are read twice at start: what they skipped is said the first time.
void load_environment_files(bool report) {
  std::vector<std::string> skipped;
  if (auto extra = env::get_trimmed("ZENTILL_ENV_FILE")) env::load_env_file(*extra, &skipped);
  env::load_env_file(database::base_dir() / ".env", &skipped);
  if (!report) return;
  for (const std::string& line : skipped) log::warning(line);
}

unsigned short read_port() {
  std::string text = env::get("PORT").value_or("8000");
  std::string_view t = env::trim_ascii(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  unsigned int port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || port > 65535)
    throw std::runtime_error("PORT must be an integer between 0 and 65535, got: " + text);
  return static_cast<unsigned short>(port);
}

// A whole number of the environment between `least` and `most`, else `fallback` (the
// server's own bounds, which the tests and benches shorten).
std::uint64_t read_bound(const char* name, std::uint64_t least, std::uint64_t most, std::uint64_t fallback) {
  const auto text = env::get_trimmed(name);
  if (!text || text->empty()) return fallback;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || p != text->data() + text->size() || value < least || value > most)
    throw std::runtime_error(std::string(name) + " must be an integer between " + std::to_string(least) + " and " +
                             std::to_string(most) + ", got: " + *text);
  return value;
}

}  // namespace

int main() {
  try {
    // The environment files first (never overriding what the process was given), so that the
    // database and the time zone they name are the ones in effect, and the ones the status reports.
    load_environment_files(true);
    // The store file has one owner at a time: no second server, and no restore or wipe while this
    // one runs (one under way is waited for). Held until the engine has closed its last connection.
    db::FileOwner owner = database::own_store_file(database::database_url());
    // The process's one engine: the app, its pools and its lifespan get it from here, and it closes
    // once they are done (every pool joined).
    db::Engine engine = database::make_engine(database::database_url(), database::Checkpoints::own_thread);
    tz::configure_timezone();
    if (const auto note = tz::unknown_zone_note(tz::timezone_settings())) log::warning(*note);
    // The secret key (refused when missing, the default or short), the files again.
    auth_service::load_secret_key();
    load_environment_files(false);
    // The settings, once the environment is complete.
    backend_app::Settings settings = backend_app::read_settings(database::base_dir());
    // The address to listen on, the app and the certificate pair.
    std::string host = env::get_trimmed("HOST").value_or("127.0.0.1");
    unsigned short port = read_port();
    // The Telegram runtime the routes, the alerts and the polling task reach the Bot API through,
    // started on its pool below; it goes after the pools' owner has joined them, so a worker that
    // took it before the stop still finds it.
    telegram_alerts::Runtime telegram(engine.opener());
    auto app = backend_app::create_app(settings, engine, telegram);
    std::optional<fs::path> app_data_dir;
    if (auto dir = env::get("ZENTILL_APP_DATA_DIR"); dir && !dir->empty()) app_data_dir = fs::path(*dir);
    local_ssl_service::LocalSslState ssl = local_ssl_service::ensure_local_ssl(app_data_dir);
    // The HTTPS server on that address with that pair.
    http::ServerConfig config;
    config.host = host;
    config.port = port;
    config.cert_file = ssl.server_cert_path;
    config.key_file = ssl.server_key_path;
    config.answer_window = std::chrono::seconds(
        read_bound("ZENTILL_ANSWER_WINDOW_SECONDS", 1, 3600, static_cast<std::uint64_t>(config.answer_window.count())));
    config.spill_bytes = read_bound("ZENTILL_SPILL_BUDGET_MIB", 1, 1u << 20, config.spill_bytes >> 20) << 20;
    config.spill_bytes_per_caller = config.spill_bytes / 4;
    // The stop's drain and grace (the launcher kills 15 s after its SIGTERM): shortened by tests,
    // so that a stop takes seconds.
    config.drain_time = std::chrono::seconds(
        read_bound("ZENTILL_STOP_DRAIN_SECONDS", 1, 60, static_cast<std::uint64_t>(config.drain_time.count())));
    config.drain_grace = std::chrono::seconds(
        read_bound("ZENTILL_STOP_GRACE_SECONDS", 1, 60, static_cast<std::uint64_t>(config.drain_grace.count())));
    http::Server server(config, *app);
    // The pools hand their results back to this loop; the polling's pauses are its timers.
    app->loop = server.loop();
    // The WAL's checkpoints, which the engine's connections leave to it.
    db::WalCheckpoints checkpoints(engine.file(),
                                   database::sqlite_connection_options(database::Checkpoints::own_thread), {});
    // Every pool and the writer, each on the heap of this one owner, whose runners the app keeps:
    // they stay safe to call after its stop, which lets late work go.
    async::Workers workers(app->loop.post);
    backend_app::Pools pools;
    pools.readers = workers.pool(kReadWorkers, 0, "db-read");
    pools.checks = workers.pool(kCheckWorkers, 0, "write-check");
    pools.report_readers = workers.pool(kReportWorkers, 0, "db-report");
    pools.large_bodies = workers.pool(kLargeBodyWorkers, 0, "large-body");
    pools.slow = workers.pool(kSlowWorkers, 0, "slow-work");
    pools.hashing = workers.pool(kHashingWorkers, 0, "hashing");
    pools.telegram_workers = workers.pool(kTelegramWorkers, telegram_alerts::kAlertQueueLimit, "telegram");
    pools.writer = workers.writer(engine.pool());
    backend_app::run_handlers_on(*app, telegram, pools);
    log::info("Started server process");
    server.run();
    // The loop has ended, so nothing is left to answer: what waits in a pool is let go, the jobs
    // running finish (a Bot API call in flight is abandoned), and a result that comes back after
    // is let go too. Within the stop's bound whatever was queued; nothing is written after.
    workers.stop();
    log::info("Finished server process");
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zentill::startup
