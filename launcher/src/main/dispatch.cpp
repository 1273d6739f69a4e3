/*
 * Maps a command name to a body, decodes the arguments that body asks for, and turns its result
 * into the caller's answer. A body pulls its arguments through the decoder before it calls the
 * command function; a bad one throws, which skips that function and becomes a failure answer in
 * the dispatcher. Results pass through one template, so a failed result gives its error text and a
 * good one its JSON. The server state is only handed on, not read here.
 */
#include "main/dispatch.hpp"

#include "commands/backup.hpp"
#include "commands/config.hpp"
#include "commands/host_trust.hpp"
#include "commands/json_text.hpp"
#include "commands/logo.hpp"
#include "commands/maintenance.hpp"
#include "commands/paths.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace zentill::launcher {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A parameter that could not be taken: the call is answered with this text, the body not run.
struct Refusal {
  std::string text;
};

// Decodes arguments on demand for one call. It refers to the caller's arguments without copying
// them, so it must not outlive the dispatch; an argument the body does not ask for goes unnoticed.
class Args {
 public:
  Args(std::string command, const CommandArgs& args) : command_(std::move(command)), args_(args) {}

  std::string text(const std::string& key) {
    const json& v = require(key);
    if (!v.is_string()) refuse(key, refusal_text(v, "a string"));
    return v.get<std::string>();
  }

  // A missing key and an explicit null both mean absent; a value of another type is refused, not
  // ignored.
  std::optional<std::string> optional_text(const std::string& key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) refuse(key, refusal_text(*v, "a string or null"));
    return v->get<std::string>();
  }

  bool optional_flag(const std::string& key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_boolean()) refuse(key, refusal_text(*v, "a boolean or null"));
    return v->get<bool>();
  }

  std::optional<std::uint16_t> optional_port(const std::string& key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    static const std::string kExpected = "an integer from 0 to 65535 or null";
    // The JSON library stores a parsed non-negative integer as unsigned and counts it as an
    // integer too, so this case goes first and is compared at 64 bits before narrowing. 70000
    // fails here, is kept out of the signed branch and is refused, where a plain cast would give
    // 4464; 8080.0 is a float and is refused as well.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      auto n = v->get<std::int64_t>();
      if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    refuse(key, refusal_text(*v, kExpected, v->is_number_integer()));
  }

  std::vector<std::uint8_t> bytes(const std::string& key) {
    const json& v = require(key);
    static const std::string kExpected = "an array of integers from 0 to 255";
    if (!v.is_array()) refuse(key, refusal_text(v, kExpected));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      // The same unsigned and signed cases as for a port. One element out of range refuses the
      // whole array: [12, 256] yields no bytes, and the refusal is about the 256.
      bool fits = (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) ||
                  (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() >= 0 &&
                   e.get<std::int64_t>() <= 255);
      if (!fits) refuse(key, refusal_text(e, "an integer from 0 to 255", e.is_number_integer()) + " in the array");
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return out;
  }

 private:
  // Gives null for a key that is not there, and for a payload that is JSON but not an object, so
  // optional arguments then count as absent. A call without JSON is refused even for an optional
  // key, but a body that reads no argument never gets here and runs.
  const json* find(const std::string& key) {
    if (!args_.object) refuse(key, "command " + command_ + " expected a value for key " + key +
                                       " but the IPC call used a bytes payload");
    if (!args_.object->is_object()) return nullptr;
    auto it = args_.object->find(key);
    return it == args_.object->end() ? nullptr : &*it;
  }

  // Only absence fails here. A JSON null is returned as a value, and the type check of the calling
  // method refuses it.
  const json& require(const std::string& key) {
    const json* v = find(key);
    if (v == nullptr) refuse(key, "command " + command_ + " missing required key " + key);
    return *v;
  }

  // Refusal does not derive from std::exception, so dispatch_command must catch it; the worker's
  // own handler would let it through.
  [[noreturn]] void refuse(const std::string& key, const std::string& reason) {
    throw Refusal{"invalid args `" + key + "` for command `" + command_ + "`: " + reason};
  }

  std::string command_;
  const CommandArgs& args_;
};

template <class T, class ToJson>
CommandAnswer answer(const Result<T>& result, ToJson to) {
  if (!result) return CommandAnswer::failure(result.error());
  return CommandAnswer::success(to(*result));
}

CommandAnswer answer_config(const Result<LauncherConfig>& r) {
  return answer(r, [](const LauncherConfig& c) { return to_json(c); });
}
CommandAnswer answer_status(const Result<ServerStatus>& r) {
  return answer(r, [](const ServerStatus& s) { return to_json(s); });
}

// The pin travels beside the JSON, and only a successful check sets it.
CommandAnswer answer_host(const Result<HostCheck>& r) {
  CommandAnswer out = answer(r, [](const HostCheck& c) { return to_json(c); });
  if (r) out.pin = r->pin;
  return out;
}

CommandAnswer answer_text(const Result<std::string>& r) {
  return answer(r, [](const std::string& text) { return ordered_json(text); });
}
// A command with nothing to return answers true, so success still has a JSON value.
CommandAnswer answer_done(const Done& r) {
  return answer(r, [](std::monostate) { return ordered_json(true); });
}

using Body = std::function<CommandAnswer(const LauncherApp&, ServerState&, Args&)>;

// Built on the first call and shared from then on; the language runs that build once even if
// threads race to it.
const std::map<std::string, Body>& commands() {
  static const std::map<std::string, Body> table{
      {"launcher_config", [](const LauncherApp& app, ServerState&, Args&) { return answer_config(launcher_config(app)); }},
      {"save_launcher_mode",
       [](const LauncherApp& app, ServerState&, Args& a) {
         auto mode = a.optional_text("mode");
         return answer_config(save_launcher_mode(app, mode));
       }},
      {"save_client_connection",
       [](const LauncherApp& app, ServerState&, Args& a) {
         auto url = a.text("baseUrl");
         return answer_config(save_client_connection(app, url));
       }},
      {"reset_host_store_data",
       [](const LauncherApp& app, ServerState& s, Args&) {
         // Done, whether or not there was a store to keep: the page names the backup it made itself.
         return answer(reset_host_store_data(app, s), [](const std::optional<std::string>&) { return ordered_json(true); });
       }},
      {"app_paths",
       [](const LauncherApp& app, ServerState&, Args&) {
         return answer(app_paths(app), [](const AppPaths& p) { return to_json(p); });
       }},
      {"copy_logo_to_store_assets",
       [](const LauncherApp& app, ServerState&, Args& a) {
         auto source = a.text("sourcePath");
         return answer_text(copy_logo_to_store_assets(app, source));
       }},
      {"save_logo_file",
       [](const LauncherApp& app, ServerState&, Args& a) {
         // Separate statements fix the order of decoding: with both arguments bad, the refusal
         // names fileName. As operands of one call their order would be unspecified.
         auto name = a.text("fileName");
         auto bytes = a.bytes("bytes");
         return answer_text(save_logo_file(app, name, bytes));
       }},
      {"create_backup", [](const LauncherApp& app, ServerState&, Args&) { return answer_text(create_backup(app)); }},
      {"restore_backup",
       [](const LauncherApp& app, ServerState& s, Args& a) {
         auto path = a.text("backupPath");
         return answer_done(restore_backup(app, s, path));
       }},
      {"server_status", [](const LauncherApp& app, ServerState& s, Args&) { return answer_status(server_status(app, s)); }},
      {"start_server",
       [](const LauncherApp& app, ServerState& s, Args& a) {
         auto port = a.optional_port("port");
         auto for_store = a.optional_flag("keepForStore");
         return answer_status(start_server(app, s, port, for_store));
       }},
      {"stop_server", [](const LauncherApp& app, ServerState& s, Args&) { return answer_status(stop_server(app, s)); }},
      {"restart_server",
       [](const LauncherApp& app, ServerState& s, Args& a) {
         auto port = a.optional_port("port");
         return answer_status(restart_server(app, s, port));
       }},
      {"check_host",
       [](const LauncherApp& app, ServerState&, Args& a) {
         auto url = a.text("baseUrl");
         return answer_host(check_host(app, url));
       }},
      {"trust_host",
       [](const LauncherApp& app, ServerState&, Args& a) {
         auto url = a.text("baseUrl");
         auto fingerprint = a.text("fingerprint");
         return answer_host(trust_host(app, url, fingerprint));
       }},
      {"host_root_fingerprint",
       [](const LauncherApp& app, ServerState&, Args&) { return answer_text(host_root_fingerprint(app)); }},
  };
  return table;
}

}  // namespace

// The map keeps its keys sorted, so the names come in that order, not in the order of the table.
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, body] : commands()) names.push_back(name);
  return names;
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

// An unknown name gives nullopt, not a failure, so the caller chooses its answer; the worker's
// submit uses not_found_text.
std::optional<CommandAnswer> dispatch_command(const LauncherApp& app, ServerState& state, const std::string& name,
                                              const CommandArgs& args) {
  auto it = commands().find(name);
  if (it == commands().end()) return std::nullopt;
  Args decoded(name, args);
  // Refusals alone become answers here; other exceptions from a body reach the caller.
  try {
    return it->second(app, state, decoded);
  } catch (const Refusal& refusal) {
    return CommandAnswer::failure(refusal.text);
  }
}

}  // namespace zentill::launcher
