/*
 * Turns a raw target, header list and body into the decoded values that handlers ask for. The
 * target is split at once by set_target, while cookies, JSON and the database session are made at
 * first use and then kept in the request. Because of that caching, a header or body changed after
 * the first read is not seen by cookies() or json(). Lookups scan short lists in order, and they
 * differ in which of several equal names wins.
 */
#include "framework/http/request.hpp"

#include "framework/records/form.hpp"
#include "framework/records/record.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace zentill::http {

namespace {

// Decodes "%41" as 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
// is copied as it is, and "+" stays a plus, unlike in a form.
std::string percent_decode_path(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A path of plain characters only (RFC 3986 pchar without percent escapes, and "/"), with no
// query: the common target, taken as it is without the full parse.
bool plain_path(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t) {
    // Setting bit 0x20 turns an upper-case letter into its lower-case one (0x41 becomes 0x61), so
    // one range test covers both.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) continue;
    switch (c) {
      case '/': case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Request::Request(std::string m, std::string t) : method(std::move(m)) { set_target(std::move(t)); }

Request::~Request() { close_db(); }

void Request::set_target(std::string t) {
  // Stored before parsing, so that a refused target can still be logged; path and query then keep
  // their former contents.
  target = std::move(t);
  if (plain_path(target)) {
    path = target;
    query.clear();
    return;
  }
  // The parsed view points into target, which must stay unchanged until path and query have been
  // copied out.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) throw HttpError(400, "Invalid HTTP request target");
  const boost::urls::url_view& u = *parsed;
  path = percent_decode_path(u.encoded_path());
  // Keeps path non-empty, since the router reads its last character.
  if (path.empty()) path = "/";
  query.clear();
  if (u.has_query()) query = parse_form_urlencoded(u.encoded_query());
}

// The first header of that name wins. The comparison is exact, so the name must be given in lower
// case, and the view returned is good only while headers is left alone.
std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // The last value wins, as form frameworks commonly read a repeated scalar parameter.
  std::optional<std::string> found;
  for (const auto& [k, v] : query)
    if (k == name) found = v;
  return found;
}

const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  // A static string gives the returned reference something lasting to point to when the name is
  // missing.
  static const std::string empty;
  return empty;
}

// Joins the pairs of several Cookie headers in the order they came; cookie() then takes the first
// of a repeated name.
const ParamList& Request::cookies() const {
  if (!cookies_) {
    ParamList all;
    for (const auto& [k, v] : headers)
      if (k == "cookie")
        for (auto& kv : parse_cookie_header(v)) all.push_back(std::move(kv));
    cookies_ = std::move(all);
  }
  return *cookies_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : cookies())
    if (k == name) return v;
  return std::nullopt;
}

const Json& Request::json() const {
  // A fault kept by read_json_ahead is thrown again at each call. A parse that fails on the next
  // line is not kept, so a further call parses again.
  if (json_fault_) std::rethrow_exception(json_fault_);
  if (!json_) json_ = records::parse_json_text(body);
  return *json_;
}

// The session is shared by later calls; after close_db the next call asks the factory for a new
// one.
db::Session& Request::db() {
  if (!session_) {
    if (!session_factory_) throw std::logic_error("request has no database");
    session_ = session_factory_();
  }
  return *session_;
}

void Request::read_json_ahead() const {
  if (body.empty() || json_ || json_fault_) return;
  try {
    json_ = records::parse_json_text(body);
  } catch (...) {
    json_fault_ = std::current_exception();
  }
}

void Request::drop_body() {
  json_.reset();
  json_fault_ = nullptr;
  // Swapping with an empty string gives the memory back, whereas clear() would usually keep the
  // capacity.
  std::string().swap(body);
}

void Request::close_db() { session_.reset(); }

ParamList parse_cookie_header(std::string_view header) {
  ParamList out;
  while (!header.empty()) {
    auto semi = header.find(';');
    auto chunk = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::string_view key, value;
    auto eq = chunk.find('=');
    if (eq == std::string_view::npos) {
      // A piece without "=" is kept as a value with an empty name.
      key = "";
      value = chunk;
    } else {
      key = chunk.substr(0, eq);
      value = chunk.substr(eq + 1);
    }
    key = trim_ows(key);
    value = trim_ows(value);
    // Blanks are trimmed before the quotes go, so blanks inside the quotes survive. The length
    // test keeps a lone quote as an ordinary value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key.empty() && value.empty()) continue;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

ParamList parse_form_urlencoded(std::string_view body) { return records::decode_form(body); }

}  // namespace zentill::http
