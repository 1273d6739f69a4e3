#pragma once
// What the window's tests share: running the main loop, scripts in the page and bridge calls as
// the page makes them, and a window on a data folder of its own.
#include "main/launcher_setup.hpp"
#include "page/embedded_page.hpp"
#include "page/identity.hpp"
#include "platform/posix_platform.hpp"
#include "process/process_support.hpp"
#include "support/recording_opener.hpp"
#include "window/launcher_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentill::launcher {
extern const AssetMap kFixturePage;
}

namespace zentill::launcher::testing {

// Runs the main loop until `done` or the limit; false when the limit was reached.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90));
void pause_loop(std::chrono::milliseconds span);

// The body of an async function run in the page's own world; its answer as JSON.
nlohmann::ordered_json run_js(void* view, const std::string& body);
// A bridge call as the page makes it: the resolved value, or the rejection and its kind.
nlohmann::ordered_json invoke(void* view, const std::string& command,
                              const nlohmann::json& args = nlohmann::json::object());
// Polls `condition` (the body of an async function answering true or false) on the page.
bool wait_page(void* view, const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(90));
// Types `text` into the control of the field labelled `label` as a person would (input events).
void fill_field(void* view, const std::string& label, const std::string& text);
// Clicks the enabled button whose text is `name`; false when there is none.
bool click_button(void* view, const std::string& name);
std::string page_text(void* view, const std::string& selector);

std::string view_uri(void* view);
bool wait_loaded(void* view, const std::string& uri);
std::string command_output(const std::string& command);
// A program's run to its end while the main loop keeps turning: its exit status (128 + the signal
// that ended it). One still running after `limit` fails the test, is killed, and answers -1.
int run_pumping(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(120));
std::string call_line(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

// The PC's own launcher, or the one installed at `installed` (whose backend is the one beside it).
class WindowPlatform final : public PosixPlatform {
 public:
  std::optional<std::filesystem::path> installed;
  [[nodiscard]] std::optional<std::filesystem::path> executable_path() const override {
    return installed ? installed : PosixPlatform::executable_path();
  }
};

// A data folder of the test's own for the window made here and for the shipped program run here;
// whatever either left running on that folder is stopped at the end, as is the program, and the
// environment the test changed is put back.
class WindowTest : public ::testing::Test {
 protected:
  TempDir tmp{"zentill-window"};
  std::filesystem::path xdg = tmp.path() / "data home";
  WindowPlatform platform;
  LauncherApp app = launcher_app_for(platform);
  RecordingOpener opener;
  std::unique_ptr<LauncherWindow> window;
  bool closed = false;

  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] std::filesystem::path app_dir() const { return xdg / "com.zentill.launcher"; }
  void open(const AssetMap& assets = kFixturePage);
  void* view() { return window->web_view(); }
  // The launcher's saved choice: "host", or "client" of the host at `client_url`; with a port, the
  // port of an earlier start, which a new launcher starts its backend on.
  void write_state(const std::string& mode, const std::optional<std::string>& client_url = std::nullopt,
                   std::optional<std::uint16_t> server_port = std::nullopt) const;
  // Sets (or, without a value, removes) a variable of the test's environment until its end.
  void set_env(const std::string& name, const std::optional<std::string>& value);

  // The shipped zentill-launcher on this data folder, as a process of its own.
  void start_program();
  // False once the program has ended.
  bool program_running();
  [[nodiscard]] pid_t program_pid() const { return program_; }

 private:
  pid_t program_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The X window of a GtkWindow, for xprop and the screenshots.
unsigned long window_xid(void* gtk_window);

// A screenshot of an X window (ImageMagick's `import`), sampled every 7 pixels: its size, the
// colours seen and the commonest (0xRRGGBB); width 0 when none could be taken.
struct Shot {
  int width = 0;
  int height = 0;
  std::size_t colours = 0;
  std::uint32_t commonest = 0;
};
Shot shoot(unsigned long xid, const std::filesystem::path& file);

// The page processes (WebKitWebProcess) below this test program, newest first.
std::vector<pid_t> page_processes();

}  // namespace zentill::launcher::testing
