// The window at its edges: starts whose answers come long after the page called, each with a new
// root, and the frame under a real window manager (maximise and restore; edges that do not resize).
#include "window/window_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

extern char** environ;

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The pid of the `count`-th backend the launcher logged as spawned.
std::optional<pid_t> spawned_pid(const fs::path& log, int count) {
  const std::string text = read_text(log);
  const std::string mark = "backend spawned pid=";
  std::size_t at = std::string::npos;
  int seen = 0;
  for (std::size_t from = text.find(mark); from != std::string::npos; from = text.find(mark, from + 1)) {
    at = from;
    ++seen;
  }
  if (seen < count) return std::nullopt;
  return static_cast<pid_t>(std::stol(text.substr(at + mark.size())));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool process_stopped(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// A backend that stops itself before it starts, as on a slow machine; the test lets it go on.
fs::path stalling_backend(const fs::path& folder) {
  const fs::path stalling = folder / "stalling-backend";
  std::ofstream(stalling) << "#!/bin/sh\nkill -STOP $$\nexec " << shell_quote(ZENTILL_BACKEND_BIN) << " \"$@\"\n";
  fs::permissions(stalling, fs::perms::owner_all);
  return stalling;
}

// True once the `count`-th backend spawned has stopped itself; its pid in `pid`.
bool stalled_backend(const fs::path& log, int count, pid_t& pid) {
  auto spawned = spawned_pid(log, count);
  if (spawned) pid = *spawned;
  return spawned && process_stopped(*spawned);
}

// A start on a data folder whose root was moved aside makes a new root; each start here also
// stalls before the backend listens, as on a slow machine, so its answer comes after the web
// view has let go of the script context it held when the page called. Every answer reaches the
// page, and the certificate of the new root is the one the page trusts.
TEST_F(WindowTest, StartsThatMakeANewRootAndAnswerLateReachThePageEachTime) {
  app.dev_backend = stalling_backend(tmp.path());
  open();
  const fs::path log = app_dir() / "logs" / "launcher.log";
  std::string previous_cert;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      auto stopped = invoke(view(), "stop_server");
      ASSERT_EQ(stopped["value"]["status"], "stopped") << stopped.dump();
      fs::rename(app_dir() / "ssl", tmp.path() / ("ssl of round " + std::to_string(round - 1)));
    }
    // Port 0: the backend binds a free one and the answer names it.
    run_js(view(), "window.startDone = false; window.zentillBridge.invoke('start_server', { port: 0 })"
                       ".then((v) => { window.startAnswer = v; window.startDone = true; },"
                       " (e) => { window.startAnswer = String(e); window.startDone = true; }); return true;");
    pid_t pid = 0;
    ASSERT_TRUE(pump_until([&] { return stalled_backend(log, round, pid); }, 60s)) << read_text(log);
    // Nothing reaches into the page meanwhile: the web view's script context goes idle.
    pause_loop(12s);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(pump_until([&] { return run_js(view(), "return window.startDone;") == true; }, 120s));
    auto answer = run_js(view(), "return window.startAnswer;");
    ASSERT_EQ(answer["status"], "running") << answer.dump();
    EXPECT_EQ(answer["pid"], pid);
    const int port = answer["port"];
    ASSERT_NE(port, 0) << answer.dump();
    // The web view had let go of the call's script context: the case this test is for. A quick
    // call (the stop) answers in the context it came in, and says nothing.
    EXPECT_EQ(occurrences(read_text(log), "bridge reply command=start_server in a new script context"),
              static_cast<std::size_t>(round))
        << read_text(log);
    EXPECT_EQ(occurrences(read_text(log), "in a new script context"), static_cast<std::size_t>(round)) << read_text(log);

    const std::string cert = read_text(app_dir() / "ssl" / "server_cert.pem");
    EXPECT_NE(cert, previous_cert) << "a new root makes a new server certificate";
    previous_cert = cert;
    // The web view's network process takes a new allowance asynchronously, so the first fetch
    // may still meet the old one; a certificate the page does not trust never answers.
    nlohmann::ordered_json health;
    EXPECT_TRUE(pump_until(
        [&] {
          health = run_js(view(), "try { const r = await fetch('https://127.0.0.1:" + std::to_string(port) +
                                      "/health'); return r.status; } catch (e) { return String(e); }");
          return health == 200;
        },
        15s))
        << health.dump();
  }
}

// A start still running when its window closes answers after the view is gone: the answer is let
// go without reaching into the closed window, and the program goes on (a new window answers).
TEST_F(WindowTest, AStartThatAnswersAfterItsWindowClosedIsLetGo) {
  app.dev_backend = stalling_backend(tmp.path());
  open();
  const fs::path log = app_dir() / "logs" / "launcher.log";
  run_js(view(), "window.zentillBridge.invoke('start_server', { port: 0 }); return true;");
  pid_t pid = 0;
  ASSERT_TRUE(pump_until([&] { return stalled_backend(log, 1, pid); }, 60s)) << read_text(log);
  gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  ASSERT_TRUE(closed);
  ::kill(pid, SIGCONT);
  // The answer has come through the main loop once the window's part says it let it go.
  const std::string let_go = "bridge reply command=start_server let go: the window is closed";
  ASSERT_TRUE(pump_until([&] { return read_text(log).find(let_go) != std::string::npos; }, 120s)) << read_text(log);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("backend health ready port="), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "bridge reply command=start_server"), 1u) << "a reply went to the closed page: " << text;

  window.reset();
  open();
  EXPECT_EQ(invoke(view(), "plugin:app|name")["value"], "زنتيل");
}

// Openbox on the test's display for the life of the object.
class WindowManager {
 public:
  explicit WindowManager(const fs::path& home) {
    const std::string config = "XDG_CONFIG_HOME=" + (home / "config").string();
    const std::string cache = "XDG_CACHE_HOME=" + (home / "cache").string();
    std::vector<char*> env{const_cast<char*>(config.c_str()), const_cast<char*>(cache.c_str())};
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZENTILL_OPENBOX), const_cast<char*>("--sm-disable"), nullptr};
    if (::posix_spawn(&pid_, ZENTILL_OPENBOX, nullptr, nullptr, argv, env.data()) != 0) pid_ = 0;
  }
  ~WindowManager() {
    if (!alive()) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  [[nodiscard]] bool alive() const {
    if (pid_ > 0 && !ended_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
    return pid_ > 0 && !ended_;
  }

  // True once the manager announces itself on the root window.
  [[nodiscard]] bool ready() const {
    if (!alive()) return false;
    std::string root = command_output(std::string(ZENTILL_XPROP) + " -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA 2>&1");
    return root.find("window id #") != std::string::npos && root.find("_NET_WORKAREA(CARDINAL) =") != std::string::npos;
  }

 private:
  pid_t pid_ = 0;
  mutable bool ended_ = false;
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// The window's own area and its frame, in screen coordinates.
Box client_box(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Box b;
  gdk_window_get_origin(gdk, &b.x, &b.y);
  b.width = gdk_window_get_width(gdk);
  b.height = gdk_window_get_height(gdk);
  return b;
}

// Numbers of an X property as xprop prints it ("NAME(CARDINAL) = 1, 1, 22, 5"); none when unset.
std::vector<int> property_numbers(const std::string& where, const char* name) {
  std::string out = command_output(std::string(ZENTILL_XPROP) + " " + where + " " + name + " 2>&1");
  std::vector<int> numbers;
  auto at = out.find(" = ");
  if (at == std::string::npos) return numbers;
  std::istringstream in(out.substr(at + 3));
  for (std::string part; std::getline(in, part, ',');) numbers.push_back(std::atoi(part.c_str()));
  return numbers;
}

// The frame, from the extents the window manager announces on the window once it has framed it
// (read from the server each time: the toolkit keeps what it learnt of the window manager).
std::optional<Box> frame_box(GtkWidget* window) {
  auto xid = window_xid(window);
  auto e = property_numbers("-id " + std::to_string(xid), "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  if (e.size() != 4) return std::nullopt;
  Box c = client_box(window);
  return Box{c.x - e[0], c.y - e[2], c.width + e[0] + e[1], c.height + e[2] + e[3]};
}

bool framed(GtkWidget* window) {
  auto frame = frame_box(window);
  return frame && frame->height > client_box(window).height;
}

// Framed by the window manager that has just started. A map asked for while it was still taking
// over the display can go unheard (the window then stays unmapped or bare), so an unframed window
// is shown again every few seconds until it is framed or the limit passes.
bool framed_once_shown(GtkWidget* window, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pump_until([&] { return framed(window); }, std::chrono::seconds(5))) return true;
    gtk_widget_hide(window);
    pause_loop(std::chrono::milliseconds(200));
    gtk_widget_show(window);
  }
  return framed(window);
}

// A press at (x, y), a drag by (dx, dy) in two moves and the release, as a person's pointer does.
void drag(int x, int y, int dx, int dy) {
  auto n = [](int v) { return std::to_string(v); };
  run_pumping({ZENTILL_XDOTOOL, "mousemove", n(x), n(y), "mousedown", "1", "sleep", "0.2", "mousemove", n(x + dx / 2),
               n(y + dy / 2), "sleep", "0.2", "mousemove", n(x + dx), n(y + dy), "sleep", "0.3", "mouseup", "1"});
  pause_loop(400ms);
}

void double_click(int x, int y) {
  run_pumping({ZENTILL_XDOTOOL, "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
               "80", "1"});
}

struct EdgeDrag {
  const char* where;
  int dx, dy;
  // The press point on the frame of `client` (the window's own area) inside `frame`.
  std::function<std::pair<int, int>(const Box& client, const Box& frame)> at;
};

const std::vector<EdgeDrag>& edge_drags() {
  static const std::vector<EdgeDrag> drags{
      {"right edge", 120, 0, [](const Box& c, const Box& f) { return std::pair{f.x + f.width - 1, c.y + c.height / 2}; }},
      {"left edge", -120, 0, [](const Box& c, const Box& f) { return std::pair{f.x, c.y + c.height / 2}; }},
      {"top edge", 0, -60, [](const Box& c, const Box& f) { return std::pair{c.x + c.width / 2, f.y}; }},
      {"bottom edge", 0, 80, [](const Box& c, const Box& f) {
         return std::pair{c.x + c.width / 2, (c.y + c.height + f.y + f.height) / 2};
       }},
      {"bottom right corner", 150, 100, [](const Box&, const Box& f) { return std::pair{f.x + f.width - 3, f.y + f.height - 3}; }},
      {"bottom left corner", -150, 100, [](const Box&, const Box& f) { return std::pair{f.x + 2, f.y + f.height - 3}; }},
  };
  return drags;
}

// The window's box once the window manager has done with the last drag: the same over half a
// second. A box read while a resize is still on its way gives press points off the frame.
Box settled_box(GtkWidget* window) {
  Box last = client_box(window);
  int same = 0;
  pump_until([&] {
    pause_loop(100ms);
    Box now = client_box(window);
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 5;
  }, 10s);
  return last;
}

bool maximised(GtkWidget* window) {
  return (gdk_window_get_state(gtk_widget_get_window(window)) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

// Under a window manager the window is moved, maximised and restored like any window, but no
// edge or corner changes its size. A plain resizable window beside it shows that the same drags
// resize a window that lets them.
TEST_F(WindowTest, UnderAWindowManagerItMaximisesAndRestoresButItsEdgesDoNotResizeIt) {
  WindowManager manager(tmp.path() / "window manager");
  ASSERT_TRUE(pump_until([&] { return manager.ready(); }, 30s)) << "openbox did not start";

  GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(plain), 600, 400);
  gtk_widget_show_all(plain);
  ASSERT_TRUE(framed_once_shown(plain, 30s))
      << "openbox " << (manager.alive() ? "runs" : "ended") << "; window " << client_box(plain) << "\n"
      << command_output("xwininfo -id " + std::to_string(window_xid(plain)) + " 2>&1; xwininfo -root -children 2>&1; " +
                        std::string(ZENTILL_XPROP) + " -root 2>&1");
  for (const auto& d : edge_drags()) {
    Box before = settled_box(plain);
    auto [x, y] = d.at(before, *frame_box(plain));
    drag(x, y, d.dx, d.dy);
    // The window manager may take its time to apply the size on a busy machine.
    EXPECT_TRUE(pump_until([&] { return client_box(plain) != before; }, 10s))
        << "the drag at the " << d.where << " missed the frame";
  }
  gtk_widget_destroy(plain);

  open();
  GtkWidget* gtk = GTK_WIDGET(window->gtk_window());
  GtkWidget* web = GTK_WIDGET(view());
  ASSERT_TRUE(pump_until([&] { return framed(gtk); }, 30s)) << "the window was not framed";
  const Box normal = client_box(gtk);
  ASSERT_EQ(normal.width, 1180);
  ASSERT_EQ(normal.height, 760);
  for (const auto& d : edge_drags()) {
    auto [x, y] = d.at(settled_box(gtk), *frame_box(gtk));
    drag(x, y, d.dx, d.dy);
    EXPECT_EQ(settled_box(gtk), normal) << "dragged at the " << d.where;
  }
  EXPECT_EQ(gtk_widget_get_allocated_width(web), 1180);
  EXPECT_EQ(gtk_widget_get_allocated_height(web), 760);

  // A double click on the title bar maximises: the frame fills the work area, the page the window.
  auto work = property_numbers("-root", "_NET_WORKAREA");
  ASSERT_GE(work.size(), 4u);
  const Box work_area{work[0], work[1], work[2], work[3]};
  Box frame = *frame_box(gtk);
  double_click(frame.x + frame.width / 2, (frame.y + normal.y) / 2);
  ASSERT_TRUE(pump_until([&] { return maximised(gtk) && frame_box(gtk) == work_area; }, 30s))
      << client_box(gtk) << " in the work area " << work_area;
  ASSERT_TRUE(pump_until([&] {
    Box c = client_box(gtk);
    return gtk_widget_get_allocated_width(web) == c.width && gtk_widget_get_allocated_height(web) == c.height;
  }, 30s));
  EXPECT_GT(gtk_widget_get_allocated_width(web), 1180);
  EXPECT_GT(gtk_widget_get_allocated_height(web), 760);

  // A second one restores the window where it was, at its own size.
  frame = *frame_box(gtk);
  double_click(frame.x + frame.width / 2, (frame.y + client_box(gtk).y) / 2);
  ASSERT_TRUE(pump_until([&] { return !maximised(gtk) && client_box(gtk) == normal; }, 30s)) << client_box(gtk);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(web) == 1180; }, 30s));
  EXPECT_EQ(gtk_widget_get_allocated_height(web), 760);
  auto [x, y] = edge_drags().front().at(client_box(gtk), *frame_box(gtk));
  drag(x, y, 120, 0);
  EXPECT_EQ(settled_box(gtk), normal) << "the edges are still fixed after a restore";
}

}  // namespace
}  // namespace zentill::launcher::testing
