// What an invoice PDF costs: one 50-line invoice built in process on one thread and on 8 threads
// (the limit), then POST /invoices/{id}/send-telegram-pdf from 8 concurrent HTTPS clients against
// the release backend and the fake Bot API, with GET / answered alone and during that load.
// Prints figures; passes or fails on none.
#include "store/database.hpp"
#include "services/sale/invoice_pdf.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"
#include "support/pos_shop.hpp"

#include "figures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace zentill;
using bench::Clock;
using bench::ms_since;
using bench::percentile;
using Json = nlohmann::ordered_json;

namespace {

// The totals agree with the lines: 50 subtotals of 25.0 make 1250, and with discount 0 the final
// total is 1250 too. Quantities cycle through 2, 3 and 1.
Json fifty_line_invoice() {
  Json items = Json::array();
  for (int i = 1; i <= 50; ++i)
    items.push_back({{"quantity", i % 3 + 1}, {"product_unit", "قطعة"}, {"price", 12.5}, {"subtotal", 25.0},
                     {"product_name", "منتج تجريبي رقم " + std::to_string(i)}, {"product_id", i}});
  return {{"id", 1},       {"created_at", "2025-03-15T10:05:00"}, {"cashier_name", "سارة"},
          {"customer_name", "محمد علي"}, {"customer_phone", "0599123456"},   {"payment_method", "cash"},
          {"total", 1250}, {"discount", 0},                        {"final_total", 1250},
          {"items", items}};
}

// PDFs per second with `threads` threads building `per_thread` each.
double builds_per_second(const Json& invoice, const launcher_service::StoreBranding& branding, int threads,
                         int per_thread) {
  // The clock starts before the threads exist and is read after the last join, so starting and
  // joining them counts in the rate. More builds per thread make that share smaller.
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  // The threads share the invoice and branding by reference and only read them; joining the pool
  // before returning keeps those references valid.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) invoice_pdf::build_invoice_pdf(invoice, branding);
    });
  for (auto& th : pool) th.join();
  // With 8 threads of 40 builds done in 2000 ms this gives 320 / 2.0 = 160 PDFs per second.
  return threads * per_thread / (ms_since(start) / 1000.0);
}

}  // namespace

int main() {
  // ROUNDS sets the builds on one thread, the builds of each of the 8 threads and the requests of
  // each client: 40 means 40, 320 and 320. It must be at least 1, because the mean below divides
  // by the number of runs.
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 40;
  const Json invoice = fifty_line_invoice();
  const launcher_service::StoreBranding branding{std::string("متجر النور"), std::string("ILS"), {},
                                                 std::string("0599000111"), std::string("رام الله")};
  const std::string sample = invoice_pdf::build_invoice_pdf(invoice, branding);  // fonts found, warm
  // The page count later turns the server's PDFs per second into pages per second.
  const int pages = std::stoi(testing::PdfReader(sample).info("Pages"));

  std::vector<double> one;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    invoice_pdf::build_invoice_pdf(invoice, branding);
    one.push_back(ms_since(start));
  }
  const double limit_rate = builds_per_second(invoice, branding, 8, rounds);
  std::printf("50-line invoice PDF: %d pages, %zu bytes\n", pages, sample.size());
  // With 40 runs the p99 index is 39 (0.99 * 40 = 39.6, cut down), so it is the slowest build.
  std::printf("in process, 1 thread   %8.2f ms per PDF (p50 %.2f, p99 %.2f)\n",
              [&] { double s = 0; for (double v : one) s += v; return s / static_cast<double>(one.size()); }(),
              percentile(one, 0.5), percentile(one, 0.99));
  std::printf("in process, 8 threads  %8.1f PDFs/s  (limit)\n", limit_rate);

  // The real server: a shop with one 50-line invoice sold to an activated customer.
  testing::FakeBotApi bot;
  // The bot and the folder are declared before the backend, so they are destroyed after it and
  // outlive its use of them.
  e2e::TempDir dir;
  testing::Shop shop(dir.path());
  std::vector<std::pair<std::int64_t, std::string>> lines;
  for (int i = 1; i <= 50; ++i) lines.emplace_back(shop.add_product("منتج تجريبي رقم " + std::to_string(i), false), "2");
  const auto id = shop.add_invoice(shop.id("cash1"), "2025-03-15 10:05:00", std::string("محمد علي"), true, lines);
  // This is the same number as in the customer row inserted next, so invoice and customer agree on
  // phone as well as name.
  shop.exec("UPDATE invoices SET customer_phone = '0599123456' WHERE id = ?", id);
  shop.exec(
      "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status) VALUES "
      "('محمد علي', '0599123456', '777001', 'activated')");
  e2e::BackendProcess backend({{"ZENTILL_TELEGRAM_API_BASE", bot.base_url()}, {"TELEGRAM_BOT_TOKEN", "1:bench"}},
                              dir.path());
  if (!backend.start()) {
    std::fprintf(stderr, "backend did not start: %s\n", backend.stderr_text().c_str());
    return 1;
  }
  const e2e::HttpReply login = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                "username=cash1&password=cash1-pass"});
  // The login status is not looked at: a body that is not JSON, or has no access_token string,
  // throws here and ends the run.
  const std::string token = Json::parse(login.body)["access_token"];
  const e2e::HttpCall send{"POST", "/invoices/" + std::to_string(id) + "/send-telegram-pdf",
                           {{"Authorization", "Bearer " + token}}, ""};

  auto root_latencies = [&](int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      backend.get("/");
      out.push_back(ms_since(start));
    }
    return out;
  };
  const auto root_alone = root_latencies(200);

  // Guards sends alone. The failure count is atomic, and root_loaded is written by the prober only
  // and read after its join.
  std::mutex mutex;
  std::vector<double> sends;
  std::atomic<int> failures{0};
  std::atomic<bool> loaded{true};
  std::vector<double> root_loaded;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        const auto r = backend.request(send);
        // Taken before the lock, so waiting for another client's push is not counted as latency.
        // Failed replies are timed and kept too, and so enter the rate and percentiles.
        const double ms = ms_since(t0);
        if (r.status != 200) ++failures;
        std::lock_guard lock(mutex);
        sends.push_back(ms);
      }
    });
  std::thread prober([&] {
    while (loaded) {
      const auto t0 = Clock::now();
      backend.get("/");
      root_loaded.push_back(ms_since(t0));
    }
  });
  for (auto& th : clients) th.join();
  // Read before the prober is stopped, so its last GET / does not lengthen the measured time. The
  // backend stops only once no thread uses it.
  const double seconds = ms_since(start) / 1000.0;
  loaded = false;
  prober.join();
  backend.stop();

  const double rate = static_cast<double>(sends.size()) / seconds;
  std::printf("send-telegram-pdf, 8 HTTPS clients: %6.1f PDFs/s, %6.1f pages/s, p50 %.1f ms, p99 %.1f ms (%d failed)\n",
              rate, rate * pages, percentile(sends, 0.5), percentile(sends, 0.99), failures.load());
  // For example, 320 sends in 4 s are 80 PDFs/s; against a limit of 160 the ratio is 0.50.
  std::printf("ratio server/limit     %8.2f\n", rate / limit_rate);
  std::printf("GET / p99              %8.2f ms alone, %.2f ms during the load (%zu probes)\n",
              percentile(root_alone, 0.99), percentile(root_loaded, 0.99), root_loaded.size());
  return 0;
}
