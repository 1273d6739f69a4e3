#pragma once
// Returns against the lines of a sold invoice (prefix /returns).
#include "framework/http/router.hpp"

namespace zentill::routers {

// POST /returns, GET /returns/invoice/{invoice_id}.
void register_returns_routes(http::Router& router);

}  // namespace zentill::routers
