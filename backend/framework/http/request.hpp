#pragma once
// One HTTP request as the handlers see it: no socket, no Beast types, so routes stay testable
// without a server and route files stay cheap to compile.
#include "framework/http/http_error.hpp"

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::db {
class Session;
}

namespace zentill::http {

struct App;
// Runs `work` on a thread of its own, then `done` on the event loop.
using Runner = std::function<void(std::function<void()> work, std::function<void()> done)>;

using ParamList = std::vector<std::pair<std::string, std::string>>;
using SessionFactory = std::function<std::shared_ptr<db::Session>()>;

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  ~Request();

  // Parses the target into path and query; throws HttpError 400 when it is not an origin-form URL.
  void set_target(std::string target);

  std::string method;
  std::string target;        // as sent
  std::string path;          // percent-decoded
  ParamList query;           // decoded, in order
  ParamList headers;         // names lower-cased
  std::string body;
  std::string peer_address;  // "127.0.0.1", "::1", ...; empty when not known
  unsigned short peer_port = 0;
  ParamList path_params;     // filled by the router

  [[nodiscard]] std::optional<std::string_view> header(std::string_view lower_name) const;
  [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
  [[nodiscard]] const std::string& path_param(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
  [[nodiscard]] const ParamList& cookies() const;

  // The body as JSON; an unparsable body throws records::ValidationError (answered 422).
  [[nodiscard]] const Json& json() const;
  // Parses a non-empty body as JSON now (away from the writer), keeping the value or the fault
  // for json() to give; a body that is no JSON is only refused if the route asks for JSON.
  void read_json_ahead() const;
  // Frees the body and its parsed document: called off the loop once they are no longer needed,
  // so that the loop never spends its time giving back a large body's memory.
  void drop_body();
  // What a route's check read of the request (its typed input), for the route's run to use.
  std::any checked_input;

  // The request's database session: opened at first use, closed (rolling back whatever was not
  // committed) when the request ends.
  db::Session& db();
  [[nodiscard]] bool has_db_session() const { return session_ != nullptr; }
  void set_session_factory(SessionFactory factory) { session_factory_ = std::move(factory); }
  [[nodiscard]] const SessionFactory& session_factory() const { return session_factory_; }
  void close_db();

  // The app answering this request (set by App::handle): its pools run the request's slow parts.
  // Null for a request handed straight to a route.
  [[nodiscard]] const App* app() const { return app_; }
  void set_app(const App* app) { app_ = app; }

 private:
  const App* app_ = nullptr;
  SessionFactory session_factory_;
  std::shared_ptr<db::Session> session_;
  mutable std::optional<ParamList> cookies_;
  mutable std::optional<Json> json_;
  mutable std::exception_ptr json_fault_;
};

// Cookie header parsing as browsers send it ("a=1; b=2"); values may be double-quoted.
ParamList parse_cookie_header(std::string_view header);

// application/x-www-form-urlencoded -> decoded pairs ("+" is a blank).
ParamList parse_form_urlencoded(std::string_view body);

}  // namespace zentill::http
