// The real window under a virtual display: the page bridge from a fixture page, links and
// navigation, refused permissions and dialogs, the certificate pin against the real backend,
// persistence of the page's storage, and the window itself (title, fixed size, icon, pixels).
#include "commands/paths.hpp"
#include "page/page_bridge.hpp"
#include "support/fake_bot_api.hpp"
#include "support/loopback.hpp"
#include "window/window_support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST_F(WindowTest, BridgeRunsCommandsAndRejectsWithPlainText) {
  open();
  auto config = invoke(view(), "launcher_config");
  ASSERT_TRUE(config["ok"]) << config.dump();
  EXPECT_TRUE(fs::exists(app_dir() / "config" / "launcher-state.json"));
  EXPECT_EQ(config["value"]["mode"], nullptr);

  auto status = invoke(view(), "server_status");
  ASSERT_TRUE(status["ok"]) << status.dump();
  EXPECT_EQ(status["value"]["status"], "stopped");
  // The order of the keys as the page sees them.
  auto keys = run_js(view(), "return Object.keys(await window.zentillBridge.invoke('server_status', {}));");
  EXPECT_EQ(keys, (ordered_json{"status", "port", "pid", "url", "mobile_url", "error"}));

  auto nope = invoke(view(), "nope");
  EXPECT_EQ(nope["ok"], false);
  EXPECT_EQ(nope["text"], true) << "rejected with an Error, not the text";
  EXPECT_EQ(nope["value"], "Command nope not found");
  auto bad_port = invoke(view(), "start_server", {{"port", "8000"}});
  EXPECT_FALSE(bad_port["ok"]);
  EXPECT_TRUE(bad_port["text"]);
  EXPECT_EQ(bad_port["value"].get<std::string>().rfind("invalid args `port` for command `start_server`: ", 0), 0u);

  // The page can neither replace nor redefine the bridge.
  auto kept = run_js(view(), R"(
    try { window.zentillBridge = null; } catch (e) {}
    try { Object.defineProperty(window, 'zentillBridge', { value: {} }); } catch (e) {}
    try { window.zentillBridge.invoke = null; } catch (e) {}
    return typeof window.zentillBridge.invoke;)");
  EXPECT_EQ(kept, "function");
}

TEST_F(WindowTest, PluginCallsOpenOnlyWhatIsGrantedAndDialogsStayHidden) {
  open();
  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string text;  // the rejection
  };
  const std::vector<Case> cases{
      {"plugin:opener|open_url", {{"url", "https://zentill.example/"}}, true, ""},
      {"plugin:opener|open_url", {{"url", "mailto:"}}, true, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "https://zentill.example/"}, {"with", "sh"}}, false,
       "Not allowed to open url https://zentill.example/ with sh"},
      {"plugin:shell|open", {{"path", "https://a"}}, false, ""},
      {"plugin:shell|open", {{"path", "https://ab"}}, true, ""},
      {"plugin:shell|open", {{"path", "HTTPS://ab"}}, false, ""},
      {"plugin:shell|open", {{"path", "ftp://ab"}}, false, ""},
      {"plugin:dialog|message", {{"message", "x"}}, false, "Command plugin:dialog|message not allowed by ACL"},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    auto answer = invoke(view(), c.command, c.args);
    EXPECT_EQ(answer["ok"], c.ok) << c.command << " " << c.args.dump() << " " << answer.dump();
    if (c.ok) {
      expected_opened.push_back(c.args.contains("url") ? c.args["url"] : c.args["path"]);
    } else {
      EXPECT_TRUE(answer["text"]) << answer.dump();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(answer["value"], c.text);
    }
  }
  EXPECT_EQ(opener.opened, expected_opened);
  EXPECT_EQ(invoke(view(), "plugin:window|title")["value"], "زنتيل");

  auto toplevel_count = [] {
    GList* toplevels = gtk_window_list_toplevels();
    guint n = g_list_length(toplevels);
    g_list_free(toplevels);
    return n;
  };
  guint before = toplevel_count();
  auto dialogs = run_js(view(), "return [alert('x'), confirm('x'), prompt('x')];");
  EXPECT_EQ(dialogs, (ordered_json{nullptr, false, nullptr}));
  EXPECT_EQ(toplevel_count(), before) << "a dialog window appeared";

  // A permission the page asks for is refused.
  auto asked = run_js(view(), "return await Notification.requestPermission();");
  EXPECT_EQ(asked, "denied");
}

TEST_F(WindowTest, LinksGoToTheDesktopAndThePageNeverLeavesItsOrigin) {
  int listener = listen_loopback(0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string loopback = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  open();

  run_js(view(), "document.getElementById('blank').click(); return true;");
  ASSERT_TRUE(pump_until([&] { return !opener.opened.empty(); }, 60s));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/store"}));

  run_js(view(), R"(
    const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: true });
    document.getElementById('plain').dispatchEvent(e); return true;)");
  ASSERT_TRUE(pump_until([&] { return opener.opened.size() == 2; }, 60s));
  EXPECT_EQ(opener.opened[1], "https://example.com/plain");

  // A plain click, a "_blank" link the desktop must not open and a scripted navigation all stay.
  run_js(view(), "document.getElementById('plain').click(); document.getElementById('file').click(); return true;");
  run_js(view(), "location.href = " + json(loopback).dump() + "; return true;");
  pause_loop(1500ms);
  EXPECT_EQ(view_uri(view()), kPageUrl);
  EXPECT_EQ(run_js(view(), "return document.getElementById('blank') !== null;"), true);
  EXPECT_EQ(opener.opened.size(), 2u);

  // Frames: one of the page's own origin without the bridge's token, one of another origin.
  run_js(view(), "location.href = '/frames.html'; return true;");
  ASSERT_TRUE(wait_loaded(view(), std::string(kPageUrl) + "frames.html"));
  run_js(view(), "document.getElementById('outside').src = " + json(loopback + "frame").dump() + "; return true;");
  ASSERT_TRUE(pump_until([&] { return run_js(view(), "return window.frameProbe !== undefined;") == true; }, 60s));
  auto probe = run_js(view(), "return window.frameProbe;");
  EXPECT_EQ(probe["bridge"], "undefined");
  if (probe.contains("reply")) {
    EXPECT_EQ(ordered_json::parse(probe["reply"].get<std::string>())["value"], kForeignCallText) << probe.dump();
  }
  pause_loop(1500ms);
  EXPECT_FALSE(fs::exists(app_dir() / "config" / "launcher-state.json")) << "a frame's call ran";
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "the page reached another origin";
  ::close(listener);
}

TEST_F(WindowTest, PagePolicyBlocksInlineScriptsAndEval) {
  open();
  ASSERT_TRUE(pump_until([&] { return run_js(view(), "return window.probe && window.probe.loaded === true;") == true; }));
  auto probe = run_js(view(), "return window.probe;");
  EXPECT_EQ(probe["eval"], "blocked") << probe.dump();
  EXPECT_EQ(probe["inline"], "blocked") << probe.dump();
}

TEST_F(WindowTest, TheBackendIsTrustedOnlyOnceARunningStatusPinsItsCertificate) {
  open();
  // On a port the backend binds (0), which the answer names.
  auto started = run_headless(ZENTILL_HEADLESS_BIN, xdg, {call_line(1, "start_server", {{"port", 0}})});
  ASSERT_EQ(started.answers.size(), 1u);
  ASSERT_EQ(started.answers[0]["ok"]["status"], "running") << started.answers[0].dump();
  const std::uint16_t port = started.answers[0]["ok"]["port"].get<std::uint16_t>();

  const std::string fetch = "try { const r = await fetch('https://127.0.0.1:" + std::to_string(port) +
                            "/launcher/status', { headers: { 'X-Zentill-Launcher': 'true' } });"
                            " return { status: r.status, body: await r.json() }; }"
                            " catch (e) { return { error: String(e) }; }";
  auto before = run_js(view(), fetch);
  EXPECT_TRUE(before.contains("error")) << "trusted before the pin: " << before.dump();

  auto status = invoke(view(), "start_server", {{"port", port}});
  ASSERT_EQ(status["value"]["status"], "running") << status.dump();
  // The pin goes to the web view's network side on a channel of its own, so the page's next
  // request can be taken before it (the page retries its first reads): a few tries.
  ordered_json after;
  pump_until([&] {
    after = run_js(view(), fetch);
    if (after.contains("status")) return true;
    pause_loop(300ms);
    return false;
  }, 20s);
  EXPECT_EQ(after["status"], 200) << after.dump();
  EXPECT_TRUE(after["body"].is_object()) << after.dump();
}

TEST_F(WindowTest, ASlowStartLeavesThePageAnswering) {
  open();
  // Port 0: the backend binds a free one and the answer names it.
  run_js(view(), "window.startDone = false; window.zentillBridge.invoke('start_server', { port: 0 })"
                     ".then((v) => { window.startAnswer = v; window.startDone = true; },"
                     " (e) => { window.startAnswer = e; window.startDone = true; }); return true;");
  // The start waits for the backend at least its spawn pause; meanwhile the page and the
  // bridge's own calls answer.
  auto name = invoke(view(), "plugin:app|name");
  EXPECT_EQ(name["value"], "زنتيل");
  EXPECT_EQ(run_js(view(), "return window.startDone;"), false);
  ASSERT_TRUE(pump_until([&] { return run_js(view(), "return window.startDone;") == true; }, 120s));
  auto answer = run_js(view(), "return window.startAnswer;");
  ASSERT_EQ(answer["status"], "running") << answer.dump();
  const int port = answer["port"];
  ASSERT_NE(port, 0) << answer.dump();
  auto health = run_js(view(), "const r = await fetch('https://127.0.0.1:" + std::to_string(port) +
                                   "/health'); return r.status;");
  EXPECT_EQ(health, 200);
}

TEST_F(WindowTest, LocalStorageIsKeptAcrossWindows) {
  open();
  run_js(view(), "localStorage.setItem('zentill_launcher_api_origin', 'https://127.0.0.1:8123'); return true;");
  window.reset();
  pause_loop(1000ms);
  open();
  bool kept = pump_until(
      [&] {
        auto v = run_js(view(), "return localStorage.getItem('zentill_launcher_api_origin');");
        if (v == "https://127.0.0.1:8123") return true;
        webkit_web_view_reload(WEBKIT_WEB_VIEW(view()));
        wait_loaded(view(), kPageUrl);
        pause_loop(500ms);
        return false;
      },
      60s);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(fs::exists(app_dir() / "webview" / "data"));
}

TEST_F(WindowTest, TheWindowIsFixedTitledIconedAndDrawn) {
  open();
  auto* gtk = GTK_WINDOW(window->gtk_window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }, 30s));
  EXPECT_STREQ(gtk_window_get_title(gtk), "زنتيل");
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 1180);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 760);
  EXPECT_EQ(gtk_window_get_focus(gtk), GTK_WIDGET(view()));
  // The document's own title does not become the window's.
  EXPECT_EQ(run_js(view(), "return document.title;"), "Zentill Launcher");

  GdkPixbuf* icon = gtk_window_get_icon(gtk);
  ASSERT_NE(icon, nullptr);
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(ZENTILL_ICON_16, &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(png), 16);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  std::string decoded;
  for (int y = 0; y < 16; ++y)
    decoded.append(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(png)) + y * gdk_pixbuf_get_rowstride(png), 64);
  EXPECT_EQ(decoded, std::string(reinterpret_cast<const char*>(kLauncherIcon16), 1024));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(icon)), 1024), decoded);
  g_object_unref(png);

  auto xid = window_xid(gtk);
  std::string props = command_output("LC_ALL=C.UTF-8 " + std::string(ZENTILL_XPROP) + " -id " + std::to_string(xid) +
                                     " _NET_WM_NAME WM_NORMAL_HINTS");
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"زنتيل\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 1180 by 760"), std::string::npos) << props;
  // A maximum size would keep window managers from maximising it (its edges are held otherwise).
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;

  // The page's first frame may come well after the load on a busy machine: shots until it shows.
  const fs::path shot = tmp.path() / "launcher-window.png";
  Shot drawn;
  pump_until([&] {
    drawn = shoot(xid, shot);
    if (drawn.colours > 2) return true;
    pause_loop(500ms);
    return false;
  }, 30s);
  fs::create_directories(ZENTILL_ARTEFACTS);
  std::error_code ignored;
  fs::copy_file(shot, fs::path(ZENTILL_ARTEFACTS) / "launcher-window.png", fs::copy_options::overwrite_existing, ignored);
  EXPECT_EQ(drawn.width, 1180);
  EXPECT_EQ(drawn.height, 760);
  EXPECT_GT(drawn.colours, 2u) << "the window is blank";

  // Closing the window reports it gone.
  gtk_widget_destroy(GTK_WIDGET(gtk));
  EXPECT_TRUE(closed);
}

using LauncherProgram = WindowTest;

// The shipped program on a fresh data folder: its page's first command writes the configuration.
TEST_F(LauncherProgram, OpensItsPageWhichReadsTheConfiguration) {
  start_program();
  fs::path state = app_dir() / "config" / "launcher-state.json";
  auto end = std::chrono::steady_clock::now() + 90s;
  while (!fs::exists(state) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(state));
  EXPECT_TRUE(program_running()) << "the launcher ended by itself";

  // Without a display it cannot start.
  std::string out = command_output("env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quote(ZENTILL_LAUNCHER_BIN) +
                                   " 2>&1; echo \"exit=$?\"");
  EXPECT_EQ(out.rfind("Failed to setup app: ", 0), 0u) << out;
  EXPECT_EQ(out.find("exit=0"), std::string::npos) << out;
}

// The shipped program runs once per user: a second start hands over to the first (which brings
// its window to the front) and ends, leaving one window on the store.
TEST_F(LauncherProgram, ASecondStartLeavesOneWindowAndEnds) {
  const std::string windows = shell_quote(ZENTILL_XDOTOOL) + " search --onlyvisible --name '^" + kWindowTitle +
                              "$' getwindowpid %@ 2>/dev/null";
  // The process of each visible launcher window on the display, as two searches in a row agree:
  // a search during which another window of the display goes away can come back empty.
  auto search_owners = [&] {
    std::istringstream out(command_output(windows));
    std::multiset<long> owners;
    for (long pid = 0; out >> pid;) owners.insert(pid);
    return owners;
  };
  auto window_owners = [&] {
    std::multiset<long> owners = search_owners();
    for (int tries = 0; tries < 10; ++tries) {
      std::multiset<long> again = search_owners();
      if (again == owners) break;
      owners = std::move(again);
    }
    return owners;
  };
  start_program();
  const std::multiset<long> first{program_pid()};
  // Its own window, which shows only once it holds the application's name on the bus: a later
  // start before that would be the first one.
  auto end = std::chrono::steady_clock::now() + 90s;
  while (window_owners().count(program_pid()) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(window_owners(), first);
  // A later start only registers on the bus and hands over: well under a second here, under the
  // sanitizers on a loaded machine. The limit stays below the bus's 25 s call time-out, so one that
  // waits for an answer that never comes fails here instead of ending late with 0.
  for (int start = 0; start < 2; ++start) EXPECT_EQ(run_pumping({ZENTILL_LAUNCHER_BIN}, 20s), 0) << "start " << start;
  // A later start ends once its request to activate has left; the first program handles it on its
  // main loop, and its answers to calls made after it come from that loop too, in order: the
  // second answer follows a whole turn after the activation, whose windows are on the display by
  // then.
  const std::string on_its_loop = shell_quote(ZENTILL_GDBUS) +
                                  " call --session --dest " + kAppIdentifier + " --object-path /com/zentill/launcher" +
                                  " --method org.gtk.Actions.List >/dev/null 2>&1; echo $?";
  for (int turn = 0; turn < 2; ++turn) ASSERT_EQ(command_output(on_its_loop), "0\n") << "turn " << turn;
  EXPECT_EQ(window_owners(), first);
  EXPECT_TRUE(program_running()) << "the first launcher still runs";
}

// The shipped program in host mode on a fresh data folder: its page starts the real backend
// through the bridge, the pin lets the web view trust it, and the page reads its status from
// the origin it saved.
TEST_F(LauncherProgram, InHostModeStartsTheBackendAndLoadsItsStatus) {
  {
    int fd = listen_loopback(8000);
    if (fd < 0) GTEST_SKIP() << "port 8000, where a new launcher starts its backend, is taken on this machine";
    ::close(fd);
  }
  write_state("host");
  start_program();
  const fs::path log = app_dir() / "logs" / "backend.log";
  auto answered = [&](const std::string& target) {
    return read_text(log).find("\"GET " + target + " HTTP/1.1\" 200") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + 150s;
  while (!(answered("/health") && answered("/launcher/status")) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(answered("/health")) << read_text(log);
  EXPECT_TRUE(answered("/launcher/status")) << read_text(log);
  EXPECT_LT(read_text(log).find("\"GET /health HTTP/1.1\" 200"), read_text(log).find("\"GET /launcher/status HTTP/1.1\" 200"));
  EXPECT_TRUE(program_running()) << "the launcher ended by itself";
}

// A host PC: the real backend in a data folder of its own, so with a root of its own.
struct HostPc {
  fs::path home;
  std::uint16_t port = 0;  // the backend binds one; the start's answer names it
  explicit HostPc(fs::path h) : home(std::move(h)) {
    auto run = run_headless(ZENTILL_HEADLESS_BIN, home, {call_line(1, "start_server", {{"port", 0}})});
    EXPECT_EQ(run.answers.at(0)["ok"]["status"], "running") << run.answers.at(0).dump();
    port = run.answers.at(0)["ok"]["port"].get<std::uint16_t>();
  }
  ~HostPc() { run_headless(ZENTILL_HEADLESS_BIN, home, {call_line(0, "stop_server")}); }
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  [[nodiscard]] std::string fingerprint() const {
    return run_headless(ZENTILL_HEADLESS_BIN, home, {call_line(1, "host_root_fingerprint")}).answers.at(0)["ok"];
  }
};

const char* const kTrustCard = "[data-role=\"host-trust\"]";
const char* const kConnected = "return document.querySelector('.client-hero .server-state')?.textContent === 'متصل';";

// A client PC opens its host only after the owner confirmed the host's root fingerprint; a new
// window trusts the kept root without asking; a host with another root asks again.
TEST_F(WindowTest, AClientTrustsItsHostAfterTheFingerprintIsConfirmed) {
  HostPc host(tmp.path() / "host pc");
  write_state("client", host.url());
  open(kLauncherPage);
  ASSERT_TRUE(wait_page(view(), "return document.querySelector('[data-role=\"host-fingerprint\"]') !== null;"))
      << page_text(view(), "body");
  EXPECT_EQ(page_text(view(), "[data-role=\"host-fingerprint\"]"), host.fingerprint());
  EXPECT_EQ(page_text(view(), "[data-role=\"host-trust-reason\"]").rfind("شهادة السيرفر المضيف غير موثوقة على هذا الجهاز بعد.", 0), 0u)
      << page_text(view(), "[data-role=\"host-trust-reason\"]");
  EXPECT_EQ(page_text(view(), ".client-hero .server-state"), "غير متصل");
  EXPECT_FALSE(fs::exists(app_dir() / "config" / "trusted-hosts" / "127.0.0.1.pem"));

  ASSERT_TRUE(click_button(view(), "البصمة مطابقة: الوثوق بالمضيف"));
  ASSERT_TRUE(wait_page(view(), kConnected)) << page_text(view(), "body");
  EXPECT_EQ(run_js(view(), "return document.querySelector('" + std::string(kTrustCard) + "') === null;"), true);
  EXPECT_EQ(read_text(app_dir() / "config" / "trusted-hosts" / "127.0.0.1.pem"),
            read_text(tmp.path() / "host pc" / "com.zentill.launcher" / "ssl" / "root_ca.pem"));
  // The web view itself now reads the host over HTTPS.
  auto health = run_js(view(), "const r = await fetch(" + json(host.url() + "/health").dump() + "); return (await r.json()).status;");
  EXPECT_EQ(health, "ok");
  ASSERT_TRUE(click_button(view(), "فتح النظام"));
  ASSERT_TRUE(pump_until([&] { return !opener.opened.empty(); }, 30s));
  EXPECT_EQ(opener.opened.back(), host.url() + "/frontend-react/");

  // A new window (a new web view) trusts the kept root without asking.
  window.reset();
  open(kLauncherPage);
  ASSERT_TRUE(wait_page(view(), kConnected)) << page_text(view(), "body");
  EXPECT_EQ(run_js(view(), "return document.querySelector('" + std::string(kTrustCard) + "') === null;"), true);

  // Another host answering at the same address has another root: the question comes back.
  HostPc other(tmp.path() / "other pc");
  window.reset();
  write_state("client", other.url());
  open(kLauncherPage);
  ASSERT_TRUE(wait_page(view(), "return document.querySelector('" + std::string(kTrustCard) + " h2')?.textContent === "
                                "'تغيرت شهادة السيرفر المضيف';"))
      << page_text(view(), "body");
  EXPECT_EQ(page_text(view(), "[data-role=\"host-fingerprint\"]"), other.fingerprint());
  EXPECT_NE(other.fingerprint(), host.fingerprint());
  EXPECT_EQ(page_text(view(), ".client-hero .server-state"), "غير متصل");
  auto refused = run_js(view(), "try { await fetch(" + json(other.url() + "/health").dump() + "); return 'trusted'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(refused, "refused") << "the other host is not trusted by the first one's root";
}

// The program as installed with the shop's bot: the platform reports the installed launcher as
// the running program, so the backend is the one beside it with its bot settings.
class InstalledLauncher : public WindowTest {
 protected:
  fs::path prefix = tmp.path() / "prefix";
  zentill::testing::FakeBotApi bot;

  // `cmake --install` of this build with the shop's bot; the install's log.
  std::string install() {
    fs::path bot_file = tmp.path() / "shop-bot.env";
    std::ofstream(bot_file) << "# the shop's own bot\nTELEGRAM_BOT_TOKEN=7000001:shop-test_token\nTELEGRAM_BOT_USERNAME=@shop_test_bot\n";
    std::string log = command_output("ZENTILL_BOT_ENV=" + shell_quote(bot_file.string()) + " cmake --install " +
                                     shell_quote(ZENTILL_BUILD_DIR) + " --prefix " + shell_quote(prefix.string()) + " 2>&1");
    bot.require_token("7000001:shop-test_token");
    bot.set_bot_username("shop_test_bot");
    set_env("TELEGRAM_BOT_TOKEN", std::nullopt);
    set_env("TELEGRAM_BOT_USERNAME", std::nullopt);
    set_env("ZENTILL_TELEGRAM_API_BASE", bot.base_url());
    return log;
  }
  // The window of the installed launcher, whose backend is the one installed beside it.
  void open_installed() {
    platform.installed = prefix / "bin" / "zentill-launcher";
    app.dev_backend.reset();
    app.build_triple.clear();
    open(kLauncherPage);
  }

  // The wizard from its first step to the dashboard; `port_step` is the owner's work on step 2.
  void finish_wizard(const std::function<void()>& port_step) {
    void* view = this->view();
    const std::string step = "return document.querySelector('.wizard-step')?.dataset.step === ";
    fill_field(view, "اسم المتجر", "بقالة الحي");
    ASSERT_TRUE(click_button(view, "التالي"));
    ASSERT_TRUE(wait_page(view, step + "'2';"));
    port_step();
    ASSERT_TRUE(click_button(view, "التالي"));
    ASSERT_TRUE(wait_page(view, step + "'3';"));
    ASSERT_TRUE(click_button(view, "التالي"));
    ASSERT_TRUE(wait_page(view, step + "'4';"));
    fill_field(view, "اسم المدير الكامل", "مدير المتجر");
    fill_field(view, "اسم المستخدم / البريد", "owner");
    fill_field(view, "كلمة المرور", "short");
    EXPECT_EQ(page_text(view, "[data-role=\"step-hold\"]"), "كلمة المرور يجب ألا تقل عن 8 أحرف (المدخل الآن 5).");
    fill_field(view, "كلمة المرور", "owner-pass-2026");
    ASSERT_TRUE(click_button(view, "التالي"));
    ASSERT_TRUE(wait_page(view, step + "'5';"));

    // The link names the build's bot; the manager presses Start in Telegram (the stand-in).
    ASSERT_TRUE(wait_page(view, "return [...document.querySelectorAll('.ltr-fragment')].some((e) => e.textContent.startsWith('https://t.me/'));"))
        << page_text(view, "body");
    auto link = run_js(view, "return [...document.querySelectorAll('.ltr-fragment')].find((e) => e.textContent.startsWith('https://t.me/')).textContent;");
    const std::string prefix_text = "https://t.me/shop_test_bot?start=";
    ASSERT_EQ(link.get<std::string>().rfind(prefix_text, 0), 0u) << link;
    std::string start = link.get<std::string>().substr(prefix_text.size());
    EXPECT_EQ(run_js(view, "return [...document.querySelectorAll('button')].find((b) => b.textContent === 'التالي').disabled;"), true);
    // Polling has begun (its first read only skips what was waiting before the backend started).
    ASSERT_TRUE(pump_until([&] { return bot.requests("getUpdates").size() >= 2; }, 60s));
    bot.push_update({{"message", {{"text", "/start " + start}, {"chat", {{"id", 5550001}, {"type", "private"}}},
                                  {"from", {{"id", 5550001}, {"username", "shop_owner"}}}}}});
    ASSERT_TRUE(wait_page(view, "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'التالي' && !b.disabled);", 60s))
        << page_text(view, "body");
    ASSERT_TRUE(click_button(view, "التالي"));
    ASSERT_TRUE(wait_page(view, step + "'6';"));
    fill_field(view, "سؤال استعادة الحساب", "اسم أول متجر؟");
    fill_field(view, "إجابة الاستعادة", "الحي");
    fill_field(view, "تأكيد إجابة الاستعادة", "الحي");
    ASSERT_TRUE(click_button(view, "إكمال التهيئة"));
    ASSERT_TRUE(wait_page(view, "return document.querySelector('[data-screen=\"dashboard\"]') !== null;", 150s))
        << page_text(view, "body");
  }
};

TEST_F(InstalledLauncher, ABuildGivenABotFinishesTheSetupWizard) {
  std::string log = install();
  fs::path env_file = prefix / "lib" / "zentill-launcher" / "binaries" / ".env";
  ASSERT_TRUE(fs::exists(env_file)) << log;
  EXPECT_EQ(read_text(env_file), "TELEGRAM_BOT_TOKEN=7000001:shop-test_token\nTELEGRAM_BOT_USERNAME=shop_test_bot\n");
  EXPECT_EQ(fs::status(env_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(fs::exists(prefix / "bin" / "zentill-launcher")) << log;
  // What the backend reads at run time is beside it, as in the checkout.
  for (const char* logo : {"system-logo-dark.png", "system-logo-light.png"}) {
    fs::path installed = prefix / "lib" / "zentill-launcher" / "binaries" / "assets" / "branding" / logo;
    ASSERT_TRUE(fs::exists(installed)) << log;
    EXPECT_EQ(read_text(installed), read_text(fs::path(ZENTILL_SOURCE_ROOT) / "backend" / "assets" / "branding" / logo));
  }

  // A port of its own, kept from an earlier start and chosen again in the wizard: 8000 is the
  // machine's, where any other launcher on it starts. The wizard takes no port 0, so the port is
  // leased, held from other tests until the case ends.
  const PortLease lease;
  const std::uint16_t port = lease.port();
  write_state("host", std::nullopt, port);

  open_installed();
  void* view = this->view();
  const fs::path app_dir = this->app_dir();
  ASSERT_TRUE(wait_page(view, "return document.querySelector('[data-screen=\"wizard\"]') !== null;", 150s))
      << page_text(view, "body") << read_text(app_dir / "logs" / "launcher.log");
  EXPECT_NE(read_text(app_dir / "logs" / "launcher.log").find("source=packaged"), std::string::npos);

  finish_wizard([&] { fill_field(view, "منفذ السيرفر المحلي", std::to_string(port)); });
  EXPECT_EQ(read_text(app_dir / "logs" / "launcher.log").find("port=8000"), std::string::npos) << "a backend ran on 8000";
  EXPECT_NE(page_text(view, ".app-frame").find("بقالة الحي"), std::string::npos);
}

// A new PC where another program already listens on 8000, the port a new launcher starts on: the
// screen that says so takes another port, the backend starts there, the wizard keeps it, and the
// next start of the launcher uses it.
TEST_F(InstalledLauncher, AnotherProgramOnPort8000IsAnsweredWithAPortChosenInTheWindow) {
  // The other program: this test, listening on 8000 (the suite holds that port's lock).
  const int other_program = listen_loopback(8000);
  if (other_program < 0) GTEST_SKIP() << "port 8000 is held by something else on this machine";
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{other_program};
  const std::string installed = install();
  ASSERT_TRUE(fs::exists(prefix / "bin" / "zentill-launcher")) << installed;
  const PortLease lease;
  const std::string chosen = std::to_string(lease.port());
  const fs::path launcher_log = app_dir() / "logs" / "launcher.log";

  open_installed();
  void* view = this->view();
  ASSERT_TRUE(wait_page(view, "return document.querySelector('[data-screen=\"mode-choice\"]') !== null;")) << page_text(view, "body");
  ASSERT_EQ(run_js(view, "const card = [...document.querySelectorAll('.choice-card')].find((c) => c.textContent.includes('Host Mode'));"
                         " card.click(); return true;"),
            true);
  ASSERT_TRUE(wait_page(view, "return document.querySelector('[data-role=\"other-port\"]') !== null;", 150s))
      << page_text(view, "body") << read_text(launcher_log);
  EXPECT_EQ(page_text(view, "h1"), "تعذر الوصول إلى النظام");
  EXPECT_EQ(page_text(view, ".start-error-text"), "البورت 8000 مستخدم من برنامج آخر");
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-role=\"other-port\"] input').value;"), "8001");

  fill_field(view, "منفذ السيرفر المحلي", "8000");
  EXPECT_EQ(page_text(view, "[data-role=\"port-hold\"]"), "المنفذ 8000 مستخدم من برنامج آخر، اختر منفذًا غيره.");
  EXPECT_FALSE(click_button(view, "تشغيل السيرفر على هذا المنفذ")) << "the taken port is not offered";
  fill_field(view, "منفذ السيرفر المحلي", chosen);
  ASSERT_TRUE(click_button(view, "تشغيل السيرفر على هذا المنفذ"));
  ASSERT_TRUE(wait_page(view, "return document.querySelector('[data-screen=\"wizard\"]') !== null;", 150s))
      << page_text(view, "body") << read_text(launcher_log);
  EXPECT_NE(read_text(launcher_log).find("starting backend source=packaged"), std::string::npos) << read_text(launcher_log);

  // Step 2 shows the port the backend runs on; the owner leaves it as it is.
  finish_wizard([&] {
    EXPECT_EQ(run_js(view, "return document.querySelector('.wizard-step input').value;"), chosen);
  });
  EXPECT_NE(page_text(view, ".app-frame").find("بقالة الحي"), std::string::npos);
  EXPECT_EQ(run_js(view, "return localStorage.getItem('zentill_launcher_api_origin');"), "https://127.0.0.1:" + chosen);
  const std::string state_text = read_text(app_dir() / "config" / "launcher-state.json");
  EXPECT_NE(state_text.find("\"server_port\": " + chosen), std::string::npos) << state_text;

  // Closed with its backend stopped, the launcher opens again on the same port: its start is a
  // real one, and the other program still holds 8000.
  EXPECT_EQ(invoke(view, "stop_server")["value"]["status"], "stopped");
  window.reset();
  open_installed();
  ASSERT_TRUE(wait_page(this->view(), "return document.querySelector('[data-screen=\"dashboard\"]') !== null;", 150s))
      << page_text(this->view(), "body") << read_text(launcher_log);
  const std::string log = read_text(launcher_log);
  const auto last_start = log.rfind("starting backend ");
  ASSERT_NE(last_start, std::string::npos);
  EXPECT_NE(log.substr(last_start, log.find('\n', last_start) - last_start).find(" port=" + chosen + " "), std::string::npos)
      << log.substr(last_start);
  EXPECT_EQ(log.find(" port=8000 "), std::string::npos) << "no backend was started on 8000";
}

}  // namespace
}  // namespace zentill::launcher::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display for the window tests\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
