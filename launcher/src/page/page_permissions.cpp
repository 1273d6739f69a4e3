/*
 * Decides which plugin commands the page may run and runs them. `call_plugin_command` looks the
 * identifier up in `kGrants` and calls that row's handler, which reads its arguments through
 * `text_arg`, applies its own check and only then hands an address to the `UrlOpener`. A bad
 * argument travels as a thrown `ArgRefusal`, which `call_plugin_command` turns into a failed
 * answer, so handlers must be run through it.
 */
#include "page/page_permissions.hpp"

#include "page/identity.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>

namespace zentill::launcher {

namespace {

using nlohmann::json;

// Thrown by `text_arg` and caught in `call_plugin_command`; the text becomes the page's error.
struct ArgRefusal {
  std::string text;
};

// The same texts as the launcher's own commands give for a missing or refused argument.
std::optional<std::string> text_arg(const json& args, const std::string& command, const std::string& key,
                                    bool required) {
  const json* v = nullptr;
  if (args.is_object())
    if (auto it = args.find(key); it != args.end()) v = &*it;
  // An optional argument given as null counts as absent. A required one given as null goes on to
  // the type check and is refused as "invalid type: null, expected a string".
  if (v == nullptr || (!required && v->is_null())) {
    if (!required) return std::nullopt;
    throw ArgRefusal{"invalid args `" + key + "` for command `" + command + "`: command " + command +
                     " missing required key " + key};
  }
  if (!v->is_string())
    throw ArgRefusal{"invalid args `" + key + "` for command `" + command + "`: invalid type: " +
                     std::string(v->type_name()) + ", expected a string"};
  return v->get<std::string>();
}

// "*" stands for any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" seen and `mark` the text position from which its run is currently
  // assumed to end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" swallows one more character and matching resumes after it. For
      // "*ab" against "aab", the "*" first takes nothing, fails at the second "a", then takes one
      // character and matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandAnswer answer_done(const Done& done) {
  return done ? CommandAnswer::success(nullptr) : CommandAnswer::failure(done.error());
}

CommandAnswer open_url(const json& args, UrlOpener& opener) {
  // Dereferenced at once: for a required key `text_arg` either returns a string or throws.
  std::string url = *text_arg(args, "open_url", "url", true);
  auto with = text_arg(args, "open_url", "with", false);
  // Naming a program would run something other than the desktop's own handler: never allowed.
  if (with) return CommandAnswer::failure("Not allowed to open url " + url + " with " + *with);
  if (!opener_url_allowed(url)) return CommandAnswer::failure("Not allowed to open url " + url);
  return answer_done(opener.open_uri(url));
}

CommandAnswer reveal_item(const json& args, UrlOpener& opener) {
  namespace fs = std::filesystem;
  fs::path path = *text_arg(args, "reveal_item_in_dir", "path", true);
  std::error_code ec;
  // A relative path is refused before the disk is asked, so `ec` is still clear and the answer is
  // the "does not exist" text. A failing lookup, such as a folder without search permission, gives
  // the system's message.
  if (!path.is_absolute() || !fs::exists(path, ec))
    return CommandAnswer::failure(ec ? ec.message() : "the path " + path.string() + " does not exist");
  // The desktop opens the folder: a directory itself, or the parent of anything else.
  fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
  return answer_done(opener.open_uri("file://" + folder.string()));
}

CommandAnswer shell_open(const json& args, UrlOpener& opener) {
  std::string url = *text_arg(args, "open", "path", true);
  if (!shell_open_allowed(url))
    return CommandAnswer::failure("the address " + url + " does not match the allowed pattern " +
                                  std::string(kShellOpenPattern));
  return answer_done(opener.open_uri(url));
}

using Handler = CommandAnswer (*)(const json&, UrlOpener&);
struct Grant {
  std::string_view identifier;
  Handler run;
};

// The array's length must follow its rows: a larger number would leave a row with an empty
// identifier and a null handler.
constexpr std::array<Grant, 7> kGrants{{
    {"plugin:opener|open_url", open_url},
    {"plugin:opener|reveal_item_in_dir", reveal_item},
    {"plugin:shell|open", shell_open},
    {"plugin:app|name", [](const json&, UrlOpener&) { return CommandAnswer::success(kProductName); }},
    {"plugin:app|version", [](const json&, UrlOpener&) { return CommandAnswer::success(kProductVersion); }},
    {"plugin:app|identifier", [](const json&, UrlOpener&) { return CommandAnswer::success(kAppIdentifier); }},
    {"plugin:window|title", [](const json&, UrlOpener&) { return CommandAnswer::success(kWindowTitle); }},
}};

}  // namespace

// `substr` clamps its count, so an identifier shorter than the prefix compares unequal.
bool is_plugin_command(std::string_view identifier) { return identifier.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

std::vector<std::string> granted_plugin_commands() {
  std::vector<std::string> out;
  for (const auto& grant : kGrants) out.emplace_back(grant.identifier);
  return out;
}

bool opener_url_allowed(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kAllow{"mailto:*", "tel:*", "http://*", "https://*"};
  for (auto pattern : kAllow)
    if (glob_match(pattern, url)) return true;
  return false;
}

bool shell_open_allowed(const std::string& url) {
  static const std::regex pattern(kShellOpenPattern, std::regex::ECMAScript);
  return std::regex_search(url, pattern, std::regex_constants::match_continuous);
}

CommandAnswer call_plugin_command(const std::string& identifier, const json& args, UrlOpener& opener) {
  for (const auto& grant : kGrants) {
    if (grant.identifier != identifier) continue;
    try {
      return grant.run(args, opener);
    } catch (const ArgRefusal& refusal) {
      return CommandAnswer::failure(refusal.text);
    }
  }
  return CommandAnswer::failure("Command " + identifier + " not allowed by ACL");
}

}  // namespace zentill::launcher
