#pragma once
// The one entry of the launcher's commands: names, argument decoding, answers.
#include "commands/app.hpp"
#include "commands/host_trust.hpp"
#include "commands/server.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zentill::launcher {

// The arguments of a call: a JSON object, or (from a page bridge) a raw bytes payload.
struct CommandArgs {
  std::optional<nlohmann::json> object;  // nullopt: the call carried raw bytes
  static CommandArgs bytes_payload() { return CommandArgs{std::nullopt}; }
};

// The one answer of a call: a JSON value, or an error text.
struct CommandAnswer {
  bool ok = false;
  nlohmann::ordered_json value;  // ok: the result; otherwise the error text as a JSON string
  std::optional<CertificatePin> pin;  // for the window only: a host certificate checked natively
  static CommandAnswer success(nlohmann::ordered_json v) { return {true, std::move(v), std::nullopt}; }
  static CommandAnswer failure(const std::string& text) { return {false, nlohmann::ordered_json(text), std::nullopt}; }
};

// Every command name, sorted (the page's wrappers use exactly these).
std::vector<std::string> command_names();

// nullopt when `name` is no command (the bridge then answers `not_found_text`).
std::optional<CommandAnswer> dispatch_command(const LauncherApp& app, ServerState& state, const std::string& name,
                                              const CommandArgs& args);
std::string not_found_text(const std::string& name);

}  // namespace zentill::launcher
