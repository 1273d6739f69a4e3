// zentill-launcher: the launcher's window. Closing it ends the launcher; a backend it started
// keeps running. It runs once per user: a second start brings the running window to the front
// and ends, since two windows on one store would each supervise the same backend.
#include "main/launcher_setup.hpp"
#include "page/embedded_page.hpp"
#include "commands/paths.hpp"
#include "platform/posix_platform.hpp"
#include "window/launcher_window.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace {

using namespace zentill::launcher;

struct Launcher {
  PosixPlatform platform;
  LauncherApp app = launcher_app_for(platform);
  std::unique_ptr<UrlOpener> opener = make_desktop_opener();
  std::unique_ptr<LauncherWindow> window;
  int status = 0;
};

// In the first instance only: at its own start, and each time a later start hands over to it.
void on_activate(GApplication* application, gpointer data) {
  auto& launcher = *static_cast<Launcher*>(data);
  if (launcher.window) {
    gtk_window_present(GTK_WINDOW(launcher.window->gtk_window()));
    return;
  }
  try {
    launcher.window = std::make_unique<LauncherWindow>(
        launcher.app, WindowOptions{kLauncherPage, kLauncherIcon16, launcher.opener.get(),
                                    [application] { g_application_quit(application); }});
    // The window keeps the application running; its close ends it.
    gtk_application_add_window(GTK_APPLICATION(application), GTK_WINDOW(launcher.window->gtk_window()));
  } catch (const std::exception& e) {
    std::cerr << "Failed to setup app: " << e.what() << std::endl;
    launcher.status = 1;
    g_application_quit(application);
  }
}

// The session bus decides which start is the first (the application id is the data folder's name); without a bus each start has its own window.
GtkApplication* registered_application() {
  GtkApplication* application = gtk_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(application), nullptr, &error)) return application;
  std::cerr << "zentill-launcher: running without the one-window check: " << error->message << std::endl;
  g_clear_error(&error);
  g_object_unref(application);
  application = gtk_application_new(kAppIdentifier, G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(application), nullptr, nullptr);
  return application;
}

}  // namespace

int main(int argc, char** argv) {
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::cerr << "Failed to setup app: " << (error != nullptr ? error->message : "the display cannot be opened")
              << std::endl;
    g_clear_error(&error);
    return 1;
  }
  static Launcher launcher;
  GtkApplication* application = registered_application();
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launcher);
  // A later start asks the first one to activate (raise its window) and ends here with 0.
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (status == 0) status = launcher.status;
  // A command still running (a start waits up to a minute) must not hold the exit up.
  std::fflush(nullptr);
  std::_Exit(status);
}
