#pragma once
// The process's one registry of live WebSocket connections: grouped by the user who owns a
// cashier session and by the session token, in the order they connected, with a client type per
// connection ("unknown", "mobile", "desktop"), and JSON sending to a session or a user.
//
// Everything here runs on the server's event loop only (no locks): work done off the loop posts
// back before it sends. Sending never waits: a message is encoded once and queued on each
// connection, so a slow phone never delays the others; a connection that is no longer open is
// dropped from the lists, and one whose write fails is cut off by the server and leaves through
// its end of connection (disconnect). The registry does not own connections: one that no longer
// exists (its server stopped) counts as dead.
#include "framework/decimal/decimal.hpp"
#include "framework/http/websocket.hpp"
#include "framework/time/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentill::routers::ws_manager {

using Json = nlohmann::ordered_json;
using Connection = std::shared_ptr<http::WebSocketConnection>;

// The message as sent: compact, non-ASCII as it is, invalid UTF-8 replaced (never thrown).
std::string encode_message(const Json& message);

class ConnectionManager {
 public:
  // Registers a connection the server has admitted under the session's user and token, with the
  // type "unknown". Messages sent before its handshake completes wait in its queue.
  void connect(const Connection& connection, std::int64_t user_id, const std::string& session_token);
  void mark_client_type(const Connection& connection, std::string client_type);
  // "unknown" when none is recorded.
  [[nodiscard]] std::string get_client_type(const Connection& connection) const;
  // Removes the connection from every list, then the emptied sessions and users; forgets its
  // type. Does not close it.
  void disconnect(const Connection& connection);
  [[nodiscard]] bool has_session_connections(std::int64_t user_id, const std::string& session_token) const;
  [[nodiscard]] bool has_client_type_connections(std::int64_t user_id, const std::string& session_token,
                                                 const std::string& client_type) const;
  // Removes the given (token, connection) pairs of the user (missing ones ignored), then the
  // emptied sessions and the user when none is left. Their types stay until disconnect.
  void _cleanup_dead(std::int64_t user_id, const std::vector<std::pair<std::string, Connection>>& dead);

  // Each sends to every connection registered at that moment; nothing when there is none.
  // send_to_session is what other features use to reach a cashier's desk and phone, e.g.
  // manager().send_to_session(user_id, token, {{"type", "customer_telegram_status"}, ...}).
  void send_to_user(std::int64_t user_id, const Json& message);
  void send_to_session(std::int64_t user_id, const std::string& session_token, const Json& message);
  void broadcast_to_cashier(std::int64_t user_id, const Json& message);
  void broadcast_all(const Json& message);

  // Registered connections of every user (tests, diagnostics).
  [[nodiscard]] std::size_t connection_count() const;

 private:
  struct Entry {
    const http::WebSocketConnection* key;  // identity only, never read through
    std::uint64_t id;
    std::weak_ptr<http::WebSocketConnection> ref;
  };
  using SessionLists = std::map<std::string, std::vector<Entry>>;
  void send_to_lists(std::int64_t user_id, const std::vector<std::pair<std::string, std::vector<Entry>>>& lists,
                     const Json& message);
  void cleanup_keys(std::int64_t user_id,
                    const std::vector<std::pair<std::string, const http::WebSocketConnection*>>& dead);
  static void erase_connection(std::vector<Entry>& list, const http::WebSocketConnection* connection);

  std::map<std::int64_t, SessionLists> active_;
  std::unordered_map<std::uint64_t, std::string> socket_types_;  // by connection id
};

// The process's one registry.
ConnectionManager& manager();

// Values JSON has no form for, as messages carry them: a decimal as a number (12.50 -> 12.5), a
// timestamp as ISO text without offset, a date as ISO date text.
Json json_default(const decimal::Decimal& value);
Json json_default(time::Timestamp value);
Json json_default(std::chrono::year_month_day value);

}  // namespace zentill::routers::ws_manager
