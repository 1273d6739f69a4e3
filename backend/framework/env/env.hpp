#pragma once
// Process environment and environment files ("NAME=value" lines) that never override a
// variable already set.
#include "framework/text/text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::env {

// The variable's value; nullopt when unset.
std::optional<std::string> get(const char* name);
// Trimmed value; nullopt when unset or blank.
std::optional<std::string> get_trimmed(const char* name);

// Parses environment-file text: "NAME=value" per line; blank lines and "#" comments are
// skipped; an optional leading "export "; values may be single-quoted (taken as is),
// double-quoted (with \n, \t, \", \\ escapes) or bare (an inline " #" comment ends them,
// surrounding blanks are trimmed). Lines without "=" are ignored.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// Loads the file when it exists; each variable is set only when not set already.
// Returns whether the file was read.
bool load_env_file(const std::filesystem::path& file);

// ASCII blanks (space, tab, CR, LF, VT, FF) off both ends.
using text::trim_ascii;

}  // namespace zentill::env
