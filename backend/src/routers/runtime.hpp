#pragma once
// The status documents (/health, /ready) and the cash desk's address routes (/server-ip,
// /local-mobile-url). Address detection and the database check run off the event loop.
#include "framework/http/router.hpp"
#include "services/store/runtime_status_service.hpp"

#include <memory>

namespace zentill::routers {

using RuntimeContextPtr = std::shared_ptr<const runtime_status_service::RuntimeContext>;

// GET /health and GET /ready, no guard.
void register_health_routes(http::Router& router, RuntimeContextPtr context);

// GET /server-ip and GET /local-mobile-url, for any logged-in user.
void register_network_routes(http::Router& router, RuntimeContextPtr context);

}  // namespace zentill::routers
