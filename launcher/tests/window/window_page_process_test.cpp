// The window when its page's process ends under it (killed here, as a driver's crash or the
// memory limit would end it), and the desktop's file chooser the page's file inputs open.
#include "window/window_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kFixtureBackground = 0x1e3a8a;
constexpr std::uint32_t kMarked = 0xff00ff;

// The toplevels of a kind that are shown, such as the window's message or file chooser.
std::vector<GtkWindow*> shown(GType type) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      out.push_back(GTK_WINDOW(w->data));
  g_list_free(all);
  return out;
}

GtkButton* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text != nullptr && label == text) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkButton* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

std::string message_text(GtkWindow* dialog) {
  gchar *primary = nullptr, *secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  std::string out = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
  g_free(primary);
  g_free(secondary);
  return out;
}

struct PageProcessTest : WindowTest {
  int loads = 0;  // pages finished loading in the window

  void open_counting() {
    open();
    g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                     }),
                     &loads);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())); }, 30s));
  }

  // The window's screen shows `colour` as its commonest colour (the page's background).
  bool shows(std::uint32_t colour) {
    const fs::path file = tmp.path() / "page.png";
    return pump_until([&] {
      Shot shot = shoot(window_xid(window->gtk_window()), file);
      if (shot.width > 0 && shot.commonest == colour && shot.colours > 2) return true;
      pause_loop(300ms);
      return false;
    }, 30s);
  }

  // Kills the page's process and answers its id.
  pid_t kill_page() {
    auto pages = page_processes();
    EXPECT_FALSE(pages.empty()) << "no page process under the test";
    if (pages.empty()) return 0;
    EXPECT_EQ(::kill(pages.front(), SIGKILL), 0);
    return pages.front();
  }

  std::string launcher_log() { return read_text(app_dir() / "logs" / "launcher.log"); }
};

// Killed, the page comes back in a process of its own, drawn and answering the bridge; killed
// again soon after, a message in Arabic says so instead of a dead frame, and its retry loads the
// page; its close closes the window. The message says the server still runs only when it does.
TEST_F(PageProcessTest, APageWhoseProcessEndsIsLoadedAgainThenAMessageOffersRetryAndClose) {
  fs::create_directories(app_dir() / "logs");
  open_counting();
  ASSERT_TRUE(shows(kFixtureBackground));
  // A mark the killed page drew: the frame left on screen cannot pass for the page come back.
  run_js(view(), "document.body.style.background = '#ff00ff'; return true;");
  ASSERT_TRUE(shows(kMarked));

  const int before = loads;
  const pid_t killed = kill_page();
  ASSERT_TRUE(pump_until([&] { return loads > before; }, 30s)) << launcher_log();
  auto pages = page_processes();
  ASSERT_FALSE(pages.empty());
  EXPECT_NE(pages.front(), killed);
  EXPECT_TRUE(shows(kFixtureBackground)) << "the window still shows the killed page's frame";
  auto config = invoke(view(), "launcher_config");
  EXPECT_EQ(config["ok"], true) << config.dump();
  EXPECT_EQ(run_js(view(), "return window.probe.loaded === true;"), true);
  EXPECT_TRUE(shown(GTK_TYPE_MESSAGE_DIALOG).empty());
  EXPECT_NE(launcher_log().find("page process ended reason=crashed; page loaded again"), std::string::npos)
      << launcher_log();

  // Again within seconds: no loop of loads, a message over the window.
  kill_page();
  ASSERT_TRUE(pump_until([&] { return !shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }, 30s)) << launcher_log();
  GtkWindow* message = shown(GTK_TYPE_MESSAGE_DIALOG).front();
  EXPECT_EQ(gtk_window_get_transient_for(message), GTK_WINDOW(window->gtk_window()));
  EXPECT_TRUE(gtk_window_get_modal(message));
  EXPECT_EQ(message_text(message).rfind("توقفت واجهة زنتيل عن العمل\n", 0), 0u) << message_text(message);
  EXPECT_EQ(message_text(message).find("السيرفر"), std::string::npos) << "no server runs: " << message_text(message);
  // The reload lost what was typed into the page (a wizard's fields): the owner is told so.
  EXPECT_NE(message_text(message).find("بيانات المتجر المحفوظة باقية"), std::string::npos) << message_text(message);
  EXPECT_NE(message_text(message).find("فيجب إدخاله من جديد"), std::string::npos) << message_text(message);
  EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(message)), GTK_TEXT_DIR_RTL);
  EXPECT_NE(launcher_log().find("soon after the last, message shown"), std::string::npos) << launcher_log();
  const int dead = loads;
  GtkButton* retry = find_button(GTK_WIDGET(message), "إعادة المحاولة");
  ASSERT_NE(retry, nullptr);
  gtk_button_clicked(retry);
  ASSERT_TRUE(pump_until([&] { return loads > dead && shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }, 30s));
  EXPECT_TRUE(shows(kFixtureBackground));
  EXPECT_EQ(invoke(view(), "launcher_config")["ok"], true);

  // Once more right after the retry, now with the server running: the message again, saying so,
  // and its close ends the window.
  auto started = invoke(view(), "start_server", {{"port", 0}});
  ASSERT_EQ(started["value"]["status"], "running") << started.dump() << read_text(app_dir() / "logs" / "backend.log");
  kill_page();
  ASSERT_TRUE(pump_until([&] { return !shown(GTK_TYPE_MESSAGE_DIALOG).empty(); }, 30s)) << launcher_log();
  const std::string running = message_text(shown(GTK_TYPE_MESSAGE_DIALOG).front());
  EXPECT_NE(running.find("السيرفر ما زال يعمل وبيانات المتجر المحفوظة باقية"), std::string::npos) << running;
  GtkButton* close = find_button(GTK_WIDGET(shown(GTK_TYPE_MESSAGE_DIALOG).front()), "إغلاق");
  ASSERT_NE(close, nullptr);
  gtk_button_clicked(close);
  ASSERT_TRUE(pump_until([&] { return closed; }, 30s));
  EXPECT_TRUE(shown(GTK_TYPE_MESSAGE_DIALOG).empty());
}

// The shipped program with its own page: its page process killed, the page loads again in a new
// one and its start runs its first command again (which writes the configuration, removed here
// while the first page sat idle), and the program keeps running.
TEST_F(PageProcessTest, TheShippedProgramLoadsItsPageAgainAfterItsProcessIsKilled) {
  fs::create_directories(app_dir() / "logs");
  const fs::path state = app_dir() / "config" / "launcher-state.json";
  start_program();
  ASSERT_TRUE(pump_until([&] { return fs::exists(state) && !page_processes().empty(); }, 90s)) << launcher_log();
  fs::remove(state);
  const pid_t killed = kill_page();
  ASSERT_TRUE(pump_until([&] {
    auto pages = page_processes();
    return fs::exists(state) && !pages.empty() && pages.front() != killed;
  }, 30s)) << launcher_log();
  EXPECT_TRUE(program_running()) << "the launcher ended with its page";
  EXPECT_NE(launcher_log().find("page process ended reason=crashed; page loaded again"), std::string::npos)
      << launcher_log();
}

// Where the display draws OpenGL in software (this virtual display: Mesa's llvmpipe) or has none,
// the page is drawn without the web view's hardware path: once it shows, its process runs no GPU
// painting thread and no thread of the software rasteriser (with that path both are there).
TEST_F(PageProcessTest, OnASoftwareDisplayThePageIsDrawnWithoutHardwareAcceleration) {
  set_env("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);  // the suite's own setting, off here
  fs::create_directories(app_dir() / "logs");
  open_counting();
  ASSERT_TRUE(shows(kFixtureBackground));
  EXPECT_NE(launcher_log().find("hardware_acceleration=off"), std::string::npos) << launcher_log();
  auto pages = page_processes();
  ASSERT_FALSE(pages.empty());
  std::vector<std::string> threads;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pages.front()) / "task"))
    threads.push_back(read_text(task.path() / "comm"));
  ASSERT_FALSE(threads.empty());
  for (const auto& thread : threads)
    for (const char* painting : {"SkiaGPU", "llvmpipe", "Compositor"})
      EXPECT_EQ(thread.find(painting), std::string::npos) << thread << " in the page's process";
}

// A pointer click at (x, y) of a widget (its middle by default), as the owner's.
void click(GtkWidget* widget, std::optional<std::pair<int, int>> at = std::nullopt) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  auto [inside_x, inside_y] = at.value_or(std::pair{gtk_widget_get_allocated_width(widget) / 2,
                                                    gtk_widget_get_allocated_height(widget) / 2});
  int x = 0, y = 0, left = 0, top_y = 0;
  gtk_widget_translate_coordinates(widget, top, inside_x, inside_y, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_y);
  EXPECT_EQ(run_pumping({ZENTILL_XDOTOOL, "mousemove", "--sync", std::to_string(left + x), std::to_string(top_y + y),
                         "click", "1"}, 30s), 0);
}

// GTK's complaints while the test runs (the file chooser's close gave one each time).
struct GtkComplaints {
  std::vector<std::string> seen;
  guint handler;
  GtkComplaints()
      : handler(g_log_set_handler("Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                  [](const gchar*, GLogLevelFlags, const gchar* text, gpointer data) {
                                    static_cast<std::vector<std::string>*>(data)->push_back(text);
                                  },
                                  &seen)) {}
  ~GtkComplaints() { g_log_remove_handler("Gtk", handler); }
};

// The page's file input opens the file chooser over the window; a pick reaches the page, and
// neither the pick nor a cancel leaves GTK complaining that the dialog's widgets were gone before
// their event was done.
TEST_F(PageProcessTest, TheFileChooserHandsThePickToThePageAndClosesCleanly) {
  const fs::path logo = tmp.path() / "logo.png";
  std::ofstream(logo) << "not really a png";
  open_counting();
  GtkComplaints complaints;
  // As the page's logo button does: the click on it opens the hidden file input.
  auto button = run_js(view(), "window.picked = []; const p = document.getElementById('picker');"
                 " p.addEventListener('change', () => window.picked.push(p.files[0]?.name ?? 'none'));"
                 " p.addEventListener('cancel', () => window.picked.push('cancel'));"
                 " const b = document.getElementById('choose'); b.addEventListener('click', () => (p.showPicker ? p.showPicker() : p.click()));"
                 " const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(button.is_array()) << button.dump();
  const std::pair<int, int> at{button[0].get<int>(), button[1].get<int>()};
  auto chooser = [&]() -> GtkWindow* {
    auto open = shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
    return open.empty() || !gtk_widget_get_mapped(GTK_WIDGET(open.front())) ? nullptr : open.front();
  };
  // No file chooser left at all, shown or not: the dialog has been let go.
  auto gone = [] {
    GList* all = gtk_window_list_toplevels();
    bool any = false;
    for (GList* w = all; w != nullptr; w = w->next) any = any || GTK_IS_FILE_CHOOSER_DIALOG(w->data);
    g_list_free(all);
    return !any;
  };
  click(GTK_WIDGET(view()), at);
  ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }, 30s));
  EXPECT_EQ(gtk_window_get_transient_for(chooser()), GTK_WINDOW(window->gtk_window()));
  GtkButton* cancel = find_button(GTK_WIDGET(chooser()), "إلغاء");
  ASSERT_NE(cancel, nullptr);
  click(GTK_WIDGET(cancel));
  ASSERT_TRUE(wait_page(view(), "return window.picked.length === 1;", 30s));
  EXPECT_EQ(run_js(view(), "return window.picked;"), nlohmann::json({"cancel"}));
  ASSERT_TRUE(pump_until(gone, 30s));

  click(GTK_WIDGET(view()), at);
  ASSERT_TRUE(pump_until([&] { return chooser() != nullptr; }, 30s));
  GtkWindow* dialog = chooser();
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), logo.c_str());
  ASSERT_TRUE(pump_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool there = chosen != nullptr && logo == chosen;
    g_free(chosen);
    return there;
  }, 30s));
  GtkButton* pick = find_button(GTK_WIDGET(dialog), "فتح");
  ASSERT_NE(pick, nullptr);
  click(GTK_WIDGET(pick));
  ASSERT_TRUE(wait_page(view(), "return window.picked.length === 2;", 30s));
  EXPECT_EQ(run_js(view(), "return window.picked[1];"), "logo.png");
  ASSERT_TRUE(pump_until(gone, 30s));
  EXPECT_TRUE(complaints.seen.empty()) << complaints.seen.front();
}

}  // namespace
}  // namespace zentill::launcher::testing
