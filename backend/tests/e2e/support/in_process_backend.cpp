#include "support/in_process_backend.hpp"

#include "app.hpp"
#include "services/accounts/auth_service.hpp"
#include "framework/time/zone.hpp"
#include "store/database.hpp"
#include "telegram/alerts.hpp"

namespace zentill::e2e {

namespace {

// The pools' sizes are the program's, but for the Telegram pool the alerts of a test need few.
constexpr std::size_t kTelegramWorkers = 2;

}  // namespace

InProcessBackend::InProcessBackend(const std::filesystem::path& folder)
    : key_("SECRET_KEY", std::string(kTestSecretKey)),
      engine_(database::make_engine(database::sqlite_url_for(folder / "zentill.db"))),
      polling_("ENABLE_TELEGRAM_POLLING", std::string("false")),
      telegram_runtime_(engine_.opener()),
      workers_(loop_.post_back()),
      server_(folder / "ssl-home") {
  // The zone the program takes from the environment BackendProcess gives it, which names none.
  tz::configure_timezone(std::nullopt, std::nullopt);
  auth_service::load_secret_key();
  app_ = backend_app::create_app(backend_app::read_settings(folder), engine_, telegram_runtime_);
  backend_app::Pools pools;
  pools.readers = workers_.pool(4, 0, "db-read");
  pools.checks = workers_.pool(2, 0, "write-check");
  pools.report_readers = workers_.pool(2, 0, "db-report");
  pools.large_bodies = workers_.pool(2, 0, "large-body");
  pools.slow = workers_.pool(2, 0, "slow-work");
  pools.hashing = workers_.pool(2, 0, "hashing");
  pools.telegram_workers = workers_.pool(kTelegramWorkers, telegram_alerts::kAlertQueueLimit, "telegram");
  pools.writer = workers_.writer(engine_.pool());
  backend_app::run_handlers_on(*app_, telegram_runtime_, pools);
  server_.start(*app_);
  app_->loop = server_.loop();
  loop_.set(app_->loop.post);
}

InProcessBackend::~InProcessBackend() {
  // As the program stops: the loop ends, then the pools, then the server goes.
  server_.end_loop();
  workers_.stop();
}

HttpReply InProcessBackend::request(const HttpCall& call) const {
  return https_request(server_.port(), server_.root_ca(), call);
}

}  // namespace zentill::e2e
