#include "services/system_branding.hpp"

#include "store/database.hpp"
#include "framework/unicode/unicode.hpp"

#include <system_error>

namespace zentill::system_branding {

namespace fs = std::filesystem;

namespace {

// The assets folder: "assets" beside the program when an installed copy carries one, else the
// "assets" folder of the backend's sources.
fs::path _assets_root() {
  static const fs::path root = [] {
    std::error_code ec;
    fs::path beside = database::BASE_DIR() / "assets";
    if (fs::is_directory(beside / "branding", ec)) return beside;
    return fs::path(ZENTILL_SOURCE_DIR) / "assets";
  }();
  return root;
}

}  // namespace

std::optional<fs::path> get_system_logo_path(std::optional<std::string_view> variant, const fs::path& assets_root) {
  const bool light = variant && unicode::lower(unicode::trim(*variant)) == "light";
  fs::path file = assets_root / "branding" / (light ? "system-logo-light.png" : "system-logo-dark.png");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<fs::path> get_system_logo_path(std::optional<std::string_view> variant) {
  return get_system_logo_path(variant, _assets_root());
}

}  // namespace zentill::system_branding
