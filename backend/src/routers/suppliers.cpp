/*
 * Registers the supplier endpoints as thin handlers over supplier_service, all behind
 * deps::require_manager. Reads are wrapped in deps::guarded and answer straight from the request's
 * session. Writes are wrapped in deps::writing, which hands the handler its parsed body; they call
 * the service and then pass supplier_answer with the row's id to deps::committed, which builds the
 * answer.
 */
#include "routers/suppliers.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/catalog_schemas.hpp"
#include "services/catalog/supplier_service.hpp"

namespace zentill::routers {

namespace {

using records::Issues;

// Takes a session and an id rather than a supplier because deps::committed calls it later, so the
// answer is read back from the stored row and not echoed from the request.
http::Json supplier_answer(db::Session& session, std::int64_t id) {
  return schemas::supplier_out(supplier_service::get_supplier(session, id));
}

}  // namespace

void register_suppliers_routes(http::Router& router) {
  router.get("/suppliers", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(supplier_service::list_suppliers(req.db()));
             }));

  router.post("/suppliers", deps::writing(deps::require_manager, deps::body_of(schemas::SupplierCreate::record),
                                          [](http::Request& req, const models::User&, const schemas::SupplierCreate& in) {
                                            // The value create_supplier returns is the new id,
                                            // which committed passes on to supplier_answer.
                                            return deps::committed(req, supplier_answer, supplier_service::create_supplier(req.db(), in));
                                          }));

  router.get("/suppliers/{supplier_id}",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(
                   schemas::supplier_out(supplier_service::get_supplier(req.db(), deps::path_id(req, "supplier_id"))));
             }));

  router.put("/suppliers/{supplier_id}",
             deps::writing(deps::require_manager, deps::id_and_body("supplier_id", schemas::SupplierUpdate::record),
                           [](http::Request& req, const models::User&, const auto& in) {
                             // `in` pairs the path id with the parsed body, and the same id serves
                             // the update and the read-back.
                             supplier_service::update_supplier(req.db(), in.id, in.body);
                             return deps::committed(req, supplier_answer, in.id);
                           }));

  router.get("/suppliers/{supplier_id}/purchases",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(supplier_service::supplier_purchases(req.db(), deps::path_id(req, "supplier_id")));
             }));
}

}  // namespace zentill::routers
