// The sale (POST /invoices) and the offline sync (POST /invoices/sync): the guard, the record,
// the sale service, the answer. Both run on the database writer, sharing commits with the sales
// queued beside them (see the placements in the app's start-up).
#include "routers/invoices.hpp"

#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale_service.hpp"

namespace zentill::routers {

void register_sale_routes(http::Router& router) {
  // The write lock is taken before the sale's first read and the user is read again inside it,
  // so a sale's checks and writes never interleave with another writer.
  router.post("/invoices", [](http::Request& req) -> http::Response {
    deps::get_current_user(req);
    const auto in = records::parse_body(schemas::InvoiceCreate::record(), req.json());
    const models::User user = deps::write_as(req, deps::get_current_user);
    return http::json_response(sale_service::create_invoice(req.db(), user, in));
  });

  router.post("/invoices/sync", [](http::Request& req) -> http::Response {
    deps::get_current_user(req);
    const auto batch = records::parse_body_list(schemas::InvoiceCreate::record(), req.json());
    const models::User user = deps::write_as(req, deps::get_current_user);
    return http::json_response(sale_service::sync_offline_invoices(req.db(), user, batch));
  });
}

}  // namespace zentill::routers
