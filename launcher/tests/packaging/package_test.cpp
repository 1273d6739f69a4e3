// The Debian package as `cpack -G DEB` makes it from this tree with the shop's bot: Debian's own
// checks (lintian), where and how it keeps the bot settings, no path of this machine in what it
// installs, and, installed into a scratch root, the backend the launcher of an ordinary user
// starts with the shop's bot, until the package is purged.
#include "support/fake_bot_api.hpp"
#include "process/process_support.hpp"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBuildDir = ZENTILL_BUILD_DIR;
const fs::path kSourceRoot = ZENTILL_SOURCE_ROOT;
constexpr const char* kToken = "7000003:package-test_token";
constexpr const char* kBotName = "package_test_bot";
constexpr uid_t kNobody = 65534;

struct Output {
  int rc = -1;
  std::string text;  // standard output and error
};

Output run(const std::string& command) {
  Output out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.text.append(buffer, n);
  const int status = ::pclose(pipe.release());
  out.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool have(const std::string& program) { return run("command -v " + shell_quote(program)).rc == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The package is made once for all cases, in a folder of the suite's own.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::make_unique<TempDir>("zentill-package");
    const fs::path bot_file = work_->path() / "shop-bot.env";
    std::ofstream(bot_file) << "TELEGRAM_BOT_TOKEN=" << kToken << "\nTELEGRAM_BOT_USERNAME=@" << kBotName << "\n";
    const fs::path out = work_->path() / "out";
    cpack_log_ = run("cd " + shell_quote(kBuildDir.string()) + " && ZENTILL_BOT_ENV=" + shell_quote(bot_file.string()) +
                     " cpack -G DEB -B " + shell_quote(out.string()))
                     .text;
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(out, none))
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    if (!deb_.empty()) {
      tree_ = work_->path() / "tree";
      extracted_ = run("dpkg-deb -x " + shell_quote(deb_.string()) + " " + shell_quote(tree_.string())).rc == 0;
    }
  }
  static void TearDownTestSuite() { work_.reset(); }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no package:\n" << cpack_log_; }

  static std::string field(const std::string& name) {
    auto value = run("dpkg-deb -f " + shell_quote(deb_.string()) + " " + name).text;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  static inline std::unique_ptr<TempDir> work_;
  static inline fs::path deb_;
  static inline fs::path tree_;
  static inline bool extracted_ = false;
  static inline std::string cpack_log_;
};

TEST_F(DebianPackage, PassesLintianWithoutAnError) {
  if (!have("lintian")) GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
  const Output lint = run("lintian --fail-on error --tag-display-limit 0 " + shell_quote(deb_.string()));
  std::vector<std::string> errors;
  for (const auto& line : lines_of(lint.text))
    if (line.rfind("E: ", 0) == 0) errors.push_back(line);
  EXPECT_TRUE(errors.empty()) << lint.text;
  EXPECT_EQ(lint.rc, 0) << lint.text;
  // What lintian still finds (warnings) is shown with the test's output.
  std::cout << lint.text;
}

TEST_F(DebianPackage, NamesItsMaintainerAndWhatItsProgramsNeed) {
  EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(R"([^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>)"))) << field("Maintainer");
  const std::string depends = field("Depends");
  // The font the invoices and attendance sheets are set in (Noto Sans Arabic), beside the
  // libraries dpkg-shlibdeps found for both programs.
  for (const char* needed : {"fonts-noto-core", "tzdata", "ca-certificates", "libwebkit2gtk-4.1", "libsqlite3", "libssl3"})
    EXPECT_NE(depends.find(needed), std::string::npos) << needed << " in " << depends;
  EXPECT_GT(lines_of(field("Description")).size(), 1u) << "an extended description: " << field("Description");
}

TEST_F(DebianPackage, KeepsTheBotSettingsAsAConffileUnderEtcForEveryUser) {
  const Output listing = run("dpkg-deb -c " + shell_quote(deb_.string()));
  ASSERT_EQ(listing.rc, 0) << listing.text;
  const std::string name = " ./etc/zentill/bot.env";
  std::optional<std::string> settings;
  for (const auto& line : lines_of(listing.text)) {
    EXPECT_EQ(line.find("/.env"), std::string::npos) << "no `.env` beside the backend in the package: " << line;
    if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) settings = line;
  }
  ASSERT_TRUE(settings) << listing.text;
  EXPECT_EQ(settings->substr(0, settings->find(' ', settings->find(' ') + 1)), "-rw-r--r-- root/root") << *settings;

  const fs::path control = work_->path() / "control";
  ASSERT_EQ(run("dpkg-deb -e " + shell_quote(deb_.string()) + " " + shell_quote(control.string())).rc, 0);
  EXPECT_EQ(read_text(control / "conffiles"), "/etc/zentill/bot.env\n");

  ASSERT_TRUE(extracted_);
  const std::string text = read_text(tree_ / "etc" / "zentill" / "bot.env");
  EXPECT_NE(text.find(std::string("\nTELEGRAM_BOT_TOKEN=") + kToken + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\nTELEGRAM_BOT_USERNAME=") + kBotName + "\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tree_ / "usr" / "lib" / "zentill-launcher" / "binaries" / ".env"));
}

// A whole file in one read (the programs are large, and this code is built without optimisation).
std::string file_bytes(const fs::path& file) {
  std::string bytes(fs::file_size(file), '\0');
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!in || std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size()) ADD_FAILURE() << "cannot read " << file;
  return bytes;
}

const char* found(const std::string& bytes, std::size_t from, const std::string& needle) {
  if (from >= bytes.size()) return nullptr;
  return static_cast<const char*>(::memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size()));
}

// The build machine's checkout and build tree appear in no installed file: not the build's own
// backend (the development runner of the build tree's launcher), not debugging information.
// Under the sanitizers the checks' records name the source files they were compiled from (GCC
// keeps those names whole); only there, and only such names, are let through.
TEST_F(DebianPackage, NoInstalledFileHoldsAPathOfThisMachine) {
  ASSERT_TRUE(extracted_);
  const bool sanitized = ZENTILL_SANITIZED;
  auto source_file = [](const std::string& path) {
    for (const char* suffix : {".cpp", ".hpp", ".cxx", ".hxx", ".cc", ".h", ".ipp", ".tcc"}) {
      const std::string_view end(suffix);
      if (path.size() > end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
  };
  // The build tree is looked for apart only where it is not inside the checkout.
  std::vector<std::string> needles{kSourceRoot.string() + "/"};
  if (kBuildDir.string().rfind(needles[0], 0) != 0) needles.push_back(kBuildDir.string() + "/");
  std::size_t programs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree_)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string bytes = file_bytes(entry.path());
    programs += bytes.rfind("\x7f" "ELF", 0) == 0 ? 1 : 0;
    for (const std::string& needle : needles) {
      // memmem: the test's own code is built without optimisation, and the programs are large.
      for (const char* hit = found(bytes, 0, needle); hit != nullptr; hit = found(bytes, static_cast<std::size_t>(hit - bytes.data()) + 1, needle)) {
        const std::size_t at = static_cast<std::size_t>(hit - bytes.data());
        std::size_t end = at;
        while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] < 0x7f) ++end;
        const std::string path = bytes.substr(at, end - at);
        if (sanitized && source_file(path)) continue;
        ADD_FAILURE() << fs::relative(entry.path(), tree_).string() << " holds " << path;
      }
    }
  }
  EXPECT_EQ(programs, 3u) << "the launcher, its headless program and the backend";
  // The page the launcher carries compressed, as it was built.
  for (const auto& entry : fs::recursive_directory_iterator(ZENTILL_UI_DIST)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = file_bytes(entry.path());
    for (const fs::path& dir : {kSourceRoot, kBuildDir})
      EXPECT_EQ(found(bytes, 0, dir.string() + "/"), nullptr) << entry.path() << " names " << dir;
  }
  for (const char* program : {"usr/bin/zentill-launcher", "usr/bin/zentill-launcher-headless",
                              "usr/lib/zentill-launcher/binaries/zentill-backend"}) {
    const Output sections = run("readelf -S -W " + shell_quote((tree_ / program).string()));
    EXPECT_EQ(sections.text.find(".symtab"), std::string::npos) << program << " is not stripped";
    EXPECT_EQ(sections.text.find(".debug_"), std::string::npos) << program << " holds debugging information";
  }
}

// The headless program, with which an owner brings a backup back, is shipped where a user runs
// it, with its manual page, and is the shipped build: it falls back to no backend of this build.
TEST_F(DebianPackage, ShipsTheHeadlessProgramWithItsManualPage) {
  const Output listing = run("dpkg-deb -c " + shell_quote(deb_.string()));
  ASSERT_EQ(listing.rc, 0) << listing.text;
  auto entry = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& line : lines_of(listing.text))
      if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
          line[line.size() - path.size() - 1] == ' ')
        return line;
    return std::nullopt;
  };
  const auto program = entry("./usr/bin/zentill-launcher-headless");
  ASSERT_TRUE(program) << listing.text;
  EXPECT_EQ(program->substr(0, program->find(' ', program->find(' ') + 1)), "-rwxr-xr-x root/root") << *program;
  EXPECT_TRUE(entry("./usr/share/man/man1/zentill-launcher-headless.1.gz")) << listing.text;

  // Alone in a folder, with no backend installed beside it, it has none to start: the build
  // tree's program would fall back to this build's backend.
  ASSERT_TRUE(extracted_);
  TempDir alone{"zentill-headless-alone"};
  const fs::path headless = alone.path() / "bin" / "zentill-launcher-headless";
  fs::create_directories(headless.parent_path());
  fs::copy_file(tree_ / "usr" / "bin" / "zentill-launcher-headless", headless);
  const auto run = run_headless(headless, alone.path() / "data", {headless_call(1, "start_server", {{"port", 0}})});
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(run.answers[0]["ok"]["status"], "error") << run.answers[0].dump();
  EXPECT_EQ(run.answers[0]["ok"]["error"], "تعذر العثور على مشغل backend للتطوير أو sidecar الإنتاج") << run.answers[0].dump();
}

// GET /launcher/status as the launcher asks it, verified against the store's own root.
json launcher_status(std::uint16_t port, const fs::path& root_ca, std::string& error) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/launcher/status";
  curl_slist* headers = curl_slist_append(nullptr, "X-Zentill-Launcher: true");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, root_ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) {
    error = std::string(curl_easy_strerror(rc)) + " " + std::to_string(status) + " " + body;
    return json();
  }
  return json::parse(body, nullptr, false);
}

// dpkg into a scratch root (never this machine's own), then the launcher's start of its backend
// for an ordinary user, as the desktop launcher makes it: the installed headless launcher beside
// the installed window runs the same code from the same place.
TEST_F(DebianPackage, InstalledByRootStartsItsBackendWithTheBotForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing with dpkg --root and running as another user need root";
  if (!have("dpkg") || !have("setpriv")) GTEST_SKIP() << "dpkg and setpriv are needed";
  TempDir scratch{"zentill-dpkg-root"};
  const fs::path root = scratch.path() / "root";
  fs::create_directories(root / "var" / "lib" / "dpkg" / "info");
  fs::create_directories(root / "var" / "lib" / "dpkg" / "updates");
  std::ofstream(root / "var" / "lib" / "dpkg" / "status").flush();
  ::chmod(scratch.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  const std::string dpkg = "dpkg --root=" + shell_quote(root.string()) + " --log=" +
                           shell_quote((scratch.path() / "dpkg.log").string()) + " ";
  // The scratch root has none of the libraries the package depends on; this machine has them.
  const Output installed = run(dpkg + "--force-depends -i " + shell_quote(deb_.string()));
  ASSERT_EQ(installed.rc, 0) << installed.text;
  const fs::path settings = root / "etc" / "zentill" / "bot.env";
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const fs::path headless = root / "usr" / "bin" / "zentill-launcher-headless";
  ASSERT_TRUE(fs::exists(headless)) << "the package ships its headless program";
  TempDir user_home{"zentill-package-user"};
  ASSERT_EQ(::chown(user_home.path().c_str(), kNobody, kNobody), 0);
  const fs::path xdg = user_home.path() / "data";
  const fs::path app_dir = xdg / "com.zentill.launcher";

  zentill::testing::FakeBotApi bot;
  bot.require_token(kToken);
  bot.set_bot_username(kBotName);
  const PortLease lease;
  const std::uint16_t port = lease.port();
  auto headless_as_user = [&](const std::string& line) {
    const fs::path input = user_home.path() / "input";
    std::ofstream(input) << line << "\n";
    const Output out = run("setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                           " --clear-groups env -u TELEGRAM_BOT_TOKEN -u TELEGRAM_BOT_USERNAME -u ZENTILL_ENV_FILE HOME=" +
                           shell_quote(user_home.path().string()) + " XDG_DATA_HOME=" + shell_quote(xdg.string()) +
                           " ZENTILL_TELEGRAM_API_BASE=" + bot.base_url() + " " + shell_quote(headless.string()) + " < " +
                           shell_quote(input.string()));
    const auto last = lines_of(out.text);
    return last.empty() ? json() : json::parse(last.back(), nullptr, false);
  };
  // Whatever a failed case left running as that user ends with the case.
  struct StopAtEnd {
    std::function<json(const std::string&)> headless;
    ~StopAtEnd() { headless(headless_call(0, "stop_server")); }
  } stop_at_end{headless_as_user};
  const json started = headless_as_user(headless_call(1, "start_server", {{"port", port}}));
  const std::string log = read_text(app_dir / "logs" / "launcher.log") + read_text(app_dir / "logs" / "backend.log");
  ASSERT_EQ(started["ok"]["status"], "running") << started.dump() << "\n" << log;
  const auto pid = started["ok"]["pid"].get<std::uint32_t>();

  EXPECT_NE(log.find("source=packaged-sidecar program=\"" + (root / "usr/lib/zentill-launcher/binaries/zentill-backend").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(environ_of(pid)["ZENTILL_ENV_FILE"], settings.string());
  struct stat proc {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, kNobody) << "the backend runs as the ordinary user";
  std::string error;
  const json status = launcher_status(port, app_dir / "ssl" / "root_ca.pem", error);
  EXPECT_EQ(status["runtime"]["telegram_bot_configured"], true) << status.dump() << error;
  // The bot's polling has begun with the shop's token (the stand-in refuses any other).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto polled = [&] {
    for (const auto& request : bot.requests())
      if (request.method == "getUpdates" && request.token == kToken) return true;
    return false;
  };
  while (!polled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(polled()) << read_text(app_dir / "logs" / "backend.log");
  EXPECT_EQ(read_text(app_dir / "logs" / "backend.log").find("TELEGRAM_BOT_TOKEN is not configured"), std::string::npos);

  EXPECT_EQ(headless_as_user(headless_call(2, "stop_server"))["ok"]["status"], "stopped");
  EXPECT_TRUE(process_gone(pid));
  const Output purged = run(dpkg + "--purge zentill-launcher");
  EXPECT_EQ(purged.rc, 0) << purged.text;
  EXPECT_FALSE(fs::exists(root / "usr" / "lib" / "zentill-launcher"));
  EXPECT_FALSE(fs::exists(root / "etc" / "zentill"));
  EXPECT_FALSE(fs::exists(root / "usr" / "bin" / "zentill-launcher"));
  EXPECT_FALSE(fs::exists(headless));
}

}  // namespace
}  // namespace zentill::launcher::testing
