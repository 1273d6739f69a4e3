#pragma once
// The time limits of the scanner link's cashier sessions and of the loop's memory of scan ids and
// presence. The steps themselves (who may join a session by its token, how a stale session is split
// and a recent one reopened, presence writes) serve the link's endpoint alone and are declared in
// scanner_session_service_detail.hpp.
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

namespace zentill::backend_app {

using time::Timestamp;

inline constexpr int _WS_SESSION_STALE_SECONDS = models::kSessionStaleSeconds;
inline constexpr int _WS_SESSION_RECOVERY_SECONDS = 43200;
inline constexpr int _WS_PRESENCE_TOUCH_INTERVAL_SECONDS = 60;
inline constexpr int _WS_SCAN_ID_TTL_SECONDS = 120;
// The memory of scan ids and presence is swept of aged entries at most this often.
inline constexpr int kWsMemorySweepSeconds = 60;

}  // namespace zentill::backend_app
