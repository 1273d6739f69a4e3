/*
 * Serves a small HTTP API on a loopback port, recording requests and answering them with scripted
 * or built-in replies. One thread accepts connections and gives each its own thread, which reads a
 * single request, obtains a reply, waits if the reply asks for it, sends it and closes. Tests
 * queue replies and updates from their own thread and inspect what was received. mutex_ guards
 * this shared state, and changed_ wakes waiting tests and connection threads when a request, an
 * update, a release or the shutdown arrives.
 */
#include "support/fake_bot_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace zentill::testing {

namespace {

// The unsigned char parameter matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A parameter of a header value: name="value" or name=value.
std::optional<std::string> header_param(const std::string& value, const std::string& name) {
  std::size_t at = 0;
  while ((at = value.find(name + "=", at)) != std::string::npos) {
    // The name must begin the value or follow a space or semicolon. In form-data;
    // filename="a.txt"; name="doc", a search for name skips the match inside filename and returns
    // doc.
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') {
      std::size_t start = at + name.size() + 1;
      if (start < value.size() && value[start] == '"') {
        const auto end = value.find('"', start + 1);
        return value.substr(start + 1, end - start - 1);
      }
      const auto end = value.find(';', start);
      return trim(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    at += name.size();
  }
  return std::nullopt;
}

// Walks from delimiter to delimiter and stops at the closing one or at the first incomplete part,
// keeping the parts read so far.
std::map<std::string, FakeBotApi::Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::map<std::string, FakeBotApi::Part> out;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // Two dashes straight after the delimiter mark the end of the whole form.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    // Only a line break followed by the delimiter ends a value, so file contents may hold line
    // breaks and blank lines of their own.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FakeBotApi::Part part;
    part.value = body.substr(head_end + 4, next - head_end - 4);
    std::optional<std::string> name;
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      const std::string line = head.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string key = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "content-disposition") {
          name = header_param(value, "name");
          part.file_name = header_param(value, "filename");
        } else if (key == "content-type") {
          part.content_type = value;
        }
      }
      line_start = line_end + 2;
    }
    // Parts without a name are dropped, and a repeated name keeps the last part.
    if (name) out[*name] = std::move(part);
    // Skips the line break, leaving at on the next delimiter, as the top of the loop expects.
    at = next + 2;
  }
  return out;
}

// send may take only part of the bytes, so the rest is offered again until all are gone or the
// connection fails.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a signal
    // that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

FakeBotApi::FakeBotApi() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake Bot API: socket failed");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so several servers can run at once. getsockname below
  // reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake Bot API: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBotApi::~FakeBotApi() {
  // Set before anything is woken, so the accept loop and the waiting connections see it and
  // finish.
  stopping_ = true;
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no more connection threads can be added, so the list taken below
  // is complete. The socket is closed only afterwards, so its number cannot be reused while accept
  // is using it.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock but joined without it, because they need the mutex
    // themselves to finish.
    threads.swap(connections_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.join();
}

std::string FakeBotApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies for one method are used in the order they were queued, one per request. Once they run
// out, the built-in answer returns.
void FakeBotApi::script(const std::string& method, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[method].push_back(std::move(reply));
}

void FakeBotApi::require_token(std::string token) {
  std::lock_guard lock(mutex_);
  required_token_ = std::move(token);
}

// An empty name leaves username out of the getMe answer.
void FakeBotApi::set_bot_username(std::string name) {
  std::lock_guard lock(mutex_);
  bot_username_ = std::move(name);
}

void FakeBotApi::push_update(Json update) {
  {
    std::lock_guard lock(mutex_);
    if (!update.contains("update_id")) update["update_id"] = next_update_id_;
    // An explicit id moves the counter forward but never back. With the counter at 5, pushing id
    // 10 makes the next automatic id 11, while pushing id 3 leaves it at 5.
    next_update_id_ = std::max(next_update_id_, update["update_id"].get<std::int64_t>() + 1);
    updates_.push_back(std::move(update));
  }
  changed_.notify_all();
}

// Lets go of the replies being held now, all at the same moment. Requests that arrive later wait
// for another call. A time already past answers them at once.
void FakeBotApi::answer_held_at(std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
    held_until_ = at;
  }
  changed_.notify_all();
}

// Returns a copy, so the test can look through it while more requests arrive.
std::vector<FakeBotApi::Received> FakeBotApi::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<FakeBotApi::Received> FakeBotApi::requests(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::size_t FakeBotApi::request_count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// count covers all methods since the server started, not just new requests. Returns at once when
// that many are already there, and false on time-out.
bool FakeBotApi::wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return received_.size() >= count; });
}

void FakeBotApi::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      // Shutting the socket down makes accept fail, which is how the destructor gets this loop to
      // end.
      if (stopping_) return;
      continue;
    }
    // Guards the list against the destructor. It is released before the next accept, so
    // connections being served are not blocked by it.
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeBotApi::serve(int fd) {
  // A client that stays silent for five seconds is given up without an answer. This also limits
  // how long the destructor waits for a thread stuck in a receive.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[16384];
  // Returns false when the client closed, failed or went silent. serve then returns early, and the
  // request is neither recorded nor answered.
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return;
  }
  Received request;
  request.received_at = std::chrono::steady_clock::now();
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // "POST /bot1/getMe HTTP/1.1" splits at its two spaces into the method POST and the path
  // /bot1/getMe.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  request.http_method = request_line.substr(0, sp1);
  const std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // Names are stored in lower case, so the lookups below work however the client wrote them. A
    // repeated header keeps its last value.
    if (colon != std::string::npos) request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // The receive that completed the head may already have brought part of the body. From here data
  // is emptied before each fill, so it holds only new bytes to append to rest.
  std::string rest = data.substr(head_end + 4);
  if (lower(request.headers["transfer-encoding"]) == "chunked") {
    std::string body;
    while (true) {
      std::size_t crlf;
      while ((crlf = rest.find("\r\n")) == std::string::npos) {
        data.clear();
        if (!fill()) return;
        rest += data;
      }
      const std::size_t size = std::stoul(rest.substr(0, crlf), nullptr, 16);
      // A chunk is its size line, its bytes and a closing line break. For "5\r\nhello\r\n", crlf
      // is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there before it is cut off.
      while (rest.size() < crlf + 2 + size + 2) {
        data.clear();
        if (!fill()) return;
        rest += data;
      }
      // Checked only after the final line break has arrived, so the whole request is read before
      // answering.
      if (size == 0) break;
      body += rest.substr(crlf + 2, size);
      rest.erase(0, crlf + 2 + size + 2);
    }
    request.body = std::move(body);
  } else {
    // Without a Content-Length header the body counts as empty.
    const std::size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (rest.size() < length) {
      data.clear();
      if (!fill()) return;
      rest += data;
    }
    request.body = rest.substr(0, length);
  }
  // "/bot<token>/<method>"
  if (path.rfind("/bot", 0) == 0) {
    // The search starts behind "/bot", so "/bot12:ab/getMe" gives the token 12:ab and the method
    // getMe. Any other path leaves both empty.
    const auto slash = path.find('/', 4);
    if (slash != std::string::npos) {
      request.token = path.substr(4, slash - 4);
      request.method = path.substr(slash + 1);
    }
  }
  const std::string content_type = request.headers["content-type"];
  if (content_type.rfind("multipart/form-data", 0) == 0) {
    if (auto boundary = header_param(content_type, "boundary")) request.form = parse_multipart(request.body, *boundary);
  } else {
    request.json = Json::parse(request.body, nullptr, false);
    // An empty or malformed body is recorded as null instead of throwing in this thread.
    if (request.json.is_discarded()) request.json = nullptr;
  }

  std::uint64_t releases_seen = 0;
  // The request is recorded here, before any delay or hold, so a test can wait for it to arrive
  // and then decide when it is answered.
  const Reply reply = answer(request, releases_seen);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // The predicate looks only at shutdown, so other notifications do not cut the delay short.
    changed_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
  }
  if (reply.held) {
    std::unique_lock lock(mutex_);
    // First waits for a release newer than the one seen when the request was recorded, then for
    // the moment that release named. Shutdown ends both waits.
    changed_.wait(lock, [&] { return stopping_.load() || releases_ > releases_seen; });
    // Copied under the lock, so a later answer_held_at cannot move the moment for this reply.
    const auto until = held_until_;
    changed_.wait_until(lock, until, [this] { return stopping_.load(); });
  }
  // The result is ignored because the client may have given up during a delay.
  send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                   "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                   std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
}

FakeBotApi::Reply FakeBotApi::answer(Received& request, std::uint64_t& releases_seen) {
  std::unique_lock lock(mutex_);
  // Read under the same lock that records the request. A test that has seen the request can
  // therefore only make a newer release: if 2 was seen here, its call makes 3 and the hold ends.
  releases_seen = releases_;
  received_.push_back(request);
  changed_.notify_all();
  // Checked after recording but before the scripts, so a request with the wrong token still shows
  // up in requests() and uses up no queued reply.
  if (required_token_ && request.token != *required_token_) {
    return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }
  auto& queue = scripts_[request.method];
  if (!queue.empty()) {
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  // The lock is handed on because getUpdates has to release it while it waits.
  return default_answer(request, lock);
}

// Must be called with the lock held, since it reads and changes shared state.
FakeBotApi::Reply FakeBotApi::default_answer(const Received& request, std::unique_lock<std::mutex>& lock) {
  if (request.method == "getMe") {
    Json result = {{"id", 1}, {"is_bot", true}, {"first_name", "Zentill test"}};
    if (!bot_username_.empty()) result["username"] = bot_username_;
    return {200, Json{{"ok", true}, {"result", result}}.dump()};
  }
  if (request.method == "sendMessage" || request.method == "sendDocument") {
    // Each built-in answer takes the next message id; scripted replies do not use any up.
    return {200, Json{{"ok", true}, {"result", {{"message_id", next_message_id_++}}}}.dump()};
  }
  if (request.method == "getUpdates") {
    const Json& body = request.json;
    const std::int64_t offset = body.is_object() && body.contains("offset") ? body["offset"].get<std::int64_t>() : 0;
    const int timeout = body.is_object() && body.contains("timeout") ? body["timeout"].get<int>() : 0;
    // Updates are never removed, only filtered: with ids 5, 6 and 7 stored, offset 6 returns 6 and
    // 7. Asking again with a lower offset brings the older ones back.
    auto pending = [&] {
      Json out = Json::array();
      for (const auto& u : updates_) {
        if (u["update_id"].get<std::int64_t>() >= offset) out.push_back(u);
      }
      return out;
    };
    // Acts as a long poll, returning as soon as an update fits or after timeout seconds, and at
    // once for 0. Waiting frees the mutex, so push_update can get in. On time-out or shutdown the
    // list may be empty.
    changed_.wait_for(lock, std::chrono::seconds(timeout), [&] { return stopping_ || !pending().empty(); });
    return {200, Json{{"ok", true}, {"result", pending()}}.dump()};
  }
  return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
}

}  // namespace zentill::testing
