#pragma once
// The scanner link's cashier sessions: who may join a session by its token, how a stale session
// is split and a recent one reopened, presence writes, and the loop's memory of scan ids and
// presence (touched only on the event loop), with their time limits.
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zentill::scanner_session_service {

using time::Timestamp;

inline constexpr int kWsSessionStaleSeconds = models::kSessionStaleSeconds;
inline constexpr int kWsSessionRecoverySeconds = 43200;
inline constexpr int kWsPresenceTouchIntervalSeconds = 60;
inline constexpr int kWsScanIdTtlSeconds = 120;
// The memory of scan ids and presence is swept of aged entries at most this often.
inline constexpr int kWsMemorySweepSeconds = 60;

// Session token -> time of the last presence write made by a ping.
std::unordered_map<std::string, Timestamp>& ws_presence_last_touched();
// One session's scan ids of the last 120 s: each with the time it was first seen, and the same
// ids in the order they came, so that aged ones leave from the front at a cost of one each.
struct SeenScanIds {
  std::unordered_map<std::string, Timestamp> first_seen;
  std::deque<std::pair<Timestamp, std::string>> arrivals;
  // Drops the ids seen more than 120 s before `now`, oldest first.
  void expire(Timestamp now);
  [[nodiscard]] bool empty() const { return arrivals.empty(); }
};
// Session token -> its scan ids.
std::unordered_map<std::string, SeenScanIds>& ws_seen_scan_ids();

// ---- connect: each works in the caller's write transaction and leaves the commit to it --------

// The row a connecting socket joins, repaired and marked connected: the active row with the
// token (none when its user is inactive), else a recovered one (a stale row is split first);
// none when the link is refused.
std::optional<models::Session> admit_socket_session(db::Session& db, const std::string& session_token,
                                                      Timestamp now);
// The socket's last connection to the active row went away without a close by the cashier.
void mark_socket_session_dropped(db::Session& db, const std::string& session_token, std::int64_t user_id);

// ---- messages -------------------------------------------------------------------------------

// True when the scan id was seen for the token within 120 s (a duplicate); remembers it otherwise.
// No scan id: never a duplicate, nothing remembered.
bool mark_scan_id_seen(const std::string& session_token, const std::optional<std::string>& scan_id,
                        Timestamp now);
// Whether a ping writes the presence: at most one write of the active row's last activity per
// token and minute (a true answer counts as that write). Called on the event loop only.
bool presence_write_due(const std::string& session_token, Timestamp now);
// The active row's last activity, in the caller's write transaction.
void touch_session_presence(db::Session& db, std::int64_t user_id, const std::string& session_token,
                             Timestamp now);
// Drops presence entries past 60 s, scan ids past 120 s and tokens left without entries; runs
// at most once a minute.
void sweep_ws_memory(Timestamp now);

}  // namespace zentill::scanner_session_service
