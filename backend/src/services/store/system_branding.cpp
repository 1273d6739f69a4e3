/*
 * Chooses between the light and the dark logo image and returns its path only when the file is
 * there; the one-argument form supplies the program's own assets folder.
 */
#include "services/store/system_branding.hpp"

#include "store/database.hpp"
#include "framework/unicode/unicode.hpp"

#include <system_error>

namespace zentill::system_branding {

namespace fs = std::filesystem;

namespace {

// The assets folder: "assets" beside the program, where the build and the install put it.
fs::path _assets_root() {
  // Worked out on the first call and kept for the life of the process.
  static const fs::path root = database::base_dir() / "assets";
  return root;
}

}  // namespace

std::optional<fs::path> get_system_logo_path(std::optional<std::string_view> variant, const fs::path& assets_root) {
  const bool light = variant && unicode::lower(unicode::trim(*variant)) == "light";
  fs::path file = assets_root / "branding" / (light ? "system-logo-light.png" : "system-logo-dark.png");
  std::error_code ec;
  // With the error_code form a failing check throws nothing and reads as no logo.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<fs::path> get_system_logo_path(std::optional<std::string_view> variant) {
  return get_system_logo_path(variant, _assets_root());
}

}  // namespace zentill::system_branding
