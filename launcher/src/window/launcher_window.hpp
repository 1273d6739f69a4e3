#pragma once
// The launcher's one window: a GTK window whose whole area is a web view showing the embedded
// page. Kept free of GTK headers so that only the window's own files need them.
#include "commands/app.hpp"
#include "page/page_assets.hpp"
#include "page/page_permissions.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace zentill::launcher {

struct WindowOptions {
  AssetMap assets;
  const std::uint8_t* icon_rgba16 = nullptr;  // 16 × 16 RGBA, rows top to bottom
  UrlOpener* opener = nullptr;                // not owned
  std::function<void()> on_closed;            // after the window is gone
};

class LauncherWindow {
 public:
  // Builds the window, shows and focuses it and loads the page. GTK must be initialised.
  LauncherWindow(const LauncherApp& app, WindowOptions options);
  ~LauncherWindow();
  LauncherWindow(const LauncherWindow&) = delete;
  LauncherWindow& operator=(const LauncherWindow&) = delete;

  // The GtkWindow and the WebKitWebView, for the window's tests.
  [[nodiscard]] void* gtk_window() const;
  [[nodiscard]] void* web_view() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The desktop's default handler for an address (g_app_info_launch_default_for_uri).
std::unique_ptr<UrlOpener> make_desktop_opener();

}  // namespace zentill::launcher
