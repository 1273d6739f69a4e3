#pragma once
// Reports (prefix /reports): the analytics dashboard and the operational reports, managers only.
// Every report reads in a snapshot of its own on the report workers, never on the event loop.
#include "framework/http/router.hpp"

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::routers {

// GET /reports/dashboard, /reports/daily, /reports/returns-summary, /reports/cashiers,
// /reports/cashiers/export/csv, /reports/sales-insights, /reports/inventory, /reports/expiry,
// /reports/employee-activity; POST /reports/send-telegram. `telegram`: the runtime the message
// reads the store's chat through; it outlives the routes.
void register_reports_routes(http::Router& router, const telegram_alerts::Runtime& telegram);

}  // namespace zentill::routers
