#pragma once
// Customers of the cash desk (prefix /customers): the managers' list, search by name or phone,
// Telegram status by phone and the activation request.
#include "framework/http/router.hpp"

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::routers {

// GET /customers, GET /customers/search, GET /customers/telegram/status,
// POST /customers/telegram/activation-request.
// `telegram`: the runtime the bot's name is fetched on; it outlives the routes.
void register_customers_routes(http::Router& router, const telegram_alerts::Runtime& telegram);

}  // namespace zentill::routers
