/*
 * Answers a page request from brotli streams held in memory. `page_request` normalises the path,
 * tries a few candidate names in turn through `asset_lookup`, and labels the body by the name that
 * matched. Nothing is cached or shared between calls, so each lookup scans the map and
 * decompresses again.
 */
#include "page/page_assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace zentill::launcher {

namespace {

// The digit's value, so 'b' and 'B' both give 11; -1 marks a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `i`, 0 when it is not one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 is 1110 0010, so three bytes. A stray
  // continuation byte such as 0x82 fits no form and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. It refuses overlong forms:
  // C0 AF would decode to 0x2F, below the 0x80 that two bytes must reach.
  static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Percent-decodes, then replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string percent_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. Decoding happens once: "%2541" becomes
    // "%41", not "A".
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      bytes.push_back(in[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  // A second pass is needed because one character's bytes may be escaped separately: "%E2%82%AC"
  // is a single character only once all three are decoded.
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t len = utf8_sequence(bytes, i)) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> asset_lookup(const AssetMap& map, std::string_view path) {
  for (std::size_t i = 0; i < map.count; ++i) {
    const EmbeddedAsset& asset = map.entries[i];
    if (asset.path != path) continue;
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 65536> chunk{};
    std::size_t available_in = asset.size;
    const std::uint8_t* next_in = asset.data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole stream is handed over at once, so a full chunk is the one reason to go round
    // again. A truncated stream ends the loop asking for more input and is answered as nullopt
    // below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = chunk.size();
      std::uint8_t* next_out = chunk.data();
      result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
      // `available_out` is what the decoder left unused, so the difference is the bytes of this
      // round.
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string content_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  }};
  // Endings are compared with their dot and by case: "a.json" does not match ".js", and "A.PNG"
  // falls through to the general type.
  for (const auto& [ending, type] : kTypes)
    if (ends_with(path, ending)) return std::string(type);
  return "application/octet-stream";
}

std::string asset_request_path(std::string_view request_path) {
  // Taken off before decoding, so an escaped slash survives: "/a/" gives "a", but "/a%2F" gives
  // "a/".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

Result<PageAnswer> page_request(const AssetMap& map, std::string_view request_path) {
  const std::string path = asset_request_path(request_path);
  // For "/settings" this tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html". An asset that does not decode counts as absent, and the type follows the
  // candidate, so the fallback is sent as text/html.
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                       std::string("/index.html")}) {
    if (auto body = asset_lookup(map, candidate)) return PageAnswer{std::move(*body), content_type_of(candidate)};
  }
  return Failure{"asset not found: " + path};
}

}  // namespace zentill::launcher
