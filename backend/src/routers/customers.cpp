/*
 * Answers the requests about customers and starts their Telegram activation. The reading routes
 * take rows from customer_telegram_service, turn them into JSON and, for the lists, pass them
 * through an output record. The activation route works in stages: check the caller and body,
 * release the database, fetch the bot's name, then write on the writer with the caller checked
 * again. That order keeps the session closed during the fetch.
 */
#include "routers/customers.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "links/telegram_answer.hpp"
#include "telegram/alerts.hpp"

namespace zentill::routers {

namespace {


using json::iso_or_null;
using json::or_null;
// A row with no stored status counts as "inactive", so the answers never carry an empty one.
std::string status_of(const models::Customer& c) {
  return c.telegram_activation_status.empty() ? std::string("inactive") : c.telegram_activation_status;
}

}  // namespace

void register_customers_routes(http::Router& router, const telegram_alerts::Runtime& telegram) {
  // The reading routes never commit: an expired request reads as expired but stays stored as it is.
  router.get("/customers", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               http::Json rows = http::Json::array();
               for (const models::Customer& c : customer_telegram_service::list_customers(req.db())) {
                 http::Json row = http::Json::object();
                 row["id"] = c.id;
                 row["customer_name"] = or_null(c.customer_name);
                 row["phone_number"] = c.phone_number;
                 row["telegram_activation_status"] = status_of(c);
                 // The label is looked up from the defaulted status, so it agrees with the status
                 // field above even when the row stores none.
                 row["telegram_status_label"] = customer_telegram_service::activation_status_label(status_of(c));
                 row["telegram_username"] = or_null(c.telegram_username);
                 row["telegram_activated_at"] = iso_or_null(c.telegram_activated_at);
                 row["created_at"] = iso_or_null(c.created_at);
                 row["updated_at"] = iso_or_null(c.updated_at);
                 rows.push_back(std::move(row));
               }
               return http::json_response(records::shape_list(schemas::CustomerRecordOut::record(), rows));
             }));

  router.get("/customers/search", deps::guarded(deps::get_current_user, [](http::Request& req, const models::User&) {
               records::Issues issues;
               const auto q = deps::query(req, issues, "q", records::text());
               const auto limit = deps::query(req, issues, "limit", records::integer(), std::int64_t{8});
               // Faults in `q` and `limit` are collected first and answered together. Only after
               // this line may either value be dereferenced; a `limit` that was not given is 8.
               issues.raise_if_any();
               http::Json rows = http::Json::array();
               for (const models::Customer& c : customer_telegram_service::search_customers(req.db(), *q, *limit)) {
                 rows.push_back({{"id", c.id},
                                 {"customer_name", or_null(c.customer_name)},
                                 {"phone_number", c.phone_number},
                                 {"telegram_activation_status", status_of(c)}});
               }
               return http::json_response(records::shape_list(schemas::CustomerLookupOut::record(), rows));
             }));

  router.get("/customers/telegram/status",
             deps::guarded(deps::get_current_user, [](http::Request& req, const models::User&) {
               records::Issues issues;
               const auto phone = deps::query(req, issues, "phone", records::text());
               issues.raise_if_any();
               const auto customer = customer_telegram_service::get_customer_by_phone(req.db(), *phone);
               // An unknown phone number is not refused here: the service gets a null pointer and
               // produces the answer for that case too.
               return http::json_response(customer_telegram_service::serialize_customer_status(customer ? &*customer : nullptr));
             }));

  // Checked and read on a worker; the write it ends with is handed on to the writer.
  router.post("/customers/telegram/activation-request", http::placed(http::Placement::checking, deps::signed_in([&telegram](http::Request& req) -> http::Response {
    // The row is dropped on purpose: this call only refuses a caller early, and the write reads
    // the user afresh.
    deps::get_current_user(req);
    const auto in = records::parse_body(schemas::CustomerActivationRequest::record(), req.json());
    req.close_db();  // nothing is held while the bot's name is fetched
    // The steps below may run after this handler has returned, so they hold `in` and the bot's
    // name by value. `req` is held by reference and must live until the last step has answered.
    return after_telegram<std::optional<std::string>>(
        telegram, [&telegram] { return telegram_alerts::get_bot_username_sync(telegram); },
        [&req, in](std::optional<std::string> bot_username) {
          return http::on_writer([&req, in, bot_username] {
            // Begins the write transaction before the user is read, so the caller's check and the
            // stored request belong to one transaction, committed when the step returns.
            return deps::in_write(req, [&] {
              const models::User user = deps::get_current_user(req);  // still there, still active
              return http::json_response(customer_telegram_service::create_activation_request(
                  req.db(), user.id, in.customer_name, in.phone_number, in.session_token, bot_username));
            });
          });
        });
  })));
}

}  // namespace zentill::routers
