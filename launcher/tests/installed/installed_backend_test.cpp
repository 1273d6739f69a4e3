// The installed tree on a shop PC, where the build machine's checkout does not exist: this build
// installed into a temporary prefix, and its backend run in a mount namespace of its own with an
// empty folder over the checkout and over the build tree. A store, a product and a sale made over
// its HTTPS API, and the sale's invoice PDF (delivered to the customer's chat on the stand-in Bot
// API) carries the system logo, read from the installed tree alone.
#include "support/api_calls.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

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

}  // namespace
}  // namespace zentill::e2e
