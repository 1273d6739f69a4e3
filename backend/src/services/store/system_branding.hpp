#pragma once
// The system's own identity (not the store's): its brand word and its logo images.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zentill::system_branding {

inline constexpr std::string_view SYSTEM_BRAND_NAME = "زنتيل";

// branding/system-logo-light.png when `variant`, trimmed and in any case, is "light", else
// branding/system-logo-dark.png (also for none or an empty text); none when that file is not
// a regular file. The other variant is never tried.
std::optional<std::filesystem::path> get_system_logo_path(std::optional<std::string_view> variant = "dark");
// The same inside a given assets folder.
std::optional<std::filesystem::path> get_system_logo_path(std::optional<std::string_view> variant,
                                                          const std::filesystem::path& assets_root);

}  // namespace zentill::system_branding
