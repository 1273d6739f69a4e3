#pragma once
// Staff attendance (prefix /attendance), managers only: who is connected now, the month day by
// day, and the month's PDF sent to the manager's Telegram chat.
#include "framework/http/router.hpp"

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::routers {

// GET /attendance/status, /attendance/monthly; POST /attendance/send-telegram.
// `telegram`: the runtime the document goes out on; it outlives the routes.
void register_attendance_routes(http::Router& router, const telegram_alerts::Runtime& telegram);

}  // namespace zentill::routers
