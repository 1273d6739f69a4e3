// The installed tree on a shop PC, where the build machine's checkout does not exist: this build
// installed into a temporary prefix, and its backend run in a mount namespace of its own with an
// empty folder over the checkout and over the build tree. A store, a product and a sale made over
// its HTTPS API, and the sale's invoice PDF (delivered to the customer's chat on the stand-in Bot
// API) carries the system logo, read from the installed tree alone.
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"
#include "../support/wide_schema.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSourceRoot = ZENTILL_SOURCE_ROOT;
const fs::path kBuildDir = ZENTILL_BUILD_DIR;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Width and height from a PNG file's header chunk.
std::pair<long, long> png_size(const fs::path& file) {
  const std::string bytes = file_text(file);
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

struct PdfImage {
  std::string type;  // "image", "smask"
  long width = 0, height = 0;
};

// The images of a PDF as pdfimages lists them.
std::vector<PdfImage> images_of(const testing::PdfReader& pdf) {
  std::istringstream rows(testing::run_program({"pdfimages", "-list", pdf.file().string()}));
  std::vector<PdfImage> out;
  std::string line;
  std::getline(rows, line);  // header
  std::getline(rows, line);  // rule
  while (std::getline(rows, line)) {
    std::istringstream row(line);
    int page = 0, number = 0;
    PdfImage image;
    if (row >> page >> number >> image.type >> image.width >> image.height) out.push_back(image);
  }
  return out;
}

class InstalledBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(ZENTILL_UNSHARE " -rm true"), 0) << "user and mount namespaces are needed to hide the checkout";
    ASSERT_FALSE(within(prefix_.path(), kSourceRoot) || within(prefix_.path(), kBuildDir))
        << "the temporary folder must lie outside the checkout and the build tree";
    const std::string log = testing::run_program({"env", "-u", "ZENTILL_BOT_ENV", "cmake", "--install",
                                                  kBuildDir.string(), "--prefix", prefix_.path().string()});
    ASSERT_TRUE(fs::exists(installed_backend())) << log;
  }

  static bool within(const fs::path& inner, const fs::path& outer) {
    const std::string a = fs::weakly_canonical(inner).string(), b = fs::weakly_canonical(outer).string();
    return a == b || a.rfind(b + "/", 0) == 0;
  }
  [[nodiscard]] fs::path binaries() const { return prefix_.path() / "lib" / "zentill-launcher" / "binaries"; }
  [[nodiscard]] fs::path installed_backend() const { return binaries() / "zentill-backend"; }

  HttpReply launcher(const std::string& method, const std::string& target, const std::optional<json>& body = {}) {
    return launcher_call(backend_, method, target, body);
  }
  static json ok(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // "/start <token of link>" from a private chat, as Telegram delivers it.
  void send_start(const std::string& link, std::int64_t chat, const std::string& username) {
    const std::string token = link.substr(link.find("?start=") + 7);
    bot_.push_update({{"message",
                       {{"text", "/start " + token}, {"chat", {{"id", chat}, {"type", "private"}}},
                        {"from", {{"id", chat}, {"username", username}}}}}});
  }

  TempDir prefix_{"zentill-installed"};
  TempDir data_{"zentill-installed-data"};
  testing::FakeBotApi bot_;
  BackendProcess backend_{{{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()},
                           {"TELEGRAM_BOT_TOKEN", "7000002:installed-test"},
                           {"ENABLE_TELEGRAM_POLLING", "true"}},
                          data_.path()};
};

TEST_F(InstalledBackend, DrawsTheSystemLogoIntoAnInvoiceWithTheCheckoutOutOfReach) {
  // The installed program, with an empty folder over the build tree and then over the checkout
  // (which may hold it) in its own mount namespace; the same process id runs the backend.
  backend_.program = installed_backend();
  backend_.launch_prefix = {ZENTILL_UNSHARE, "-rm", "--", "/bin/sh", "-c",
                            "build=$1 source=$2; shift 2; mount -t tmpfs none \"$build\" && "
                            "mount -t tmpfs none \"$source\" && exec \"$@\"",
                            "hide-checkout", kBuildDir.string(), kSourceRoot.string()};
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  const fs::path seen_by_backend = "/proc/" + std::to_string(backend_.pid()) + "/root";
  ASSERT_TRUE(fs::exists(kSourceRoot / "backend" / "assets"));
  EXPECT_FALSE(fs::exists(seen_by_backend / kSourceRoot.relative_path() / "backend" / "assets"));
  EXPECT_FALSE(fs::exists(seen_by_backend / fs::path(ZENTILL_BACKEND_BIN).relative_path()));
  EXPECT_EQ(file_text("/proc/" + std::to_string(backend_.pid()) + "/cmdline"), installed_backend().string() + '\0');

  // Polling has begun: its first read only skips what waited before the start.
  ASSERT_TRUE(eventually([&] { return bot_.requests("getUpdates").size() >= 2; }));
  send_start(ok(launcher("POST", "/launcher/setup/manager-telegram-link"))["link"], 5550001, "shop_owner");
  ASSERT_TRUE(eventually([&] { return ok(launcher("GET", "/launcher/setup/manager-telegram-link"))["linked"] == true; }));
  ok(launcher("POST", "/launcher/setup",
              json{{"store_name", "بقالة الحي"}, {"country", "PS"}, {"currency", "ils"}, {"store_type", "supermarket"},
                   {"admin_name", "مدير المتجر"}, {"admin_username", "owner"}, {"admin_password", "owner-pass"},
                   {"secret_question", "اسم أول متجر؟"}, {"secret_answer", "الحي"}, {"secret_answer_confirm", "الحي"}}));

  const std::string token = login_as(backend_, "owner");
  const json product = ok(api_call(backend_, "POST", "/products", token, json{{"name", "حليب طازج"}, {"barcode", "1234567890128"}, {"price", 4.5}, {"stock", 10}}));
  const std::string desk = ok(api_call(backend_, "POST", "/sessions/open", token))["session_token"];
  const std::string phone = "0599000111";
  send_start(ok(api_call(backend_, "POST", "/customers/telegram/activation-request", token,
                         json{{"customer_name", "سعيد"}, {"phone_number", phone}, {"session_token", desk}}))["activation_url"],
             5550002, "customer");
  ASSERT_TRUE(eventually([&] {
    return ok(api_call(backend_, "GET", "/customers/telegram/status?phone=" + phone, token))["telegram_activation_status"] ==
           "activated";
  }));
  const json sale = ok(api_call(backend_, "POST", "/invoices", token,
                                json{{"items", json::array({{{"product_id", product["id"]}, {"quantity", 2}, {"price", 4.5}}})},
                                     {"payment_method", "cash"}, {"customer_phone", phone}}));
  ok(api_call(backend_, "POST", "/invoices/" + sale["id"].dump() + "/send-telegram-pdf", token));

  const auto documents = bot_.requests("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  const testing::PdfReader pdf(documents[0].form.at("document").value);
  EXPECT_NE(pdf.text().find("بقالة الحي"), std::string::npos) << pdf.text();
  const auto [logo_width, logo_height] = png_size(kSourceRoot / "backend" / "assets" / "branding" / "system-logo-dark.png");
  ASSERT_GT(logo_width, 0);
  bool drawn = false, masked = false;
  for (const auto& image : images_of(pdf)) {
    const bool logo_sized = image.width == logo_width && image.height == logo_height;
    drawn = drawn || (logo_sized && image.type == "image");
    masked = masked || (logo_sized && image.type == "smask");
  }
  EXPECT_TRUE(drawn) << "the invoice has no image of the system logo's size";
  EXPECT_TRUE(masked) << "the logo's transparency is lost";
  EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text();
}

// A logo of one transparent pixel, as the wizard stores it: its bytes as the command takes them.
const std::vector<int> kPngBytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
                                 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
                                 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
                                 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
                                 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
const std::string kPng(kPngBytes.begin(), kPngBytes.end());

// The installed headless program on a store of the launcher's own folders, as an owner runs it.
class InstalledHeadless : public InstalledBackend {
 protected:
  TempDir home_{"zentill-installed-home"};
  [[nodiscard]] fs::path xdg() const { return home_.path() / "data"; }
  [[nodiscard]] fs::path app_dir() const { return xdg() / "com.zentill.launcher"; }
  [[nodiscard]] fs::path headless() const { return prefix_.path() / "bin" / "zentill-launcher-headless"; }

  // One run of the program with `lines` as its input: its answers, one per line.
  std::vector<json> run(const std::vector<std::string>& lines) {
    const fs::path input = home_.path() / "input";
    std::ofstream out(input);
    for (const auto& line : lines) out << line << "\n";
    out.close();
    const std::string text = testing::run_program(
        {"env", "XDG_DATA_HOME=" + xdg().string(), "TELEGRAM_BOT_TOKEN=7000002:installed-test",
         "ZENTILL_TELEGRAM_API_BASE=" + bot_.base_url(), "ENABLE_TELEGRAM_POLLING=true", "/bin/sh", "-c",
         "exec \"$0\" < \"$1\"", headless().string(), input.string()});
    std::vector<json> answers;
    rows_.clear();
    std::istringstream rows(text);
    for (std::string row; std::getline(rows, row);) {
      answers.push_back(json::parse(row));
      rows_.push_back(row);
    }
    EXPECT_EQ(answers.size(), lines.size()) << text;
    return answers;
  }
  // The answer lines of the last run, as written.
  std::vector<std::string> rows_;
  // A status reply (of the last run's line `row`) carries exactly its six keys, in their order.
  void expect_status_shape(std::size_t row) const {
    ASSERT_LT(row, rows_.size());
    const auto answer = nlohmann::ordered_json::parse(rows_[row]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer["ok"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "port", "pid", "url", "mobile_url", "error"})) << rows_[row];
  }
  std::uint16_t start() {
    const json status = run({R"({"id": 1, "cmd": "start_server", "args": {"port": 0}})"}).at(0);
    EXPECT_EQ(status["ok"]["status"], "running") << status.dump() << file_text(app_dir() / "logs" / "backend.log");
    expect_status_shape(0);
    return status["ok"]["port"].is_number() ? status["ok"]["port"].get<std::uint16_t>() : 0;
  }
  HttpReply call(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::optional<json>& body = {}) {
    HttpCall c{method, target, {{"X-Zentill-Launcher", "true"}}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    return https_request(port, app_dir() / "ssl" / "root_ca.pem", c);
  }
  // The store's logo as the wizard stores it, then the setup with the manager's Telegram linked.
  void make_store(std::uint16_t port, fs::path& logo) {
    const json saved =
        run({json{{"id", 2}, {"cmd", "save_logo_file"}, {"args", {{"fileName", "shop.png"}, {"bytes", kPngBytes}}}}.dump()}).at(0);
    ASSERT_TRUE(saved["ok"].is_string()) << saved.dump();
    logo = saved["ok"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return bot_.requests("getUpdates").size() >= 2; }));
    send_start(json::parse(call(port, "POST", "/launcher/setup/manager-telegram-link").body)["link"], 5550001, "shop_owner");
    ASSERT_TRUE(eventually([&] {
      return json::parse(call(port, "GET", "/launcher/setup/manager-telegram-link").body)["linked"] == true;
    }));
    const HttpReply setup = call(port, "POST", "/launcher/setup",
                                 json{{"store_name", "بقالة الحي"}, {"country", "Palestine"}, {"currency", "ILS"},
                                      {"store_type", "supermarket"}, {"logo_path", logo.string()}, {"server_port", port},
                                      {"admin_name", "مدير المتجر"}, {"admin_username", "owner"}, {"admin_password", "owner-pass"},
                                      {"secret_question", "اسم أول متجر؟"}, {"secret_answer", "الحي"}, {"secret_answer_confirm", "الحي"}});
    ASSERT_EQ(setup.status, 200) << setup.body;
    ASSERT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);
  }
  // The owner's token on the backend at `port`, and a call of the shop's API with it.
  std::string owner_token(std::uint16_t port) {
    const HttpReply login = https_request(port, app_dir() / "ssl" / "root_ca.pem", login_call("owner", "owner-pass"));
    EXPECT_EQ(login.status, 200) << login.body;
    return login.status == 200 ? json::parse(login.body)["access_token"].get<std::string>() : std::string();
  }
  HttpReply api(std::uint16_t port, const std::string& token, const std::string& method, const std::string& target,
                const std::optional<json>& body = {}) {
    HttpCall c{method, target, {{"Authorization", "Bearer " + token}}, ""};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = body->dump();
    }
    return https_request(port, app_dir() / "ssl" / "root_ca.pem", c);
  }
  // A backup of the store made and its server stopped, then copied to a stick as `name`: the copy.
  fs::path backup_on_stick(const std::string& name) {
    const json made = run({R"({"id": 1, "cmd": "create_backup"})", R"({"id": 2, "cmd": "stop_server"})"}).at(0);
    EXPECT_TRUE(made["ok"].is_string()) << made.dump();
    const fs::path copy = home_.path() / "stick" / name;
    fs::create_directories(copy.parent_path());
    if (made["ok"].is_string()) fs::copy_file(made["ok"].get<std::string>(), copy);
    return copy;
  }
  void TearDown() override { run({R"({"id": 0, "cmd": "stop_server"})"}); }
};

// A store wiped by mistake ("مسح بيانات هذا الجهاز والبدء بمتجر جديد") comes back whole through the
// shipped headless program as the README tells: stop the server, restore the backup the wipe
// named, start; its name, its administrator and its logo are there again.
TEST_F(InstalledHeadless, BringsAWipedStoreBackWithItsAdministratorAndLogo) {
  ASSERT_TRUE(fs::exists(headless()));
  {
    // A port another program holds: the start fails saying which, in the status's six keys.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 16), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const int taken = ntohs(addr.sin_port);
    const auto refused = run({R"({"id": 1, "cmd": "server_status"})",
                              json{{"id", 2}, {"cmd", "start_server"}, {"args", {{"port", taken}}}}.dump()});
    ::close(held);
    expect_status_shape(0);
    expect_status_shape(1);
    EXPECT_EQ(refused.at(1)["ok"]["status"], "error") << refused.at(1).dump();
    EXPECT_EQ(refused.at(1)["ok"]["error"], "البورت " + std::to_string(taken) + " مستخدم من برنامج آخر");
  }
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_NE(file_text(app_dir() / "logs" / "launcher.log").find("source=packaged-sidecar program=\"" + installed_backend().string()),
            std::string::npos)
      << file_text(app_dir() / "logs" / "launcher.log");

  fs::path logo;
  ASSERT_NO_FATAL_FAILURE(make_store(port, logo));
  const std::string png_bytes = kPng;

  // As the page wipes: a backup, whose answer says where it is, then the wipe, which answers true;
  // then the launcher starts anew on an empty store.
  const auto wiped = run({R"({"id": 3, "cmd": "create_backup"})", R"({"id": 4, "cmd": "reset_host_store_data"})"});
  ASSERT_TRUE(wiped.at(0)["ok"].is_string()) << wiped.at(0).dump();
  const std::string backup = wiped.at(0)["ok"];
  EXPECT_EQ(fs::path(backup).parent_path(), app_dir() / "backups");
  ASSERT_EQ(wiped.at(1)["ok"], true) << wiped.at(1).dump();
  EXPECT_FALSE(fs::exists(logo));
  port = start();
  EXPECT_EQ(json::parse(call(port, "GET", "/launcher/status").body)["initialized"], false);

  // The README's restore.
  const auto restored = run({R"({"id": 1, "cmd": "stop_server"})",
                             json{{"id", 2}, {"cmd", "restore_backup"}, {"args", {{"backupPath", backup}}}}.dump()});
  EXPECT_EQ(restored.at(0)["ok"]["status"], "stopped") << restored.at(0).dump();
  expect_status_shape(0);
  ASSERT_EQ(restored.at(1)["ok"], true) << restored.at(1).dump();
  port = start();
  const json status = json::parse(call(port, "GET", "/launcher/status").body);
  EXPECT_EQ(status["initialized"], true) << status.dump();
  EXPECT_EQ(status["store"]["store_name"], "بقالة الحي") << status.dump();
  EXPECT_EQ(file_text(logo), png_bytes);
  EXPECT_EQ(call(port, "GET", "/launcher/store-logo").body, png_bytes);
  const HttpReply login = https_request(port, app_dir() / "ssl" / "root_ca.pem", login_call("owner", "owner-pass"));
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(json::parse(login.body)["user"]["role"], "admin") << login.body;
}

// A store file as a stranger crafting a backup handles it: plain SQLite, its code and all.
class StoreFile {
 public:
  explicit StoreFile(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~StoreFile() { sqlite3_close(db_); }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;
  // "" when it went well, else SQLite's text.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string why = rc == SQLITE_OK ? "" : err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return why;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = t != nullptr ? t : "";
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

fs::path logos_beside(const fs::path& backup) { return backup.parent_path() / (backup.stem().string() + "-logos"); }

// Every entry under `dir`, links as links, sorted.
std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A backup brought from elsewhere, restored with the installed headless program: the crafted
// ones are refused within seconds with the store and its logo as they were, nothing under the
// uploads a link or a copy of the token secret; a copy of a running store's folder brings the
// commits of its log; a real backup over a changed store leaves a backup of the one it replaced.
TEST_F(InstalledHeadless, RestoresOnlyWhatABackupOfTheStoreHolds) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  fs::path logo;
  ASSERT_NO_FATAL_FAILURE(make_store(port, logo));
  const json made = run({R"({"id": 1, "cmd": "create_backup"})"}).at(0);
  ASSERT_TRUE(made["ok"].is_string()) << made.dump();
  const fs::path backup = made["ok"].get<std::string>();
  ASSERT_TRUE(fs::exists(logos_beside(backup) / "logo" / "shop.png"));
  ASSERT_EQ(run({R"({"id": 1, "cmd": "stop_server"})"}).at(0)["ok"]["status"], "stopped");

  const fs::path database = app_dir() / "data" / "zentill.db";
  const fs::path uploads = app_dir() / "uploads";
  const fs::path secret = app_dir() / "config" / "secret.key";
  const std::string store_bytes = file_text(database);
  const std::string secret_text = file_text(secret);
  const auto data_entries = entries_under(app_dir() / "data");
  const auto backup_entries = entries_under(app_dir() / "backups");
  const fs::path stick = home_.path() / "stick";
  auto restore = [&](const fs::path& file) {
    return run({json{{"id", 1}, {"cmd", "restore_backup"}, {"args", {{"backupPath", file.string()}}}}.dump()}).at(0);
  };
  // The real backup and its logos, copied to a stick to be tampered with there.
  auto on_stick = [&] {
    fs::remove_all(stick);
    fs::create_directories(stick);
    const fs::path copy = stick / backup.filename();
    fs::copy_file(backup, copy);
    fs::copy(logos_beside(backup), logos_beside(copy), fs::copy_options::recursive);
    return copy;
  };
  const std::string endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) ";
  const std::string not_a_store = "ملف النسخة الاحتياطية ليس قاعدة بيانات Zentill صالحة";
  const std::string bad_logo = "شعار المتجر في النسخة الاحتياطية غير صالح";
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> craft;
    std::string text;
  };
  const std::vector<Case> cases{
      {"the logo a link to the token secret",
       [&](const fs::path& copy) {
         fs::remove(logos_beside(copy) / "logo" / "shop.png");
         fs::create_symlink(secret, logos_beside(copy) / "logo" / "shop.png");
       },
       bad_logo},
      {"the logo folder a link to config, the store naming secret.key",
       [&](const fs::path& copy) {
         EXPECT_EQ(StoreFile(copy).exec("UPDATE system_settings SET value = '" + (uploads / "logo" / "secret.key").string() +
                                        "' WHERE key = 'store_logo_path'"), "");
         fs::remove_all(logos_beside(copy) / "logo");
         fs::create_directory_symlink(app_dir() / "config", logos_beside(copy) / "logo");
       },
       bad_logo},
      {"the second logo a link loop",
       [&](const fs::path& copy) {
         EXPECT_EQ(StoreFile(copy).exec("UPDATE system_settings SET value = '" + (uploads / "logo" / "loop.png").string() +
                                        "' WHERE key = 'store_logo_path'"), "");
         fs::create_symlink(logos_beside(copy) / "logo" / "loop.png", logos_beside(copy) / "logo" / "loop.png");
       },
       bad_logo},
      {"an SQLite file of another program",
       [&](const fs::path& copy) {
         fs::remove(copy);
         EXPECT_EQ(StoreFile(copy).exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('x')"), "");
       },
       not_a_store},
      {"the store's profile an endless view",
       [&](const fs::path& copy) {
         EXPECT_EQ(StoreFile(copy).exec("PRAGMA foreign_keys=OFF; DROP TABLE store_profiles; CREATE VIEW store_profiles AS " +
                                        endless + "SELECT x AS id, 'x' AS store_name, 'x' AS logo_path FROM n ORDER BY x DESC"),
                   "");
       },
       not_a_store},
      {"a trigger that writes without end",
       [&](const fs::path& copy) {
         EXPECT_EQ(StoreFile(copy).exec("CREATE TABLE junk(b BLOB); CREATE TRIGGER grow AFTER UPDATE ON system_settings "
                                        "BEGIN INSERT INTO junk " + endless + "SELECT randomblob(4096) FROM n; END"),
                   "");
       },
       not_a_store},
  };
  for (const auto& c : cases) {
    const fs::path copy = on_stick();
    c.craft(copy);
    const auto began = std::chrono::steady_clock::now();
    const json answer = restore(copy);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.label;
    EXPECT_EQ(answer["error"], c.text) << c.label << ": " << answer.dump();
    EXPECT_EQ(file_text(database), store_bytes) << c.label;
    EXPECT_EQ(file_text(logo), kPng) << c.label;
    EXPECT_EQ(entries_under(app_dir() / "data"), data_entries) << c.label << ": nothing left behind";
    EXPECT_EQ(entries_under(app_dir() / "backups"), backup_entries) << c.label;
    for (const auto& e : fs::recursive_directory_iterator(uploads)) {
      EXPECT_FALSE(e.is_symlink()) << c.label << ": " << e.path();
      if (e.is_regular_file()) {
        EXPECT_NE(file_text(e.path()), secret_text) << c.label << ": " << e.path();
      }
    }
  }

  // The folder of a running store copied whole: its last commit is still only in the log.
  const fs::path live = home_.path() / "live" / "zentill.db";
  fs::create_directories(live.parent_path());
  fs::copy_file(backup, live);
  {
    StoreFile writer(live);
    ASSERT_EQ(writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                          "UPDATE store_profiles SET store_name = 'بقالة من السجل'"),
              "");
    ASSERT_GT(fs::file_size(live.string() + "-wal"), 0u);
    const fs::path copy = on_stick();
    fs::copy_file(live, copy, fs::copy_options::overwrite_existing);
    fs::copy_file(live.string() + "-wal", copy.string() + "-wal");
    ASSERT_EQ(restore(copy)["ok"], true);
  }
  port = start();
  EXPECT_EQ(json::parse(call(port, "GET", "/launcher/status").body)["store"]["store_name"], "بقالة من السجل");
  EXPECT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);
  ASSERT_EQ(run({R"({"id": 1, "cmd": "stop_server"})"}).at(0)["ok"]["status"], "stopped");

  // The real backup over that changed store: the changed one is kept, and launcher.log names it.
  ASSERT_EQ(restore(backup)["ok"], true);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(app_dir() / "backups"))
    if (e.path().extension() == ".db" && StoreFile(e.path()).text("SELECT store_name FROM store_profiles") == "بقالة من السجل")
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << "a backup of the replaced store";
  EXPECT_NE(file_text(app_dir() / "logs" / "launcher.log").find("kept in " + kept.front().string()), std::string::npos);
  port = start();
  EXPECT_EQ(json::parse(call(port, "GET", "/launcher/status").body)["store"]["store_name"], "بقالة الحي");
  EXPECT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);
  const HttpReply login = https_request(port, app_dir() / "ssl" / "root_ca.pem", login_call("owner", "owner-pass"));
  EXPECT_EQ(login.status, 200) << login.body;
}


// The installed headless program run apart from the test's other runs: its own input and answer
// files, started at once and answered when waited for, so that two of them can overlap.
class HeadlessRun {
 public:
  HeadlessRun(const std::vector<std::string>& argv, const fs::path& input, const fs::path& output) : output_(output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  HeadlessRun(const HeadlessRun&) = delete;
  HeadlessRun& operator=(const HeadlessRun&) = delete;
  ~HeadlessRun() { (void)wait(); }
  std::vector<json> wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::vector<json> answers;
    std::istringstream rows(file_text(output_));
    for (std::string row; std::getline(rows, row);) answers.push_back(json::parse(row));
    return answers;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

// The store file has one owner at a time. A second headless program starts the server while the
// first restores a large backup, at several moments: every sale answered 200 is in the store, which
// is the restored one when the restore answered true and the one it left otherwise. A backend
// started by hand on the store file, with a data folder of its own, keeps the restore, the wipe
// and a second backend off the file.
TEST_F(InstalledHeadless, EverySaleLandsInTheStoreTheRestoreAnswerNames) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  fs::path logo;
  ASSERT_NO_FATAL_FAILURE(make_store(port, logo));
  const HttpReply product = api(port, owner_token(port), "POST", "/products",
                                json{{"name", "خبز"}, {"barcode", "6291041500213"}, {"price", 2.5}, {"stock", 100000}});
  ASSERT_EQ(product.status, 200) << product.body;
  const std::int64_t bread = json::parse(product.body)["id"];
  // A backup of a store that has sold for years: large enough that its restore takes a while.
  const fs::path backup = backup_on_stick("zentill-backup-large.db");
  ASSERT_TRUE(fs::exists(backup));
  ASSERT_EQ(StoreFile(backup).exec("CREATE TABLE history(body BLOB); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
                                   "SELECT x + 1 FROM n WHERE x < 3000) INSERT INTO history SELECT randomblob(65536) FROM n"),
            "");

  const fs::path database = app_dir() / "data" / "zentill.db";
  const std::vector<std::string> env_args{"env", "XDG_DATA_HOME=" + xdg().string(), "ENABLE_TELEGRAM_POLLING=false",
                                          headless().string()};
  auto headless_run = [&](const std::string& name, const std::vector<std::string>& lines) {
    const fs::path input = home_.path() / (name + ".in");
    std::ofstream out(input);
    for (const auto& line : lines) out << line << "\n";
    out.close();
    return std::make_unique<HeadlessRun>(env_args, input, home_.path() / (name + ".out"));
  };
  const std::string restore_line =
      json{{"id", 1}, {"cmd", "restore_backup"}, {"args", {{"backupPath", backup.string()}}}}.dump();
  const std::string stop_before = "يجب إيقاف السيرفر قبل الاستعادة";
  int restored = 0;
  for (const auto moment : {0ms, 150ms, 600ms, 1500ms}) {
    SCOPED_TRACE("the start " + std::to_string(moment.count()) + " ms into the restore");
    const std::string before = "قبل الاستعادة " + std::to_string(moment.count());
    ASSERT_EQ(StoreFile(database).exec("UPDATE store_profiles SET store_name = '" + before + "'"), "");

    auto restoring = headless_run("restore", {restore_line});
    std::this_thread::sleep_for(moment);
    const auto started = headless_run("start", {R"({"id": 1, "cmd": "start_server", "args": {"port": 0}})"})->wait();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0]["ok"]["status"], "running") << started[0].dump();
    const std::uint16_t serving = started[0]["ok"]["port"];
    const std::string token = owner_token(serving);
    std::vector<std::string> sold;
    for (int i = 0; i < 12; ++i) {
      const std::string uuid = "desk-" + std::to_string(moment.count()) + "-" + std::to_string(i);
      const HttpReply sale = api(serving, token, "POST", "/invoices",
                                 json{{"items", {{{"product_id", bread}, {"quantity", 1}, {"price", 2.5}}}}, {"offline_uuid", uuid}});
      if (sale.status == 200) sold.push_back(uuid);
    }
    EXPECT_EQ(sold.size(), 12u);
    const auto answer = restoring->wait();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(run({R"({"id": 1, "cmd": "stop_server"})"}).at(0)["ok"]["status"], "stopped");

    StoreFile store(database);
    if (answer[0]["ok"] == true) {
      ++restored;
      EXPECT_EQ(store.text("SELECT store_name FROM store_profiles"), "بقالة الحي") << "the backup's store";
    } else {
      EXPECT_EQ(answer[0]["error"], stop_before) << answer[0].dump();
      EXPECT_EQ(store.text("SELECT store_name FROM store_profiles"), before) << "the store the refusal left";
    }
    for (const auto& uuid : sold)
      EXPECT_EQ(store.text("SELECT count(*) FROM invoices WHERE offline_uuid = '" + uuid + "'"), "1") << uuid;
  }
  EXPECT_GE(restored, 1) << "a start that comes during the restore waits for it";

  // A backend started by hand on the store file, with a data folder of its own.
  TempDir own{"zentill-installed-by-hand"};
  BackendProcess by_hand({{"DATABASE_URL", "sqlite:///" + database.string()}}, own.path());
  by_hand.program = installed_backend();
  ASSERT_TRUE(by_hand.start()) << by_hand.stderr_text();
  const HttpReply login = by_hand.request(login_call("owner", "owner-pass"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string hand_token = json::parse(login.body)["access_token"];
  const HttpReply sale = by_hand.request({"POST", "/invoices", {{"Authorization", "Bearer " + hand_token}, {"Content-Type", "application/json"}},
                                          json{{"items", {{{"product_id", bread}, {"quantity", 1}, {"price", 2.5}}}},
                                               {"offline_uuid", "by-hand-1"}}.dump()});
  ASSERT_EQ(sale.status, 200) << sale.body;
  const std::string name_before = StoreFile(database).text("SELECT store_name FROM store_profiles");
  const auto refused = run({restore_line, R"({"id": 2, "cmd": "reset_host_store_data"})",
                            R"({"id": 3, "cmd": "start_server", "args": {"port": 0}})"});
  EXPECT_EQ(refused.at(0)["error"], stop_before) << refused.at(0).dump();
  EXPECT_EQ(refused.at(1)["error"], "تعذر إيقاف السيرفر قبل مسح بيانات المتجر") << refused.at(1).dump();
  EXPECT_EQ(refused.at(2)["ok"]["status"], "error") << refused.at(2).dump();
  EXPECT_EQ(refused.at(2)["ok"]["error"], "ملف قاعدة البيانات يعمل عليه سيرفر آخر، أوقفه أولاً: " + database.string());
  EXPECT_EQ(by_hand.get("/health").status, 200);
  EXPECT_EQ(by_hand.stop(), 0) << by_hand.stderr_text();
  StoreFile store(database);
  EXPECT_EQ(store.text("SELECT store_name FROM store_profiles"), name_before);
  EXPECT_EQ(store.text("SELECT count(*) FROM invoices WHERE offline_uuid = 'by-hand-1'"), "1");
  EXPECT_TRUE(fs::exists(logo)) << "the wipe touched nothing";
}


// A backup brought from elsewhere may hold numbers the API never writes. Restored through the
// installed headless program, a store whose product is priced at -2^63 with a stock and a buying
// price of 2^63-1, and whose invoice and line total 2^63-1, is served by the installed sanitizer
// backend: the dashboard answers, every report and list answers or refuses the figure it cannot
// show, and the backend stays up with no sanitizer report.
TEST_F(InstalledHeadless, AStoreRestoredWithNumbersAtTheEdgesIsServedWithoutUndefinedArithmetic) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  fs::path logo;
  ASSERT_NO_FATAL_FAILURE(make_store(port, logo));
  std::string token = owner_token(port);
  const HttpReply product =
      api(port, token, "POST", "/products", json{{"name", "زيت"}, {"barcode", "6291041500213"}, {"price", 30}, {"stock", 50}});
  ASSERT_EQ(product.status, 200) << product.body;
  const std::int64_t oil = json::parse(product.body)["id"];
  const HttpReply sale =
      api(port, token, "POST", "/invoices", json{{"items", {{{"product_id", oil}, {"quantity", 2}, {"price", 30}}}}});
  ASSERT_EQ(sale.status, 200) << sale.body;
  const std::int64_t invoice = json::parse(sale.body)["id"];
  const fs::path backup = backup_on_stick("zentill-backup-edges.db");
  ASSERT_TRUE(fs::exists(backup));
  const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string least = std::to_string(std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(StoreFile(backup).exec("UPDATE products SET price = " + least + ", stock = " + most + ", buy_price = " + most +
                                   " WHERE id = " + std::to_string(oil) + "; UPDATE invoices SET total = " + most +
                                   ", final_total = " + most + " WHERE id = " + std::to_string(invoice) +
                                   "; UPDATE invoice_items SET subtotal = " + most + ", price = " + most +
                                   " WHERE invoice_id = " + std::to_string(invoice)),
            "");
  const json restored =
      run({json{{"id", 1}, {"cmd", "restore_backup"}, {"args", {{"backupPath", backup.string()}}}}.dump()}).at(0);
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  port = start();
  ASSERT_NE(port, 0);
  token = owner_token(port);

  const std::string today = "/reports/dashboard?preset=";
  const std::vector<std::string> dashboards{today + "today", today + "week", today + "month"};
  const std::vector<std::string> others{"/reports/daily", "/reports/returns-summary", "/reports/cashiers",
                                        "/reports/sales-insights", "/reports/inventory", "/reports/expiry?days=30",
                                        "/products", "/products/alerts", "/inventory/overview", "/inventory/stock",
                                        "/inventory/low-stock", "/invoices", "/invoices/" + std::to_string(invoice)};
  for (const auto& target : dashboards) {
    const HttpReply r = api(port, token, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  }
  for (const auto& target : others) {
    const HttpReply r = api(port, token, "GET", target);
    // The figure shown, or the refusal of a stored form the answer cannot show.
    EXPECT_TRUE(r.status == 200 || r.status == 500) << target << ": " << r.status << " " << r.body;
  }
  // A sale of the product whose stored numbers no decimal of its columns holds is refused, not stored.
  const HttpReply refused =
      api(port, token, "POST", "/invoices", json{{"items", {{{"product_id", oil}, {"quantity", 1}, {"price", 0}}}}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(call(port, "GET", "/health").status, 200) << "the backend stays up";
  const std::string log = file_text(app_dir() / "logs" / "backend.log");
  for (const char* report : {"runtime error", "AddressSanitizer", "UndefinedBehaviorSanitizer", "LeakSanitizer"})
    EXPECT_EQ(log.find(report), std::string::npos) << report << " in the backend's log:\n" << log;
}



// The restores a store's move asks of the installed headless program: a backup of another user
// name or PC, a logo of the longest name, a schema of many tables, a backup out of reach.
class InstalledRestore : public InstalledHeadless {
 protected:
  [[nodiscard]] fs::path database() const { return app_dir() / "data" / "zentill.db"; }
  [[nodiscard]] fs::path stick() const { return home_.path() / "stick"; }

  // A store with its logo, its backup made and its server stopped: the backup's path.
  fs::path backed_up_store(fs::path& logo) {
    const std::uint16_t port = start();
    EXPECT_NE(port, 0);
    make_store(port, logo);
    const json made = run({R"({"id": 1, "cmd": "create_backup"})"}).at(0);
    EXPECT_TRUE(made["ok"].is_string()) << made.dump();
    EXPECT_EQ(run({R"({"id": 1, "cmd": "stop_server"})"}).at(0)["ok"]["status"], "stopped");
    return made["ok"].is_string() ? fs::path(made["ok"].get<std::string>()) : fs::path();
  }
  // The backup and its logos copied to a stick.
  fs::path on_stick(const fs::path& backup) {
    fs::remove_all(stick());
    fs::create_directories(stick());
    const fs::path copy = stick() / backup.filename();
    fs::copy_file(backup, copy);
    fs::copy(logos_beside(backup), logos_beside(copy), fs::copy_options::recursive);
    return copy;
  }
  // The restore's answer, the program run after `prefix` (none: as it is).
  json restore(const fs::path& file, const std::vector<std::string>& prefix = {}) {
    const fs::path input = home_.path() / "restore-input";
    std::ofstream(input) << json{{"id", 1}, {"cmd", "restore_backup"}, {"args", {{"backupPath", file.string()}}}}.dump() << "\n";
    std::vector<std::string> command = prefix;
    for (const std::string& part : {std::string("env"), "XDG_DATA_HOME=" + xdg().string(), std::string("/bin/sh"), std::string("-c"),
                                    std::string("exec \"$0\" < \"$1\""), headless().string(), input.string()})
      command.push_back(part);
    const std::string text = testing::run_program(command);
    const auto answer = json::parse(text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << text;
    return answer;
  }
  // The logo paths the store names: its profile's and its setting's.
  static std::pair<std::string, std::string> logo_paths_of(const fs::path& file) {
    StoreFile db(file);
    return {db.text("SELECT logo_path FROM store_profiles"), db.text("SELECT value FROM system_settings WHERE key = 'store_logo_path'")};
  }
};

// A store set up under another user name: its backup names the logo in that account's folder.
// Restored here, the logo is in this account's logo folder and the store names it there, so the
// backend serves it.
TEST_F(InstalledRestore, AnotherAccountsBackupBringsItsLogoIntoThisAccountsFolder) {
  fs::path logo;
  const fs::path backup = backed_up_store(logo);
  ASSERT_FALSE(backup.empty());
  const fs::path copy = on_stick(backup);
  const std::string theirs = "/home/olduser/.local/share/com.zentill.launcher/uploads/logo/old-shop.png";
  ASSERT_EQ(StoreFile(copy).exec("UPDATE store_profiles SET logo_path = '" + theirs + "'; UPDATE system_settings SET value = '" +
                                 theirs + "' WHERE key = 'store_logo_path'"),
            "");
  fs::rename(logos_beside(copy) / "logo" / "shop.png", logos_beside(copy) / "logo" / "old-shop.png");
  fs::remove(logo);

  ASSERT_EQ(restore(copy)["ok"], true);
  const fs::path ours = app_dir() / "uploads" / "logo" / "old-shop.png";
  EXPECT_EQ(file_text(ours), kPng);
  EXPECT_EQ(logo_paths_of(database()), std::make_pair(ours.string(), ours.string()));
  EXPECT_EQ(logo_paths_of(copy), std::make_pair(theirs, theirs)) << "the stick's file is only read";
  const std::uint16_t port = start();
  EXPECT_EQ(json::parse(call(port, "GET", "/launcher/status").body)["store"]["store_name"], "بقالة الحي");
  EXPECT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);
}

// A logo saved under a name of 250 bytes: the backup keeps it and the wiped store comes back whole
// with it, the backend serving it again.
TEST_F(InstalledRestore, ALogoOfTheLongestNameComesBackWhole) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  fs::path logo;
  ASSERT_NO_FATAL_FAILURE(make_store(port, logo));
  const std::string name = std::string(246, 'l') + ".png";
  const json saved = run({json{{"id", 1}, {"cmd", "save_logo_file"}, {"args", {{"fileName", name}, {"bytes", kPngBytes}}}}.dump()}).at(0);
  ASSERT_TRUE(saved["ok"].is_string()) << saved.dump();
  const fs::path long_logo = saved["ok"].get<std::string>();
  ASSERT_EQ(long_logo.filename(), name);
  ASSERT_EQ(call(port, "PUT", "/launcher/store-profile", json{{"logo_path", long_logo.string()}}).status, 200);
  ASSERT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);

  const auto wiped = run({R"({"id": 1, "cmd": "create_backup"})", R"({"id": 2, "cmd": "reset_host_store_data"})"});
  ASSERT_TRUE(wiped.at(0)["ok"].is_string()) << wiped.at(0).dump();
  ASSERT_EQ(wiped.at(1)["ok"], true) << wiped.at(1).dump();
  EXPECT_EQ(file_text(logos_beside(wiped.at(0)["ok"].get<std::string>()) / "logo" / name), kPng);
  ASSERT_FALSE(fs::exists(long_logo));
  ASSERT_EQ(run({R"({"id": 1, "cmd": "stop_server"})"}).at(0)["ok"]["status"], "stopped");

  ASSERT_EQ(restore(wiped.at(0)["ok"].get<std::string>())["ok"], true);
  EXPECT_EQ(file_text(long_logo), kPng);
  EXPECT_EQ(entries_under(app_dir() / "uploads"), (std::vector<std::string>{"logo", "logo/" + name}));
  port = start();
  EXPECT_EQ(json::parse(call(port, "GET", "/launcher/status").body)["store"]["store_name"], "بقالة الحي");
  EXPECT_EQ(call(port, "GET", "/launcher/store-logo").body, kPng);
}

// A backup of 20 000 tables beside the store's is judged within seconds, its schema in one pass.
TEST_F(InstalledRestore, AWideSchemaIsJudgedWithinSeconds) {
  fs::path logo;
  const fs::path backup = backed_up_store(logo);
  ASSERT_FALSE(backup.empty());
  const fs::path copy = on_stick(backup);
  ASSERT_EQ(StoreFile(copy).exec("PRAGMA journal_mode=DELETE"), "");
  ASSERT_EQ(zentill::launcher::testing::add_empty_tables(copy, 20000), "");
  ASSERT_EQ(StoreFile(copy).text("PRAGMA integrity_check"), "ok");
  const auto began = std::chrono::steady_clock::now();
  const json answer = restore(copy);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(StoreFile(database()).text("SELECT count(*) FROM sqlite_schema WHERE substr(name, 1, 5) = 'wide_'"), "20000");
}

// A backup inside a folder this user may not enter exists: the refusal says so in the system's
// words, never that it is missing, and changes nothing. Root's bypass of a folder's mode is given
// up for the run, so the folder's mode is what is checked.
TEST_F(InstalledRestore, AnUnreachableBackupIsNotCalledMissing) {
  fs::path logo;
  const fs::path backup = backed_up_store(logo);
  ASSERT_FALSE(backup.empty());
  const std::string store_bytes = file_text(database());
  const fs::path locked = stick() / "locked";
  fs::create_directories(locked);
  fs::copy_file(backup, locked / backup.filename());
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  std::vector<std::string> as_a_user;
  if (::geteuid() == 0)
    as_a_user = {"setpriv", "--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search", "--"};
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {locked / backup.filename(), "Permission denied (os error 13)"},
      {stick() / "zentill-backup-1.db", "ملف النسخة الاحتياطية غير موجود"},
  };
  for (const auto& c : cases) {
    const json answer = restore(c.path, as_a_user);
    EXPECT_EQ(answer["error"], c.text) << c.path << ": " << answer.dump();
    EXPECT_EQ(file_text(database()), store_bytes) << c.path;
    EXPECT_EQ(file_text(logo), kPng) << c.path;
  }
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace zentill::e2e
