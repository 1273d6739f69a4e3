/*
 * Keeps live sockets in a map of user, then session token, then a list, with client types held
 * apart by connection id. A send copies the lists it needs, encodes the message and queues it on
 * the open connections; entries found dead on the way are removed after the walk. Entries hold
 * weak references, so one can outlast its connection until a send or disconnect() removes it.
 * Removals also erase the sessions and users they empty, so a user found in the map normally has
 * something to send to.
 */
#include "links/ws_manager.hpp"

#include <algorithm>
#include <cstdio>

namespace zentill::routers::ws_manager {

Json json_default(const decimal::Decimal& value) { return value.to_double(); }

Json json_default(time::Timestamp value) { return time::format_iso(value); }

Json json_default(std::chrono::year_month_day value) {
  // Ten characters for 2024-03-05 and the terminator, with room to spare for a sign and a
  // five-digit year.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(value.year()),
                static_cast<unsigned>(value.month()), static_cast<unsigned>(value.day()));
  return std::string(text);
}

std::string encode_message(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

void ConnectionManager::connect(const Connection& connection, std::int64_t user_id,
                                const std::string& session_token) {
  // Missing user and session levels are created by the lookups. The raw pointer identifies the
  // entry, the id finds its type, and the weak reference is what sends go through.
  active_[user_id][session_token].push_back(Entry{connection.get(), connection->id(), connection});
  socket_types_[connection->id()] = "unknown";
}

void ConnectionManager::mark_client_type(const Connection& connection, std::string client_type) {
  socket_types_[connection->id()] = std::move(client_type);
}

std::string ConnectionManager::get_client_type(const Connection& connection) const {
  auto it = socket_types_.find(connection->id());
  return it == socket_types_.end() ? "unknown" : it->second;
}

void ConnectionManager::erase_connection(std::vector<Entry>& list, const http::WebSocketConnection* connection) {
  // Only addresses are compared, so an entry whose connection is already gone can be removed too.
  std::erase_if(list, [connection](const Entry& e) { return e.key == connection; });
}

void ConnectionManager::disconnect(const Connection& connection) {
  // The caller names no user or token, so all lists are searched; erase returns the next position,
  // which keeps both loops valid.
  for (auto user = active_.begin(); user != active_.end();) {
    for (auto session = user->second.begin(); session != user->second.end();) {
      erase_connection(session->second, connection.get());
      session = session->second.empty() ? user->second.erase(session) : std::next(session);
    }
    user = user->second.empty() ? active_.erase(user) : std::next(user);
  }
  socket_types_.erase(connection->id());
}

bool ConnectionManager::has_session_connections(std::int64_t user_id, const std::string& session_token) const {
  auto user = active_.find(user_id);
  if (user == active_.end()) return false;
  auto session = user->second.find(session_token);
  return session != user->second.end() && !session->second.empty();
}

bool ConnectionManager::has_client_type_connections(std::int64_t user_id, const std::string& session_token,
                                                    const std::string& client_type) const {
  auto user = active_.find(user_id);
  if (user == active_.end()) return false;
  auto session = user->second.find(session_token);
  if (session == user->second.end()) return false;
  return std::any_of(session->second.begin(), session->second.end(), [&](const Entry& e) {
    // A connection without a recorded type matches a query for "unknown".
    auto it = socket_types_.find(e.id);
    return (it == socket_types_.end() ? std::string("unknown") : it->second) == client_type;
  });
}

void ConnectionManager::_cleanup_dead(std::int64_t user_id,
                                      const std::vector<std::pair<std::string, Connection>>& dead) {
  std::vector<std::pair<std::string, const http::WebSocketConnection*>> keys;
  for (const auto& [token, connection] : dead) keys.emplace_back(token, connection.get());
  cleanup_keys(user_id, keys);
}

void ConnectionManager::cleanup_keys(std::int64_t user_id,
                                     const std::vector<std::pair<std::string, const http::WebSocketConnection*>>& dead) {
  auto user = active_.find(user_id);
  if (user == active_.end()) return;
  for (const auto& [token, key] : dead) {
    auto session = user->second.find(token);
    // The session may already be gone, for instance when disconnect() ran during the sends.
    if (session == user->second.end()) continue;
    erase_connection(session->second, key);
    if (session->second.empty()) user->second.erase(session);
  }
  if (user->second.empty()) active_.erase(user);
}

void ConnectionManager::send_to_lists(std::int64_t user_id,
                                      const std::vector<std::pair<std::string, std::vector<Entry>>>& lists,
                                      const Json& message) {
  const std::string text = encode_message(message);
  std::vector<std::pair<std::string, const http::WebSocketConnection*>> dead;
  for (const auto& [token, entries] : lists) {
    for (const auto& entry : entries) {
      // The lock keeps the connection alive through the send; a null result means it no longer
      // exists.
      const Connection connection = entry.ref.lock();
      if (connection && connection->is_open()) connection->send_text(text);
      // A send that overflowed the connection's queue has cut it off at once.
      if (!connection || !connection->is_open()) dead.emplace_back(token, entry.key);
    }
  }
  // Removal waits until the walk is over and looks the user up anew, as the sends may have changed
  // the registry.
  if (!dead.empty()) cleanup_keys(user_id, dead);
}

void ConnectionManager::send_to_user(std::int64_t user_id, const Json& message) {
  auto user = active_.find(user_id);
  if (user == active_.end()) return;
  // Copies of the lists: what a send sets off must not change the lists being walked.
  std::vector<std::pair<std::string, std::vector<Entry>>> lists(user->second.begin(), user->second.end());
  send_to_lists(user_id, lists, message);
}

void ConnectionManager::send_to_session(std::int64_t user_id, const std::string& session_token,
                                        const Json& message) {
  auto user = active_.find(user_id);
  if (user == active_.end()) return;
  auto session = user->second.find(session_token);
  if (session == user->second.end() || session->second.empty()) return;
  // The braces copy the session's list, for the same reason as in send_to_user().
  send_to_lists(user_id, {{session_token, session->second}}, message);
}

void ConnectionManager::broadcast_to_cashier(std::int64_t user_id, const Json& message) {
  send_to_user(user_id, message);
}

void ConnectionManager::broadcast_all(const Json& message) {
  // The ids are gathered first because send_to_user() can erase a user from active_, which would
  // invalidate the iterator of a direct walk.
  std::vector<std::int64_t> users;
  for (const auto& [user_id, sessions] : active_) users.push_back(user_id);
  for (std::int64_t user_id : users) send_to_user(user_id, message);
}

std::size_t ConnectionManager::connection_count() const {
  // Entries whose connection has died but has not been cleaned up yet are counted too.
  std::size_t n = 0;
  for (const auto& [user_id, sessions] : active_)
    for (const auto& [token, connections] : sessions) n += connections.size();
  return n;
}

ConnectionManager& manager() {
  // Built on the first call; later calls return the same object.
  static ConnectionManager instance;
  return instance;
}

}  // namespace zentill::routers::ws_manager
