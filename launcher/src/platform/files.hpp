#pragma once
// File operations of the launcher (POSIX). Failures carry `io_error_text`.
#include "platform/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zentill::launcher {

// The system's message for `err` followed by " (os error N)".
std::string io_error_text(int err);

// Creates `dir` and every missing parent with `mode`; an existing folder is no failure.
Done make_dirs(const std::filesystem::path& dir, mode_t mode = 0700);
// Takes group and other rights off an existing folder of ours.
Done tighten_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Whether anything (any kind of entry) exists at `path`.
bool path_exists(const std::filesystem::path& path);
// A regular file that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// The whole file; nullopt (no failure) when nothing exists at `path`.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Replaces `path` whole: a new temporary file beside it (never following a link), synced, then
// renamed over it, so a reader sees the old content or the new one, never a part.
Done write_file_atomic(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600);

// Opens `path` for appending (created when missing), close-on-exec; the descriptor or the failure.
Result<int> open_append(const std::filesystem::path& path);

// Appends `bytes` to `path` without creating its folder; failures are dropped.
void append_quietly(const std::filesystem::path& path, const std::string& bytes);

}  // namespace zentill::launcher
