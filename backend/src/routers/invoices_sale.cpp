// The sale (POST /invoices) and the offline sync (POST /invoices/sync): the guard, the record,
// the sale service, the answer. The guard and the record run on a read worker; the sale itself on
// the database writer, sharing commits with the sales queued beside it; a new sale's answer is
// read back on a worker once that commit has happened (see the placements in the app's start-up).
#include "routers/invoices.hpp"

#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale_service.hpp"

#include <memory>

namespace zentill::routers {

void register_sale_routes(http::Router& router) {
  // The write lock is taken before the sale's first read and the user is read again inside it,
  // so a sale's checks and writes never interleave with another writer.
  router.post("/invoices", [](http::Request& req) -> http::Response {
    deps::get_current_user(req);
    auto in = std::make_shared<const schemas::InvoiceCreate>(
        records::parse_body(schemas::InvoiceCreate::record(), req.json()));
    return http::in_shared_write([&req, in]() -> http::Response {
      auto user = std::make_shared<const models::User>(deps::write_as(req, deps::get_current_user));
      auto sale = std::make_shared<const sale_service::RecordedSale>(sale_service::record_sale(req.db(), *user, *in));
      // Answered only once the shared commit has stored the sale, off the writer.
      return http::after_off_loop<http::Response>(
          [&req, user, sale] {
            http::Response answer = http::json_response(sale_service::sale_answer(req.db(), *sale, *user));
            req.close_db();
            return answer;
          },
          [](http::Response answer) { return answer; });
    });
  });

  router.post("/invoices/sync", [](http::Request& req) -> http::Response {
    deps::get_current_user(req);
    auto batch = std::make_shared<const std::vector<schemas::InvoiceCreate>>(
        records::parse_body_list(schemas::InvoiceCreate::record(), req.json()));
    return http::in_shared_write([&req, batch]() -> http::Response {
      auto user = std::make_shared<const models::User>(deps::write_as(req, deps::get_current_user));
      auto synced = std::make_shared<const sale_service::SyncedBatch>(
          sale_service::sync_offline_invoices(req.db(), *user, *batch));
      // The alerts and the answer only once the shared commit has stored the batch's sales.
      return http::after_off_loop<http::Response>(
          [user, synced] {
            sale_service::start_batch_alerts(*synced, *user);
            return http::json_response(synced->results);
          },
          [](http::Response answer) { return answer; });
    });
  });
}

}  // namespace zentill::routers
