#pragma once
// Method + path-template routing, matched in registration order.
//
// Templates: "/users/{user_id:int}" (an integer: a value that does not convert answers 422 with
// loc ["path", name]), "/ws/{token}" (one non-empty segment), "/files/{rest:path}" (the rest).
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zentill::http {

// Which threads run a route (the app hands it to the matching runner; an app without that
// runner runs it in place):
enum class Placement {
  loop,             // the event loop itself: no database, no disk
  reading,          // a read worker (GET and HEAD, unless the route says otherwise)
  long_reading,     // a report worker, so that short reads never queue behind it
  checking,         // a check worker, whole: a route that reads, waits elsewhere (a hash, a Bot API
                    // call) and hands its write on itself (http::on_writer)
  writing,          // `check` on a check worker, then `run` alone on the writer (every other method,
                    // unless the route says otherwise)
  grouped_writing,  // `check` on a check worker, then `run` on the writer, in the transaction it
                    // shares with the grouped writes queued beside it
};
// Unless a route says otherwise: GET and HEAD read, every other method writes.
Placement default_placement(std::string_view method);

// A route's code. `check`, when set, runs first and away from the writer for a route placed on
// it: the guard and the reading of the request, so that a request refused there never takes the
// writer's turn. `run` then does the rest (and runs alone when there is no writer).
// `head_check`, when set, is the part of the route's refusals the head alone decides: it runs on
// the event loop before a large body is read (see App::before_body), so it must be cheap (no
// database, no blocking), and throws what the route would answer for that head after the body.
// What it returns names the caller it admitted (a user), so that one caller's bodies never hold
// every turn to be read.
struct Handler {
  std::function<Response(Request&)> run;
  std::function<void(Request&)> check;
  std::function<std::string(const Request&)> head_check;
  // A body limit of the route's own, smaller than the server's (0: the server's), answered 413
  // from the head: for routes that read their body before any credential, so that a stranger's
  // body never reaches the workers the sales use.
  std::size_t body_limit = 0;
  // Where the route runs; unset: default_placement of its method.
  std::optional<Placement> placement;

  Handler() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler> &&
                                              std::is_invocable_r_v<Response, F&, Request&>>>
  Handler(F f) : run(std::move(f)) {}  // NOLINT: any callable is a handler
  Handler(std::function<Response(Request&)> run_step, std::function<void(Request&)> check_step)
      : run(std::move(run_step)), check(std::move(check_step)) {}

  Response operator()(Request& request) const { return run(request); }
  explicit operator bool() const { return static_cast<bool>(run); }
};

// The body limit of routes that read their body before any credential (a login form, a code):
// what they take is a few hundred bytes.
inline constexpr std::size_t kShortBodyLimit = 16 * 1024;
inline Handler short_body(Handler handler) {
  handler.body_limit = kShortBodyLimit;
  return handler;
}
// A route that runs where `placement` says rather than where its method would.
inline Handler placed(Placement placement, Handler handler) {
  handler.placement = placement;
  return handler;
}

class WebSocketConnection;
// Callbacks of one WebSocket route; the server owns the read loop and the write queue.
struct WebSocketHandlers {
  // Runs on an upgrade before its handshake is answered, and calls `decide` once, on the event
  // loop, at once or later: 0 accepts it, any other status (403, ...) refuses it with that HTTP
  // answer, and a refused connection gets no further call. Messages sent to an admitted
  // connection meanwhile go out once the handshake is done.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, Request&, std::function<void(int)> decide)>
      before_accept;
  // Called after the upgrade; may close the connection at once.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, const Request&)> on_open;
  std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string_view text)> on_message;
  // Binary frames; without this handler a binary frame closes the connection (1003).
  std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string_view bytes)> on_binary;
  // Called once for every admitted connection when it ends, also when its handshake failed.
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_close;
  // The access log shows the route's template in place of the path (it carries a credential).
  bool redact_path_in_log = false;
};

class Router {
 public:
  void add(std::string method, std::string path_template, Handler handler);
  void get(std::string t, Handler h) { add("GET", std::move(t), std::move(h)); }
  void post(std::string t, Handler h) { add("POST", std::move(t), std::move(h)); }
  void put(std::string t, Handler h) { add("PUT", std::move(t), std::move(h)); }
  void patch(std::string t, Handler h) { add("PATCH", std::move(t), std::move(h)); }
  void del(std::string t, Handler h) { add("DELETE", std::move(t), std::move(h)); }
  // Everything under `prefix + "/"` goes to `handler` with path_param "path" set to the rest.
  void mount(std::string prefix, Handler handler);
  void websocket(std::string path_template, WebSocketHandlers handlers);

  // The route of a request, with path_params filled (a bad typed parameter throws the 422).
  // Without a handler, `answer` is the router's own (404, 405, the trailing-slash redirect).
  struct Resolved {
    const Handler* handler = nullptr;
    Placement placement = Placement::loop;
    Response answer;
  };
  [[nodiscard]] Resolved resolve(Request& request) const;
  // Finds the route and runs it here; answers 404/405 (and the trailing-slash redirect) itself.
  [[nodiscard]] Response dispatch(Request& request) const;
  // The WebSocket route for a path, with path_params filled; null when none matches.
  [[nodiscard]] const WebSocketHandlers* find_websocket(Request& request) const;
  // The target as the access log shows it: a redacted route's template, else the target.
  [[nodiscard]] std::string log_target(const Request& request) const;
  // The route a request reached as a failure's log line names it: the template of the route its
  // method and path match (a mount's "prefix/{path:path}", a WebSocket route's), else its path
  // without the query, so a credential in a path parameter never reaches the log.
  [[nodiscard]] std::string route_of(const Request& request) const;

 private:
  struct Segment {
    enum class Kind { literal, text, integer, rest } kind;
    std::string value;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;  // empty for mounts and WebSocket routes
    std::vector<Segment> segments;
    std::string path_template;
    bool is_mount = false;
    bool is_websocket = false;
    Placement placement = Placement::loop;
    Handler handler;
    std::shared_ptr<WebSocketHandlers> ws;
  };

  using Parts = std::vector<std::string_view>;
  // Indexes into routes_, in registration order.
  using Candidates = std::vector<std::uint32_t>;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  static std::vector<Segment> compile(std::string_view path_template);
  static bool match(const Route& route, const Parts& parts, ParamList& params);
  // The routes that may match a path whose first segment is `first`.
  [[nodiscard]] const Candidates& candidates(std::string_view first) const;
  [[nodiscard]] bool path_matches_any(std::string_view path) const;
  void index_last_route();

  std::vector<Route> routes_;
  // Routes are looked up by the path's first segment: a request looks only at the routes whose
  // first segment is that literal, and at those that start with a parameter (kept in order).
  std::unordered_map<std::string, Candidates, TextHash, std::equal_to<>> by_first_;
  Candidates any_first_;
};

}  // namespace zentill::http
