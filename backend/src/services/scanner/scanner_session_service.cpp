/*
 * Admits scanner sockets to stored cashier sessions and remembers, in process memory, which scan
 * ids and presence writes it has seen. Admission looks for an active row, else tries to reopen a
 * closed one, splits the result when it is stale and then marks it connected, each step writing
 * through the session it is given without committing. Messages go through the scan id memory and
 * the presence map, which sweep_ws_memory trims. Those are unlocked process-wide statics, so their
 * callers must stay on one thread.
 */
#include "services/scanner/scanner_session_service.hpp"

#include "framework/crypto/crypto.hpp"
#include "framework/db/codec.hpp"

#include <chrono>
#include <functional>
#include <iterator>

namespace zentill::scanner_session_service {

namespace {

using std::chrono::seconds;

// The default value means no sweep has run yet; sweep_ws_memory tests for it, so its first call
// goes through.
Timestamp& last_sweep() {
  static Timestamp at{};
  return at;
}

// Ends in a space so that callers can append their WHERE clause directly.
const std::string& session_select() {
  static const std::string sql = "SELECT " + models::select_list<models::Session>() + " FROM sessions ";
  return sql;
}

// The clause must hold one placeholder for the token, and a second after it exactly when user_id
// is given.
std::optional<models::Session> one_session(db::Session& db, const std::string& where, const std::string& token,
                                           std::optional<std::int64_t> user_id = std::nullopt) {
  auto rows = user_id ? db.query(session_select() + where, token, *user_id) : db.query(session_select() + where, token);
  for (const db::Row& row : rows) return models::read_row<models::Session>(row);
  return std::nullopt;
}

std::optional<models::Session> active_row(db::Session& db, const std::string& token) {
  return one_session(db, "WHERE session_token = ? AND is_active = 1 ORDER BY id DESC LIMIT 1", token);
}

// A row without a user, a user that is not found and a null is_active all count as inactive.
bool user_is_active(db::Session& db, const std::optional<std::int64_t>& user_id) {
  if (!user_id) return false;
  const auto user = models::find<models::User>(db, *user_id);
  return user && user->is_active.value_or(false);
}

}  // namespace

std::unordered_map<std::string, Timestamp>& ws_presence_last_touched() {
  static std::unordered_map<std::string, Timestamp> map;
  return map;
}

// Hashes the address of the Session, not the token's text, so a Session must not move while the
// index holds its keys. The nodes of an unordered_map keep their address through a rehash.
std::size_t ScanIdMemory::KeyHash::operator()(const Key& key) const noexcept {
  const std::size_t session = std::hash<const void*>{}(key.session);
  return std::hash<std::string_view>{}(key.id) ^ (session * 0x9E3779B97F4A7C15ull);
}

bool ScanIdMemory::mark(const std::string& session_token, std::string_view scan_id, Timestamp now) {
  // Must come before the token's entry is taken: expiry may erase that entry and leave the
  // reference dangling. It also means that whatever the index still holds is inside the window.
  expire(now);
  auto [entry, added] = sessions_.try_emplace(session_token);
  Session& session = entry->second;
  // Points at the key inside the map node, which forget() later uses to find the entry again.
  if (added) session.token = &entry->first;
  // A duplicate does not renew its time: with the 120 s window, an id first seen at 0 s is a
  // duplicate at 100 s and new again at 121 s.
  if (!added && index_.contains(Key{&session, scan_id})) return true;
  order_.push_back(Seen{&session, nullptr, now, std::string(scan_id)});
  const auto seen = std::prev(order_.end());
  // The key must view the text held by the list node; scan_id belongs to the caller and may not
  // outlive the call.
  index_.emplace(Key{&session, seen->id}, seen);
  if (session.newest != nullptr) session.newest->next_of_session = &*seen;
  else session.oldest = &*seen;
  session.newest = &*seen;
  ++session.count;
  // The new id is the newest of its token and of all, so neither trim below can take the token's last.
  if (session.count > limits_.per_session) forget(index_.at(Key{&session, session.oldest->id}));
  // When the trim above has already removed one id, the total is back to its former size and this
  // removes nothing.
  if (order_.size() > limits_.in_all) forget(order_.begin());
  return false;
}

// Stops at the first id still inside the window, which is enough because ids are appended in
// arrival order; this relies on the times passed in not going backwards. An id exactly as old as
// the window stays.
void ScanIdMemory::expire(Timestamp now) {
  while (!order_.empty() && now - order_.front().first_seen > limits_.window) forget(order_.begin());
}

void ScanIdMemory::clear() {
  index_.clear();
  order_.clear();
  sessions_.clear();
}

std::size_t ScanIdMemory::size_of(const std::string& session_token) const {
  const auto it = sessions_.find(session_token);
  return it == sessions_.end() ? 0 : it->second.count;
}

// An entry in sessions_ holds at least one id, since forget() erases it with its last, so `oldest`
// is not null here. The view is valid until that id is forgotten.
std::optional<std::string_view> ScanIdMemory::oldest_of(const std::string& session_token) const {
  const auto it = sessions_.find(session_token);
  if (it == sessions_.end()) return std::nullopt;
  return std::string_view(it->second.oldest->id);
}

// The order matters: the chain is read from the node first, the index entry goes while the text
// its key views still exists, and only then is the node erased.
void ScanIdMemory::forget(Order::iterator seen) {
  Session& session = *seen->session;
  session.oldest = seen->next_of_session;
  if (session.oldest == nullptr) session.newest = nullptr;
  --session.count;
  index_.erase(Key{&session, seen->id});
  order_.erase(seen);
  // Erased through an iterator because the token text is the key inside the very node being
  // destroyed.
  if (session.count == 0) sessions_.erase(sessions_.find(*session.token));
}

ScanIdMemory& ws_scan_ids() {
  static ScanIdMemory memory;
  return memory;
}

namespace {

// Its user exists and is active, and the row is active, or was closed otherwise than by the
// cashier or the administrator recovery no more than 12 hours ago.
bool _socket_session_can_recover(db::Session& db, const models::Session& row, Timestamp now) {
  if (!user_is_active(db, row.user_id)) return false;
  if (row.is_active.value_or(false)) return true;
  // Closed by the cashier, or by the administrator's account recovery: never by its token.
  const std::string reason = row.disconnect_reason.value_or("");
  if (reason == "manual_close" || reason == "admin_recovery_reset") return false;
  // Measured from the close, else the last activity, else the opening; a row with none of them is
  // refused. With 43200 s, a row closed at 08:00 can be reopened up to and including 20:00.
  const auto last = row.closed_at ? row.closed_at : row.last_activity_at ? row.last_activity_at : row.opened_at;
  return last && now - *last <= seconds(kWsSessionRecoverySeconds);
}

// The newest row with the token, reopened (`recovered`) when it may be; none otherwise.
std::optional<models::Session> _recover_socket_session(db::Session& db, const std::string& session_token,
                                                        Timestamp now) {
  auto row = one_session(db, "WHERE session_token = ? ORDER BY id DESC LIMIT 1", session_token);
  if (!row || !_socket_session_can_recover(db, *row, now)) return std::nullopt;
  // Another active session of the same user under a different token blocks the reopening, so that
  // recovery does not leave the user with two.
  if (row->user_id && db.scalar<std::optional<std::int64_t>>(
                          "SELECT id FROM sessions WHERE user_id = ? AND is_active = 1 AND session_token <> ? LIMIT 1",
                          *row->user_id, session_token)) {
    return std::nullopt;
  }
  row->is_active = true;
  row->closed_at.reset();
  row->disconnect_reason = "recovered";
  row->is_abnormal = false;
  models::update(db, *row);
  return row;
}

bool _socket_session_is_stale(const models::Session& row, Timestamp now) {
  const auto last = row.last_activity_at ? row.last_activity_at : row.opened_at;
  return last && now - *last > seconds(kWsSessionStaleSeconds);
}

// Closes the row as `timeout` under a changed token and answers a fresh row with the token.
models::Session _split_stale_socket_session(db::Session& db, models::Session row, Timestamp now) {
  const std::string token = row.session_token.value_or("");
  // The old row gives up the token before the fresh one is inserted, so the two do not share it:
  // "abc" becomes "abc:closed:" plus eight random characters.
  row.session_token = token + ":closed:" + crypto::uuid4().substr(0, 8);
  row.is_active = false;
  // Closes at the last sign of life, so the idle time is not counted as part of the session.
  row.closed_at = row.last_activity_at ? row.last_activity_at : row.opened_at ? row.opened_at : now;
  row.disconnect_reason = "timeout";
  row.is_abnormal = true;
  models::update(db, row);

  models::Session fresh;
  fresh.user_id = row.user_id;
  fresh.session_token = token;
  fresh.opened_at = now;
  models::insert(db, fresh);
  return fresh;
}

// The row to go on with: the fresh half of a split when it is stale, else the row.
models::Session _prepare_socket_session(db::Session& db, const models::Session& row, Timestamp now) {
  if (_socket_session_is_stale(row, now)) return _split_stale_socket_session(db, row, now);
  return row;
}

// Activity less than 2 s from the opening, on either side, counts as unused: opened 10:00:00 and
// last active 10:00:01 is a placeholder, 10:00:05 is not.
bool _session_has_only_placeholder_timestamps(const models::Session& row) {
  if (!row.last_activity_at) return true;
  if (!row.opened_at) return false;
  const auto gap = *row.last_activity_at - *row.opened_at;
  return gap < seconds(2) && gap > -seconds(2);
}

void _mark_session_connected(db::Session& db, models::Session& row, Timestamp now) {
  // A session opened but never used starts when its first socket arrives.
  if (_session_has_only_placeholder_timestamps(row)) row.opened_at = now;
  // Set after the placeholder test, which reads the previous value.
  row.last_activity_at = now;
  row.is_active = true;
  row.closed_at.reset();
  row.disconnect_reason = "active";
  models::update(db, row);
}

}  // namespace

bool mark_scan_id_seen(const std::string& session_token, const std::optional<std::string>& scan_id,
                                Timestamp now) {
  if (!scan_id) return false;
  return ws_scan_ids().mark(session_token, *scan_id, now);
}

// A true answer records the time at once, before anything is written. Pings at 0, 30 and 60 s give
// true, false, true.
bool presence_write_due(const std::string& session_token, Timestamp now) {
  auto& touched = ws_presence_last_touched();
  auto it = touched.find(session_token);
  if (it != touched.end() && now - it->second < seconds(kWsPresenceTouchIntervalSeconds)) return false;
  touched[session_token] = now;
  return true;
}

// A closed row or one of another user matches nothing and is left as it is, without an error.
void touch_session_presence(db::Session& db, std::int64_t user_id, const std::string& session_token,
                                     Timestamp now) {
  db.exec("UPDATE sessions SET last_activity_at = ? WHERE session_token = ? AND user_id = ? AND is_active = 1",
          db::sql_timestamp(now), session_token, user_id);
}

void sweep_ws_memory(Timestamp now) {
  if (last_sweep() != Timestamp{} && now - last_sweep() < seconds(kWsMemorySweepSeconds)) return;
  last_sweep() = now;
  std::erase_if(ws_presence_last_touched(), [now](const auto& entry) {
    // An entry this old would let the next ping write anyway, so dropping it changes no answer.
    return now - entry.second >= seconds(kWsPresenceTouchIntervalSeconds);
  });
  ws_scan_ids().expire(now);
}

std::optional<models::Session> admit_socket_session(db::Session& db, const std::string& session_token,
                                                      Timestamp now) {
  std::optional<models::Session> row = active_row(db, session_token);
  // Refused here outright, without trying recovery.
  if (row && !user_is_active(db, row->user_id)) return std::nullopt;
  if (!row) row = _recover_socket_session(db, session_token, now);
  if (!row) return std::nullopt;
  // Recovery keeps the old last activity, so a row reopened after a long gap can be found stale
  // here and split at once.
  models::Session current = _prepare_socket_session(db, *row, now);
  _mark_session_connected(db, current, now);
  return current;
}

// The row stays active, so the next connect finds it directly, and marking it connected replaces
// the reason.
void mark_socket_session_dropped(db::Session& db, const std::string& session_token, std::int64_t user_id) {
  db.exec("UPDATE sessions SET disconnect_reason = 'dropped', is_abnormal = 0"
          " WHERE session_token = ? AND user_id = ? AND is_active = 1",
          session_token, user_id);
}

}  // namespace zentill::scanner_session_service
