/*
 * Turns a request path into a file under a fixed root and answers it with type, date and ETag. The
 * handler resolves the path first and checks that it lies inside the root before it looks at what
 * is there; a folder then leads to its index.html or a redirect. file_response opens the result,
 * and the handler finally reduces the answer to a 304 or marks it as head only.
 */
#include "framework/http/static_files.hpp"
#include "framework/text/text.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentill::http {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: /srv/web2 is not inside /srv/web although the
// text begins the same. Both paths must already be resolved, because ".." would be compared as an
// ordinary name.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

std::string http_date(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Response not_found() { return error_response(404, "Not Found"); }

}  // namespace

// The extension includes its dot and is lowercased first, so A.PNG gives image/png. Only the last
// one counts: x.tar.gz is looked up as .gz and falls to the default, as does a name without an
// extension.
std::string mime_type_for(const fs::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".bmp", "image/bmp"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".wasm", "application/wasm"},           {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& e : table)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

std::optional<Response> file_response(const fs::path& file) {
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Type and size are asked of the open descriptor, so they describe the very file that will be
  // sent even if the name is replaced meanwhile. Folders and devices end here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Response r;
  r.file = std::make_shared<const FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
  r.content_type = mime_type_for(file);
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  // A time that cannot be read costs only these two headers; the file is still answered. The tag
  // joins the time's tick count and the size, so a change of either gives a new tag.
  if (!ec) {
    r.set_header("Last-Modified", http_date(mtime));
    r.set_header("ETag", "\"" + std::to_string(mtime.time_since_epoch().count()) + "-" + std::to_string(r.file->size) + "\"");
  }
  return r;
}

Handler static_files(fs::path folder, bool html_mode) {
  std::error_code ec;
  // Resolved once, when the handler is made, and copied into it; symbolic links in the root are
  // followed here so that it compares with the resolved candidates.
  fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return [root, html_mode](Request& req) -> Response {
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = text_response("Method Not Allowed", 405);
      r.set_header("Allow", "GET, HEAD");
      return r;
    }
    const std::string& rel = req.path_param("path");
    if (rel.find('\0') != std::string::npos) return not_found();
    std::error_code ec;
    // relative_path() drops a leading slash: joining an absolute path would replace the root,
    // while "/a/b" now becomes root/a/b. Links and ".." are resolved before the check below, which
    // therefore judges the real place.
    fs::path candidate = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
    if (ec || !inside(root, candidate)) return not_found();

    if (fs::is_directory(candidate, ec)) {
      if (!html_mode) return not_found();
      fs::path index = candidate / "index.html";
      if (!fs::is_regular_file(index, ec)) return not_found();
      // Without the final slash a browser would resolve the page's relative links against the
      // parent folder. The target is cut at its query, so /docs?x=1 is sent to /docs/.
      if (!req.path.empty() && req.path.back() != '/') {
        Response redirect;
        redirect.status = 307;
        redirect.content_type.clear();
        redirect.set_header("Location", req.target.substr(0, req.target.find('?')) + "/");
        return redirect;
      }
      candidate = index;
    } else if (!fs::is_regular_file(candidate, ec)) {
      return not_found();
    }

    auto answer = file_response(candidate);
    // The file can vanish or be unreadable even after the checks above.
    if (!answer) return not_found();
    Response& r = *answer;
    if (auto etag = r.header("ETag"); etag) {
      // The header must equal the tag as a whole. A 304 carries no body, so the file is let go,
      // while ETag and Last-Modified stay on the answer.
      if (auto inm = req.header("if-none-match"); inm && *inm == *etag) {
        r.status = 304;
        r.file.reset();
        r.content_type.clear();
      }
    }
    r.head_only = req.method == "HEAD";
    return std::move(r);
  };
}

}  // namespace zentill::http
