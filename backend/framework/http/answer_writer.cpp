// The writes of an answer: its status line and header block in one buffer, its body from memory
// or from the file it was spilled to, and the spill itself.
#include "framework/http/server_detail.hpp"

#include "framework/http/spool.hpp"

#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>

namespace zentill::http {

namespace detail {

namespace {

// Answers up to this size go out as one buffer: one TLS record, one socket write.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
// Long bodies in memory go out in pieces of this size.
constexpr std::size_t kAnswerPiece = 256 * 1024;
constexpr char kSpillFailedDetail[] = "تعذر تجهيز الرد الكبير، أعد المحاولة بعد قليل";

const std::string& http_date_now() {
  // One formatting per second is enough; the loop is single-threaded.
  static thread_local std::time_t cached_second = 0;
  static thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

// Header values must not be able to start a new header line.
void append_header(std::string& out, std::string_view name, std::string_view value) {
  using namespace std::string_view_literals;
  out.append(name).append(": "sv);
  const std::size_t start = out.size();
  out.append(value);
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(start); it != out.end(); ++it)
    if (*it == '\r' || *it == '\n') *it = ' ';
  out.append("\r\n"sv);
}

}  // namespace

// Written straight into one buffer: the answer path is the server's hottest code.
void serialize_head(const Response& r, bool keep_alive, bool with_length, std::string& out) {
  using namespace std::string_view_literals;
  char number[24];
  out.clear();
  out.append("HTTP/1.1 "sv);
  auto [end, ec] = std::to_chars(number, number + sizeof number, r.status);
  (void)ec;
  out.append(number, end);
  auto phrase = reason_phrase(r.status);
  out.push_back(' ');
  out.append(phrase);
  out.append("\r\n"sv);
  for (const auto& [k, v] : r.headers) append_header(out, k, v);
  if (!r.content_type.empty()) append_header(out, "Content-Type"sv, r.content_type);
  // Our own values from here on: nothing to clean.
  out.append("Date: "sv).append(http_date_now()).append("\r\n"sv);
  if (with_length) {
    auto [len_end, len_ec] = std::to_chars(number, number + sizeof number, r.body_size());
    (void)len_ec;
    out.append("Content-Length: "sv).append(number, len_end).append("\r\n"sv);
  }
  if (!keep_alive) out.append("Connection: close\r\n"sv);
  out.append("\r\n"sv);
}

net::awaitable<boost::system::error_code> write_answer(TlsStream& stream, std::string& head, const Response& r,
                                                       bool with_body, Watchdog* watchdog,
                                                       std::chrono::seconds piece_time) {
  if (with_body && !r.file) {
    head.append(r.body_front);  // short: it goes out with the head
    if (head.size() + r.body.size() <= kCoalesceLimit) {
      head.append(r.body);
      with_body = false;
    }
  }
  auto [ec, n] = co_await net::async_write(stream, net::buffer(head), nothrow_awaitable);
  (void)n;
  if (ec || !with_body) co_return ec;
  if (!r.file) {
    std::string_view rest = r.body;
    while (!rest.empty()) {
      const std::size_t piece = std::min(rest.size(), kAnswerPiece);
      if (watchdog) watchdog->arm(piece_time);
      auto [bec, bn] = co_await net::async_write(stream, net::buffer(rest.data(), piece), nothrow_awaitable);
      (void)bn;
      if (bec) co_return bec;
      rest.remove_prefix(piece);
    }
    co_return boost::system::error_code();
  }
  const std::uint64_t size = r.file->size;
  auto chunk = std::make_unique<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, size)));
  std::uint64_t sent = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, size - sent));
    const ssize_t got = ::pread(r.file->fd, chunk.get(), want, static_cast<off_t>(sent));
    // A file that shrank under us cannot match the length already sent: end the connection.
    if (got <= 0) co_return make_error_code(boost::system::errc::io_error);
    if (watchdog) watchdog->arm(piece_time);
    auto [fec, fn] = co_await net::async_write(stream, net::buffer(chunk.get(), static_cast<std::size_t>(got)),
                                               nothrow_awaitable);
    (void)fn;
    if (fec) co_return fec;
    sent += static_cast<std::uint64_t>(got);
  }
  co_return boost::system::error_code();
}

}  // namespace detail

using namespace detail;

net::awaitable<void> Server::Impl::spill_to_file(Response& response, const std::string& caller) {
  auto file = std::make_shared<std::shared_ptr<const FileBody>>();
  auto refusal = std::make_shared<std::optional<Response>>();
  auto wake = std::make_shared<net::steady_timer>(ioc, net::steady_timer::time_point::max());
  auto done = std::make_shared<bool>(false);
  auto work = [&response, &caller, file, refusal] {
    try {
      BodySpool spool(caller);
      spool.write(response.body_front);
      spool.write(response.body);
      *file = spool.finish();
    } catch (const HttpError& e) {
      *refusal = error_response(e.status, e.detail, e.headers);
      (*refusal)->cause = "a long answer had no room to be spilled";
    } catch (const std::exception& e) {
      *refusal = error_response(503, std::string(kSpillFailedDetail), {{"Retry-After", std::to_string(spill::kRetryAfterSeconds)}});
      (*refusal)->cause = std::string("a long answer could not be spilled: ") + e.what();
    }
  };
  auto back = [wake, done] {
    *done = true;
    wake->cancel();
  };
  if (app.slow) {
    app.slow(work, back);
  } else {
    work();
    back();
  }
  if (!*done) {
    auto [ec] = co_await wake->async_wait(nothrow_awaitable);
    (void)ec;
  }
  if (*file) {
    response.file = std::move(*file);
    std::string().swap(response.body);
    std::string().swap(response.body_front);
  } else if (*refusal) {
    const bool head_only = response.head_only;
    response = std::move(**refusal);
    response.head_only = head_only;
  }
}

}  // namespace zentill::http
