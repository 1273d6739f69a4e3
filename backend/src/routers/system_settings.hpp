#pragma once
// System settings (prefix /system-settings): the daily workday target of attendance, read by
// managers and changed by the administrator.
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET and PUT /system-settings/workday-hours.
void register_system_settings_routes(http::Router& router);

}  // namespace zentill::routers
