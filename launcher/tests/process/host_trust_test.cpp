// A client PC and two real backends, each with its own root: the client learns a host's root
// fingerprint, keeps the root only when the owner confirms exactly that fingerprint, trusts the
// host from then on, and calls a host whose certificate leads elsewhere changed. Refused, silent
// and foreign hosts are told apart.
#include "commands/host_trust.hpp"
#include "process/process_support.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fingerprint as the openssl tool prints it, as an owner could check it by hand.
std::string openssl_fingerprint(const fs::path& pem) {
  std::string out;
  FILE* pipe = ::popen(("openssl x509 -noout -fingerprint -sha256 -in " + shell_quote(pem.string())).c_str(), "r");
  char buf[512];
  std::size_t n;
  while (pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe != nullptr) ::pclose(pipe);
  auto eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HostTrustTest : public ::testing::Test {
 protected:
  TempDir tmp{"zentill-host-trust"};
  fs::path host_a = tmp.path() / "host a";
  fs::path host_b = tmp.path() / "host b";
  fs::path client = tmp.path() / "client";
  std::uint16_t port_a = 0, port_b = 0;

  void SetUp() override {
    port_a = start(host_a);
    port_b = start(host_b);
  }
  void TearDown() override {
    for (const auto& home : {host_a, host_b}) run_headless(ZENTILL_HEADLESS_BIN, home, {headless_call(0, "stop_server")});
  }

  // On a port the backend binds (0) and the answer names.
  static std::uint16_t start(const fs::path& home) {
    auto run = run_headless(ZENTILL_HEADLESS_BIN, home, {headless_call(1, "start_server", {{"port", 0}})});
    EXPECT_EQ(run.answers.at(0)["ok"]["status"], "running") << run.answers.at(0).dump();
    return run.answers.at(0)["ok"]["port"].get<std::uint16_t>();
  }
  static fs::path root_of(const fs::path& home) { return home / "com.zentill.launcher" / "ssl" / "root_ca.pem"; }

  json on_client(const std::string& cmd, const json& args = json::object()) {
    auto run = run_headless(ZENTILL_HEADLESS_BIN, client, {headless_call(1, cmd, args)});
    EXPECT_EQ(run.answers.size(), 1u) << cmd;
    return run.answers.empty() ? json() : run.answers[0];
  }
  fs::path kept() const { return client / "com.zentill.launcher" / "config" / "trusted-hosts" / "127.0.0.1.pem"; }
};

TEST_F(HostTrustTest, TheConfirmedRootIsKeptAndTrustedAndAnotherRootAsksAgain) {
  const std::string url_a = "https://127.0.0.1:" + std::to_string(port_a);
  const std::string url_b = "https://127.0.0.1:" + std::to_string(port_b) + "/";
  const std::string fp_a = openssl_fingerprint(root_of(host_a));
  const std::string fp_b = openssl_fingerprint(root_of(host_b));
  ASSERT_EQ(fp_a.size(), 95u) << fp_a;
  ASSERT_NE(fp_a, fp_b);

  // The host's own server details show the same fingerprint.
  auto own = run_headless(ZENTILL_HEADLESS_BIN, host_a, {headless_call(1, "host_root_fingerprint")});
  EXPECT_EQ(own.answers.at(0)["ok"], fp_a);

  auto first = on_client("check_host", {{"baseUrl", url_a}});
  EXPECT_EQ(first["ok"], (json{{"state", "untrusted"}, {"host", "127.0.0.1"}, {"fingerprint", fp_a},
                                {"stored_fingerprint", nullptr}, {"error", nullptr}}))
      << first.dump();

  // Another fingerprint than the one the host offers is never kept.
  auto wrong = on_client("trust_host", {{"baseUrl", url_a}, {"fingerprint", fp_b}});
  EXPECT_EQ(wrong["error"], "تغيرت شهادة السيرفر المضيف قبل التأكيد. راجع البصمة الجديدة ثم أكد مرة أخرى.");
  EXPECT_FALSE(fs::exists(kept()));

  auto trusted = on_client("trust_host", {{"baseUrl", url_a}, {"fingerprint", fp_a}});
  EXPECT_EQ(trusted["ok"]["state"], "trusted") << trusted.dump();
  EXPECT_EQ(trusted["ok"]["stored_fingerprint"], fp_a);
  EXPECT_EQ(read_text(kept()), read_text(root_of(host_a)));
  struct stat st{};
  ASSERT_EQ(::stat(kept().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = on_client("check_host", {{"baseUrl", url_a + "/frontend-react/"}});
  EXPECT_EQ(again["ok"]["state"], "trusted") << again.dump();
  EXPECT_EQ(again["ok"]["fingerprint"], fp_a);

  // Host B on the same address: its certificate leads to another root.
  auto changed = on_client("check_host", {{"baseUrl", url_b}});
  EXPECT_EQ(changed["ok"]["state"], "changed") << changed.dump();
  EXPECT_EQ(changed["ok"]["fingerprint"], fp_b);
  EXPECT_EQ(changed["ok"]["stored_fingerprint"], fp_a);
  EXPECT_EQ(read_text(kept()), read_text(root_of(host_a))) << "a look changes nothing kept";
  auto replaced = on_client("trust_host", {{"baseUrl", url_b}, {"fingerprint", fp_b}});
  EXPECT_EQ(replaced["ok"]["state"], "trusted") << replaced.dump();
  EXPECT_EQ(read_text(kept()), read_text(root_of(host_b)));
  EXPECT_EQ(on_client("check_host", {{"baseUrl", url_a}})["ok"]["state"], "changed");
}

TEST_F(HostTrustTest, RefusedSilentAndForeignHostsAreToldApart) {
  const ClosedPort held;
  const std::uint16_t closed = held.port();
  auto refused = on_client("check_host", {{"baseUrl", "https://127.0.0.1:" + std::to_string(closed)}});
  EXPECT_EQ(refused["ok"]["state"], "refused") << refused.dump();
  EXPECT_NE(refused["ok"]["error"].get<std::string>().find("(os error 111)"), std::string::npos);
  EXPECT_EQ(on_client("check_host", {{"baseUrl", "http://127.0.0.1:" + std::to_string(closed)}})["ok"]["state"], "refused");

  // Accepts the connection and never speaks: the look gives up after its limit.
  int silent = listen_loopback(0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto began = std::chrono::steady_clock::now();
  auto quiet = on_client("check_host", {{"baseUrl", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  EXPECT_EQ(quiet["ok"]["state"], "failed") << quiet.dump();
  EXPECT_NE(quiet["ok"]["error"].get<std::string>().find("TLS handshake failed"), std::string::npos) << quiet.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ::close(silent);
  EXPECT_EQ(on_client("check_host", {{"baseUrl", "http://127.0.0.1:" + std::to_string(port_a)}})["ok"]["state"], "plain");

  // Under a name its certificate does not carry, no root is offered for confirmation.
  auto named = on_client("check_host", {{"baseUrl", "https://127.0.0.2:" + std::to_string(port_a)}});
  EXPECT_EQ(named["ok"]["state"], "failed") << named.dump();
  EXPECT_EQ(named["ok"]["fingerprint"], nullptr);
  EXPECT_EQ(on_client("trust_host", {{"baseUrl", "https://127.0.0.2:" + std::to_string(port_a)}, {"fingerprint", openssl_fingerprint(root_of(host_a))}})["ok"]["state"],
            "failed");
  EXPECT_FALSE(fs::exists(client / "com.zentill.launcher" / "config" / "trusted-hosts" / "127.0.0.2.pem"));

  EXPECT_EQ(on_client("check_host", {{"baseUrl", "https://a@127.0.0.1"}})["error"], "عنوان السيرفر المضيف غير صالح.");

  // A TLS server that is no host of ours (the openssl tool's status page): the owner is told in
  // Arabic that it hands out no root, and nothing is offered for confirmation.
  const fs::path key = tmp.path() / "other.key", cert = tmp.path() / "other.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.2 -keyout " +
                         shell_quote(key.string()) + " -out " + shell_quote(cert.string()) + " >/dev/null 2>&1").c_str()),
            0);
  const PortLease lease;  // the openssl tool is told its port
  const std::string port = std::to_string(lease.port());
  const std::string accept = "127.0.0.2:" + port;
  std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", accept,
                                   "-cert", cert.string(), "-key", key.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(::posix_spawnp(&server, "openssl", nullptr, nullptr, argv.data(), environ), 0);
  // Listening once a connection is taken.
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); !up && std::chrono::steady_clock::now() < end;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto other = up ? on_client("check_host", {{"baseUrl", "https://" + accept}}) : json();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(up) << "openssl s_server on " << accept;
  EXPECT_EQ(other["ok"]["state"], "failed") << other.dump();
  EXPECT_EQ(other["ok"]["error"], kHostOffersNoRoot) << other.dump();
  EXPECT_EQ(other["ok"]["fingerprint"], nullptr);
}

}  // namespace
}  // namespace zentill::launcher::testing
