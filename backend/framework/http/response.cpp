/*
 * Builds the answers that handlers return and edits their headers. An answer is either made, with
 * status and body filled in, or it carries a next step in `next`, and then the step's own answer
 * takes its place. The text, HTML, JSON and error helpers give made answers; in_shared_write,
 * on_writer and after_commit only store the step and run nothing themselves. Header names are
 * compared without regard to case throughout.
 */
#include "framework/http/response.hpp"

#include <strings.h>
#include <unistd.h>

namespace zentill::http {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because the views need not end in a null byte, and the length bounds
  // the comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// This object owns the descriptor and cannot be copied, so it is closed once, when the last
// Response sharing it lets go. A negative fd means there is nothing to close.
FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::string Response::body_bytes() const {
  if (!file) return body_front + body;
  std::string out(static_cast<std::size_t>(file->size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes the position as an argument and leaves the descriptor's own offset alone, so
    // reading here does not disturb another reader of the same file.
    const ssize_t n = ::pread(file->fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that has become shorter than `size` gives only the bytes that were read, without the
  // zero padding.
  out.resize(done);
  return out;
}

// Replaces the first header of that name and keeps its place in the list; further ones put there
// by add_header stay. Use add_header for a header that may repeat, such as Set-Cookie.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void Response::add_vary(std::string_view token) {
  auto current = header("Vary");
  if (!current) {
    set_header("Vary", std::string(token));
    return;
  }
  // Tokens are compared case-insensitively, one comma-separated item at a time.
  std::string_view rest = *current;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // With "Accept, Origin" stored, "origin" is found as the second item and nothing changes,
    // while "Cookie" would give "Accept, Origin, Cookie".
    if (iequals(item, token)) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  set_header("Vary", *current + ", " + std::string(token));
}

Response in_shared_write(Response::Continuation rest, Response::Continuation when_stopping) {
  Response r;
  r.next = Response::SharedWrite{std::move(rest), std::move(when_stopping)};
  return r;
}

Response on_writer(Response::Continuation rest, Response::Continuation when_closed) {
  Response r;
  r.next = Response::OnWriter{std::move(rest), std::move(when_closed)};
  return r;
}

Response after_commit(std::function<Response(bool committed)> then) {
  Response r;
  r.next = Response::AfterCommit{std::move(then)};
  return r;
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 becomes the replacement
  // character; the library's default would throw while the answer is being built.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response text_response(std::string text, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(text);
  return r;
}

Response html_response(std::string html, int status) {
  return text_response(std::move(html), status, "text/html; charset=utf-8");
}

Response error_response(int status, const Json& detail, const HeaderList& headers) {
  Response r = json_response(Json{{"detail", detail}}, status);
  // Set, not added, so a later header of the same name replaces an earlier one.
  for (const auto& [k, v] : headers) r.set_header(k, v);
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 501: return "Not Implemented";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status not listed here has an empty phrase, so a new status needs a case of its own.
    default: return "";
  }
}

}  // namespace zentill::http
