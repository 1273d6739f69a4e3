#pragma once
// The scanner link's cashier sessions: who may join a session by its token, how a stale session
// is split and a recent one reopened, presence writes, and the loop's memory of scan ids and
// presence (touched only on the event loop), with their time and size limits.
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zentill::scanner_session_service {

using time::Timestamp;

inline constexpr int kWsSessionStaleSeconds = models::kSessionStaleSeconds;
inline constexpr int kWsSessionRecoverySeconds = 43200;
inline constexpr int kWsPresenceTouchIntervalSeconds = 60;
inline constexpr int kWsScanIdTtlSeconds = 120;
// A scan id past this many bytes (after trimming) is refused: a phone's ids are uuids or shorter.
inline constexpr std::size_t kWsScanIdMaxBytes = 128;
// The scan ids one session token keeps, its oldest forgotten first: 120 s of scans at 34 a
// second, about 1 MiB at the longest ids.
inline constexpr std::size_t kWsScanIdsPerSession = 4096;
// The scan ids kept for all tokens together, the oldest forgotten first: about 18 MiB at the
// longest ids, under 30 MiB were each on a token of its own.
inline constexpr std::size_t kWsScanIdsInAll = 16 * kWsScanIdsPerSession;
// The memory of scan ids and presence is swept of aged entries at most this often.
inline constexpr int kWsMemorySweepSeconds = 60;

// Session token -> time of the last presence write made by a ping.
std::unordered_map<std::string, Timestamp>& ws_presence_last_touched();

// The scan ids seen per session token, each held once: one list of every id in the order they
// came (which is also each token's own order), a hash index into it by token and id, and per
// token a chain from its oldest to its newest. Whatever leaves (aged, past its token's bound or
// past the bound in all) is the oldest of its token, so every removal costs the same.
class ScanIdMemory {
 public:
  struct Limits {
    std::chrono::seconds window{kWsScanIdTtlSeconds};
    std::size_t per_session = kWsScanIdsPerSession;  // at least 1
    std::size_t in_all = kWsScanIdsInAll;            // at least 1
  };

  ScanIdMemory() : ScanIdMemory(Limits{}) {}
  explicit ScanIdMemory(Limits limits) : limits_(limits) {}
  ScanIdMemory(const ScanIdMemory&) = delete;
  ScanIdMemory& operator=(const ScanIdMemory&) = delete;

  // True when the token saw the id within the window (a duplicate); remembers it otherwise,
  // forgetting the token's oldest past its bound and the oldest of all past the total. Drops
  // every id first seen more than the window before `now` first.
  bool mark(const std::string& session_token, std::string_view scan_id, Timestamp now);
  // Drops every id first seen more than the window before `now`, oldest first, and the tokens
  // left without ids.
  void expire(Timestamp now);
  void clear();

  [[nodiscard]] std::size_t size() const { return order_.size(); }
  [[nodiscard]] std::size_t sessions() const { return sessions_.size(); }
  [[nodiscard]] std::size_t size_of(const std::string& session_token) const;
  // The token's oldest id kept; nullopt when it keeps none.
  [[nodiscard]] std::optional<std::string_view> oldest_of(const std::string& session_token) const;

 private:
  struct Session;
  struct Seen {
    Session* session;
    Seen* next_of_session;  // the token's next newer id, null for its newest
    Timestamp first_seen;
    std::string id;
  };
  struct Session {
    const std::string* token = nullptr;  // the key of its entry in sessions_
    Seen* oldest = nullptr;
    Seen* newest = nullptr;
    std::size_t count = 0;
  };
  using Order = std::list<Seen>;
  // The id is a view of the text in the list: the text is not copied.
  struct Key {
    const Session* session;
    std::string_view id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  // Forgets a token's oldest id (`seen` must be it), and the token once it keeps none.
  void forget(Order::iterator seen);

  Limits limits_;
  std::unordered_map<std::string, Session> sessions_;
  Order order_;  // oldest first
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
};

// The loop's scan ids (touched only on the event loop).
ScanIdMemory& ws_scan_ids();

// ---- connect: each works in the caller's write transaction and leaves the commit to it --------

// The row a connecting socket joins, repaired and marked connected: the active row with the
// token (none when its user is inactive), else a recovered one (a stale row is split first);
// none when the link is refused.
std::optional<models::Session> admit_socket_session(db::Session& db, const std::string& session_token,
                                                      Timestamp now);
// The socket's last connection to the active row went away without a close by the cashier.
void mark_socket_session_dropped(db::Session& db, const std::string& session_token, std::int64_t user_id);

// ---- messages -------------------------------------------------------------------------------

// True when the scan id was seen for the token within 120 s (a duplicate); remembers it otherwise
// (`ws_scan_ids`, within its bounds). No scan id: never a duplicate, nothing remembered. The
// caller refuses ids past kWsScanIdMaxBytes.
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
