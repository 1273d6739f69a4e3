#include "framework/env/env.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zentill::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_trimmed(const char* name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto t = trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads one value starting at `rest`. A quoted value whose quote closes a later line goes on over
// the lines between, which it takes from `remaining` (counted in `lines_taken`); one whose quote
// never closes so is nullopt and takes nothing, so the lines after it are read as lines.
std::optional<std::string> read_value(std::string_view rest, std::string_view& remaining, std::size_t& lines_taken) {
  rest = trim_ascii(rest);
  if (rest.empty()) return std::string();
  char quote = rest.front();
  if (quote == '\'' || quote == '"') {
    std::string out;
    std::string_view cur = rest.substr(1);
    std::string_view after = remaining;
    std::size_t taken = 0;
    while (true) {
      for (std::size_t i = 0; i < cur.size(); ++i) {
        char c = cur[i];
        if (c == quote) {
          // A quote on a later line closes the value only where the line ends there (or with a
          // comment): `TOKEN="y"` below a quote left open is a line of its own, not the end of it.
          if (taken > 0) {
            const std::string_view tail = trim_ascii(cur.substr(i + 1));
            if (!tail.empty() && tail.front() != '#') return std::nullopt;
          }
          remaining = after;
          lines_taken = taken;
          return out;
        }
        if (quote == '"' && c == '\\' && i + 1 < cur.size()) {
          char n = cur[++i];
          switch (n) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            default: out.push_back('\\'); out.push_back(n); break;
          }
          continue;
        }
        out.push_back(c);
      }
      // No closing quote on this line: the value goes on with the next one, if one closes it.
      if (after.empty()) return std::nullopt;
      auto nl = after.find('\n');
      cur = after.substr(0, nl);
      after = nl == std::string_view::npos ? std::string_view{} : after.substr(nl + 1);
      ++taken;
      out.push_back('\n');
    }
  }
  auto hash = rest.find(" #");
  auto tab_hash = rest.find("\t#");
  if (tab_hash < hash) hash = tab_hash;
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  return std::string(trim_ascii(rest));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text,
                                                                std::vector<UnclosedQuote>* unclosed) {
  std::vector<std::pair<std::string, std::string>> out;
  // A byte-order mark at the start of the file is not part of the first name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string_view remaining = text;
  std::size_t line_number = 0;
  while (!remaining.empty()) {
    auto nl = remaining.find('\n');
    std::string_view line = remaining.substr(0, nl);
    remaining = nl == std::string_view::npos ? std::string_view{} : remaining.substr(nl + 1);
    ++line_number;
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim_ascii(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_ascii(line.substr(0, eq));
    if (!valid_name(name)) continue;
    std::size_t lines_taken = 0;
    if (auto value = read_value(line.substr(eq + 1), remaining, lines_taken)) {
      out.emplace_back(std::string(name), std::move(*value));
      line_number += lines_taken;
    } else if (unclosed) {
      unclosed->push_back({line_number, std::string(name)});
    }
  }
  return out;
}

bool load_env_file(const std::filesystem::path& file, std::vector<std::string>* notes) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<UnclosedQuote> unclosed;
  for (const auto& [name, value] : parse_env_text(text, &unclosed)) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  if (notes) {
    for (const UnclosedQuote& skipped : unclosed) {
      notes->push_back("Skipped line " + std::to_string(skipped.line) + " of " + file.string() + ": the value of " +
                       skipped.name + " opens a quote that is never closed, so " + skipped.name + " is not set from it");
    }
  }
  return true;
}

}  // namespace zentill::env
