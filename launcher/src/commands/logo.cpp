/*
 * Stores a logo in the launcher's logo folder, from bytes handed over or from a file on disk. Both
 * commands reduce the given name to its last path component, so the target stays in that folder,
 * and both test the content's opening bytes before writing. The copy opens its source once and
 * does its checks and reads through that descriptor, then fills a temporary file beside the target
 * and commits it last.
 */
#include "commands/logo.hpp"

#include "commands/paths.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

// Enough for any signature and for an SVG's prolog (declaration, comments, doctype).
constexpr std::size_t kSniffBytes = 64 * 1024;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML text whose first element (after the declaration, comments, processing instructions and
// a doctype) is `svg`, with or without a namespace prefix.
bool looks_like_svg(std::string_view h) {
  // A UTF-8 byte order mark may precede the XML and is stepped over.
  std::size_t i = h.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  auto at = [&](std::string_view s) { return h.substr(i, s.size()) == s; };
  for (;;) {
    while (i < h.size() && is_xml_space(h[i])) ++i;
    if (at("<?")) {
      auto end = h.find("?>", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (at("<!--")) {
      auto end = h.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
    } else if (at("<!DOCTYPE")) {
      // A doctype's bracketed part holds declarations with their own '>', so only a '>' outside
      // the brackets ends it.
      int depth = 0;
      for (i += 9; i < h.size() && !(h[i] == '>' && depth == 0); ++i) {
        if (h[i] == '[') ++depth;
        else if (h[i] == ']' && depth > 0) --depth;
      }
      if (i >= h.size()) return false;
      ++i;
    } else if (at("<")) {
      std::size_t start = ++i;
      while (i < h.size() && !is_xml_space(h[i]) && h[i] != '>' && h[i] != '/') ++i;
      // A name that runs to the end of the sniffed bytes may be cut short, so it does not count.
      if (i >= h.size()) return false;
      std::string_view name = h.substr(start, i - start);
      // "svg:svg" is reduced to "svg" before comparing.
      auto colon = name.rfind(':');
      return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "svg";
    } else {
      return false;
    }
  }
}

std::string stored_path(const AppPaths& paths, const std::string& name) { return paths.logo_dir + "/" + name; }

}  // namespace

// Both separators count, whatever the platform: "C:\pics\a.png" gives "a.png", and so does
// "C:a.png".
std::string logo_file_name(std::string_view path) {
  // System calls would end the path at a NUL, so such a name is not used at all.
  if (path.find('\0') != std::string_view::npos) return kDefaultLogoName;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  std::size_t first = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    first = 4;  // "", "", server, share: a network share is no name of its own
  } else if (!parts.empty() && is_drive(parts[0])) {
    parts[0].remove_prefix(2);  // "C:" alone, or the name after a drive-relative "C:"
  }
  // Empty and "." parts are passed over, so "logos/./" gives "logos". A final ".." is kept by the
  // loop and then refused, as it would lead out of the logo folder.
  std::string_view last;
  for (std::size_t k = first; k < parts.size(); ++k)
    if (!parts[k].empty() && parts[k] != ".") last = parts[k];
  if (last.empty() || last == "..") return kDefaultLogoName;
  return std::string(last);
}

bool looks_like_image(std::string_view h) {
  auto starts = [&](std::string_view s) { return h.substr(0, s.size()) == s; };
  if (starts("\x89PNG\r\n\x1A\n")) return true;
  if (starts("\xFF\xD8\xFF")) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  // Other formats such as WAV also start with "RIFF"; the type after the four size bytes decides.
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return true;
  // The explicit length is needed because a view made from the bare literal would end at its first
  // NUL. Bytes 4 and 5 count the icons, and an icon file with none is refused.
  if (h.size() >= 6 && starts(std::string_view("\0\0\1\0", 4)) && (h[4] != '\0' || h[5] != '\0')) return true;
  return looks_like_svg(h);
}

Result<std::string> save_logo_file(const LauncherApp& app, const std::string& file_name,
                                   const std::vector<std::uint8_t>& bytes) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  std::string target = stored_path(*paths, logo_file_name(file_name));
  std::string content(bytes.begin(), bytes.end());
  // Tested before the write, so refused content leaves the stored logo untouched.
  if (!looks_like_image(std::string_view(content).substr(0, kSniffBytes))) return Failure{kLogoNotImage};
  if (auto written = write_file_atomic(target, content, 0644); !written) return Failure{written.error()};
  return target;
}

Result<std::string> copy_logo_to_store_assets(const LauncherApp& app, const std::string& source_path) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  std::string target = stored_path(*paths, logo_file_name(source_path));
  // Non-blocking, so a FIFO never hangs the command loop; only a regular file is read.
  int fd = ::open(source_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failure{io_error_text(errno)};
  const Fd closer(fd);
  struct stat source{};
  if (::fstat(fd, &source) != 0) return Failure{io_error_text(errno)};
  if (!S_ISREG(source.st_mode)) return Failure{kLogoNotImage};
  // Choosing the stored logo itself needs no copy; device and inode reveal it however the path is
  // spelled. lstat examines the target itself, so a symbolic link there is not taken for the file
  // it points to.
  struct stat stored{};
  if (::lstat(target.c_str(), &stored) == 0 && stored.st_dev == source.st_dev && stored.st_ino == source.st_ino)
    return target;

  std::string head(kSniffBytes, '\0');
  std::size_t got = 0;
  // A read may return less than asked for or be interrupted by a signal, so it repeats until the
  // head is full or the file ends.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{io_error_text(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (!looks_like_image(head)) return Failure{kLogoNotImage};
  auto temp = TempFile::beside(target, 0644);
  if (!temp) return Failure{temp.error()};
  // The descriptor already stands past the head, so those bytes are written from memory first and
  // the rest is copied after them.
  if (auto w = temp->write(head.data(), head.size()); !w) return Failure{w.error()};
  if (auto copied = temp->copy_from(fd); !copied) return Failure{copied.error()};
  if (auto committed = temp->commit(target); !committed) return Failure{committed.error()};
  return target;
}

}  // namespace zentill::launcher
