/*
 * Keeps the launcher's settings in one JSON record, launcher-state.json in the config folder: a
 * mode, a client address, an installation id and a server port. Nothing is cached between calls:
 * loads and saves read the record from disk, and a change rewrites it whole, so fields that a save
 * does not touch must come from that fresh read. Reading is strict about text fields and lenient
 * about the port. Loading also repairs: it normalizes mode and address, creates a missing id, and
 * writes the result back before answering.
 */
#include "commands/config.hpp"

#include "commands/json_text.hpp"
#include "commands/paths.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace zentill::launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kHostUrlRequired = "رابط السيرفر المضيف مطلوب";

// nlohmann keeps the last of two equal keys; the file is read strictly instead.
class DuplicateKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The callback keeps one key set per open object, so the stack's size is the object depth.
// {"mode":"host","mode":"client"} is refused, while {"x":{"a":1,"a":2}} passes because the repeat
// sits at size 2.
Result<json> parse_strict(const std::string& text) {
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t check = [&seen](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    else if (event == json::parse_event_t::object_end) seen.pop_back();
    // Only the record's own level counts; values of unknown keys are skipped whatever they hold.
    else if (event == json::parse_event_t::key && seen.size() == 1 && !seen.back().insert(parsed.get<std::string>()).second)
      throw DuplicateKey("duplicate field `" + parsed.get<std::string>() + "`");
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const DuplicateKey& e) {
    return Failure{e.what()};
  } catch (const json::exception& e) {
    return Failure{e.what()};
  }
}

// Three outcomes: a missing key or null gives an empty optional, a string gives its text, and any
// other type is a Failure naming the key.
Result<std::optional<std::string>> optional_text_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Failure{refusal_text(*it, "a string or null") + " for key `" + key + "`"};
  return std::optional<std::string>(it->get<std::string>());
}

// Anything but a whole number 1 to 65535 is as if the key were missing: a stray value must not
// keep the launcher from starting.
std::optional<std::uint16_t> optional_port_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned number too big for int64 turns negative here, so the range check still drops it.
  // The check must come before the narrowing cast, or 65616 would pass as port 80.
  auto value = it->get<std::int64_t>();
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool blank(const std::optional<std::string>& v) { return !v || trim_unicode_space(*v).empty(); }

}  // namespace

json json_text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

Result<fs::path> launcher_state_path(const LauncherApp& app) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  return fs::path(paths->config_dir) / "launcher-state.json";
}

// A missing file reads as an empty record, so a first start is no error; a file that exists but is
// empty fails in the parser. Unknown keys and an unusable port are not carried over, so the next
// write drops them.
Result<LauncherConfigFile> read_launcher_config_file(const fs::path& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes) return Failure{bytes.error()};
  if (!*bytes) return LauncherConfigFile{};
  if (!is_valid_utf8(**bytes)) return Failure{"stream did not contain valid UTF-8"};
  auto parsed = parse_strict(**bytes);
  if (!parsed) return Failure{parsed.error()};
  if (!parsed->is_object()) return Failure{refusal_text(*parsed, "a JSON object")};
  LauncherConfigFile file;
  auto mode = optional_text_field(*parsed, "mode");
  if (!mode) return Failure{mode.error()};
  auto url = optional_text_field(*parsed, "client_base_url");
  if (!url) return Failure{url.error()};
  auto id = optional_text_field(*parsed, "installation_id");
  if (!id) return Failure{id.error()};
  file.mode = *mode;
  file.client_base_url = *url;
  file.installation_id = *id;
  file.server_port = optional_port_field(*parsed, "server_port");
  return file;
}

// Fields are joined by hand to keep the order of the vector, since a plain json object would sort
// its keys. A mode of "host" and a port of 8080 give two lines, each indented by two spaces,
// between the braces. Invalid UTF-8 in a value is replaced rather than making dump throw.
std::string format_config_fields(const std::vector<ConfigField>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += (i == 0 ? "\n  " : ",\n  ") + json(fields[i].first).dump() + ": " +
           fields[i].second.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "\n}";
}

std::string format_launcher_config_file(const LauncherConfigFile& file) {
  std::vector<ConfigField> fields{{"mode", json_text_or_null(file.mode)},
                                  {"client_base_url", json_text_or_null(file.client_base_url)},
                                  {"installation_id", json_text_or_null(file.installation_id)}};
  // An unset port is left out entirely, unlike the text fields, which are written as null.
  if (file.server_port) fields.emplace_back("server_port", *file.server_port);
  return format_config_fields(fields);
}

Done write_launcher_config_file(const fs::path& path, const LauncherConfigFile& file) {
  return write_file_atomic(path, format_launcher_config_file(file), 0600);
}

// " Host " becomes "host"; anything other than the two known words becomes empty, the same as no
// mode. Only ASCII letters are lowered, so the locale plays no part.
std::optional<std::string> normalize_launcher_mode(const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  std::string t = trim_unicode_space(*mode);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "host" || t == "client") return t;
  return std::nullopt;
}

std::optional<std::string> normalize_base_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string t = trim_unicode_space(*url);
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return std::nullopt;
  // Any letter case counts as a scheme already there; "HTTPS://h" must not become "http://HTTPS://h".
  if (starts_with_ascii_nocase(t, "http://") || starts_with_ascii_nocase(t, "https://")) return t;
  return "http://" + t;
}

Result<std::string> new_installation_id(const LauncherApp& app) {
  auto bytes = app.platform.random_bytes(12);
  if (!bytes) return Failure{bytes.error()};
  // 12 random bytes give 24 hex digits after the prefix.
  return "inst-" + bytes_to_hex(*bytes);
}

// On a first start only the id is missing, so it is created and the record written. Later loads
// write only if normalizing changed something or the id is blank. A failed write fails the load,
// so a new id is not handed out unless it was stored.
Result<LauncherConfig> load_launcher_config(const LauncherApp& app) {
  auto path = launcher_state_path(app);
  if (!path) return Failure{path.error()};
  auto file = read_launcher_config_file(*path);
  if (!file) return Failure{file.error()};
  bool changed = false;
  auto mode = normalize_launcher_mode(file->mode);
  if (mode != file->mode) {
    file->mode = mode;
    changed = true;
  }
  auto url = normalize_base_url(file->client_base_url);
  if (url != file->client_base_url) {
    file->client_base_url = url;
    changed = true;
  }
  if (blank(file->installation_id)) {
    auto id = new_installation_id(app);
    if (!id) return Failure{id.error()};
    file->installation_id = *id;
    changed = true;
  }
  if (changed) {
    if (auto written = write_launcher_config_file(*path, *file); !written) return Failure{written.error()};
  }
  return LauncherConfig{file->mode, file->client_base_url, *file->installation_id};
}

// Any failure to find or read the record counts as no remembered port, so the caller gets no error
// text.
std::optional<std::uint16_t> remembered_server_port(const LauncherApp& app) {
  auto path = launcher_state_path(app);
  if (!path) return std::nullopt;
  auto file = read_launcher_config_file(*path);
  if (!file) return std::nullopt;
  return file->server_port;
}

Done remember_server_port(const LauncherApp& app, std::uint16_t port) {
  auto path = launcher_state_path(app);
  if (!path) return Failure{path.error()};
  auto file = read_launcher_config_file(*path);
  if (!file) return Failure{file.error()};
  // An equal port skips the write; an unset one never compares equal, so the first port is stored.
  if (file->server_port == port) return done();
  file->server_port = port;
  return write_launcher_config_file(*path, *file);
}

// The ordered type keeps the keys in the order they are added here. The port is not part of this
// answer.
nlohmann::ordered_json to_json(const LauncherConfig& c) {
  nlohmann::ordered_json j;
  j["mode"] = c.mode ? nlohmann::ordered_json(*c.mode) : nlohmann::ordered_json(nullptr);
  j["client_base_url"] = c.client_base_url ? nlohmann::ordered_json(*c.client_base_url) : nlohmann::ordered_json(nullptr);
  j["installation_id"] = c.installation_id;
  return j;
}

Result<LauncherConfig> launcher_config(const LauncherApp& app) { return load_launcher_config(app); }

namespace {

// The shared tail of both save commands: complete the id, write, answer the configuration anew.
Result<LauncherConfig> finish_save(const LauncherApp& app, const fs::path& path, LauncherConfigFile& file) {
  // A save may come before any load, when the record has no id yet.
  if (blank(file.installation_id)) {
    auto id = new_installation_id(app);
    if (!id) return Failure{id.error()};
    file.installation_id = *id;
  }
  if (auto written = write_launcher_config_file(path, file); !written) return Failure{written.error()};
  return load_launcher_config(app);
}

}  // namespace

Result<LauncherConfig> save_launcher_mode(const LauncherApp& app, const std::optional<std::string>& mode) {
  auto path = launcher_state_path(app);
  if (!path) return Failure{path.error()};
  auto file = read_launcher_config_file(*path);
  if (!file) return Failure{file.error()};
  // An unknown or missing mode clears the stored one instead of failing.
  file->mode = normalize_launcher_mode(mode);
  // A host has no use for a remote address, so it is dropped; switching to client keeps the stored
  // one.
  if (file->mode == "host") file->client_base_url.reset();
  return finish_save(app, *path, *file);
}

Result<LauncherConfig> save_client_connection(const LauncherApp& app, const std::string& base_url) {
  auto path = launcher_state_path(app);
  if (!path) return Failure{path.error()};
  auto file = read_launcher_config_file(*path);
  if (!file) return Failure{file.error()};
  auto url = normalize_base_url(base_url);
  // Refused before anything is written, so a blank address leaves the stored mode and address as
  // they were.
  if (!url) return Failure{kHostUrlRequired};
  file->mode = "client";
  file->client_base_url = url;
  return finish_save(app, *path, *file);
}

}  // namespace zentill::launcher
