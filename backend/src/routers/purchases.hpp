#pragma once
// Purchase invoices (prefix /purchases), managers only.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET, POST /purchases; GET, PUT /purchases/{purchase_id}; POST /purchases/{purchase_id}/confirm
// and /cancel.
void register_purchases_routes(http::Router& router);

}  // namespace zentill::routers
