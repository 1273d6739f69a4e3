#pragma once
// Serves a folder read-only (GET and HEAD). In HTML mode a folder answers its index.html.
#include "framework/http/router.hpp"

#include <filesystem>
#include <optional>

namespace zentill::http {

// A handler for Router::mount; it reads the "path" parameter. Paths that resolve outside the
// folder (through "..", an encoded slash or a symbolic link) answer 404.
Handler static_files(std::filesystem::path folder, bool html_mode);

// A regular file as a streamed answer with its MIME type, Last-Modified and ETag; nullopt when
// it cannot be opened. A NUL in the name never reaches the system (it would cut the name).
std::optional<Response> file_response(const std::filesystem::path& file);

// The MIME type used for a file name's extension.
std::string mime_type_for(const std::filesystem::path& file);

}  // namespace zentill::http
