#pragma once
// The page's files as the build embeds them (brotli streams), and how a request of the page's
// origin is mapped to one of them.
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/…"
  const std::uint8_t* data;
  std::size_t size;
};

struct AssetMap {
  const EmbeddedAsset* entries;
  std::size_t count;
};

struct PageAnswer {
  std::string body;
  std::string content_type;
};

// The plain bytes of `path` (decoded anew on every call); nullopt when the map has no such path
// or its stream does not decode.
std::optional<std::string> asset_lookup(const AssetMap& map, std::string_view path);
std::string content_type_of(std::string_view path);
// The request's path as the map is searched for it first: one trailing "/" off, percent-decoded,
// "index.html" for an empty path, otherwise one leading "/" off.
std::string asset_request_path(std::string_view request_path);
// The file answered for a request path: the path itself, then with ".html", then "/index.html",
// then the entry page; fails "asset not found: <path>" only without an entry page.
Result<PageAnswer> page_request(const AssetMap& map, std::string_view request_path);

}  // namespace zentill::launcher
