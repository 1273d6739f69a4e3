#pragma once
// The launcher API (prefix /launcher), called by the launcher's own page on this PC. Every route
// is behind require_launcher_access except the public storefront and the store logo, which a
// launcher on another PC of the shop reads from the host.
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/router.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::routers {

namespace launcher {

inline constexpr const char* kLocalOnly = "مسارات اللانشر متاحة محليًا فقط";
inline constexpr const char* kNotLauncherRequest = "طلب اللانشر غير مصرح";
inline constexpr const char* kLogoUnavailable = "شعار المتجر غير متوفر";
inline constexpr const char* kLogoFileMissing = "ملف شعار المتجر غير موجود";
inline constexpr const char* kLogoFormatUnsupported = "صيغة شعار المتجر غير مدعومة";
inline constexpr const char* kStoreNotInitialized = "لم تتم تهيئة المتجر بعد";
inline constexpr const char* kCustomerNotFound = "العميل غير موجود";
inline constexpr const char* kCustomerNotActivated = "هذا العميل غير مفعل على تيليجرام";
inline constexpr const char* kTestMessageNotSent = "تعذر إرسال الرسالة التجريبية عبر تيليجرام";

// The launcher's own requests only: the connection's peer is a loopback address ("127.0.0.1",
// "::1", "localhost", or IPv4-mapped 127.0.0.1; forwarded headers never count), else 403
// kLocalOnly; X-Zentill-Launcher reads "true" (trimmed, any case), else 403 kNotLauncherRequest;
// and an Origin header, when there is one, is one of the launcher web view's origins, else 403
// kNotLauncherRequest, so that no other page open on this PC can drive the API.
void require_launcher_access(const http::Request& request);

// A handler behind the guard (which also runs first on a worker for a route placed on the writer,
// and from the head of a body past the smallest sizes, vouching for the launcher's own).
template <class F>
http::Handler guarded(F handler) {
  http::Handler out(
      [handler = std::move(handler)](http::Request& request) -> http::Response {
        require_launcher_access(request);
        return handler(request);
      },
      [](http::Request& request) { require_launcher_access(request); });
  out.head_check = [](const http::Request& request) {
    require_launcher_access(request);
    return std::string("launcher");
  };
  return out;
}

// uploads/logo under the application-data folder (none or empty: the working folder).
std::filesystem::path store_logo_dir(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace launcher

struct LauncherRouterSettings {
  // The store logo is served only from a regular file inside this folder.
  std::filesystem::path logo_dir;
  // The backend's code folder; a built front end sits in frontend/dist beside it.
  std::filesystem::path code_dir;
  // The PC's LAN address, detected afresh at each call (run off the event loop).
  std::function<std::string()> lan_ip;
};

// From ZENTILL_APP_DATA_DIR (read now), the program's folder and the real address detection.
LauncherRouterSettings read_launcher_router_settings();

// GET /launcher/status, /launcher/public-storefront, /launcher/store-logo, POST /launcher/setup, POST
// and GET /launcher/setup/manager-telegram-link, GET /launcher/admin-recovery/status, POST
// /launcher/admin-recovery/{request-otp,verify-otp,verify-secret,reset}, GET
// /launcher/store-profile, /launcher/network-info, PUT /launcher/store-profile, GET and PUT
// /launcher/telegram, GET /launcher/customers, POST /launcher/telegram/test, GET
// /launcher/category-templates/{store_type}. `telegram`: the runtime the Bot API calls run on; it
// outlives the routes.
void register_launcher_routes(http::Router& router, LauncherRouterSettings settings,
                              const telegram_alerts::Runtime& telegram);

}  // namespace zentill::routers
