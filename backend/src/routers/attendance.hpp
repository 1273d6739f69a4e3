#pragma once
// Staff attendance (prefix /attendance), managers only: who is connected now, the month day by
// day, and the month's PDF sent to the manager's Telegram chat.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET /attendance/status, /attendance/monthly; POST /attendance/send-telegram.
void register_attendance_routes(http::Router& router);

}  // namespace zentill::routers
