#pragma once
// The steps of the scanner link's cashier sessions, for the link's endpoint and tests: who may join
// a session by its token, presence writes, and the loop's memory of scan ids and presence (touched
// only on the event loop).
#include "framework/db/sqlite.hpp"
#include "services/scanner_session_service.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zentill::backend_app::detail {

// Session token -> time of the last presence write made by a ping.
std::unordered_map<std::string, Timestamp>& _ws_presence_last_touched();
// Session token -> (scan id -> time it was first seen).
std::unordered_map<std::string, std::unordered_map<std::string, Timestamp>>& _ws_seen_scan_ids();

// ---- connect: each works in the caller's write transaction and leaves the commit to it --------

// The row a connecting socket joins, repaired and marked connected: the active row with the
// token (none when its user is inactive), else a recovered one (a stale row is split first);
// none when the link is refused.
std::optional<models::Session> _admit_socket_session(db::Session& db, const std::string& session_token,
                                                      Timestamp now);
// The socket's last connection to the active row went away without a close by the cashier.
void _mark_socket_session_dropped(db::Session& db, const std::string& session_token, std::int64_t user_id);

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

}  // namespace zentill::backend_app::detail
