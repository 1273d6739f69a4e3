/*
 * Connects the launcher's HTTP routes to the services for setup, store profile, Telegram and
 * administrator recovery. A typical handler parses the body through a schema record, passes the
 * request's database handle to a service and writes the result out through another record. For
 * hashing, Bot API calls and address detection, a handler closes any database handle it has
 * opened, runs one lambda off the loop and answers from a second lambda, which asks for the
 * database again if it needs it. State reaches these lambdas only through their captures. The
 * settings are read once and shared read-only by the handlers that use them.
 */
#include "routers/launcher.hpp"
#include "routers/launcher_detail.hpp"

#include "store/database.hpp"
#include "framework/env/env.hpp"
#include "framework/http/static_files.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "routers/deps.hpp"
#include "links/web_view_origins.hpp"
#include "schemas/launcher_schemas.hpp"
#include "services/accounts/admin_recovery_service.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "services/store/launcher_service.hpp"
#include "services/store/launcher_setup_service.hpp"
#include "services/store/launcher_telegram_service.hpp"
#include "services/store/local_ssl_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "services/store/runtime_status_service.hpp"
#include "links/telegram_answer.hpp"
#include "telegram/alerts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

namespace zentill::routers {

namespace fs = std::filesystem;
namespace setup_svc = launcher_setup_service;
namespace store_tg = launcher_telegram_service;
namespace manager_tg = manager_telegram_service;

namespace launcher {

namespace {

constexpr std::array<std::string_view, 4> kLoopbackPeers = {"localhost", "::1", "127.0.0.1", "::ffff:127.0.0.1"};
// Compared with the result of extension_of, so an entry needs its leading dot and lower-case
// letters: Logo.PNG is accepted through ".png".
constexpr std::array<std::string_view, 7> kLogoExtensions = {".gif", ".ico", ".jpg", ".jpeg", ".png", ".svg", ".webp"};
// An SVG logo is a document that could carry scripts: it is only ever to be shown as an image.
constexpr const char* kSvgPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

std::string trimmed_lower(std::string_view text) { return unicode::lower(unicode::trim(text)); }

// The comparison is exact: unlike the peer and the marker header, an origin is neither trimmed nor
// lower-cased, so a trailing slash or another port makes it a different origin.
bool is_web_view_origin(std::string_view origin) {
  const auto& allowed = kLauncherWebViewOrigins;
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

bool starts_with_path(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    // The end test must come first: a candidate shorter than the root runs out here, and its end
    // iterator must not be dereferenced.
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();  // strictly below the root
}

// The extension from the last dot of the file name, lower-cased ("" without a dot).
std::string extension_of(const fs::path& file) {
  // Differs from fs::path::extension for a name that starts with its only dot: ".png" gives ".png"
  // here, where the library gives an empty extension. "shop.v2.PNG" gives ".png".
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return unicode::lower(std::string_view(name).substr(dot));
}

http::Response logo_file_response(const fs::path& file) {
  auto answer = http::file_response(file);
  // The file can disappear between resolve_logo and this read, so an empty answer becomes the same
  // 404 as a logo that was never found.
  if (!answer) throw http::HttpError(404, kLogoFileMissing);
  http::Response r = std::move(*answer);
  // Keeps a browser to the declared content type, so that a file with an image extension but other
  // content is not run as a page or script.
  r.set_header("X-Content-Type-Options", "nosniff");
  if (extension_of(file) == ".svg") r.set_header("Content-Security-Policy", kSvgPolicy);
  return r;
}

// The stored logo path as a regular file inside the logo folder, symbolic links resolved.
std::optional<fs::path> resolve_logo(const fs::path& logo_dir, const std::string& stored) {
  // The system would read the name only up to a NUL: such a stored path names no file.
  if (stored.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // The root is resolved as well as the target. If the logo folder itself is reached through a
  // link, comparing a resolved target with an unresolved root would refuse valid logos. A logo
  // folder that does not exist yet ends here with no file.
  const fs::path root = fs::canonical(logo_dir, ec);
  if (ec) return std::nullopt;
  // A relative path is taken from the working folder.
  const fs::path absolute = fs::absolute(fs::path(stored), ec);
  if (ec) return std::nullopt;
  // canonical fails on a path that does not exist, so a missing logo returns nullopt here. It also
  // removes ".." and follows links, which is why the containment test must come after it: a link
  // inside the folder that points outside is then judged by its real place.
  const fs::path target = fs::canonical(absolute, ec);
  if (ec) return std::nullopt;
  if (!starts_with_path(root, target)) return std::nullopt;
  // Refuses a folder below the root. On an error the call returns false, so ec needs no test of
  // its own.
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

}  // namespace

// Returns normally when the request may go on and throws a 403 otherwise. The address is judged
// first, so a caller on another machine gets kLocalOnly whatever headers it sends.
void require_launcher_access(const http::Request& request) {
  const std::string peer = trimmed_lower(request.peer_address);
  if (std::find(kLoopbackPeers.begin(), kLoopbackPeers.end(), peer) == kLoopbackPeers.end())
    throw http::HttpError(403, kLocalOnly);
  const auto marker = request.header("x-zentill-launcher");
  if (!marker || trimmed_lower(*marker) != "true") throw http::HttpError(403, kNotLauncherRequest);
  // Walks all headers instead of looking one up, so a second Origin header is tested too. A
  // request without Origin passes, as the marker was already required above. The name test is
  // case-sensitive and relies on header names being held in lower case.
  for (const auto& [name, value] : request.headers) {
    if (name == "origin" && !is_web_view_origin(value)) throw http::HttpError(403, kNotLauncherRequest);
  }
}

http::Json detail::_runtime_payload(const fs::path& code_dir) {
  // Taken by the exists call below so that a file system error reads as "not built" instead of
  // throwing and failing the whole status answer.
  std::error_code ec;
  http::Json out = http::Json::object();
  out["database_backend"] = runtime_status_service::database_backend(env::get("DATABASE_URL").value_or(""));
  // The fallback applies when the variable is not set.
  out["app_timezone"] = env::get("APP_TIMEZONE").value_or("Asia/Jerusalem");
  // With code_dir /opt/shop/backend this looks for /opt/shop/frontend/dist. The path must not end
  // in a slash, because parent_path would then only drop the slash and leave /opt/shop/backend.
  out["frontend_built"] = fs::exists(code_dir.parent_path() / "frontend" / "dist", ec);
  // Only the presence of a value is put in the answer, so the token stays out of it.
  out["telegram_bot_configured"] = env::get_trimmed("TELEGRAM_BOT_TOKEN").has_value();
  return out;
}

fs::path store_logo_dir(const std::optional<fs::path>& app_data_dir) {
  // The same application-data folder as the local certificates.
  return local_ssl_service::paths_for(app_data_dir).ssl_dir.parent_path() / "uploads" / "logo";
}

}  // namespace launcher

namespace {

namespace recovery = admin_recovery_service;

// Out is a schema type whose static record() describes the answer. It must be named at the call,
// since it cannot be deduced from the JSON content.
template <class Out>
http::Response shaped(const http::Json& content) {
  return http::json_response(records::shape(Out::record(), content));
}

// Each step that needs bcrypt or the Telegram send is split: a short write transaction that checks
// and reserves, the slow part off the loop with no transaction open, and a second transaction that
// re-reads what it relies on. Tries and audit entries are committed before a refusal answers.
void register_admin_recovery_routes(http::Router& router, const telegram_alerts::Runtime& telegram) {
  using launcher::guarded;

  // The installation id is read from the environment on each request and handed to the first
  // service call of each recovery route. The finishing calls do not take it again; they work from
  // the object that the first call returned.
  router.get("/launcher/admin-recovery/status", guarded([](http::Request& req) {
               return shaped<schemas::AdminRecoveryStatusOut>(
                   recovery::get_recovery_status(req.db(), recovery::installation_id_from_env()));
             }));

  router.post("/launcher/admin-recovery/request-otp", guarded([&telegram](http::Request& req) {
                // Held by shared_ptr because both the sending lambda and the completion use the
                // same request object, and the completion must be able to move a member out of it.
                // Both lambdas share ownership, so it lives until the last of them is gone.
                auto request = std::make_shared<recovery::OtpRequest>(
                    recovery::begin_otp_request(req.db(), recovery::installation_id_from_env()));
                req.close_db();
                return after_telegram<recovery::OtpDelivery>(
                    telegram, [&telegram, request] { return recovery::deliver_otp(telegram, *request); },
                    [&req, request](recovery::OtpDelivery delivery) {
                      // The next request may send once this one has stored its outcome.
                      const auto sending = std::move(request->sending);
                      // The local taken above is destroyed only after this return expression has
                      // been evaluated, so it is held through the whole write and is released even
                      // if the write throws. Moving the release before in_write would let another
                      // send start before this outcome is stored.
                      return shaped<schemas::AdminRecoveryOtpRequestOut>(
                          deps::in_write(req, [&] { return recovery::finish_otp_request(req.db(), *request, delivery); }));
                    });
              }));

  router.post("/launcher/admin-recovery/verify-otp", guarded([](http::Request& req) {
                const auto in = records::parse_body(schemas::AdminRecoveryOtpVerifyIn::record(), req.json());
                // The returned try carries what the check needs, so check_otp can run without a
                // database. It is captured by value in both lambdas because this handler has
                // returned before they finish.
                const recovery::OtpTry attempt = deps::in_write(
                    req, [&] { return recovery::reserve_otp_try(req.db(), in.otp, recovery::installation_id_from_env()); });
                req.close_db();
                // Three steps in a fixed order: the check runs on the hashing pool, its result
                // goes to the completion, and finish_otp_try receives both the reserved try and
                // the check. The verdict is therefore recorded against the try it belongs to.
                return http::after_off_loop<recovery::OtpCheck>(req, 
                    [attempt] { return recovery::check_otp(attempt); },
                    [&req, attempt](recovery::OtpCheck check) {
                      return shaped<schemas::AdminRecoveryOtpVerifyOut>(
                          deps::in_write(req, [&] { return recovery::finish_otp_try(req.db(), attempt, check); }));
                    }, http::Pool::hashing);
              }));

  router.post("/launcher/admin-recovery/verify-secret", guarded([](http::Request& req) {
                const auto in = records::parse_body(schemas::AdminRecoverySecretVerifyIn::record(), req.json());
                // Same course as verify-otp, but the caller must also present a recovery token
                // along with the answer, and both are judged together in the one reserved try.
                const recovery::SecretTry attempt = deps::in_write(req, [&] {
                  return recovery::reserve_secret_try(req.db(), in.recovery_token, in.answer,
                                                      recovery::installation_id_from_env());
                });
                req.close_db();
                return http::after_off_loop<recovery::SecretCheck>(req, 
                    [attempt] { return recovery::check_secret(attempt); },
                    [&req, attempt](recovery::SecretCheck check) {
                      return shaped<schemas::AdminRecoverySecretVerifyOut>(
                          deps::in_write(req, [&] { return recovery::finish_secret_try(req.db(), attempt, check); }));
                    }, http::Pool::hashing);
              }));

  router.post("/launcher/admin-recovery/reset", guarded([](http::Request& req) {
                const auto in = records::parse_body(schemas::AdminRecoveryResetIn::record(), req.json());
                // The plan takes the token, the new password and the optional change of user name
                // from the body; nothing below reads the body again. finish_reset gets this plan
                // together with the result of check_reset, so the two must come from the same
                // request.
                const recovery::ResetPlan plan = recovery::begin_reset(
                    req.db(), in.recovery_token, in.new_password, in.new_username, recovery::installation_id_from_env());
                req.close_db();
                return http::after_off_loop<recovery::ResetCheck>(req, 
                    [plan] { return recovery::check_reset(plan); },
                    [&req, plan](recovery::ResetCheck check) {
                      return shaped<schemas::AdminRecoveryResetOut>(
                          deps::in_write(req, [&] { return recovery::finish_reset(req.db(), plan, check); }));
                    }, http::Pool::hashing);
              }));
}

}  // namespace

// The logo folder is worked out here once, so a later change of the environment does not move it.
// The address function is stored uncalled, which lets network-info run it per request and lets a
// caller supply another one.
LauncherRouterSettings read_launcher_router_settings() {
  LauncherRouterSettings s;
  s.logo_dir = launcher::store_logo_dir(runtime_status_service::app_data_dir_from_env());
  s.code_dir = database::base_dir();
  s.lan_ip = [] { return local_ssl_service::get_lan_ip(); };
  return s;
}

void register_launcher_routes(http::Router& router, LauncherRouterSettings settings,
                              const telegram_alerts::Runtime& telegram) {
  using launcher::guarded;
  // The handlers outlive this function, so they hold the settings through a shared_ptr. The const
  // lets them read the one copy at the same time without locking.
  const auto shared = std::make_shared<const LauncherRouterSettings>(std::move(settings));

  // The runtime part is built per request and moved into the service, which combines it with the
  // database content.
  router.get("/launcher/status", guarded([shared](http::Request& req) {
               http::Json runtime = launcher::detail::_runtime_payload(shared->code_dir);
               const http::Json content = launcher_service::get_launcher_status(req.db(), std::move(runtime));
               return http::json_response(records::shape(schemas::LauncherStatusOut::record(), content));
             }));

  // Registered without guarded, so any peer that can reach the server gets this answer. A field
  // added to it becomes readable from other machines.
  router.get("/launcher/public-storefront", [](http::Request& req) {
    const http::Json content = launcher_service::get_public_storefront(req.db());
    return http::json_response(records::shape(schemas::StorefrontOut::record(), content));
  });

  // The query (?v=...) is ignored: it only makes each profile revision a new address.
  router.get("/launcher/store-logo", [shared](http::Request& req) {
    const auto store = launcher_service::get_store_profile(req.db());
    req.close_db();
    // No store, no logo path and a path of blanks all become the empty string, and so give the
    // same "unavailable" 404. A path that is set but leads to no usable file gives
    // kLogoFileMissing instead.
    const std::string stored = store && store->logo_path ? std::string(unicode::trim(*store->logo_path)) : "";
    if (stored.empty()) throw http::HttpError(404, launcher::kLogoUnavailable);
    const auto file = launcher::resolve_logo(shared->logo_dir, stored);
    if (!file) throw http::HttpError(404, launcher::kLogoFileMissing);
    // Taken from the resolved target, not from the stored name: a link logo.png that leads to
    // notes.txt in the same folder is judged as ".txt" and refused.
    const std::string ext = launcher::extension_of(*file);
    if (std::find(launcher::kLogoExtensions.begin(), launcher::kLogoExtensions.end(), ext) ==
        launcher::kLogoExtensions.end())
      throw http::HttpError(404, launcher::kLogoFormatUnsupported);
    return launcher::logo_file_response(*file);
  });

  // ---- first-time setup ----------------------------------------------------------------------
  // The hashes are made off the loop with no transaction open; setup_store then re-runs every
  // check inside its one write transaction.
  router.post("/launcher/setup", guarded([](http::Request& req) {
                const auto in = records::parse_body(schemas::StoreProfileSetup::record(), req.json());
                // Converted once to the service's type; both lambdas below capture copies, so the
                // off-loop hashing does not touch the request.
                const setup_svc::StoreSetup setup = in;
                // Refusals answer before any hashing.
                setup_svc::check_setup(req.db(), setup);
                req.close_db();
                return http::after_off_loop<setup_svc::SetupSecrets>(req, 
                    [setup] { return setup_svc::hash_setup_secrets(setup); },
                    [&req, setup](setup_svc::SetupSecrets secrets) {
                      // The early check_setup ran before the hashing, and another setup may have
                      // finished meanwhile. The decision that counts is therefore the one made
                      // here under the write.
                      const setup_svc::SetupResult result =
                          deps::in_write(req, [&] { return setup_svc::setup_store(req.db(), setup, secrets); });
                      return http::json_response(records::write(schemas::store_profile_out(result.store)));
                    }, http::Pool::hashing);
              }));

  // The bot user name may need the Bot API (getMe): it is fetched on the Telegram pool, and the
  // database work runs back on the loop.
  auto with_bot_username = [&telegram](std::function<http::Response(std::optional<std::string>)> then) {
    // The name arrives as an optional, and each route passes it on to its service even when it is
    // empty. The continuation does the database work, so a handler using this helper should not
    // open the database before calling it. The runtime is captured by reference and must outlive
    // the routes.
    return after_telegram<std::optional<std::string>>(
        telegram, [&telegram] { return telegram_alerts::get_bot_username_sync(telegram); }, std::move(then));
  };

  // POST and GET on this path answer with the same record; the difference is that POST calls the
  // ensure function and GET only asks for the status.
  router.post("/launcher/setup/manager-telegram-link", guarded([with_bot_username](http::Request& req) {
                return with_bot_username([&req](std::optional<std::string> bot) {
                  const http::Json content = manager_tg::ensure_manager_telegram_setup_link(req.db(), bot);
                  return http::json_response(records::shape(schemas::ManagerTelegramSetupStatusOut::record(), content));
                });
              }));

  router.get("/launcher/setup/manager-telegram-link", guarded([with_bot_username](http::Request& req) {
               return with_bot_username([&req](std::optional<std::string> bot) {
                 const http::Json content = manager_tg::get_manager_telegram_setup_status(req.db(), bot);
                 return http::json_response(records::shape(schemas::ManagerTelegramSetupStatusOut::record(), content));
               });
             }));

  // ---- administrator recovery --------------------------------------------------------------------
  register_admin_recovery_routes(router, telegram);

  router.get("/launcher/store-profile", guarded([](http::Request& req) {
               const auto store = launcher_service::get_store_profile(req.db());
               if (!store) throw http::HttpError(404, launcher::kStoreNotInitialized);
               return http::json_response(records::write(schemas::store_profile_out(*store)));
             }));

  router.get("/launcher/network-info", guarded([shared](http::Request& req) {
               const int port = launcher_service::get_server_port(req.db());
               // No transaction stays open while the addresses are detected.
               req.close_db();
               // The function is copied out so that the worker lambda holds its own copy, and the
               // port is captured as a plain number. Neither lambda uses the request or its
               // database.
               auto lan_ip = shared->lan_ip;
               return http::after_off_loop<std::string>(req, [lan_ip] { return lan_ip(); }, [port](std::string ip) {
                 const std::string base = "https://" + ip + ":" + std::to_string(port);
                 http::Json out = http::Json::object();
                 out["lan_ip"] = ip;
                 out["desktop_url"] = base + "/frontend-react/";
                 out["mobile_url"] = base + "/mobile-react/";
                 return http::json_response(out);
               });
             }));

  router.put("/launcher/store-profile", guarded([](http::Request& req) {
               const auto in = records::parse_body(schemas::StoreProfileUpdate::record(), req.json());
               // The body is parsed before the write begins, so a malformed one never occupies the
               // writer. The updated profile is returned by value and shapes the answer after
               // in_write is done.
               const models::StoreProfile store =
                   deps::in_write(req, [&] { return launcher_service::update_store_profile(req.db(), in); });
               return http::json_response(records::write(schemas::store_profile_out(store)));
             }));

  router.get("/launcher/telegram", guarded([with_bot_username](http::Request& req) {
               return with_bot_username([&req](std::optional<std::string> bot) {
                 const http::Json content = store_tg::get_telegram_settings(req.db(), bot);
                 return http::json_response(records::shape(schemas::TelegramLauncherSettingsOut::record(), content));
               });
             }));

  router.put("/launcher/telegram", guarded([with_bot_username](http::Request& req) {
               // The body is checked before the Bot API is asked anything.
               const auto in = records::parse_body(schemas::TelegramLauncherSettingsUpdate::record(), req.json());
               // The parsed body is captured by value because the handler returns while the bot
               // name is still being fetched.
               return with_bot_username([&req, in](std::optional<std::string> bot) {
                 const http::Json content = store_tg::update_telegram_settings(
                     req.db(), in.telegram_enabled, in.telegram_auto_send, in.telegram_mode, bot);
                 return http::json_response(records::shape(schemas::TelegramLauncherSettingsOut::record(), content));
               });
             }));

  router.get("/launcher/customers", guarded([](http::Request& req) {
               http::Json rows = http::Json::array();
               for (const models::Customer& c : customer_telegram_service::list_customers(req.db())) {
                 schemas::LauncherCustomerRow row;
                 row.id = c.id;
                 row.customer_name = c.customer_name;
                 row.phone_number = c.phone_number;
                 // The chat id leaves the server only in masked form. A customer without one is
                 // masked as an empty string, so the row is built the same way.
                 row.telegram_chat_id = manager_telegram_service::mask_chat_id(
                     c.telegram_chat_id.value_or(""), manager_telegram_service::ShortChatId::hidden);
                 row.telegram_activation_status = c.telegram_activation_status;
                 rows.push_back(records::write(row));
               }
               return http::json_response(rows);
             }));

  router.post("/launcher/telegram/test", guarded([&telegram](http::Request& req) {
                const auto in = records::parse_body(schemas::TelegramLauncherTestPayload::record(), req.json());
                auto customer = models::find<models::Customer>(req.db(), in.customer_id);
                if (!customer) throw http::HttpError(404, launcher::kCustomerNotFound);
                // Must run before the status test below, which then sees whatever this call leaves
                // on the loaded customer.
                customer_telegram_service::ensure_customer_status_fresh(*customer);
                const std::string chat(unicode::trim(customer->telegram_chat_id.value_or("")));
                // Both conditions are needed: an activated customer may have a blank chat id, and
                // a stored chat id may belong to a customer who is not activated. Either case
                // answers 400 before anything is sent.
                if (chat.empty() || customer->telegram_activation_status != "activated") {
                  throw http::HttpError(400, launcher::kCustomerNotActivated);
                }
                req.close_db();  // nothing is written, and no transaction waits on the Bot API
                return after_telegram<bool>(
                    telegram,
                    [&telegram, chat] {
                      // Works from the copied chat text, since the database is closed by now and
                      // the customer object is not captured.
                      return telegram_alerts::send_message_to_chat_sync(telegram, chat, store_tg::test_message_text());
                    },
                    [](bool sent) {
                      // A failed send is reported as 503, so the page can tell it from the 400 for
                      // a customer who cannot be messaged.
                      if (!sent) throw http::HttpError(503, launcher::kTestMessageNotSent);
                      return http::json_response({{"ok", true}});
                    });
              }));

  // Needs no database.
  router.get("/launcher/category-templates/{store_type}", guarded([](http::Request& req) {
               const std::string& store_type = deps::path_text(req, "store_type");
               http::Json out = http::Json::object();
               // The type is echoed as it came in the path, and the same text goes to the
               // suggestion lookup without a check here.
               out["store_type"] = store_type;
               out["suggestions"] = store_types::get_category_suggestions(store_type);
               return http::json_response(out);
             }));
}

}  // namespace zentill::routers
