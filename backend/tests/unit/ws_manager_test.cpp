// The registry of live WebSocket connections with recording connections: grouping, order,
// types, dead connections and the encoding of messages.
#include "links/ws_manager.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

using routers::ws_manager::ConnectionManager;
using routers::ws_manager::Json;

// Stands in for a real socket: it keeps each message it is sent, and the test can flip open_ to
// make it look dead without telling the manager.
struct Recorder : http::WebSocketConnection {
  explicit Recorder(std::uint64_t id, std::vector<std::string>* log = nullptr) : id_(id), log_(log) {}
  void send_text(std::string message) override {
    // A closed connection drops the message silently, so the manager has to learn of it through
    // is_open().
    if (!open_) return;
    received.push_back(message);
    if (log_) log_->push_back(std::to_string(id_) + ":" + message);
  }
  void close(std::uint16_t, std::string) override { open_ = false; }
  [[nodiscard]] bool is_open() const override { return open_; }
  [[nodiscard]] std::uint64_t id() const override { return id_; }
  std::vector<std::string> received;
  bool open_ = true;
  std::uint64_t id_;
  // Not owned and possibly null. Several recorders may share one log, which then shows the order
  // of sends across connections.
  std::vector<std::string>* log_;
};

// Follows four connections from connect to disconnect. Users 7 and 8 hold the same token, so a
// session has to be identified by user and token together.
TEST(WsManager, SessionsReachTheirConnectionsInConnectOrderAndLeaveNoEmptyEntries) {
  ConnectionManager m;
  std::vector<std::string> order;
  auto desk = std::make_shared<Recorder>(1, &order);
  auto phone = std::make_shared<Recorder>(2, &order);
  auto other_session = std::make_shared<Recorder>(3, &order);
  auto other_user = std::make_shared<Recorder>(4, &order);
  m.connect(desk, 7, "tok");
  m.connect(phone, 7, "tok");
  m.connect(other_session, 7, "old");
  m.connect(other_user, 8, "tok");
  EXPECT_EQ(m.get_client_type(phone), "unknown");
  m.mark_client_type(phone, "mobile");
  EXPECT_TRUE(m.has_client_type_connections(7, "tok", "mobile"));
  EXPECT_FALSE(m.has_client_type_connections(7, "old", "mobile"));
  EXPECT_FALSE(m.has_client_type_connections(8, "tok", "mobile"));

  m.send_to_session(7, "tok", {{"type", "x"}});
  EXPECT_EQ(order, (std::vector<std::string>{R"(1:{"type":"x"})", R"(2:{"type":"x"})"}));
  m.send_to_user(7, {{"type", "y"}});
  // Only the message to the user reached it; the earlier one went to the session "tok".
  EXPECT_EQ(other_session->received.size(), 1u);
  EXPECT_TRUE(other_user->received.empty());
  m.broadcast_all({{"type", "z"}});
  EXPECT_EQ(other_user->received, std::vector<std::string>{R"({"type":"z"})"});

  // Unknown users and sessions: nothing happens.
  m.send_to_session(7, "nope", {{"type", "x"}});
  m.send_to_session(99, "tok", {{"type", "x"}});
  m.send_to_user(99, {{"type", "x"}});

  // A connection that can no longer be written is dropped; the others still get the message.
  desk->open_ = false;
  m.send_to_session(7, "tok", {{"type", "after"}});
  EXPECT_EQ(phone->received.back(), R"({"type":"after"})");
  // Four connections less the desk one, which the failed send removed.
  EXPECT_EQ(m.connection_count(), 3u);
  EXPECT_EQ(m.get_client_type(phone), "mobile");
  phone->open_ = false;
  m.send_to_session(7, "tok", {{"type", "gone"}});
  // The session's last connection is gone, so its entry goes too.
  EXPECT_FALSE(m.has_session_connections(7, "tok"));
  EXPECT_EQ(m.get_client_type(phone), "mobile") << "types stay until disconnect";
  // The send already dropped the phone from its session, but only disconnect forgets its type, so
  // it is still needed for a dead connection.
  m.disconnect(phone);
  EXPECT_EQ(m.get_client_type(phone), "unknown");

  m.disconnect(other_session);
  m.disconnect(other_user);
  EXPECT_FALSE(m.has_session_connections(7, "old"));
  EXPECT_FALSE(m.has_session_connections(8, "tok"));
  EXPECT_EQ(m.connection_count(), 0u);
  m._cleanup_dead(7, {{"tok", desk}});  // already gone: ignored
}

// Keys keep the order of insertion, and decimals become JSON numbers: 12.50 is written 12.5 and
// 3.000 is written 3.0. Arabic text stays as UTF-8 without escapes.
TEST(WsManager, MessagesAreEncodedOnce) {
  Json message = Json::object();
  message["price"] = routers::ws_manager::json_default(decimal::Decimal::parse("12.50"));
  message["stock"] = routers::ws_manager::json_default(decimal::Decimal::parse("3.000"));
  message["at"] = routers::ws_manager::json_default(*time::parse_timestamp("2025-01-15 10:00:00"));
  message["day"] = routers::ws_manager::json_default(std::chrono::year_month_day{std::chrono::year(2025) / 1 / 5});
  message["name"] = "جبنة";
  // The ill-formed byte must come out as U+FFFD, the bytes EF BF BD, so that one bad string does
  // not make the whole message fail.
  message["broken"] = std::string("a\xff" "b");
  EXPECT_EQ(routers::ws_manager::encode_message(message),
            "{\"price\":12.5,\"stock\":3.0,\"at\":\"2025-01-15T10:00:00\",\"day\":\"2025-01-05\",\"name\":\"جبنة\","
            "\"broken\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace zentill
