#pragma once
// Helpers of the process tests: running the headless launcher, HTTPS verified against the
// backend's own root certificate, free ports, and looking at real processes.
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zentill::launcher::testing {

// A port below the kernel's ephemeral range, for a program that must be told one (a wizard's
// field, a tool without port 0): free when taken, and held for the lease's life under a lock that
// every lease of every test on this machine takes, so no two tests are handed the same port.
class PortLease {
 public:
  PortLease();
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int lock_fd_ = -1;
  std::uint16_t port_ = 0;
};
// A port of the kernel's choosing that the test holds bound to every address without listening:
// a connection to it is refused, and no other program can take it while the test holds it.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
// The port a socket is bound to.
std::uint16_t bound_port(int fd);
bool process_gone(std::uint32_t pid);  // ended (or only a zombie left)
std::map<std::string, std::string> environ_of(std::uint32_t pid);
std::string read_text(const std::filesystem::path& file);
std::string shell_quote(const std::string& text);

struct HeadlessRun {
  int exit_code = -1;
  std::vector<nlohmann::json> answers;  // one per output line
};
// One input line of the headless launcher.
std::string headless_call(const nlohmann::json& id, const std::string& cmd,
                          const nlohmann::json& args = nlohmann::json::object());
// Runs `program` with `lines` on standard input and XDG_DATA_HOME set; parses each output line.
HeadlessRun run_headless(const std::filesystem::path& program, const std::filesystem::path& xdg_data_home,
                         const std::vector<std::string>& lines);

struct HttpsAnswer {
  long status = 0;
  std::string body;
  std::string error;
};
HttpsAnswer https_get(std::uint16_t port, const std::filesystem::path& ca_file, const std::string& target);

}  // namespace zentill::launcher::testing
