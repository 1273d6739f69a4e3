#include "process/process_support.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <stdexcept>

namespace zentill::launcher::testing {

namespace {

bool bindable_everywhere(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the backend listens on every address
  addr.sin_port = htons(port);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up here): the backends the other tests start on
// PORT=0, and every client's own end, are given ports from that range, so none of them can take
// the port between this check and the program's start. The lock files are shared by every
// checkout's tests on this machine, in the system's temporary folder.
PortLease::PortLease() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zentill-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 01777);  // shared by the tests of every account, as /tmp is
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const std::string file = (folder / std::to_string(port)).string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Another lease holds it: its test may not have started its program yet.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable_everywhere(port)) {
      ::close(fd);
      continue;
    }
    lock_fd_ = fd;
    port_ = port;
    return;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

PortLease::~PortLease() { ::close(lock_fd_); }  // releases the lock

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) throw std::runtime_error("getsockname");
  return ntohs(addr.sin_port);
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("no port to hold closed");
  }
  port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // istream::read turns a failed read (a /proc file whose process has just ended) into an
  // ended stream, where a stream-buffer iterator throws.
  std::string out;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) out.append(buffer, static_cast<std::size_t>(in.gcount()));
  return out;
}

bool process_gone(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

std::map<std::string, std::string> environ_of(std::uint32_t pid) {
  std::map<std::string, std::string> out;
  std::string all = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream in(all);
  for (std::string entry; std::getline(in, entry, '\0');) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string headless_call(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

HeadlessRun run_headless(const std::filesystem::path& program, const std::filesystem::path& xdg,
                         const std::vector<std::string>& lines) {
  char in_name[] = "/tmp/zentill-headless-in-XXXXXX";
  char out_name[] = "/tmp/zentill-headless-out-XXXXXX";
  int in_fd = ::mkstemp(in_name);
  int out_fd = ::mkstemp(out_name);
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  (void)::write(in_fd, input.data(), input.size());
  ::close(in_fd);
  ::close(out_fd);
  std::string command = "XDG_DATA_HOME=" + shell_quote(xdg.string()) + " " + shell_quote(program.string()) + " < " +
                        in_name + " > " + out_name;
  int rc = std::system(command.c_str());
  HeadlessRun run;
  run.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream output(read_text(out_name));
  for (std::string line; std::getline(output, line);) run.answers.push_back(nlohmann::json::parse(line));
  ::unlink(in_name);
  ::unlink(out_name);
  return run;
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpsAnswer https_get(std::uint16_t port, const std::filesystem::path& ca_file, const std::string& target) {
  HttpsAnswer answer;
  CURL* curl = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace zentill::launcher::testing
