// zentill-launcher-headless: the launcher's commands without a window. One JSON object per line
// on standard input ({"id": …, "cmd": name, "args": {…}}), one answer line per call on standard
// output, in arrival order. At the end of input it answers what is pending and exits, leaving the
// backend running as closing the window does.
#include "commands/app.hpp"
#include "main/command_worker.hpp"
#include "main/launcher_setup.hpp"
#include "platform/posix_platform.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>
#include <string>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace zentill::launcher;

std::mutex out_mutex;

void write_answer(const json& id, const CommandAnswer& answer) {
  ordered_json line;
  line["id"] = id;
  line[answer.ok ? "ok" : "error"] = answer.value;
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace

int main() {
  PosixPlatform platform;
  LauncherApp app = launcher_app_for(platform);
  ServerState state;
  {
    CommandWorker worker(app, state);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json call = json::parse(line, nullptr, false);
      json id = call.is_object() && call.contains("id") ? call["id"] : json(nullptr);
      std::string problem;
      if (call.is_discarded()) problem = "the line is not JSON";
      else if (!call.is_object()) problem = "the line is not a JSON object";
      else if (!call.contains("cmd") || !call["cmd"].is_string()) problem = "the call has no text `cmd`";
      else if (call.contains("args") && !call["args"].is_object() && !call["args"].is_null())
        problem = "the call's `args` is not a JSON object";
      if (!problem.empty()) {
        worker.post([id, problem] { write_answer(id, CommandAnswer::failure(problem)); });
        continue;
      }
      CommandArgs args{call.contains("args") && call["args"].is_object() ? call["args"] : json::object()};
      worker.submit(call["cmd"].get<std::string>(), std::move(args),
                    [id](const CommandAnswer& answer) { write_answer(id, answer); });
    }
  }
  return 0;
}
