#include "routers/suppliers.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/catalog_schemas.hpp"
#include "services/supplier_service.hpp"

namespace zentill::routers {

namespace {

namespace svc = supplier_service;
using records::Issues;

http::Response committed_supplier(http::Request& req, std::int64_t id) {
  req.db().commit();
  return http::json_response(schemas::supplier_out(svc::get_supplier(req.db(), id)));
}

}  // namespace

void register_suppliers_routes(http::Router& router) {
  router.get("/suppliers", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(svc::list_suppliers(req.db()));
             }));

  router.post("/suppliers", deps::writing(deps::require_manager, [](http::Request& req, const models::User&) {
                const auto in = records::parse_body(schemas::SupplierCreate::record(), req.json());
                return committed_supplier(req, svc::create_supplier(req.db(), in));
              }));

  router.get("/suppliers/{supplier_id}",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(
                   schemas::supplier_out(svc::get_supplier(req.db(), deps::path_id(req, "supplier_id"))));
             }));

  router.put("/suppliers/{supplier_id}",
             deps::writing(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const auto id = deps::path_id(req, issues, "supplier_id");
               const auto in = records::read_body(schemas::SupplierUpdate::record(), req.json(), issues);
               issues.raise_if_any();
               svc::update_supplier(req.db(), *id, *in);
               return committed_supplier(req, *id);
             }));

  router.get("/suppliers/{supplier_id}/purchases",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(svc::supplier_purchases(req.db(), deps::path_id(req, "supplier_id")));
             }));
}

}  // namespace zentill::routers
