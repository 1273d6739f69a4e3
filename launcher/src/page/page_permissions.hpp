#pragma once
// What the page may call besides the launcher's own commands: one fixed table of plugin
// commands, each with its own check of its arguments.
#include "main/dispatch.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zentill::launcher {

// Hands addresses to the desktop's default handler; tests record instead.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Done open_uri(const std::string& uri) = 0;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";
// The shell's open operation accepts a whole address only when it matches this.
inline constexpr const char* kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool is_plugin_command(std::string_view identifier);
// The granted identifiers, in table order.
std::vector<std::string> granted_plugin_commands();
// Runs a plugin command when the table grants it; otherwise "Command <id> not allowed by ACL".
CommandAnswer call_plugin_command(const std::string& identifier, const nlohmann::json& args, UrlOpener& opener);

// The checks behind the grants, on their own.
bool opener_url_allowed(std::string_view url);
bool shell_open_allowed(const std::string& url);

}  // namespace zentill::launcher
