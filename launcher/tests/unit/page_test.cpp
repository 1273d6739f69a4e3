// The embedded page: request mapping on a small map and on the real build, the plugin grants,
// and the bridge's message and pin rules.
#include "page/embedded_page.hpp"
#include "page/page_assets.hpp"
#include "page/page_bridge.hpp"
#include "page/page_permissions.hpp"
#include "support/recording_opener.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <map>
#include <vector>

namespace zentill::launcher {
namespace {

namespace fs = std::filesystem;
using zentill::launcher::testing::RecordingOpener;
using nlohmann::json;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A map made the way the build makes one.
class TestMap {
 public:
  explicit TestMap(const std::map<std::string, std::string>& files) {
    for (const auto& [path, plain] : files) {
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
      out.resize(size);
      paths_.push_back(path);
      streams_.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], streams_[i].data(), streams_[i].size()});
  }
  [[nodiscard]] AssetMap map() const { return {entries_.data(), entries_.size()}; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<EmbeddedAsset> entries_;
};

TEST(PageAssets, RequestsMapToTheirFileOrTheEntryPage) {
  TestMap files({{"/index.html", "<html>entry</html>"},
                 {"/assets/app-AB12CD34.css", "body{}"},
                 {"/help.html", "help"},
                 {"/guide/index.html", "guide"},
                 {"/\xD9\x85.png", "arabic name"},
                 {"/\xEF\xBF\xBD.js", "replacement"}});
  struct Case {
    std::string request;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases{
      {"", "<html>entry</html>", "text/html"},
      {"/", "<html>entry</html>", "text/html"},
      {"/index.html", "<html>entry</html>", "text/html"},
      {"/index.html/", "<html>entry</html>", "text/html"},
      {"/index", "<html>entry</html>", "text/html"},
      {"/index%2Ehtml", "<html>entry</html>", "text/html"},
      {"/some/route", "<html>entry</html>", "text/html"},
      {"/assets/app-AB12CD34.css", "body{}", "text/css"},
      {"/assets/app-AB12CD34.css/", "body{}", "text/css"},
      {"/help", "help", "text/html"},
      {"/guide", "guide", "text/html"},
      {"/guide/", "guide", "text/html"},
      {"/%D9%85.png", "arabic name", "image/png"},
      {"/%FF.js", "replacement", "text/javascript"},
      {"/assets/app-AB12CD34.css//", "<html>entry</html>", "text/html"},
  };
  for (const auto& c : cases) {
    auto answer = page_request(files.map(), c.request);
    ASSERT_TRUE(answer.ok()) << c.request;
    EXPECT_EQ(answer->body, c.body) << c.request;
    EXPECT_EQ(answer->content_type, c.type) << c.request;
  }

  TestMap no_entry(std::map<std::string, std::string>{{"/a.css", "x"}});
  auto missing = page_request(no_entry.map(), "/nothing/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "asset not found: nothing");
}

TEST(PageAssets, ACorruptStreamIsNoFile) {
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34};
  EmbeddedAsset entry{"/index.html", garbage, sizeof garbage};
  EXPECT_FALSE(asset_lookup(AssetMap{&entry, 1}, "/index.html").has_value());
}

TEST(PageAssets, TheBuiltPageIsEmbeddedWholeWithItsTypes) {
  const fs::path dist = ZENTILL_UI_DIST;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    auto answer = page_request(kLauncherPage, path);
    ASSERT_TRUE(answer.ok()) << path;
    EXPECT_EQ(answer->body, read_file(entry.path())) << path;
    auto ext = entry.path().extension().string();
    const std::map<std::string, std::string> types{
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
    ASSERT_TRUE(types.count(ext)) << "unexpected file in the build: " << path;
    EXPECT_EQ(answer->content_type, types.at(ext)) << path;
  }
  EXPECT_EQ(files, kLauncherPage.count);

  // The entry page names the built script and style sheet, and carries the page's policy.
  auto entry = asset_lookup(kLauncherPage, "/index.html");
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(entry->find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self'; "
                        "style-src 'self'; img-src 'self' data: blob: https: http:; connect-src https: http:; "
                        "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'\">"),
            std::string::npos);
  EXPECT_EQ(entry->find("__ZENTILL_"), std::string::npos);
  bool script = false, style = false, logo = false;
  for (std::size_t i = 0; i < kLauncherPage.count; ++i) {
    std::string path(kLauncherPage.entries[i].path);
    if (path.rfind("/assets/index-", 0) == 0 && path.ends_with(".js")) script = entry->find(path) != std::string::npos;
    if (path.rfind("/assets/index-", 0) == 0 && path.ends_with(".css")) style = entry->find(path) != std::string::npos;
    if (path.rfind("/assets/system-logo-dark-", 0) == 0) logo = true;
  }
  EXPECT_TRUE(script && style && logo);
}

TEST(PagePermissions, OpenerAndShellOpenOnlyWhatTheirScopesAllow) {
  struct Case {
    std::string command;
    json args;
    std::string refusal;  // empty: opened
  };
  const std::string pattern = kShellOpenPattern;
  const std::vector<Case> cases{
      {"plugin:opener|open_url", {{"url", "https://zentill.example/store"}}, ""},
      {"plugin:opener|open_url", {{"url", "mailto:"}}, ""},
      {"plugin:opener|open_url", {{"url", "tel:"}}, ""},
      {"plugin:opener|open_url", {{"url", "http://127.0.0.1:8000/x"}}, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "HTTPS://x"}}, "Not allowed to open url HTTPS://x"},
      {"plugin:opener|open_url", {{"url", "https://a.example"}, {"with", "firefox"}},
       "Not allowed to open url https://a.example with firefox"},
      {"plugin:opener|open_url", {{"url", "https://a.example"}, {"with", nullptr}}, ""},
      {"plugin:opener|open_url", json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"plugin:shell|open", {{"path", "https://a"}}, "the address https://a does not match the allowed pattern " + pattern},
      {"plugin:shell|open", {{"path", "https://ab"}}, ""},
      {"plugin:shell|open", {{"path", "https://_b"}}, ""},
      {"plugin:shell|open", {{"path", "HTTPS://ab"}}, "the address HTTPS://ab does not match the allowed pattern " + pattern},
      {"plugin:shell|open", {{"path", "ftp://ab"}}, "the address ftp://ab does not match the allowed pattern " + pattern},
      {"plugin:shell|open", {{"path", "mailto:owner@x"}}, ""},
      {"plugin:shell|open", {{"path", "mailto:"}}, "the address mailto: does not match the allowed pattern " + pattern},
      {"plugin:dialog|message", {{"message", "x"}}, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:shell|execute", {{"program", "sh"}}, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:opener|open_path", {{"path", "/etc/passwd"}}, "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|set_title", {{"value", "x"}}, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", json::object(), "Command plugin:window|close not allowed by ACL"},
  };
  for (const auto& c : cases) {
    RecordingOpener opener;
    auto answer = call_plugin_command(c.command, c.args, opener);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << c.command << " " << c.args.dump() << ": " << answer.value.dump();
      ASSERT_EQ(opener.opened.size(), 1u) << c.args.dump();
      EXPECT_EQ(opener.opened[0], c.args.contains("url") ? c.args["url"] : c.args["path"]);
    } else {
      EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
      EXPECT_EQ(answer.value, c.refusal);
      EXPECT_TRUE(opener.opened.empty()) << c.args.dump();
    }
  }
}

TEST(PagePermissions, QueriesAnswerTheIdentityAndFoldersAreRevealed) {
  RecordingOpener opener;
  EXPECT_EQ(call_plugin_command("plugin:app|name", {}, opener).value, "زنتيل");
  EXPECT_EQ(call_plugin_command("plugin:app|version", {}, opener).value, "0.1.0");
  EXPECT_EQ(call_plugin_command("plugin:app|identifier", {}, opener).value, "com.zentill.launcher");
  EXPECT_EQ(call_plugin_command("plugin:window|title", {}, opener).value, "زنتيل");
  EXPECT_TRUE(opener.opened.empty());

  auto tmp = fs::temp_directory_path() / ("zentill-reveal-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  std::ofstream(tmp / "backup.db") << "x";
  auto shown = call_plugin_command("plugin:opener|reveal_item_in_dir", {{"path", (tmp / "backup.db").string()}}, opener);
  EXPECT_TRUE(shown.ok) << shown.value.dump();
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], "file://" + tmp.string());
  EXPECT_FALSE(call_plugin_command("plugin:opener|reveal_item_in_dir", {{"path", (tmp / "gone.db").string()}}, opener).ok);
  EXPECT_FALSE(call_plugin_command("plugin:opener|reveal_item_in_dir", {{"path", "relative.db"}}, opener).ok);
  EXPECT_EQ(opener.opened.size(), 1u);
  fs::remove_all(tmp);

  EXPECT_TRUE(is_plugin_command("plugin:app|name"));
  EXPECT_FALSE(is_plugin_command("server_status"));
  EXPECT_FALSE(is_plugin_command("Plugin:app|name"));
}

TEST(PageBridge, MessagesAndPinRules) {
  auto call = parse_bridge_call(R"({"t":"abc","c":"start_server","a":{"port":8000}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->token, "abc");
  EXPECT_EQ(call->command, "start_server");
  EXPECT_EQ(call->args["port"], 8000);
  for (const char* bad : {"", "null", "[]", R"({"c":"x"})", R"({"t":1,"c":"x"})", R"({"t":"a","c":null})", "{"})
    EXPECT_FALSE(parse_bridge_call(bad).has_value()) << bad;

  EXPECT_EQ(bridge_reply(CommandAnswer::failure("Command nope not found")), R"({"ok":false,"value":"Command nope not found"})");
  EXPECT_EQ(bridge_reply(CommandAnswer::success(true)), R"({"ok":true,"value":true})");

  json running = {{"status", "running"}, {"port", 8000}};
  json stopped = {{"status", "stopped"}, {"port", 8000}};
  for (const char* command : {"server_status", "start_server", "restart_server"}) {
    EXPECT_TRUE(answer_needs_pin(command, CommandAnswer::success(running))) << command;
    EXPECT_FALSE(answer_needs_pin(command, CommandAnswer::success(stopped))) << command;
    EXPECT_FALSE(answer_needs_pin(command, CommandAnswer::failure("running"))) << command;
  }
  EXPECT_FALSE(answer_needs_pin("stop_server", CommandAnswer::success(running)));
  EXPECT_FALSE(answer_needs_pin("launcher_config", CommandAnswer::success(running)));

  std::string script = bridge_script("f00d");
  EXPECT_NE(script.find("'f00d'"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

}  // namespace
}  // namespace zentill::launcher
