/*
 * Links phones and cash desks of one scanner session over a WebSocket. A socket is admitted by its
 * session token, recorded in Link::sockets and in the connection manager, and from then on its
 * JSON frames are dispatched by type: scans are looked up and answered to the whole session, other
 * messages are relayed or answered. Database work goes to the app's writer or readers with copies
 * of what it needs, and its completion step returns to the event loop, where the socket map and
 * the manager are used. When a socket ends, its entries are removed before the remaining peers are
 * counted.
 */
#include "routers/scanner_link.hpp"

#include "framework/http/app.hpp"
#include "framework/json/optional.hpp"
#include "framework/log/log.hpp"
#include "framework/records/errors.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "routers/deps.hpp"
#include "services/catalog/ean13.hpp"
#include "services/catalog/product_service.hpp"
#include "framework/time/zone.hpp"
#include "services/scanner/scanner_session_service.hpp"
#include "links/ws_manager.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace zentill::routers {

namespace {

// The link's writes queue on the app's one writer and its reads on its read workers, as the
// routes' do; the loop never waits for either: `done` comes back to it when the work is over.
// An app without them (unit tests) runs both here.
void run_or_here(const http::Runner& runner, std::function<void()> work, std::function<void()> done) {
  // In both branches `done` follows `work`, so the two can share a result object without a lock.
  // In the direct branch an exception from `work` skips `done`, which is why jobs that must report
  // a failure catch it themselves.
  if (runner) {
    runner(std::move(work), std::move(done));
  } else {
    work();
    done();
  }
}

void write_later(const http::App& app, std::function<void()> work, std::function<void()> done = [] {}) {
  run_or_here(app.writer, std::move(work), std::move(done));
}

void read_later(const http::App& app, std::function<void()> work, std::function<void()> done) {
  run_or_here(app.readers, std::move(work), std::move(done));
}

using ws_manager::Json;
using std::chrono::seconds;
using time::Timestamp;
using Connection = std::shared_ptr<http::WebSocketConnection>;

// What the endpoint knows of an admitted socket.
struct SocketInfo {
  std::int64_t user_id = 0;
  std::string session_token;
};

// What the endpoint's handlers share: the app whose pools run the link's database work, the
// sessions of that work, and the admitted sockets (the loop's alone).
struct Link {
  // Held by reference, so the app must outlive the handlers that share this Link.
  const http::App& app;
  // Jobs copy this opener instead of keeping the Link, which leaves the socket map out of reach of
  // the worker threads.
  db::SessionOpener open_session;
  // Keyed by connection id. admit() adds an entry when a socket is accepted and connection_ended()
  // removes it; a frame from a socket without an entry is ignored.
  std::unordered_map<std::uint64_t, SocketInfo> sockets;
};

// A frame the link refuses: not one JSON object, or a scan id past its length.
struct BadFrame : std::runtime_error {
  // `kind` is returned unchanged by error_kind(), so it ends up in the log line and helps to
  // choose the close code.
  explicit BadFrame(const char* kind) : std::runtime_error(kind) {}
};

// Reduces an exception to a short name, so the log does not carry its message. BadFrame must be
// caught before std::exception, its base, or its own kind would be lost. The names matter:
// on_message picks the close code by them.
std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BadFrame& e) {
    return e.what();
  } catch (const records::ValidationError&) {
    return "JSONDecodeError";
  } catch (const db::Error&) {
    return "DatabaseError";
  } catch (const std::exception&) {
    return "RuntimeError";
  } catch (...) {
    return "UnknownError";
  }
}

// A message field as text: absent and null give "", other non-text values their JSON form.
std::string text_field(const Json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || it->is_null()) return {};
  // Invalid UTF-8 inside a non-text value is replaced, since dump() would otherwise throw. With
  // the trim below, " 42 " and the number 42 both give "42".
  std::string text = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::string(unicode::trim(text));
}

void send(const Connection& connection, const Json& message) {
  connection->send_text(ws_manager::encode_message(message));
}

Json product_payload(const models::Product& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["barcode"] = json::or_null(p.barcode);
  out["price"] = ws_manager::json_default(p.price);
  out["stock"] = p.stock ? ws_manager::json_default(*p.stock) : Json(0);
  out["image"] = json::or_null(p.image);
  out["category_id"] = json::or_null(p.category_id);
  out["is_weighted"] = p.is_weighted.value_or(false);
  out["is_sellable"] = p.is_sellable.value_or(false);
  return out;
}

// The peer sees only the numeric code, with an empty reason; the kind goes to the log.
void end_with_error(const Connection& connection, const std::string& kind, std::uint16_t code) {
  log::line("websocket session failed: " + kind);
  connection->close(code, {});
}

// Handles one scan in a fixed order: id length, duplicate test, barcode check, then the lookup.
// The cheap steps run on the loop and can end the scan before any database work is queued.
void handle_scan(const Link& link, const Connection& connection, const SocketInfo& info, const Json& message) {
  const std::string barcode = text_field(message, "barcode");
  std::string scan_id_text = text_field(message, "scan_id");
  // Ids are remembered for two minutes: one past any phone's length is refused before it is.
  if (scan_id_text.size() > scanner_session_service::kWsScanIdMaxBytes) throw BadFrame("ScanIdTooLong");
  std::optional<std::string> scan_id;
  // A blank id stays nullopt, so it is kept apart from a real id and appears as null in the
  // answers.
  if (!scan_id_text.empty()) scan_id = std::move(scan_id_text);
  const Json scan_id_json = json::or_null(scan_id);
  auto& mgr = ws_manager::manager();
  const Timestamp now = tz::utc_now();
  scanner_session_service::sweep_ws_memory(now);
  // The id is marked before the barcode is checked, so resending it after an invalid barcode or a
  // failed lookup is still reported as a duplicate; a fresh attempt needs a new id. This answer
  // goes only to the sending socket.
  if (scanner_session_service::mark_scan_id_seen(info.session_token, scan_id, now)) {
    send(connection, {{"type", "duplicate_scan_ignored"}, {"session_token", info.session_token}, {"scan_id", scan_id_json}});
    return;
  }
  if (!ean13::is_valid_ean13(barcode)) {
    // The `reason` field separates a malformed barcode from a well-formed one that matches no
    // product.
    mgr.send_to_session(info.user_id, info.session_token,
                        {{"type", "product_not_found"}, {"barcode", barcode}, {"scan_id", scan_id_json},
                         {"reason", "invalid_ean13"}});
    return;
  }
  // The lookup runs on a read worker; its answer goes to every socket of the session.
  struct Lookup {
    std::optional<models::Product> product;
    std::exception_ptr failure;
  };
  // Shared by both lambdas: the worker fills it, and the completion step reads it once the worker
  // is done.
  auto lookup = std::make_shared<Lookup>();
  read_later(
      link.app,
      [lookup, barcode, open = link.open_session] {
        try {
          db::Session db = open();
          if (const auto id = product_service::find_sellable_product_id(db, barcode)) {
            lookup->product = models::find<models::Product>(db, *id);
          }
        } catch (...) {
          // By the time this runs, on_message and its catch may be long gone, so the exception is
          // carried back to the loop and handled there.
          lookup->failure = std::current_exception();
        }
      },
      [connection, info, lookup, barcode, scan_id_json] {
        auto& mgr = ws_manager::manager();
        if (lookup->failure) {
          // The socket may have closed while the lookup was queued. Only the failure case needs
          // this socket; found and not-found answers are addressed to the session.
          if (connection->is_open()) end_with_error(connection, error_kind(lookup->failure), 1011);
          return;
        }
        // Also empty when an id was found but its row could not be loaded, so that case is
        // answered as not found too.
        if (lookup->product) {
          mgr.send_to_session(info.user_id, info.session_token,
                              {{"type", "product_found"}, {"session_token", info.session_token},
                               {"scan_id", scan_id_json}, {"product", product_payload(*lookup->product)}});
        } else {
          mgr.send_to_session(info.user_id, info.session_token,
                              {{"type", "product_not_found"}, {"session_token", info.session_token},
                               {"scan_id", scan_id_json}, {"barcode", barcode}});
        }
      });
}

// Dispatches one frame. Parse errors and BadFrame leave by exception and close the socket, while
// an unknown type is silently ignored and leaves it open.
void handle_message(const Link& link, const Connection& connection, const SocketInfo& info, std::string_view text) {
  const Json message = records::parse_json_text(text);
  if (!message.is_object()) throw BadFrame(message.is_array() ? "ListMessage" : "NotAnObject");
  const auto type_it = message.find("type");
  // A missing or non-text type becomes "", which matches no branch.
  const std::string type = type_it != message.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  auto& mgr = ws_manager::manager();
  const std::string& token = info.session_token;

  if (type == "scan_barcode") {
    handle_scan(link, connection, info, message);
  } else if (type == "mobile_ready") {
    mgr.mark_client_type(connection, "mobile");
    mgr.send_to_session(info.user_id, token, {{"type", "mobile_ready"}, {"session", token}});
    send(connection, {{"type", "desktop_ready"}});
  } else if (type == "desktop_ready") {
    mgr.mark_client_type(connection, "desktop");
    // A desk that joins after the phone missed the phone's mobile_ready broadcast, so it is told
    // the current state directly.
    if (mgr.has_client_type_connections(info.user_id, token, "mobile")) {
      send(connection, {{"type", "mobile_ready"}, {"session", token}});
    } else {
      send(connection, {{"type", "mobile_disconnected"}, {"session", token}});
    }
    mgr.send_to_session(info.user_id, token, {{"type", "desktop_ready"}, {"session", token}});
  } else if (type == "add_product_request") {
    auto it = message.find("barcode");
    // The barcode is relayed as received, whatever its JSON type; a missing one becomes "".
    mgr.send_to_session(info.user_id, token,
                        {{"type", "add_product_request"}, {"session_token", token},
                         {"barcode", it == message.end() ? Json("") : *it}});
  } else if (type == "customer_activation_open") {
    auto it = message.find("customer");
    // The customer value is passed through unread, with null when it is missing.
    mgr.send_to_session(info.user_id, token,
                        {{"type", "customer_activation_open"}, {"session_token", token},
                         {"customer", it == message.end() ? Json(nullptr) : *it}});
  } else if (type == "ping") {
    const Timestamp now = tz::utc_now();
    scanner_session_service::sweep_ws_memory(now);
    // The presence map is the loop's: it decides here, so the writer never touches it and a
    // flood of pings queues at most one write a minute. Presence may trail by the writer's
    // queue; the pong does not wait for it.
    if (scanner_session_service::presence_write_due(token, now)) write_later(link.app, [user_id = info.user_id, token, now,
                                                                                     open = link.open_session] {
      // The job owns copies of the token and of the ping's time, so it records when the ping
      // arrived, not when the writer reached it. A failure is logged and the socket stays open.
      try {
        db::Session db = open();
        db.begin_write();
        scanner_session_service::touch_session_presence(db, user_id, token, now);
        db.commit();
      } catch (const std::exception& e) {
        log::error(std::string("scanner presence was not recorded: ") + e.what());
      }
    });
    send(connection, {{"type", "pong"}, {"session_token", token}});
  }
}

// Decides on an upgrade in two steps: the writer checks the token, then the loop registers the
// socket and calls `decide` with 0 to accept, 403 when there is no session for the token, or 500
// when the check failed.
void admit(const std::shared_ptr<Link>& link, const Connection& connection, http::Request& request,
           std::function<void(int)> decide) {
  struct Admission {
    std::optional<models::Session> session;
    bool failed = false;
  };
  auto admission = std::make_shared<Admission>();
  // Read before the work is queued, since neither lambda holds on to the request.
  std::string token = deps::path_text(request, "session_token");
  write_later(
      link->app, [admission, token, open = link->open_session] {
        try {
          db::Session db = open();
          db.begin_write();
          const Timestamp now = tz::utc_now();
          std::optional<models::Session> current = scanner_session_service::admit_socket_session(db, token, now);
          // Leaves without a commit and with `session` empty, which becomes the 403.
          if (!current) return;
          db.commit();
          // Set only after the commit succeeded, so a failed commit ends in 500 and never admits
          // the socket.
          admission->session = std::move(current);
        } catch (const std::exception& e) {
          log::error(std::string("websocket upgrade check failed: ") + e.what());
          admission->failed = true;
        }
      },
      [link, connection, admission, token, decide = std::move(decide)] {
        if (admission->failed) return decide(500);
        if (!admission->session) return decide(403);
        const std::int64_t user_id = admission->session->user_id.value_or(0);
        // Both registrations come before decide(0). Were the socket accepted first, an early frame
        // could find no entry here and be dropped.
        link->sockets[connection->id()] = SocketInfo{user_id, token};
        ws_manager::manager().connect(connection, user_id, token);
        decide(0);
      });
}

void connection_ended(Link& link, const Connection& connection) {
  auto it = link.sockets.find(connection->id());
  // A socket that was refused has no entry, so there is nothing to undo.
  if (it == link.sockets.end()) return;
  // Copied before the erase, which destroys the entry `it` points to.
  const SocketInfo info = it->second;
  link.sockets.erase(it);
  auto& mgr = ws_manager::manager();
  // Asked before disconnect(), while the manager still holds this connection.
  const std::string client_type = mgr.get_client_type(connection);
  mgr.disconnect(connection);
  try {
    // Must follow disconnect(), or the closing socket would count itself. With one phone and one
    // desk, closing the phone leaves the desk: no drop is recorded here, but the test below finds
    // no phone left and sends mobile_disconnected.
    if (!mgr.has_session_connections(info.user_id, info.session_token)) {
      // Recorded once the writer gets to it; nothing waits for it.
      write_later(link.app, [info, open = link.open_session] {
        try {
          db::Session db = open();
          db.begin_write();
          scanner_session_service::mark_socket_session_dropped(db, info.session_token, info.user_id);
          db.commit();
        } catch (const std::exception& e) {
          log::error(std::string("scanner drop was not recorded: ") + e.what());
        }
      });
    }
    if (client_type == "mobile" && !mgr.has_client_type_connections(info.user_id, info.session_token, "mobile")) {
      mgr.send_to_session(info.user_id, info.session_token,
                          {{"type", "mobile_disconnected"}, {"session", info.session_token}});
    }
  } catch (...) {
    // The connection is gone either way; a failed write here must not reach the server.
  }
}

}  // namespace

http::WebSocketHandlers websocket_endpoint(const http::App& app, db::SessionOpener open_session) {
  auto link = std::make_shared<Link>(Link{app, std::move(open_session), {}});
  http::WebSocketHandlers handlers;
  // The path contains the session token, which is what admits a socket, so it must stay out of the
  // log.
  handlers.redact_path_in_log = true;
  handlers.before_accept = [link](const Connection& connection, http::Request& request, std::function<void(int)> decide) {
    admit(link, connection, request, std::move(decide));
  };
  handlers.on_message = [link](const Connection& connection, std::string_view text) {
    auto it = link->sockets.find(connection->id());
    if (it == link->sockets.end() || !connection->is_open()) return;
    const SocketInfo info = it->second;  // a copy: handling may end connections
    try {
      handle_message(*link, connection, info, text);
    } catch (...) {
      const std::string kind = error_kind(std::current_exception());
      // Works by exclusion: a kind added to error_kind() counts as bad data (1007) unless it is
      // also listed here as a server-side failure (1011).
      const bool bad_data = kind != "DatabaseError" && kind != "RuntimeError" && kind != "UnknownError";
      end_with_error(connection, kind, bad_data ? 1007 : 1011);
    }
  };
  handlers.on_binary = [](const Connection& connection, std::string_view) {
    // Frames are JSON text, so a binary one ends the connection with 1003, the code for an
    // unsupported data type.
    end_with_error(connection, "BinaryFrame", 1003);
  };
  handlers.on_close = [link](const Connection& connection) { connection_ended(*link, connection); };
  return handlers;
}

void register_websocket_route(http::App& app, db::SessionOpener open_session) {
  // The handlers stored in app.router refer back to `app`, so the App must not be moved or
  // destroyed while they are in use.
  app.router.websocket("/ws/{session_token}", websocket_endpoint(app, std::move(open_session)));
}

}  // namespace zentill::routers
