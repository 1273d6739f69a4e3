/*
 * Maps the purchase-invoice URLs onto purchase_service calls, each behind the manager check. Reads
 * run under deps::guarded and return the service's JSON directly; changes run under deps::writing.
 * Creating, updating and confirming all end in deps::committed with purchase_answer and the
 * invoice id, so they name the same document builder that reading a single purchase uses, while
 * cancelling answers with a plain ok object.
 */
#include "routers/purchases.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/purchasing_schemas.hpp"
#include "services/stock/purchase_service.hpp"

namespace zentill::routers {

namespace {

using records::Issues;

}  // namespace

void register_purchases_routes(http::Router& router) {
  router.get("/purchases", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const auto status = deps::query(req, issues, "status", records::nullable(records::text()), std::nullopt);
               const auto supplier =
                   deps::query(req, issues, "supplier_id", records::nullable(records::integer()), std::nullopt);
               // Has to run before `*status` and `*supplier` are unwrapped. Raising after both
               // reads also lets one reply report a bad status and a bad supplier_id together.
               issues.raise_if_any();
               return http::json_response(purchase_service::list_purchases(req.db(), *status, *supplier));
             }));

  router.post("/purchases",
              deps::writing(deps::require_manager, deps::body_of(schemas::PurchaseCreate::record),
                            [](http::Request& req, const models::User& user, const schemas::PurchaseCreate& in) {
                              // The draft is created while the arguments are evaluated, so its row
                              // is written before deps::committed is entered; the returned id
                              // tells it which purchase to answer with.
                              return deps::committed(req, purchase_service::purchase_answer, purchase_service::create_purchase_draft(req.db(), in, user.id));
                            }));

  router.get("/purchases/{purchase_id}",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(purchase_service::purchase_answer(req.db(), deps::path_id(req, "purchase_id")));
             }));

  router.put("/purchases/{purchase_id}",
             deps::writing(deps::require_manager, deps::id_and_body("purchase_id", schemas::PurchaseUpdate::record),
                           [](http::Request& req, const models::User&, const auto& in) {
                             // The invoice is chosen by the id in the path, and the body supplies
                             // just the new content.
                             purchase_service::update_purchase_draft(req.db(), in.id, in.body);
                             return deps::committed(req, purchase_service::purchase_answer, in.id);
                           }));

  router.post("/purchases/{purchase_id}/confirm",
              deps::writing(deps::require_manager, [](http::Request& req, const models::User& user) {
                const auto id = deps::path_id(req, "purchase_id");
                purchase_service::confirm_purchase(req.db(), id, user.id);
                return deps::committed(req, purchase_service::purchase_answer, id);
              }));

  router.post("/purchases/{purchase_id}/cancel",
              deps::writing(deps::require_manager, [](http::Request& req, const models::User&) {
                purchase_service::cancel_purchase(req.db(), deps::path_id(req, "purchase_id"));
                return http::json_response({{"ok", true}});
              }));
}

}  // namespace zentill::routers
