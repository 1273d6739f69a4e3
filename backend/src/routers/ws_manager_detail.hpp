#pragma once
// The JSON forms of the values that messages carry, for the scanner link and tests.
#include "routers/ws_manager.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"

#include <chrono>

namespace zentill::ws_manager::detail {

// Values JSON has no form for, as messages carry them: a decimal as a number (12.50 -> 12.5), a
// timestamp as ISO text without offset, a date as ISO date text.
Json _json_default(const decimal::Decimal& value);
Json _json_default(time::Timestamp value);
Json _json_default(std::chrono::year_month_day value);

}  // namespace zentill::ws_manager::detail
