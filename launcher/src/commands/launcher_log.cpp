/*
 * Writes the launcher's event log and reads back the end of a log file; neither reports why it
 * failed, so logging cannot stop the work it describes.
 */
#include "commands/launcher_log.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

#include <vector>

namespace zentill::launcher {

void append_launcher_log(const LauncherApp& app, const std::filesystem::path& logs_dir, const std::string& message) {
  auto seconds = app.platform.unix_seconds();
  // An event is still logged when the clock gives no time.
  std::string stamp = seconds ? std::to_string(*seconds) : "unknown-time";
  append_quietly(logs_dir / "launcher.log", "[" + stamp + "] " + message + "\n");
}

std::string flatten_log_message(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') out += " | ";
    else out.push_back(c);
  }
  return out;
}

std::optional<std::string> tail_log_lines(const std::filesystem::path& file, std::size_t count) {
  auto bytes = read_file_if_exists(file);
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
  const std::string& text = **bytes;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // "a\r\nb\n" gives "a" and "b": a final line feed adds no empty line, and an unfinished last
  // line is kept.
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  // Five lines with a count of 2 start at index 3; comparing first keeps the unsigned subtraction
  // from wrapping.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  if (trim_unicode_space(joined).empty()) return std::nullopt;
  return joined;
}

}  // namespace zentill::launcher
