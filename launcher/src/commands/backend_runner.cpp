/*
 * Finds the backend program and the bot settings by paths worked out from the launcher's own
 * executable, or from the build's fixed development path. The packaged search tries a list of
 * names in a list of folders and takes the first executable match, so the order of both lists is
 * the priority. Nothing is cached or started here.
 */
#include "commands/backend_runner.hpp"

#include "platform/files.hpp"

#include <algorithm>

namespace zentill::launcher {

namespace fs = std::filesystem;

std::optional<fs::path> resource_dir(const LauncherApp& app) {
  auto exe = app.platform.executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path().parent_path() / "lib" / "zentill-launcher";
}

std::vector<std::string> sidecar_names(const std::string& build_triple) {
  std::vector<std::string> names{"zentill-backend", "zentill-backend-x86_64-linux-gnu",
                                 "zentill-backend-aarch64-linux-gnu", "zentill-backend-i386-linux-gnu"};
  // The build's own triple, fixed at build time: no variable of the environment picks the program.
  if (!build_triple.empty()) {
    std::string fifth = "zentill-backend-" + build_triple;
    // A build for x86_64-linux-gnu yields a name already listed, which is not added twice.
    if (std::find(names.begin(), names.end(), fifth) == names.end()) names.push_back(fifth);
  }
  return names;
}

// For /usr/bin/x the folders are, in order, /usr/lib/zentill-launcher/binaries,
// /usr/lib/zentill-launcher, /usr/lib/binaries, /usr/lib, /usr/bin/binaries and /usr/bin.
std::optional<BackendRunner> resolve_sidecar(const LauncherApp& app) {
  std::vector<fs::path> folders;
  if (auto res = resource_dir(app)) {
    folders.push_back(*res / "binaries");
    folders.push_back(*res);
    if (res->has_parent_path()) {
      folders.push_back(res->parent_path() / "binaries");
      folders.push_back(res->parent_path());
    }
  }
  if (auto exe = app.platform.executable_path(); exe && exe->has_parent_path()) {
    folders.push_back(exe->parent_path() / "binaries");
    folders.push_back(exe->parent_path());
  }
  auto names = sidecar_names(app.build_triple);
  // Folders form the outer loop, so a triple-suffixed name in an earlier folder beats the plain
  // name in a later one.
  for (const auto& folder : folders)
    for (const auto& name : names)
      // A folder or a file we may not run under a candidate's name is passed over.
      if (is_executable_file(folder / name)) return BackendRunner{folder / name, folder, {}};
  return std::nullopt;
}

Result<BackendRunner> resolve_dev_backend(const LauncherApp& app) {
  if (!app.dev_backend || !is_executable_file(*app.dev_backend)) return Failure{kNoRunner};
  return BackendRunner{*app.dev_backend, app.dev_backend->parent_path(), {}};
}

std::optional<fs::path> installed_bot_settings(const LauncherApp& app) {
  auto exe = app.platform.executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path prefix = exe->parent_path().parent_path();
  const fs::path sysconf = prefix.filename() == "usr" ? prefix.parent_path() / "etc" : prefix / "etc";
  fs::path file = sysconf / "zentill" / "bot.env";
  // With an error code the check does not throw; a failed lookup counts as no settings file.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace zentill::launcher
