#include "routers/runtime.hpp"

#include "framework/http/response.hpp"
#include "routers/deps.hpp"
#include "services/store/runtime_status_service.hpp"

#include <utility>

namespace zentill::routers {

namespace rs = runtime_status_service;
using http::Json;

namespace {

// The detection may wait on name resolution, so the document is made on a worker.
http::Response document_off_loop(const http::Request& req, std::function<Json()> make) {
  return http::after_off_loop<Json>(req, std::move(make), [](Json doc) { return http::json_response(doc); });
}

}  // namespace

void register_health_routes(http::Router& router, RuntimeContextPtr context) {
  router.get("/health", [context](http::Request& req) {
    return document_off_loop(req, [context] { return rs::runtime_status_payload(std::nullopt, *context); });
  });
  router.get("/ready", [context](http::Request& req) {
    // Its own session, never the request's: the check must not touch the request's transaction.
    return document_off_loop(req, [context] {
      const bool database_ok = rs::check_database(context->open_session);
      return rs::runtime_status_payload(database_ok, *context);
    });
  });
}

void register_network_routes(http::Router& router, RuntimeContextPtr context) {
  // The guard's read is over before the detection starts: no transaction stays open meanwhile.
  router.get("/server-ip", deps::guarded(deps::get_current_user, [context](http::Request& req, const models::User&) {
               req.close_db();
               return document_off_loop(req, [context] { return Json{{"ip", rs::get_lan_ip(*context)}}; });
             }));
  router.get("/local-mobile-url",
             deps::guarded(deps::get_current_user, [context](http::Request& req, const models::User&) {
               req.close_db();
               return document_off_loop(req, [context] { return rs::local_mobile_url_payload(*context); });
             }));
}

}  // namespace zentill::routers
