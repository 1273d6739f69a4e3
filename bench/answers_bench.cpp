// Large answers and long Bot API answers against the release backend.
//   answers_bench csv <db>     GET /invoices/export/csv of every invoice in <db> (a copy is served):
//                              its size, time, and the resident memory it adds (peak during the
//                              request over the resident memory before it)
//   answers_bench polling [n]  one getUpdates answer of n updates (default 5 000) from the fake Bot
//                              API while GET / is asked back to back: how long the handling took
//                              and GET /'s latency meanwhile, next to GET / alone
// Prints figures; passes or fails on none.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"

#include "figures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zentill;
using bench::Clock;
using bench::ms_since;
using bench::percentile;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "e2e-test-secret-0123456789abcdef0123456789abcdef";  // BackendProcess's

long status_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Resets the peak resident size the kernel keeps for the process (VmHWM) to its current size.
bool reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

std::string admin_token() {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(2))
                       .count();
  return auth_service::detail::_sign_token({{"sub", "1"}, {"role", "admin"}, {"exp", exp}}, kSecret);
}

int csv(const std::string& source) {
  e2e::TempDir dir;
  const auto db = dir.path() / "shop.db";
  std::filesystem::copy_file(source, db);
  e2e::BackendProcess backend({{"DATABASE_URL", "sqlite:///" + db.string()}, {"APP_TIMEZONE", "Asia/Jerusalem"}});
  if (!backend.start()) {
    std::fprintf(stderr, "the backend did not start:\n%s\n", backend.stderr_text().c_str());
    return 1;
  }
  const e2e::HttpCall call{"GET", "/invoices/export/csv", {{"Authorization", "Bearer " + admin_token()}}, {}};
  backend.request(call);  // warm: the file's pages are read once
  std::printf("%-34s %10s %10s %12s %12s\n", "run", "bytes", "ms", "RSS KiB", "added KiB");
  long worst = 0;
  for (int run = 1; run <= 3; ++run) {
    const long before = status_kib(backend.pid(), "VmRSS");
    const bool reset = reset_peak(backend.pid());
    const auto t0 = Clock::now();
    const e2e::HttpReply reply = backend.request(call);
    const double ms = ms_since(t0);
    const long peak = status_kib(backend.pid(), "VmHWM");
    if (reply.status != 200) {
      std::fprintf(stderr, "the export answered %d\n", reply.status);
      return 1;
    }
    const long added = reset ? peak - before : -1;
    worst = std::max(worst, added);
    std::printf("%-34s %10zu %10.1f %12ld %12ld\n", ("invoice export, run " + std::to_string(run)).c_str(),
                reply.body.size(), ms, before, added);
  }
  std::printf("invoice export adds at most %ld KiB of resident memory (goal <= 20480)\n", worst);
  backend.stop();
  return 0;
}

int polling(int count) {
  testing::FakeBotApi bot;
  // The first call at start-up confirms the backlog; the second gets the long answer.
  bot.script("getUpdates", {200, R"({"ok":true,"result":[]})"});
  Json updates = Json::array();
  for (int i = 1; i <= count; ++i) {
    const std::string text = i % 10 == 0 ? "/start NO-SUCH-TOKEN-" + std::to_string(i) : "hello " + std::to_string(i);
    updates.push_back({{"update_id", i},
                       {"message", {{"message_id", i}, {"text", text}, {"chat", {{"id", 5000 + i}}}, {"from", {{"username", "c"}}}}}});
  }
  bot.script("getUpdates", {200, Json{{"ok", true}, {"result", updates}}.dump()});

  e2e::BackendProcess backend({{"ENABLE_TELEGRAM_POLLING", "true"},
                               {"TELEGRAM_BOT_TOKEN", "123456:bench-token"},
                               {"ZENTILL_TELEGRAM_API_BASE", bot.base_url()}});
  if (!backend.start()) {
    std::fprintf(stderr, "the backend did not start:\n%s\n", backend.stderr_text().c_str());
    return 1;
  }
  // GET / alone first, then while the answer is handled: from the second getUpdates until the
  // third (which comes one pause after the last update).
  std::vector<double> alone;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    backend.get("/");
    alone.push_back(ms_since(t0));
  }
  std::atomic<bool> stop{false};
  std::vector<std::pair<Clock::time_point, double>> probes;  // start and latency of each GET /
  std::thread probe([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      backend.get("/");
      probes.emplace_back(t0, ms_since(t0));
    }
  });
  const auto start = Clock::now();
  while (bot.requests("getUpdates").size() < 2 && ms_since(start) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto answered = Clock::now();
  while (bot.requests("getUpdates").size() < 3 && ms_since(start) < 600000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double handling = ms_since(answered);
  const auto handled = Clock::now();
  stop = true;
  probe.join();
  std::vector<double> during;  // the requests that overlapped the handling
  for (const auto& [t0, ms] : probes) {
    if (t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)) >= answered &&
        t0 <= handled) {
      during.push_back(ms);
    }
  }
  const auto polls = bot.requests("getUpdates");
  const Json last = polls.size() >= 3 ? polls[2].json : Json();
  std::printf("%d updates in one answer: handled in %.0f ms (up to the next poll, one 1 s pause included);"
              " next offset %s\n",
              count, handling, last.is_object() && last.contains("offset") ? last["offset"].dump().c_str() : "none");
  std::printf("GET / alone:            %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", alone.size(),
              percentile(alone, 0.5), percentile(alone, 0.99), percentile(alone, 1.0));
  std::printf("GET / while handling:   %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal: under 50 ms)\n",
              during.size(), percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0));
  backend.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "csv" && argc == 3) return csv(argv[2]);
  if (cmd == "polling") return polling(argc > 2 ? std::stoi(argv[2]) : 5000);
  std::fprintf(stderr, "usage: answers_bench csv <db> | polling [updates]\n");
  return 2;
}
