#pragma once
// The rules of the scanner link's cashier sessions: who may join a session by its token, how a
// stale session is split and a recent one reopened, presence writes, and the loop's memory of
// scan ids and presence (touched only on the event loop).
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zentill::backend_app {

using time::Timestamp;

inline constexpr int _WS_SESSION_STALE_SECONDS = models::kSessionStaleSeconds;
inline constexpr int _WS_SESSION_RECOVERY_SECONDS = 43200;
inline constexpr int _WS_PRESENCE_TOUCH_INTERVAL_SECONDS = 60;
inline constexpr int _WS_SCAN_ID_TTL_SECONDS = 120;
// The maps below are swept of aged entries at most this often.
inline constexpr int kWsMemorySweepSeconds = 60;

// Session token -> time of the last presence write made by a ping.
std::unordered_map<std::string, Timestamp>& _ws_presence_last_touched();
// Session token -> (scan id -> time it was first seen).
std::unordered_map<std::string, std::unordered_map<std::string, Timestamp>>& _ws_seen_scan_ids();

// ---- connect: each works in the caller's write transaction and leaves the commit to it --------

// The row a connecting socket joins, repaired and marked connected: the active row with the
// token (none when its user is inactive), else a recovered one; none when the link is refused.
std::optional<models::Session> _admit_socket_session(db::Session& db, const std::string& session_token,
                                                      Timestamp now);
// The socket's last connection to the active row went away without a close by the cashier.
void _mark_socket_session_dropped(db::Session& db, const std::string& session_token, std::int64_t user_id);

// The newest row with the token, reopened (`recovered`) when it may be; none otherwise.
std::optional<models::Session> _recover_socket_session(db::Session& db, const std::string& session_token,
                                                        Timestamp now);
// Its user exists and is active, and the row is active, or was closed otherwise than by the
// cashier or the administrator recovery no more than 12 hours ago.
bool _socket_session_can_recover(db::Session& db, const models::Session& row, Timestamp now);
bool _socket_session_is_stale(const models::Session& row, Timestamp now);
// Closes the row as `timeout` under a changed token and answers a fresh row with the token.
models::Session _split_stale_socket_session(db::Session& db, models::Session row, Timestamp now);
// The row to go on with: the fresh half of a split when it is stale, else the row.
models::Session _prepare_socket_session(db::Session& db, const models::Session& row, Timestamp now);
bool _session_has_only_placeholder_timestamps(const models::Session& row);
void _mark_session_connected(db::Session& db, models::Session& row, Timestamp now);

// ---- messages -------------------------------------------------------------------------------

// True when the scan id was seen for the token within 120 s (a duplicate); remembers it otherwise.
// No scan id: never a duplicate, nothing remembered.
bool _mark_scan_id_seen(const std::string& session_token, const std::optional<std::string>& scan_id,
                        Timestamp now);
// At most one write of the active row's last activity per token and minute. Commits.
void _touch_session_presence(db::Session& db, std::int64_t user_id, const std::string& session_token,
                             Timestamp now);
// Drops presence entries past 60 s, scan ids past 120 s and tokens left without entries; runs
// at most once a minute.
void _sweep_ws_memory(Timestamp now);

}  // namespace zentill::backend_app
