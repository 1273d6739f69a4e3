#pragma once
// The supplier register (prefix /suppliers), managers only.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET, POST /suppliers; GET, PUT /suppliers/{supplier_id}; GET /suppliers/{supplier_id}/purchases.
void register_suppliers_routes(http::Router& router);

}  // namespace zentill::routers
