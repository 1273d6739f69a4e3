/*
 * Gives each test a launcher core whose environment, program path and development backend all
 * point below one temporary folder. The file helpers prepare and inspect real files there, while
 * processes and time come from the fake platform. The path methods rebuild the locations from the
 * folder given as XDG_DATA_HOME, so the two must be changed together.
 */
#pragma once
// A launcher core on the scripted platform, with its data folder in a fresh temporary folder.
#include "commands/app.hpp"
#include "commands/paths.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace zentill::launcher::testing {

// A file that is not there reads as an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the mode changes. The explicit chmod makes the mode exact whatever the umask.
  std::ofstream(file, std::ios::binary) << bytes;
  ::chmod(file.c_str(), mode);
}

// The names in a folder (not below it), sorted; none for a folder that is not there.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (std::filesystem::exists(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

struct CoreFixture {
  // Declaration order matters: app is built from fake, and the folder, declared first, is removed
  // last.
  TempDir tmp{"zentill-launcher-unit"};
  FakePlatform fake;
  LauncherApp app{fake, std::nullopt, "x86_64-linux-gnu"};

  CoreFixture() {
    fake.env["XDG_DATA_HOME"] = (tmp.path() / "xdg").string();
    fake.env["HOME"] = (tmp.path() / "home").string();
    fake.exe = tmp.path() / "opt" / "bin" / "zentill-launcher";
    app.dev_backend = tmp.path() / "build" / "backend" / "zentill-backend";
    // Only this file is really created, and as an executable; the launcher path in fake.exe is
    // just a name.
    write_bytes(*app.dev_backend, "#!/bin/true\n", 0755);
  }

  [[nodiscard]] std::filesystem::path root() const { return tmp.path() / "xdg" / kAppIdentifier; }
  [[nodiscard]] std::filesystem::path state_file() const { return root() / "config" / "launcher-state.json"; }
  [[nodiscard]] std::filesystem::path secret_file() const { return root() / "config" / "secret.key"; }
  [[nodiscard]] std::filesystem::path logs() const { return root() / "logs"; }
  // The environment that marks a process as a backend of this data folder, for use with
  // add_process().
  [[nodiscard]] std::map<std::string, std::string> ours() const { return {{"ZENTILL_APP_DATA_DIR", root().string()}}; }
};

}  // namespace zentill::launcher::testing
