// The scanner link driven in-process over real TLS with real WebSocket clients and a real SQLite
// file: the app's own WebSocket route, with the clock set by the test.
#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "services/catalog/ean13.hpp"
#include "framework/time/zone.hpp"
#include "support/backend_process.hpp"
#include "support/in_process_server.hpp"
#include "support/pos_shop.hpp"
#include "support/ws_client.hpp"
#include "routers/scanner_link.hpp"
#include "services/scanner/scanner_session_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;
using time::Timestamp;

// Completes twelve digits to a 13-digit code. For "590123412345" the digits in odd places add up
// to 17 and those in even places to 22; 17 + 3 * 22 = 83, so the check digit is 7. The argument
// has to be exactly twelve ASCII digits: the loop indexes it without a check, and a longer text
// would be kept whole in front of the check digit.
std::string ean13(const std::string& twelve) {
  int digits[12];
  for (int i = 0; i < 12; ++i) digits[i] = twelve[static_cast<std::size_t>(i)] - '0';
  return twelve + std::to_string(ean13::ean13_check_digit(digits));
}

// Each test gets its own directory, database file, clock and TLS server, so rows and time never
// carry over from one test to the next. Tests write rows directly through shop_, talk to the route
// through WsClient, then read the rows back to see what the route stored.
class ScannerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route is on the app before the server starts, so a test can join as soon as SetUp
    // returns.
    routers::register_websocket_route(app_, engine_.opener());
    server_.start(app_);
  }

  // Read by the test's thread and, through clock_, by whatever server thread asks for the time;
  // that is why the offset is atomic.
  Timestamp now() const { return base_ + std::chrono::microseconds(offset_us_.load()); }
  // Time moves only here. Minutes convert to seconds by themselves, so advance(minutes(3)) adds
  // 180,000,000 microseconds.
  void advance(std::chrono::seconds by) { offset_us_ += std::chrono::duration_cast<std::chrono::microseconds>(by).count(); }

  // Throws WsRefused when the server refuses the upgrade. A receive_buffer is given only for a
  // client that is meant to fall behind.
  std::unique_ptr<WsClient> join(const std::string& token, std::optional<int> receive_buffer = std::nullopt) {
    return std::make_unique<WsClient>(server_.port(), server_.root_ca(), "/ws/" + token, receive_buffer);
  }
  // 0 when the upgrade was accepted (the socket then leaves), else the refusing status.
  int join_status(const std::string& token) {
    try {
      // The server records the end of this socket on its own loop, perhaps after this method has
      // returned. Callers should therefore compare only what the close leaves alone, such as
      // opened_at, or wait with row_when.
      join(token)->close();
      return 0;
    } catch (const WsRefused& e) {
      return e.status;
    }
  }

  // Takes exactly one frame. A test has to read every message a socket was sent, in order, or a
  // leftover frame meets the next expectation.
  static json next(WsClient& c) { return json::parse(c.read()); }
  static void send(WsClient& c, const json& message) { c.send_text(message.dump()); }

  // A session row written straight into the file.
  models::Session add_row(const std::string& user, const std::string& token, bool active, const std::string& reason,
                          std::optional<Timestamp> opened, std::optional<Timestamp> last,
                          std::optional<Timestamp> closed) {
    auto s = shop_.session();
    models::Session row;
    row.user_id = shop_.id(user);
    row.session_token = token;
    row.is_active = active;
    row.disconnect_reason = reason;
    row.opened_at = opened;
    row.last_activity_at = last;
    row.closed_at = closed;
    // Derived as the server's own rows have it: "timeout" gives true, while "manual_close" or
    // "admin_recovery_reset" gives false.
    row.is_abnormal = reason == "timeout";
    models::insert(s, row);
    // The route reads through sessions of its own, so the row has to be committed before a client
    // joins. The returned row carries the id given by the insert.
    s.commit();
    return row;
  }

  // Ordered by id, so rows[0] is the older session and rows[1] the one opened after it; the tests
  // rely on that order.
  std::vector<models::Session> rows_of(const std::string& user) {
    auto s = shop_.session();
    std::vector<models::Session> out;
    for (const db::Row& r : s.query("SELECT " + models::select_list<models::Session>() +
                                        " FROM sessions WHERE user_id = ? ORDER BY id",
                                    shop_.id(user))) {
      out.push_back(models::read_row<models::Session>(r));
    }
    return out;
  }

  // Matches the whole token. Once a timed-out row has been renamed to "tok:closed:" and a suffix,
  // "tok" finds the row that replaced it. No match throws and so fails the test.
  models::Session row_by_token(const std::string& token) {
    auto s = shop_.session();
    for (const db::Row& r : s.query("SELECT " + models::select_list<models::Session>() +
                                        " FROM sessions WHERE session_token = ?",
                                    token)) {
      return models::read_row<models::Session>(r);
    }
    throw std::runtime_error("no row with token " + token);
  }

  // Waits for a row written by the server's loop after a socket ended.
  models::Session row_when(const std::string& token, const std::function<bool(const models::Session&)>& ready) {
    // Up to 1000 polls 10 ms apart, about ten seconds of real time; the test clock plays no part
    // in it.
    for (int i = 0; i < 1000; ++i) {
      auto row = row_by_token(token);
      if (ready(row)) return row;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When the time is up the row is returned as it stands, so the caller's own expectation fails
    // and shows the actual value.
    return row_by_token(token);
  }

  std::int64_t add_product(const std::string& name, std::optional<std::string> barcode, bool sellable = true,
                           bool active = true) {
    auto s = shop_.session();
    models::Product p;
    p.name = name;
    p.barcode = std::move(barcode);
    // Every product costs 12.50 and has a stock of 7.000, which the link sends as the numbers 12.5
    // and 7.0.
    p.price = decimal::Decimal::parse("12.50");
    p.stock = decimal::Decimal::parse("7.000");
    p.is_sellable = sellable;
    p.is_active = active;
    models::insert(s, p);
    s.commit();
    return p.id;
  }

  // The order of the members matters. The directory comes before all that keep files in it, and
  // base_ and offset_us_ come before the clock that reads them. Destruction runs the other way
  // round, so the server goes first, while the app, the clock and the engine it uses still exist.
  TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "zentill.db"));
  const Timestamp base_ = *time::parse_timestamp("2025-03-10 10:00:00");
  std::atomic<std::int64_t> offset_us_{0};
  // Evaluated each time the clock is asked, so an advance takes effect at once, also for sockets
  // that are already open.
  tz::ScopedClock clock_{[this] { return std::chrono::system_clock::time_point{now()}; }};
  testing::Shop shop_{dir_.path()};
  http::App app_;
  InProcessTlsServer server_{dir_.path()};
};

// A table of sessions that a client tries to join with the token "tok". Status 0 stands for an
// accepted upgrade; an accepted case also checks what the join did to the rows.
TEST_F(ScannerLink, ConnectAcceptsLiveAndRecoverableSessionsOnly) {
  // The clock is not advanced in this test, so t is also the time of every join.
  const Timestamp t = base_;
  struct Case {
    const char* name;
    std::function<void()> setup;  // rows of cash1 under the token "tok"
    int status;
    // Left empty for the refused cases; the loop tests it before calling it.
    std::function<void(const std::string& name)> check;
  };
  // Ages are minutes before t: 780 is 13 hours and 660 is 11 hours. The refused and the accepted
  // case lie on either side of the age up to which a timed-out session can be taken up again.
  const std::vector<Case> cases = {
      {"unknown token", [] {}, 403, {}},
      {"closed by the cashier", [&] { add_row("cash1", "tok", false, "manual_close", t - minutes(5), t - minutes(2), t - minutes(1)); }, 403, {}},
      {"closed by the administrator recovery",
       [&] { add_row("cash1", "tok", false, "admin_recovery_reset", t - minutes(5), t - minutes(2), t - minutes(1)); }, 403, {}},
      {"timed out 13 hours ago",
       [&] { add_row("cash1", "tok", false, "timeout", t - minutes(800), t - minutes(780), t - minutes(780)); }, 403, {}},
      {"timed out 11 hours ago, another session active",
       [&] {
         // The same row as in the accepted 11-hour case below. Only the second, active session of
         // this cashier makes the difference.
         add_row("cash1", "tok", false, "timeout", t - minutes(670), t - minutes(660), t - minutes(660));
         add_row("cash1", "other", true, "active", t - minutes(5), std::nullopt, std::nullopt);
       },
       403, {}},
      {"live session of an inactive user",
       [&] {
         add_row("cash1", "tok", true, "active", t - minutes(1), std::nullopt, std::nullopt);
         // The session itself is live, so the refusal can come only from the user. The loop makes
         // all users active again before the next case.
         shop_.exec("UPDATE users SET is_active = 0 WHERE id = ?", shop_.id("cash1"));
       },
       403, {}},
      {"timed out 11 hours ago",
       [&] { add_row("cash1", "tok", false, "timeout", t - minutes(670), t - minutes(660), t - minutes(660)); }, 0,
       [&](const std::string& name) {
         const auto rows = rows_of("cash1");
         // An ASSERT, because rows[1] is read below. It leaves only this lambda, and the loop goes
         // on to close the client.
         ASSERT_EQ(rows.size(), 2u) << name;
         // The old row gives up its token, which lets the new row carry "tok" and the client keep
         // using the same link. The suffix is eight hex digits.
         EXPECT_TRUE(std::regex_match(*rows[0].session_token, std::regex("tok:closed:[0-9a-f]{8}"))) << name;
         EXPECT_FALSE(*rows[0].is_active);
         EXPECT_EQ(rows[0].disconnect_reason, "timeout");
         EXPECT_TRUE(*rows[0].is_abnormal);
         EXPECT_EQ(rows[0].closed_at, t - minutes(660)) << "closed at its last activity";
         EXPECT_EQ(rows[1].session_token, "tok");
         EXPECT_TRUE(*rows[1].is_active);
         // The new session counts from the join and takes over neither the old opening time nor
         // its activity.
         EXPECT_EQ(rows[1].opened_at, t);
         EXPECT_EQ(rows[1].last_activity_at, t);
         EXPECT_EQ(rows[1].invoices_count, 0);
       }},
      {"timed out 2 minutes ago",
       [&] { add_row("cash1", "tok", false, "timeout", t - minutes(4), t - minutes(2), t - minutes(2)); }, 0,
       [&](const std::string& name) {
         const auto rows = rows_of("cash1");
         ASSERT_EQ(rows.size(), 1u) << name << ": the same row goes on";
         EXPECT_TRUE(*rows[0].is_active);
         EXPECT_EQ(rows[0].disconnect_reason, "active");
         EXPECT_FALSE(*rows[0].is_abnormal);
         EXPECT_EQ(rows[0].closed_at, std::nullopt);
         // After two minutes the old session is revived in place, so it keeps its opening time
         // from four minutes ago.
         EXPECT_EQ(rows[0].opened_at, t - minutes(4));
       }},
      {"desk idle for 6 minutes",
       [&] {
         // Still marked active, but its last activity is six minutes old. The join itself ends it
         // as timed out and opens a new row.
         auto row = add_row("cash1", "tok", true, "active", t - minutes(30), t - minutes(6), std::nullopt);
         // Sales are put on the old row to show that they stay there and that the new row starts
         // from zero.
         shop_.exec("UPDATE sessions SET invoices_count = 3, total_sales = 50 WHERE id = ?", row.id);
       },
       0,
       [&](const std::string& name) {
         const auto rows = rows_of("cash1");
         ASSERT_EQ(rows.size(), 2u) << name;
         EXPECT_EQ(rows[0].disconnect_reason, "timeout");
         EXPECT_EQ(rows[0].invoices_count, 3);
         EXPECT_EQ(rows[1].session_token, "tok");
         EXPECT_EQ(rows[1].invoices_count, 0);
         EXPECT_EQ(rows[1].total_sales->to_double(), 0.0);
       }},
  };
  for (const auto& c : cases) {
    // All cases share the cashier and the token, so rows left by one would change the outcome of
    // the next.
    shop_.exec("DELETE FROM sessions");
    shop_.exec("UPDATE users SET is_active = 1");
    c.setup();
    // Declared outside the try block so that the socket stays open while the rows are checked.
    std::unique_ptr<WsClient> client;
    int status = 0;
    try {
      client = join("tok");
    } catch (const WsRefused& e) {
      status = e.status;
    }
    EXPECT_EQ(status, c.status) << c.name;
    // Runs before the client closes; afterwards the reason would turn from "active" to "dropped".
    if (c.check) c.check(c.name);
    if (client) {
      // Its end is written by the server; wait for it before the next case.
      client->close();
      row_when("tok", [](const models::Session& r) { return r.disconnect_reason == "dropped"; });
    }
  }
}

// Two sessions opened at 10:00 that no socket has used yet. One is joined after three minutes and
// goes on in its own row; the other is joined after seven, is found timed out and gets a second
// row.
TEST_F(ScannerLink, AnUnusedSessionStartsWhenItsFirstSocketArrives) {
  add_row("cash1", "early", true, "active", base_, std::nullopt, std::nullopt);
  add_row("cash2", "late", true, "active", base_, std::nullopt, std::nullopt);
  advance(minutes(3));
  ASSERT_EQ(join_status("early"), 0);
  const auto early = rows_of("cash1");
  ASSERT_EQ(early.size(), 1u);
  // The opening time moves from 10:00 to 10:03, when the socket arrived, so the unused wait isn't
  // counted.
  EXPECT_EQ(early[0].opened_at, base_ + minutes(3));

  advance(minutes(4));  // 10:07
  ASSERT_EQ(join_status("late"), 0);
  const auto late = rows_of("cash2");
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].disconnect_reason, "timeout");
  EXPECT_TRUE(*late[0].is_abnormal);
  // With no activity on record there is only the opening time to close at, here 10:00.
  EXPECT_EQ(late[0].closed_at, base_);
  EXPECT_EQ(late[1].opened_at, base_ + minutes(7));
}

// One long conversation between two sockets of the same session. The frames build on each other:
// each step reads all it caused on both sockets, and adding or removing a send shifts every
// expectation after it.
TEST_F(ScannerLink, DeskAndPhoneShareScansPresenceAndRequests) {
  const std::string a_code = ean13("590123412345");
  const std::string b_main = ean13("400638133393");
  const std::string b_extra = ean13("200000000017");
  const std::string unsellable_code = ean13("200000000024");
  const std::string retired_code = ean13("200000000031");
  const auto a = add_product("جبنة بيضاء", a_code);
  const auto b = add_product("حليب", b_main);
  {
    auto s = shop_.session();
    models::ProductBarcode extra;
    extra.product_id = b;
    extra.barcode = b_extra;
    models::insert(s, extra);
    // An empty stock and a set image, the reverse of the first product, so that both forms of the
    // answer are seen.
    s.exec("UPDATE products SET stock = NULL, image = 'milk.png', category_id = NULL WHERE id = ?", b);
    s.commit();
  }
  add_product("غير معروض", unsellable_code, false);
  add_product("متقاعد", retired_code, true, false);
  add_row("cash1", "tok", true, "active", base_, base_ + seconds(30), std::nullopt);

  // Both sockets join in the same way; which one is the desk and which the phone shows only in the
  // ready messages they send.
  auto desk = join("tok");
  auto phone = join("tok");
  const json session_ready = {{"type", "desktop_ready"}, {"session", "tok"}};
  send(*desk, {{"type", "desktop_ready"}});
  // The phone is connected but hasn't announced itself, so the desk is told that no phone is
  // there. Only then do both sockets hear that the desk is ready.
  EXPECT_EQ(next(*desk), (json{{"type", "mobile_disconnected"}, {"session", "tok"}}));
  EXPECT_EQ(next(*desk), session_ready);
  EXPECT_EQ(next(*phone), session_ready);
  send(*phone, {{"type", "mobile_ready"}});
  EXPECT_EQ(next(*desk), (json{{"type", "mobile_ready"}, {"session", "tok"}}));
  EXPECT_EQ(next(*phone), (json{{"type", "mobile_ready"}, {"session", "tok"}}));
  // Sent to the phone alone and without a session field: it tells a phone that arrives second that
  // the desk is already there.
  EXPECT_EQ(next(*phone), (json{{"type", "desktop_ready"}}));
  send(*desk, {{"type", "desktop_ready"}});
  // The same message from the desk now gets the opposite first answer, because the phone has
  // announced itself.
  EXPECT_EQ(next(*desk), (json{{"type", "mobile_ready"}, {"session", "tok"}}));
  EXPECT_EQ(next(*desk), session_ready);
  EXPECT_EQ(next(*phone), session_ready);

  // Both sockets get the same answer, the product as the desk needs it.
  const json found_a = {{"type", "product_found"},
                        {"session_token", "tok"},
                        {"scan_id", "s1"},
                        {"product",
                         {{"id", a},
                          {"name", "جبنة بيضاء"},
                          {"barcode", a_code},
                          {"price", 12.5},
                          {"stock", 7.0},
                          {"image", nullptr},
                          {"category_id", nullptr},
                          {"is_weighted", false},
                          {"is_sellable", true}}}};
  // The blanks around the code and the scan id are dropped: the answer carries "s1", and the same
  // id without blanks counts as a duplicate later.
  send(*phone, {{"type", "scan_barcode"}, {"barcode", "  " + a_code + " "}, {"scan_id", " s1 "}});
  // Read as raw text because parsing would turn escaped characters back into letters and hide the
  // difference checked below.
  const std::string desk_text = desk->read();
  EXPECT_EQ(json::parse(desk_text), found_a);
  EXPECT_NE(desk_text.find("جبنة"), std::string::npos) << "non-ASCII as it is";
  EXPECT_EQ(next(*phone), found_a);

  // The same scan id 30 s later: only the phone hears of it, from memory.
  advance(seconds(30));
  send(*phone, {{"type", "scan_barcode"}, {"barcode", a_code}, {"scan_id", "s1"}});
  EXPECT_EQ(next(*phone), (json{{"type", "duplicate_scan_ignored"}, {"session_token", "tok"}, {"scan_id", "s1"}}));
  // The phone's next frame goes to the whole session after it (this app runs the lookups on its
  // loop, in order): the desk's next frame is that one, not a word of the duplicate.
  const json after_duplicate = {{"type", "add_product_request"}, {"session_token", "tok"}, {"barcode", "after-s1"}};
  send(*phone, {{"type", "add_product_request"}, {"barcode", "after-s1"}});
  EXPECT_EQ(next(*desk), after_duplicate);
  EXPECT_EQ(next(*phone), after_duplicate);
  // 121 s after the first sighting it is a new scan.
  advance(seconds(91));
  send(*phone, {{"type", "scan_barcode"}, {"barcode", a_code}, {"scan_id", "s1"}});
  EXPECT_EQ(next(*desk), found_a);
  EXPECT_EQ(next(*phone), found_a);

  // An extra barcode answers with the main one; no scan id is never a duplicate.
  for (int i = 0; i < 2; ++i) {
    send(*phone, {{"type", "scan_barcode"}, {"barcode", b_extra}});
    const json found = next(*desk);
    EXPECT_EQ(next(*phone), found);
    EXPECT_EQ(found["scan_id"], nullptr);
    EXPECT_EQ(found["product"]["id"], b);
    EXPECT_EQ(found["product"]["barcode"], b_main);
    // The empty stock is sent as 0, not as null.
    EXPECT_EQ(found["product"]["stock"], 0);
    EXPECT_EQ(found["product"]["image"], "milk.png");
  }

  // Each entry breaks one rule only. The first code ends in 7, so the wrong check digit is 8; the
  // modulo keeps it a single digit if the code ever ends in 9. The letter replaces a digit, so the
  // length stays 13.
  const std::vector<std::pair<const char*, json>> invalid = {
      {"wrong check digit", a_code.substr(0, 12) + std::to_string((a_code[12] - '0' + 1) % 10)},
      {"12 digits", a_code.substr(0, 12)},
      {"a letter", a_code.substr(0, 11) + "A" + a_code.substr(12)},
      {"absent", nullptr},
  };
  for (const auto& [name, code] : invalid) {
    // Every scan has an id of its own; a repeated id would be answered as a duplicate instead.
    json scan = {{"type", "scan_barcode"}, {"scan_id", std::string("bad-") + name}};
    if (!code.is_null()) scan["barcode"] = code;
    send(*phone, scan);
    // A malformed code is answered with a reason and without a session_token, unlike the unknown
    // product below. An absent barcode comes back as an empty text.
    const json expected = {{"type", "product_not_found"},
                           {"barcode", code.is_null() ? json("") : code},
                           {"scan_id", std::string("bad-") + name},
                           {"reason", "invalid_ean13"}};
    EXPECT_EQ(next(*desk), expected) << name;
    EXPECT_EQ(next(*phone), expected) << name;
  }
  // A product that isn't for sale, a retired one and an unknown code give the same answer. The
  // empty scan id becomes null, so the three scans don't count as duplicates of each other.
  for (const std::string& code : {unsellable_code, retired_code, ean13("999999999999")}) {
    send(*phone, {{"type", "scan_barcode"}, {"barcode", code}, {"scan_id", ""}});
    const json expected = {{"type", "product_not_found"}, {"session_token", "tok"}, {"scan_id", nullptr}, {"barcode", code}};
    EXPECT_EQ(next(*desk), expected) << code;
    EXPECT_EQ(next(*phone), expected) << code;
  }

  // Requests relayed to the whole session; unknown types are ignored.
  send(*phone, {{"type", "what"}});
  send(*phone, {{"no_type", 1}});
  send(*phone, {{"type", "add_product_request"}, {"barcode", a_code}});
  send(*phone, {{"type", "add_product_request"}});
  for (auto* c : {desk.get(), phone.get()}) {
    EXPECT_EQ(next(*c), (json{{"type", "add_product_request"}, {"session_token", "tok"}, {"barcode", a_code}}));
    EXPECT_EQ(next(*c), (json{{"type", "add_product_request"}, {"session_token", "tok"}, {"barcode", ""}}));
  }
  // The customer is passed on as it came, with its nested list of mixed types; a missing one
  // arrives as null.
  const json customer = {{"name", "سامي"}, {"id", 3}, {"tags", {1, "x"}}};
  send(*desk, {{"type", "customer_activation_open"}, {"customer", customer}});
  send(*desk, {{"type", "customer_activation_open"}});
  for (auto* c : {desk.get(), phone.get()}) {
    EXPECT_EQ(next(*c), (json{{"type", "customer_activation_open"}, {"session_token", "tok"}, {"customer", customer}}));
    EXPECT_EQ(next(*c), (json{{"type", "customer_activation_open"}, {"session_token", "tok"}, {"customer", nullptr}}));
  }

  // The phone leaves: the desk is told; the session is still in use.
  phone->close();
  EXPECT_EQ(next(*desk), (json{{"type", "mobile_disconnected"}, {"session", "tok"}}));
  // The reason changes to "dropped" only when the last socket of the session has gone.
  EXPECT_EQ(row_by_token("tok").disconnect_reason, "active");
  desk->close();
  const auto dropped = row_when("tok", [](const models::Session& r) { return r.disconnect_reason == "dropped"; });
  EXPECT_EQ(dropped.disconnect_reason, "dropped");
  // A dropped session stays active, which is what lets the same token join once more.
  EXPECT_TRUE(*dropped.is_active);
  EXPECT_FALSE(*dropped.is_abnormal);
  // It can be joined again with the same token.
  EXPECT_EQ(join_status("tok"), 0);
}

// Pings at 10, 40 and 71 seconds. Each gets its pong, but only the first and the last are written
// to the row.
TEST_F(ScannerLink, PingsWriteTheLastActivityAtMostOncePerMinute) {
  add_row("cash1", "tok", true, "active", base_ - minutes(1), base_ - minutes(1), std::nullopt);
  auto desk = join("tok");
  auto phone = join("tok");
  const json pong = {{"type", "pong"}, {"session_token", "tok"}};
  advance(seconds(10));
  send(*desk, {{"type", "ping"}});
  EXPECT_EQ(next(*desk), pong);
  // Read right after the pong, so the test relies on the write being done before the answer goes
  // out.
  EXPECT_EQ(row_by_token("tok").last_activity_at, base_ + seconds(10));
  advance(seconds(30));
  send(*desk, {{"type", "ping"}});
  EXPECT_EQ(next(*desk), pong);
  // The phone hasn't pinged before, yet nothing is written: the limit counts per token, not per
  // socket.
  send(*phone, {{"type", "ping"}});
  EXPECT_EQ(next(*phone), pong);
  EXPECT_EQ(row_by_token("tok").last_activity_at, base_ + seconds(10)) << "one write per minute per token";
  // 10 + 30 + 31 = 71 s, which is 61 s after the last write, so the next ping is stored again.
  advance(seconds(31));
  send(*phone, {{"type", "ping"}});
  EXPECT_EQ(next(*phone), pong);
  EXPECT_EQ(row_by_token("tok").last_activity_at, base_ + seconds(71));
}

// Sends one refused frame per phone and checks three things: the close code the phone gets, that
// the desk of the same session is still served, and the line written to the output.
TEST_F(ScannerLink, AFrameTheLinkRefusesEndsOnlyItsOwnConnection) {
  const std::string code = ean13("590123412345");
  add_product("جبنة", code);
  add_row("cash1", "tok", true, "active", base_, std::nullopt, std::nullopt);
  auto desk = join("tok");
  constexpr std::size_t kLongest = scanner_session_service::kWsScanIdMaxBytes;
  // Takes any JSON value as the id, so that an id that isn't text can be sent too.
  const auto scan_with = [&code](const json& scan_id) {
    return json{{"type", "scan_barcode"}, {"barcode", code}, {"scan_id", scan_id}}.dump();
  };
  ::testing::internal::CaptureStdout();
  // The frame with a NUL is built with its length, 16 + 1 + 16 = 33, because a plain C string
  // would end at the NUL. The list of kLongest sevens is written with commas and brackets as 2 *
  // kLongest + 1 characters, so it too is past the limit.
  const std::vector<std::tuple<const char*, std::string, bool, int, const char*>> frames = {
      {"bad JSON", "{\"type\": ", false, 1007, "JSONDecodeError"},
      {"a NUL after the object", std::string("{\"type\": \"ping\"}\0{\"type\": \"ping\"}", 33), false, 1007,
       "JSONDecodeError"},
      {"a list", "[{\"type\": \"ping\"}]", false, 1007, "ListMessage"},
      {"a bare value", "\"ping\"", false, 1007, "NotAnObject"},
      {"binary", "{\"type\": \"ping\"}", true, 1003, "BinaryFrame"},
      {"a scan id a byte past its length", scan_with(json(std::string(kLongest + 1, 'i'))), false, 1007,
       "ScanIdTooLong"},
      {"a scan id of another type past its length", scan_with(json(std::vector<int>(kLongest, 7))), false, 1007,
       "ScanIdTooLong"},
  };
  for (const auto& [name, frame, binary, code_expected, kind] : frames) {
    // Each frame costs its phone the connection, so every round joins a new one.
    auto phone = join("tok");
    if (binary) {
      phone->send_binary(frame);
    } else {
      phone->send_text(frame);
    }
    EXPECT_EQ(phone->wait_closed(), code_expected) << name;
    // The desk is still served.
    send(*desk, {{"type", "scan_barcode"}, {"barcode", code}});
    EXPECT_EQ(next(*desk)["type"], "product_found") << name;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& [name, frame, binary, code_expected, kind] : frames) {
    // The line break straight after the kind shows that the line ends there and repeats nothing of
    // the refused frame.
    EXPECT_NE(out.find(std::string("websocket session failed: ") + kind + "\n"), std::string::npos) << name << out;
  }
  // An id of the longest length is taken, measured once its blanks are trimmed.
  const std::string longest(kLongest, 'i');
  // With its three blanks the id is kLongest + 3 bytes long as sent, and it is still accepted.
  desk->send_text(scan_with("  " + longest + " "));
  EXPECT_EQ(next(*desk)["scan_id"], longest);
  EXPECT_TRUE(*row_by_token("tok").is_active);
}

// Three sockets share a session and one of them never reads. The server must not let it hold up
// the others, nor keep frames for it without end.
TEST_F(ScannerLink, AClientThatStopsReadingIsDroppedWhileTheOthersStillReceive) {
  add_row("cash1", "tok", true, "active", base_, std::nullopt, std::nullopt);
  auto desk = join("tok");
  auto stalled = join("tok", 4096);  // never reads
  auto phone = join("tok");
  // 300 messages of 48 KiB come to about 14 MiB for each socket. The number in front of each tells
  // the messages apart.
  const std::string big(48 * 1024, 'x');
  // Far more than the socket buffers and the server's queue limit together.
  for (int i = 0; i < 300; ++i) {
    send(*phone, {{"type", "add_product_request"}, {"barcode", std::to_string(i) + big}});
    // Both healthy sockets read in every round, so only the stalled one falls behind.
    ASSERT_EQ(next(*desk)["barcode"], std::to_string(i) + big) << i;
    ASSERT_EQ(next(*phone)["barcode"], std::to_string(i) + big) << i;
  }
  // The wait is in real time. A value means that the connection ended; which code it ended with
  // doesn't matter here.
  EXPECT_TRUE(stalled->wait_closed(std::chrono::seconds(60)).has_value()) << "the stalled socket was cut off";
  send(*phone, {{"type", "ping"}});
  // The pong is the very next frame, so cutting off the stalled socket sent the others nothing.
  EXPECT_EQ(next(*phone)["type"], "pong");
  EXPECT_TRUE(*row_by_token("tok").is_active);
}

}  // namespace
}  // namespace zentill::e2e
