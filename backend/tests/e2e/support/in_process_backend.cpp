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
      readers_(4, 0, "db-read", loop_.post_back()),
      checks_(2, 0, "write-check", loop_.post_back()),
      report_readers_(2, 0, "db-report", loop_.post_back()),
      large_bodies_(2, 0, "large-body", loop_.post_back()),
      slow_(2, 0, "slow-work", loop_.post_back()),
      hashing_(2, 0, "hashing", loop_.post_back()),
      telegram_(kTelegramWorkers, telegram_alerts::kAlertQueueLimit, "telegram", loop_.post_back()),
      server_(folder / "ssl-home") {
  // The zone the program takes from the environment BackendProcess gives it, which names none.
  tz::configure_timezone(std::nullopt, std::nullopt);
  auth_service::load_secret_key();
  app_ = backend_app::create_app(backend_app::read_settings(folder), engine_, telegram_runtime_);
  writer_ = std::make_unique<async::Writer>(engine_.pool(), loop_.post_back());
  backend_app::run_handlers_on(*app_, {readers_, checks_, report_readers_, large_bodies_, slow_, hashing_,
                                       telegram_runtime_, telegram_, *writer_});
  server_.start(*app_);
  app_->loop = server_.loop();
  loop_.set(app_->loop.post);
}

InProcessBackend::~InProcessBackend() {
  server_.stop();
  writer_->stop();
  backend_app::stop_handlers(*app_, telegram_runtime_);
}

HttpReply InProcessBackend::request(const HttpCall& call) const {
  return https_request(server_.port(), server_.root_ca(), call);
}

}  // namespace zentill::e2e
