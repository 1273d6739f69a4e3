// zentill-launcher: the launcher's window. Closing it ends the launcher; a backend it started
// keeps running.
#include "main/launcher_setup.hpp"
#include "page/embedded_page.hpp"
#include "platform/posix_platform.hpp"
#include "window/launcher_window.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  using namespace zentill::launcher;
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::cerr << "Failed to setup app: " << (error != nullptr ? error->message : "the display cannot be opened")
              << std::endl;
    g_clear_error(&error);
    return 1;
  }
  try {
    static PosixPlatform platform;
    static LauncherApp app = launcher_app_for(platform);
    static auto opener = make_desktop_opener();
    static LauncherWindow window(app, WindowOptions{kLauncherPage, kLauncherIcon16, opener.get(), [] { gtk_main_quit(); }});
    gtk_main();
  } catch (const std::exception& e) {
    std::cerr << "Failed to setup app: " << e.what() << std::endl;
    return 1;
  }
  // A command still running (a start waits up to a minute) must not hold the exit up.
  std::fflush(nullptr);
  std::_Exit(0);
}
