#pragma once
// The pages through which a phone comes to trust the shop's local root certificate: the Arabic
// guide /install-ca and the root as PEM, as DER (Android) and inside an Apple configuration
// profile (iPhone). No guard: a phone has no account.
#include "framework/http/router.hpp"
#include "routers/runtime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentill::routers {

inline constexpr const char* kRootCaNotReady = "شهادة الثقة غير جاهزة بعد";
inline constexpr const char* kRootCaDerFailed = "تعذر تجهيز شهادة الثقة للموبايل";
inline constexpr const char* kRootCaProfileFailed = "تعذر تجهيز ملف الثقة للآيفون";

using Uuid = std::array<std::uint8_t, 16>;
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
inline constexpr Uuid kUuidNamespaceDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Name-based UUID of version 5 (SHA-1), canonical lower-case text with hyphens.
std::string uuid5(const Uuid& name_space, std::string_view name);

// The scanner address of the page: `next`, trimmed, when it begins with the local origin
// followed by "/mobile-react"; otherwise the origin's "/mobile-react/". Never escaped here.
std::string scanner_address(const std::optional<std::string>& next, const std::string& lan_ip, int port);

// The whole /install-ca document; `scanner_url` is escaped here.
std::string install_ca_page(const std::string& scanner_url, bool cert_only);

// The unsigned configuration profile (XML property list) that installs the root, given in DER.
std::string root_ca_mobileconfig(std::span<const unsigned char> root_der);

// GET /install-ca, /local-root-ca.pem, /local-root-ca.cer, /local-root-ca.mobileconfig.
void register_certificate_routes(http::Router& router, RuntimeContextPtr context);

}  // namespace zentill::routers
