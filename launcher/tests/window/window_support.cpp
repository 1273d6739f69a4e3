/*
 * Drives a GTK web view from a single test thread and inspects the processes and pixels around it.
 * Waiting goes through pump_until, which keeps the default main loop turning so that GTK and
 * WebKit callbacks can run while a test waits. Page helpers build a script, pass it to run_js and
 * judge the JSON that comes back through js_finished. The fixture points XDG_DATA_HOME at its own
 * folder first, so programs spawned later inherit it, and its teardown stops what was started
 * before restoring the environment.
 */
#include "window/window_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// From gdkx.h, whose X11 macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>
#include <thread>

extern char** environ;

namespace zentill::launcher::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit. The limit is looked at only between turns: a condition that itself waits, such as one
// calling run_js, can overrun it. The loop is polled without blocking and sleeps 2 ms only when
// nothing was dispatched, so conditions no event announces are noticed too.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The default limit of pump_until still applies, so a span above 90 s is cut short there.
void pause_loop(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

namespace {

// Lives on the heap because the callback may come after run_js has given up waiting.
struct JsResult {
  bool done = false;
  std::string error;
  ordered_json value;
};

void js_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    out->error = error != nullptr ? error->message : "no value";
    g_clear_error(&error);
  } else {
    // An undefined result leaves the value as JSON null, so a script without a return reads like
    // one returning null. Parsing is told not to throw, since an exception must not unwind through
    // the C callback's caller.
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      out->value = text != nullptr ? ordered_json::parse(text, nullptr, false) : ordered_json();
      g_free(text);
    }
    g_object_unref(value);
  }
  // Set last and on every path, failure included, because run_js frees the result once it sees
  // this flag.
  out->done = true;
}

}  // namespace

ordered_json run_js(void* view, const std::string& body) {
  auto* out = new JsResult;  // left behind if the page never answers, so a late answer finds it
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, js_finished, out);
  if (!pump_until([&] { return out->done; })) {
    ADD_FAILURE() << "the page did not answer: " << body;
    return nullptr;
  }
  // A script error is recorded without ending the test, and the caller then gets null.
  EXPECT_TRUE(out->error.empty()) << out->error << " in " << body;
  ordered_json value = std::move(out->value);
  delete out;
  return value;
}

// The command and arguments are dumped as JSON, which quotes them as script literals. A rejection
// is caught inside the script and returned as data, so run_js does not count it as a failure; text
// tells a rejection with a plain string from one with an Error object.
ordered_json invoke(void* view, const std::string& command, const json& args) {
  return run_js(view, "const c = " + json(command).dump() + "; const a = " + args.dump() +
                          ";\ntry { return { ok: true, value: await window.zentillBridge.invoke(c, a) }; }"
                          " catch (e) { return { ok: false, text: typeof e === 'string', value: String(e) }; }");
}

std::string view_uri(void* view) {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  return uri != nullptr ? uri : "";
}

// Both halves are needed: a view is also idle before a navigation begins, and its address alone
// does not show that loading has ended.
bool wait_loaded(void* view, const std::string& uri) {
  return pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) && view_uri(view) == uri; });
}

// Blocks without turning the main loop and drops the exit status; a caller that needs the status
// or stderr has the shell print it, as with 2>&1 or echo $?.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::string call_line(int id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// Needs at least the program name in argv. The pointers borrow the strings of argv, which outlive
// the spawn, and the list must end in a null pointer.
int run_pumping(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return -1;
  }
  int status = 0;
  // With WNOHANG the call answers 0 while the child runs and its pid once it has been reaped,
  // which also fills in the status.
  if (!pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ADD_FAILURE() << argv[0] << " still ran after " << limit.count() << " s: killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // An exit code of 3 answers 3; an end by SIGTERM, signal 15, answers 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only a JSON true counts, so null or an error means another try after 200 ms. Each try can wait
// for run_js's own limit, so the total may exceed this one.
bool wait_page(void* view, const std::string& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (run_js(view, condition) == true) return true;
    pause_loop(200ms);
  }
  return false;
}

// Setting the value from a script fires no event, so a bubbling input event is sent for the page's
// listeners. The label must match exactly, without trimming.
void fill_field(void* view, const std::string& label, const std::string& text) {
  auto done = run_js(view, "const label = [...document.querySelectorAll('label.field')].find((l) => "
                           "l.querySelector('.field-label').textContent === " + json(label).dump() + ");"
                           " if (!label) return false; const input = label.querySelector('input');"
                           " input.value = " + json(text).dump() + ";"
                           " input.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  EXPECT_EQ(done, true) << label;
}

bool click_button(void* view, const std::string& name) {
  return run_js(view, "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
                          json(name).dump() + " && !b.disabled); if (!b) return false; b.click(); return true;") == true;
}

// A missing element and one without text both answer an empty string.
std::string page_text(void* view, const std::string& selector) {
  auto v = run_js(view, "const e = document.querySelector(" + json(selector).dump() + "); return e ? e.innerText : null;");
  return v.is_string() ? v.get<std::string>() : std::string();
}

void WindowTest::SetUp() {
  fs::create_directories(xdg);
  set_env("XDG_DATA_HOME", xdg.string());
}

void WindowTest::TearDown() {
  window.reset();
  // The display drops what the test drew before the next test looks at it: without a turn of the
  // main loop a destroyed window's requests wait in the output buffer and it stays mapped.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  // program_running reaps a program that has already ended, so the signal goes only to a pid that
  // is still ours.
  if (program_ > 0 && program_running()) {
    ::kill(program_, SIGTERM);
    ::waitpid(program_, nullptr, 0);
  }
  // Backends of this data folder only.
  run_headless(ZENTILL_HEADLESS_BIN, xdg, {call_line(0, "stop_server")});
  // Newest first, so a variable set twice ends at its first value: if it was unset, then set to A,
  // then to B, the saved entries are unset and A, and undoing them backwards gives A, then unset.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void WindowTest::open(const AssetMap& assets) {
  window = std::make_unique<LauncherWindow>(app, WindowOptions{assets, kLauncherIcon16, &opener, [this] { closed = true; }});
  ASSERT_TRUE(wait_loaded(window->web_view(), kPageUrl));
}

void WindowTest::write_state(const std::string& mode, const std::optional<std::string>& client_url,
                             std::optional<std::uint16_t> server_port) const {
  fs::create_directories(app_dir() / "config");
  json state{{"mode", mode}, {"client_base_url", client_url ? json(*client_url) : json(nullptr)},
             {"installation_id", "inst-window-test-0000000000"}};
  if (server_port) state["server_port"] = *server_port;
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // launcher reads it.
  std::ofstream(app_dir() / "config" / "launcher-state.json") << state.dump(2);
}

void WindowTest::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* was = ::getenv(name.c_str());
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  saved_env_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void WindowTest::start_program() {
  // The pid is 0 before a start and -1 after the end was seen, so a second start is refused even
  // when the first program is gone.
  ASSERT_EQ(program_, 0) << "one program per test";
  char* argv[] = {const_cast<char*>(ZENTILL_LAUNCHER_BIN), nullptr};
  ASSERT_EQ(::posix_spawn(&program_, ZENTILL_LAUNCHER_BIN, nullptr, nullptr, argv, environ), 0);
}

bool WindowTest::program_running() {
  if (program_ <= 0) return false;
  if (::waitpid(program_, nullptr, WNOHANG) == program_) program_ = -1;
  return program_ > 0;
}

Shot shoot(unsigned long xid, const fs::path& file) {
  // An older picture is removed so that a failed capture cannot pass for a new one.
  fs::remove(file);
  command_output(std::string(ZENTILL_IMPORT) + " -window " + std::to_string(xid) + " " + shell_quote(file.string()) +
                 " 2>/dev/null");
  Shot shot;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (image == nullptr) return shot;
  shot.width = gdk_pixbuf_get_width(image);
  shot.height = gdk_pixbuf_get_height(image);
  const guint8* px = gdk_pixbuf_read_pixels(image);
  // Rows may be padded, so the row offset uses the stride, not width times channels.
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  std::map<std::uint32_t, int> seen;
  // A window of 1180 by 760 gives 169 by 109 samples, 18421 pixels.
  for (int y = 0; y < shot.height; y += 7)
    for (int x = 0; x < shot.width; x += 7) {
      const guint8* p = px + y * stride + x * channels;
      ++seen[std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]];
    }
  g_object_unref(image);
  shot.colours = seen.size();
  int most = 0;
  // The map runs in ascending colour order and only a larger count wins, so a tie goes to the
  // lowest colour value.
  for (auto [colour, count] : seen)
    if (count > most) most = count, shot.commonest = colour;
  return shot;
}

std::vector<pid_t> page_processes() {
  // Every process's parent and start, to walk down from this one (the sandbox puts its own
  // process between).
  struct Proc {
    pid_t parent;
    unsigned long long start;
    std::string name;
  };
  std::map<pid_t, Proc> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    if (pid <= 0) continue;
    const std::string stat = read_text(entry.path() / "stat");  // empty once the process has ended
    // The name may itself hold spaces or parentheses, so it runs from the first opening one to the
    // last closing one.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    std::string skip;
    // State and parent are fields 3 and 4; skipping fields 5 to 21 leaves the start time as the
    // next read.
    for (int field = 5; field < 22 && rest >> skip;) ++field;  // to the start time, field 22
    unsigned long long start = 0;
    rest >> start;
    if (state == "Z") continue;
    all[pid] = Proc{static_cast<pid_t>(parent), start, stat.substr(open + 1, close - open - 1)};
  }
  // Climbs from parent to parent until it meets this process. Entries are read one after another
  // while processes come and go, so a missing parent ends the climb, and 16 steps bound it.
  auto below_us = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
      if (pid == ::getpid()) return true;
    }
    return false;
  };
  std::vector<std::pair<unsigned long long, pid_t>> found;
  // The kernel keeps 15 characters of a process name, so the 16-letter WebKitWebProcess appears
  // without its last letter.
  for (const auto& [pid, proc] : all)
    if (proc.name.rfind("WebKitWebProces", 0) == 0 && below_us(pid)) found.emplace_back(proc.start, pid);
  // Sorting through reverse iterators puts the latest start first, and the higher pid first among
  // equal starts.
  std::sort(found.rbegin(), found.rend());
  std::vector<pid_t> out;
  for (auto [start, pid] : found) out.push_back(pid);
  return out;
}

// The widget must be realized, since before that it has no GdkWindow, and the display must be X11.
unsigned long window_xid(void* gtk_window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk_window)));
}

}  // namespace zentill::launcher::testing
