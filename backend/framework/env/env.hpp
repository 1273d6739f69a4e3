#pragma once
// Process environment and environment files ("NAME=value" lines) that never override a
// variable already set.
#include "framework/text/text.hpp"

#include <cstddef>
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

// A line skipped because its value opens a quote that never closes: its number (from 1) and
// the variable it named.
struct UnclosedQuote {
  std::size_t line = 0;
  std::string name;
  friend bool operator==(const UnclosedQuote&, const UnclosedQuote&) = default;
};

// Parses environment-file text: "NAME=value" per line; blank lines and "#" comments are
// skipped; an optional leading "export "; values may be single-quoted (taken as is),
// double-quoted (with \n, \t, \", \\ escapes) or bare (an inline " #" comment ends them,
// surrounding blanks are trimmed). Lines without "=" are ignored. A quoted value goes on over
// the following lines up to its closing quote; one whose quote never closes sets nothing, only
// its own line is skipped (told in `unclosed`), and the lines after it are read as usual.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text,
                                                                std::vector<UnclosedQuote>* unclosed = nullptr);

// Loads the file when it exists; each variable is set only when not set already. Returns
// whether the file was read. Each line skipped for an unclosed quote adds a note for the log to
// `notes`, naming the file, the line and the variable, never the value (it may be a secret).
bool load_env_file(const std::filesystem::path& file, std::vector<std::string>* notes = nullptr);

// ASCII blanks (space, tab, CR, LF, VT, FF) off both ends.
using text::trim_ascii;

}  // namespace zentill::env
