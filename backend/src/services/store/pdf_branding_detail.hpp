#pragma once
// The logo step under the PDF branding block, for tests.
#include "framework/pdf/pdf.hpp"

#include <optional>
#include <string>

namespace zentill::pdf_branding::detail {

// The image scaled by min(box width / pixel width, box height / pixel height), the box in points;
// none for an empty path, a missing file or one that is not an image.
std::optional<pdf::Image> _build_logo_image(const std::string& path, double width_mm, double height_mm);

}  // namespace zentill::pdf_branding::detail
