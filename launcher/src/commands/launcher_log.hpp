#pragma once
// `launcher.log` (one line per supervisor event) and the quoted tail of `backend.log`.
#include "commands/app.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zentill::launcher {

// Appends "[<unix seconds>] <message>" and a line feed to launcher.log in `logs_dir`; the folder
// is not created and every failure is dropped.
void append_launcher_log(const LauncherApp& app, const std::filesystem::path& logs_dir, const std::string& message);
// Every line feed becomes " | ".
std::string flatten_log_message(const std::string& message);
// The last `count` lines of a UTF-8 text file joined with line feeds; nullopt when the file is
// missing, unreadable, not UTF-8, or the lines are blank.
std::optional<std::string> tail_log_lines(const std::filesystem::path& file, std::size_t count);

}  // namespace zentill::launcher
