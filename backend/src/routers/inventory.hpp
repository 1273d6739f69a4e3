#pragma once
// The stock screens of the back office (prefix /inventory), managers only.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET /inventory/overview, /inventory/stock, /inventory/low-stock, /inventory/batches,
// /inventory/movements, /inventory/near-expiry; the stock counts: GET, POST /inventory/counts,
// GET, PUT /inventory/counts/{count_id}, POST .../submit and .../approve.
void register_inventory_routes(http::Router& router);

}  // namespace zentill::routers
