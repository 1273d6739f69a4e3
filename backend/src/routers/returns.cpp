/*
 * Connects the two return routes to return_service, for any logged-in user. The user is passed
 * into both service calls, since the guard here asks for no particular role. Creating a return
 * runs under deps::writing and finishes through deps::committed.
 */
#include "routers/returns.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale/return_service.hpp"

namespace zentill::routers {

void register_returns_routes(http::Router& router) {
  // The write lock before the first read; the user is read again inside it.
  router.post("/returns", deps::writing(deps::get_current_user, deps::body_of(schemas::ReturnCreate::record),
                                        [](http::Request& req, const models::User& user, const schemas::ReturnCreate& in) {
                                          // create_return runs first, as an argument, and its
                                          // result selects the return that return_answer
                                          // describes.
                                          return deps::committed(req, return_service::return_answer,
                                                                 return_service::create_return(req.db(), user, in));
                                        }));

  router.get("/returns/invoice/{invoice_id}",
             deps::guarded(deps::get_current_user, [](http::Request& req, const models::User& user) {
               const auto id = deps::path_id(req, "invoice_id");
               return http::json_response(return_service::get_invoice_returns(req.db(), user, id));
             }));
}

}  // namespace zentill::routers
