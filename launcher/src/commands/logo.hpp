#pragma once
// Store logo files: images kept in the launcher's own logo folder, where the backend reads them.
#include "commands/app.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::launcher {

inline constexpr const char* kLogoNotImage = "ملف الشعار ليس صورة مدعومة";
inline constexpr const char* kDefaultLogoName = "store-logo.png";
// The largest logo kept beside a backup or put back from one; a store's logo is far smaller.
inline constexpr std::size_t kLogoMaxBytes = 16 * 1024 * 1024;

// The last component of a Windows or POSIX path when it is a plain name, else "store-logo.png".
std::string logo_file_name(std::string_view path);
// Whether the first bytes are those of a PNG, JPEG, GIF, WebP, ICO or SVG image.
bool looks_like_image(std::string_view head);

// Commands: the stored file's path.
Result<std::string> save_logo_file(const LauncherApp& app, const std::string& file_name,
                                   const std::vector<std::uint8_t>& bytes);
Result<std::string> copy_logo_to_store_assets(const LauncherApp& app, const std::string& source_path);

}  // namespace zentill::launcher
