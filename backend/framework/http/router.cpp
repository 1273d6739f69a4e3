/*
 * Finds the handler for a request by comparing path segments with registered templates.
 * Registration compiles a template, appends the route and indexes it by its first segment; a
 * lookup splits the path, takes the candidates for its first segment and tries them in
 * registration order, so the earlier of two fitting routes wins. resolve picks a handler or makes
 * the 405, 307 or 404 answer without running anything, and dispatch then runs what it found.
 * WebSocket routes sit in the same table but are found only through find_websocket and the two
 * logging lookups.
 */
#include "framework/http/router.hpp"

#include "framework/records/errors.hpp"
#include "framework/records/record.hpp"

#include <stdexcept>

namespace zentill::http {

namespace {

// "/a/b/" -> {"a", "b", ""}: a trailing slash is a segment of its own, so "/x" and "/x/" differ.
void split_path(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  // A path without a leading slash gives no segments, so callers must check for an empty list
  // before they take its front. The path "/" gives one empty segment.
  if (path.empty() || path.front() != '/') return;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  split_path(path, out);
  return out;
}

// The segments of the path being routed. One buffer per thread, reused: routing runs for every
// request. Routing never re-enters itself (handlers run after the match).
std::vector<std::string_view>& scratch_parts() {
  // The views point into the string last split on this thread; they are stale once that string
  // changes or another lookup splits its own path.
  static thread_local std::vector<std::string_view> parts;
  return parts;
}

}  // namespace

// "/users/{id:int}" becomes the literal "users" and an integer parameter named "id"; "{id}" alone
// means text. An unknown kind throws at registration, before the route is stored.
std::vector<Router::Segment> Router::compile(std::string_view path_template) {
  std::vector<Segment> out;
  for (auto part : split_path(path_template)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      std::string name(inner.substr(0, colon));
      std::string_view kind = colon == std::string_view::npos ? "str" : inner.substr(colon + 1);
      Segment::Kind k;
      if (kind == "str") k = Segment::Kind::text;
      else if (kind == "int") k = Segment::Kind::integer;
      else if (kind == "path") k = Segment::Kind::rest;
      else throw std::invalid_argument("unknown path parameter kind: " + std::string(kind));
      out.push_back({k, std::move(name)});
    } else {
      out.push_back({Segment::Kind::literal, std::string(part)});
    }
  }
  return out;
}

Placement default_placement(std::string_view method) {
  // Methods other than GET and HEAD count as writing, OPTIONS included, unless the handler states
  // its own placement.
  return method == "GET" || method == "HEAD" ? Placement::reading : Placement::writing;
}

void Router::add(std::string method, std::string path_template, Handler handler) {
  Route r;
  // Read before method and handler are moved into the route below; the template is likewise
  // compiled before it is moved.
  r.placement = handler.placement.value_or(default_placement(method));
  r.method = std::move(method);
  r.segments = compile(path_template);
  r.path_template = std::move(path_template);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  index_last_route();
}

void Router::mount(std::string prefix, Handler handler) {
  Route r;
  // A mount on "/static" takes "/static/" and all below it, but not "/static" itself. Its method
  // stays empty, because resolve does not compare methods for a mount.
  r.path_template = prefix + "/{path:path}";
  r.segments = compile(r.path_template);
  r.is_mount = true;
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  index_last_route();
}

void Router::websocket(std::string path_template, WebSocketHandlers handlers) {
  Route r;
  r.segments = compile(path_template);
  r.path_template = std::move(path_template);
  r.is_websocket = true;
  r.ws = std::make_shared<WebSocketHandlers>(std::move(handlers));
  routes_.push_back(std::move(r));
  index_last_route();
}

// Must follow each push_back, as it files only the last route. Example: "/{a}" is route 0, "/x" is
// 1 and "/{b}" is 2. The list for "x" starts as a copy of {0}, gains 1 and then 2, while the list
// for other first segments ends as {0, 2}. Both stay in registration order.
void Router::index_last_route() {
  const auto index = static_cast<std::uint32_t>(routes_.size() - 1);
  const Route& route = routes_.back();
  if (!route.segments.empty() && route.segments.front().kind == Segment::Kind::literal) {
    auto [it, fresh] = by_first_.try_emplace(route.segments.front().value);
    if (fresh) it->second = any_first_;  // the earlier routes that start with a parameter
    it->second.push_back(index);
    return;
  }
  any_first_.push_back(index);
  // A route that starts with a parameter can fit any first segment, so each existing list needs it
  // too.
  for (auto& [first, list] : by_first_) list.push_back(index);
}

const Router::Candidates& Router::candidates(std::string_view first) const {
  auto it = by_first_.find(first);
  // A first segment that no literal route starts with can only fit routes that start with a
  // parameter.
  return it == by_first_.end() ? any_first_ : it->second;
}

bool Router::match(const Route& route, const Parts& parts, ParamList& params) {
  params.clear();
  std::size_t i = 0;
  for (const auto& seg : route.segments) {
    // Takes all remaining segments, joined by slashes again, and ends the match, so a template's
    // segments after it would not be looked at. For "/static/" the remainder is one empty segment,
    // which matches with an empty value.
    if (seg.kind == Segment::Kind::rest) {
      if (i >= parts.size()) return false;  // "/static" is not under "/static/"
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(parts[j]);
      }
      params.emplace_back(seg.value, std::move(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::Kind::literal) {
      if (parts[i] != seg.value) return false;
    } else {
      // A parameter needs at least one character, so "/users/" does not fit "/users/{id}" and can
      // still be redirected to "/users".
      if (parts[i].empty()) return false;
      params.emplace_back(seg.value, std::string(parts[i]));
    }
    ++i;
  }
  // Segments left over mean that the path is longer than the template.
  return i == parts.size();
}

bool Router::path_matches_any(std::string_view path) const {
  // Uses a list of its own instead of the thread's buffer, so the segments held by a caller such
  // as resolve are not overwritten.
  const auto parts = split_path(path);
  if (parts.empty()) return false;
  ParamList scratch;
  for (const auto i : candidates(parts.front())) {
    const Route& r = routes_[i];
    if (!r.is_websocket && match(r, parts, scratch)) return true;
  }
  return false;
}

Response Router::dispatch(Request& request) const {
  Resolved found = resolve(request);
  if (found.handler) return (*found.handler)(request);
  return std::move(found.answer);
}

Router::Resolved Router::resolve(Request& request) const {
  Resolved out;
  bool path_seen = false;
  ParamList params;
  Parts& parts = scratch_parts();
  split_path(request.path, parts);
  const Candidates& list = parts.empty() ? any_first_ : candidates(parts.front());
  for (const auto i : list) {
    const Route& r = routes_[i];
    if (r.is_websocket) continue;
    if (!match(r, parts, params)) continue;
    if (!r.is_mount && r.method != request.method) {
      // The path exists under another method. The search goes on, since a later route may have the
      // right one; only if none does is the answer 405.
      path_seen = true;
      continue;
    }
    // Typed parameters are converted after the match, so a bad value is a 422, not a 404.
    records::Issues issues;
    // match stored one value for each non-literal segment, in template order, so this index keeps
    // step with those segments.
    std::size_t idx = 0;
    for (const auto& seg : r.segments) {
      if (seg.kind == Segment::Kind::literal) continue;
      const std::string& value = params[idx++].second;
      if (seg.kind == Segment::Kind::integer) (void)records::read_param(issues, "path", seg.value, &value, records::integer());
    }
    // Raised after the loop, so that all bad parameters are reported together.
    issues.raise_if_any();
    // Stored only once the route is settled, so a request that matches nothing keeps its former
    // path_params.
    request.path_params = std::move(params);
    // Points at the handler in the route table rather than a copy, so the table must outlive its
    // use.
    out.handler = &r.handler;
    out.placement = r.placement;
    return out;
  }
  if (path_seen) {
    out.answer = error_response(405, "Method Not Allowed");
    return out;
  }
  // "/x" registered as "/x/" (or the other way round): send the client to the form that exists.
  const std::string& p = request.path;
  if (p != "/") {
    std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    // The method is not compared here, so the redirect may lead to a 405. Status 307 makes the
    // client repeat the same method and body.
    if (path_matches_any(other)) {
      Response redirect;
      redirect.status = 307;
      redirect.content_type.clear();
      // Built from the target as sent (still percent-encoded), never from the decoded path.
      auto q = request.target.find('?');
      // The slash goes before the query: "/x?a=1" becomes "/x/?a=1", and "/x/?a=1" becomes
      // "/x?a=1".
      std::string location = request.target.substr(0, q);
      if (!location.empty() && location.back() == '/') location.pop_back();
      else location.push_back('/');
      if (q != std::string::npos) location += request.target.substr(q);
      redirect.set_header("Location", location);
      out.answer = std::move(redirect);
      return out;
    }
  }
  out.answer = error_response(404, "Not Found");
  return out;
}

const WebSocketHandlers* Router::find_websocket(Request& request) const {
  ParamList params;
  Parts& parts = scratch_parts();
  split_path(request.path, parts);
  if (parts.empty()) return nullptr;
  for (const auto i : candidates(parts.front())) {
    const Route& r = routes_[i];
    if (r.is_websocket && match(r, parts, params)) {
      request.path_params = std::move(params);
      return r.ws.get();
    }
  }
  return nullptr;
}

// For a WebSocket route marked redact_path_in_log the template is returned in place of the target,
// so the actual parameter values and the query stay out of the log.
std::string Router::log_target(const Request& request) const {
  // A target that did not parse has no path: its raw path is matched instead.
  std::string_view path = request.path;
  if (path.empty()) path = std::string_view(request.target).substr(0, request.target.find('?'));
  Parts& parts = scratch_parts();
  split_path(path, parts);
  if (parts.empty()) return request.target;
  ParamList scratch;
  for (const auto i : candidates(parts.front())) {
    const Route& r = routes_[i];
    if (r.is_websocket && r.ws->redact_path_in_log && match(r, parts, scratch)) return r.path_template;
  }
  return request.target;
}

// Names the route by its template, so "/users/1" and "/users/2" both give "/users/{id}". Mounts
// and WebSocket routes fit whatever the method; a path that fits no route is returned as it is.
std::string Router::route_of(const Request& request) const {
  std::string_view path = request.path;
  if (path.empty()) path = std::string_view(request.target).substr(0, request.target.find('?'));
  Parts& parts = scratch_parts();
  split_path(path, parts);
  ParamList scratch;
  for (const auto i : parts.empty() ? any_first_ : candidates(parts.front())) {
    const Route& r = routes_[i];
    if ((r.is_mount || r.is_websocket || r.method == request.method) && match(r, parts, scratch)) return r.path_template;
  }
  return std::string(path);
}

}  // namespace zentill::http
