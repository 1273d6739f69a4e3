// Long answers and what they hold: a reader that keeps taking bytes gets the whole answer however
// long it takes, one that stops is cut; the temporary files long answers are spilled to are
// bounded (their bytes in all and per address, their descriptors beside the connections'), and a
// temporary folder that is missing or full never fails a read with 500.
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A catalog whose list is some megabytes long.
void seed_products(testing::Shop& shop, int count) {
  shop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO products (name, name_en, barcode, price, buy_price, stock, min_stock, unit, is_weighted, "
            "is_sellable, is_active, created_at, updated_at) "
            "SELECT 'منتج طويل الاسم للاختبار رقم ' || i, 'A long product name for the test ' || i, "
            "printf('2%012d', i), 12.5, 10.25, 100, 5, 'قطعة', 0, 1, 1, '2026-01-01 10:00:00.000000', "
            "'2026-01-01 10:00:00.000000' FROM n");
}

// `count` paid invoices of cash1 in `month` (YYYY-MM).
void seed_invoices(testing::Shop& shop, int count, const std::string& month) {
  shop.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                ") INSERT INTO invoices (cashier_id, customer_name, payment_method, total, discount, tax_rate, "
                "tax_amount, final_total, is_cancelled, is_paid, is_returned, returned_amount, created_at) "
                "SELECT ?, 'زبون رقم ' || i, 'cash', '100.00', '0.00', '0.00', '0.00', '100.00', 0, 1, 0, '0.00', "
                "'" + month + "-10 10:00:00.000000' FROM n",
            shop.id("cash1"));
}

HttpCall authorized(const std::string& target, const std::string& token) {
  return {"GET", target, {{"Authorization", "Bearer " + token}}, {}};
}

std::string request_text(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The unlinked temporary files the server holds open.
int spilled_files(int pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(entry.path(), lec).string();
    if (target.find("(deleted)") != std::string::npos || target.find("/#") != std::string::npos) ++count;
  }
  return count;
}

// A reader that sends its request, reads the answer's head and then stops reading.
struct StoppedReader {
  StoppedReader(const BackendProcess& backend, const std::string& request, const std::string& source = {})
      : talk(backend.port(), backend.root_ca(), source) {
    sent = talk.send(request);
    head = talk.read_until("\r\n\r\n", 20s);
  }
  [[nodiscard]] int status() const { return head.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(head.substr(9, 3)) : 0; }
  TlsConversation talk;
  bool sent = false;
  std::string head;
};

TEST(LongAnswers, ASteadySlowReaderGetsTheWholeListAndAStoppedOneIsCut) {
  TempDir dir;
  testing::Shop shop(dir.path());
  seed_products(shop, 15000);
  // Two seconds without progress cut an answer, so a send buffer that takes longer than that to
  // drain is what a steady reader meets.
  BackendProcess backend({{"ZENTILL_ANSWER_WINDOW_SECONDS", "2"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "cash1");
  const std::size_t size = backend.request(authorized("/products", token)).body.size();
  ASSERT_GT(size, 6'000'000u);

  // 16 KiB every 40 ms: about 400 KB/s, steadily, for some ten seconds.
  std::atomic<std::size_t> steady_got{0};
  std::thread steady([&] {
    const HttpReply r = https_request_slowly(backend.port(), backend.root_ca(), authorized("/products", token),
                                             16 * 1024, 40ms);
    steady_got = r.status == 200 ? r.body.size() : 0;
  });

  // Stopped for three windows after the head, then reading again: the answer was cut.
  StoppedReader stopped(backend, request_text("/products", token));
  ASSERT_EQ(stopped.status(), 200) << stopped.head;
  std::this_thread::sleep_for(6s);  // the reader's pause, not a wait for the server
  const std::string rest = stopped.talk.read_until("\r\n\r\n\r\n", 30s);
  EXPECT_TRUE(stopped.talk.peer_closed());
  const std::size_t body_got = stopped.head.size() - stopped.head.find("\r\n\r\n") - 4 + rest.size();
  EXPECT_LT(body_got, size) << "a reader that stopped is cut, not waited for";

  steady.join();
  EXPECT_EQ(steady_got.load(), size) << "a steady reader gets the whole list";
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

// A temporary folder that cannot take a file: the exports go to /tmp instead, and the log says
// why.
TEST(LongAnswers, AMissingOrUnusableTemporaryFolderFailsNoExport) {
  TempDir dir;
  testing::Shop shop(dir.path());
  seed_invoices(shop, 2000, "2026-03");
  { std::ofstream(dir.path() / "a-file") << "x"; }
  struct Case {
    const char* name;
    fs::path tmpdir;
  };
  for (const Case& c : {Case{"missing", dir.path() / "absent"}, Case{"a file", dir.path() / "a-file"}}) {
    SCOPED_TRACE(c.name);
    BackendProcess backend({{"TMPDIR", c.tmpdir.string()}}, dir.path());
    ASSERT_TRUE(backend.start()) << backend.stderr_text();
    const std::string token = login_as(backend, "admin");
    for (int i = 0; i < 3; ++i) {
      const HttpReply r = backend.request(authorized("/invoices/export/csv", token));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_GT(r.body.size(), 100'000u);
    }
    EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
    const std::string log = backend.stdout_text() + backend.stderr_text();
    EXPECT_NE(log.find("TMPDIR=" + c.tmpdir.string()), std::string::npos) << log;
    EXPECT_NE(log.find("temporary answer files go to /tmp"), std::string::npos) << log;
  }
}

// How this test can give the backend a small file system of its own: a mount namespace (as root,
// or as a user through a user namespace); nullopt where neither is allowed.
std::optional<std::vector<std::string>> private_mount_prefix(const fs::path& probe) {
  for (const std::string flags : {"-m", "-rm"}) {
    const std::string command =
        "/usr/bin/unshare " + flags + " /bin/sh -c 'mount -t tmpfs none \"$0\"' '" + probe.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) return std::vector<std::string>{"/usr/bin/unshare", flags};
  }
  return std::nullopt;
}

// The temporary folder full (a small tmpfs filled before the start): the product list, whose
// sorts once went there, answers whole; an export, which needs the folder, is refused with a
// retry.
TEST(LongAnswers, AFullTemporaryFolderFailsNoListAndRefusesAnExportWithARetry) {
  TempDir dir;
  fs::create_directory(dir.path() / "tmp");
  auto prefix = private_mount_prefix(dir.path() / "tmp");
  if (!prefix) GTEST_SKIP() << "no mount namespace for a small file system here";
  testing::Shop shop(dir.path());
  seed_products(shop, 10000);
  seed_invoices(shop, 2000, "2026-03");
  BackendProcess backend({{"TMPDIR", (dir.path() / "tmp").string()}}, dir.path());
  backend.launch_prefix = *prefix;
  for (const char* part :
       {"/bin/sh", "-c",
        "mount -t tmpfs -o size=256k none \"$TMPDIR\" && { cat /dev/zero > \"$TMPDIR/fill\" 2>/dev/null; exec \"$0\"; }"})
    backend.launch_prefix.emplace_back(part);
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "admin");
  for (int i = 0; i < 3; ++i) {
    const HttpReply list = backend.request(authorized("/products?size=100000", token));
    EXPECT_EQ(list.status, 200) << list.body.substr(0, 300);
    EXPECT_GT(list.body.size(), 4'000'000u);
    const HttpReply csv = backend.request(authorized("/invoices/export/csv", token));
    EXPECT_EQ(csv.status, 503) << csv.body.substr(0, 300);
    EXPECT_TRUE(csv.header("retry-after").has_value());
    EXPECT_NE(csv.body.find("أعد المحاولة"), std::string::npos) << csv.body;
  }
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

// Past the spill budget (1 MiB here, a quarter of it per address on the network; the host's own
// address is bounded by the whole) a new long answer is refused with 503 and Retry-After, and
// what it had taken is given back.
TEST(LongAnswers, PastTheSpillBudgetALongAnswerIsRefusedWithARetry) {
  TempDir dir;
  testing::Shop shop(dir.path());
  // About 190 KiB of export per month: one within an address's share, the year past the budget.
  for (const char* month : {"2026-01", "2026-02", "2026-03", "2026-04", "2026-05", "2026-06"})
    seed_invoices(shop, 1900, month);
  seed_invoices(shop, 10, "2026-07");
  BackendProcess backend({{"ZENTILL_SPILL_BUDGET_MIB", "1"}, {"ZENTILL_ANSWER_WINDOW_SECONDS", "60"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "admin");
  const HttpReply month = backend.request(authorized("/invoices/export/csv?month=2026-01", token));
  ASSERT_EQ(month.status, 200);
  ASSERT_GT(month.body.size(), 175u * 1024);
  ASSERT_LT(month.body.size(), 204u * 1024);

  // The whole export is past the budget.
  const HttpReply all = backend.request(authorized("/invoices/export/csv", token));
  EXPECT_EQ(all.status, 503) << all.body.substr(0, 300);
  EXPECT_EQ(all.header("retry-after"), std::optional<std::string>("10"));
  EXPECT_NE(ShopClient::detail(all).find("أعد المحاولة"), std::string::npos) << all.body;

  // The refusal gave its bytes back; another address has a share of its own.
  EXPECT_EQ(backend.request(authorized("/invoices/export/csv?month=2026-02", token)).status, 200);
  const HttpReply other = https_request_from(backend.port(), backend.root_ca(),
                                             authorized("/invoices/export/csv?month=2026-03", token), "127.0.0.2");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(backend.request(authorized("/invoices/export/csv?month=2026-07", token)).status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

// Four addresses each send export after export past their share of the spill budget on one
// connection: every one is refused with 503, and the log holds the refusal's ERROR line once and
// then counts that add up to the rest (the last told at the stop), not a line per answer. The
// access log keeps its line per request.
TEST(LongAnswers, AFloodOfRefusedExportsWritesItsErrorOnceAndCountsTheRest) {
  TempDir dir;
  testing::Shop shop(dir.path());
  seed_invoices(shop, 2800, "2026-03");  // some 280 KiB of export: past an address's 256 KiB
  BackendProcess backend({{"ZENTILL_SPILL_BUDGET_MIB", "1"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "admin");
  constexpr int kAddresses = 4;
  constexpr int kEach = 40;
  std::vector<int> refused(kAddresses, 0);
  std::vector<std::thread> floods;
  const auto began = std::chrono::steady_clock::now();
  for (int a = 0; a < kAddresses; ++a) {
    floods.emplace_back([&, a] {
      try {
        TlsConversation talk(backend.port(), backend.root_ca(), "127.0.0." + std::to_string(2 + a));
        for (int i = 0; i < kEach; ++i) {
          if (!talk.send(request_text("/invoices/export/csv", token))) return;
          const std::string head = talk.read_until("\r\n\r\n", 30s);
          const std::string body = talk.read_until("}", 30s);
          if (head.rfind("HTTP/1.1 503 ", 0) == 0 && body.find("أعد المحاولة") != std::string::npos) ++refused[a];
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& f : floods) f.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto windows = static_cast<int>(took / 10) + 1;
  for (int a = 0; a < kAddresses; ++a) EXPECT_EQ(refused[a], kEach) << "address " << a;
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();

  const std::string refusal = "ERROR:    GET /invoices/export/csv answered 503: ";
  const std::regex count(" \\(repeated ([0-9]+) more times? in the last [0-9]+ s\\)$");
  int whole = 0, errors = 0, access = 0, counted = 0;
  std::string text;
  std::istringstream lines(backend.stdout_text());
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("ERROR:", 0) == 0) ++errors;
    if (l.find("\"GET /invoices/export/csv HTTP/1.1\" 503") != std::string::npos) ++access;
    if (l.rfind(refusal, 0) != 0) continue;
    std::smatch m;
    if (std::regex_search(l, m, count)) {
      counted += std::stoi(m[1]);
      EXPECT_EQ(l.substr(0, static_cast<std::size_t>(m.position(0))), text) << "a count of another line";
    } else {
      ++whole;
      text = l;
    }
  }
  std::printf("%d refusals in %.1f s wrote %d ERROR lines (%d whole, %d counted)\n", kAddresses * kEach, took, errors,
              whole, counted);
  EXPECT_EQ(whole, 1) << backend.stdout_text();
  EXPECT_EQ(counted, kAddresses * kEach - 1) << backend.stdout_text();
  EXPECT_LE(errors, 1 + windows) << "one line, and a count for each ten seconds";
  EXPECT_EQ(access, kAddresses * kEach);
}

// Under a low descriptor limit, stopped readers holding spilled exports and connections beside
// them: every answer is an answer or a refusal to retry, never the 500 of a database or a
// temporary file that found no descriptor.
TEST(LongAnswers, ALowDescriptorLimitWithSpilledAnswersGivesNo500) {
  TempDir dir;
  testing::Shop shop(dir.path());
  seed_products(shop, 2000);
  // An export of some 6 MB: more than a stopped reader's socket buffers take.
  seed_invoices(shop, 60000, "2026-03");
  BackendProcess backend({{"ZENTILL_ANSWER_WINDOW_SECONDS", "60"}}, dir.path());
  // Room for 48 connections and temporary files together (32 are kept for the database and
  // the rest).
  backend.launch_prefix = {"/usr/bin/prlimit", "--nofile=80:80", "--"};
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "admin");
  const HttpCall csv = authorized("/invoices/export/csv", token);
  const HttpCall list = authorized("/products", token);
  ASSERT_EQ(backend.request(csv).status, 200);

  std::map<int, int> statuses;  // 0: the connection was refused
  std::vector<std::unique_ptr<StoppedReader>> held;
  for (int i = 0; i < 30; ++i) {
    try {
      held.push_back(std::make_unique<StoppedReader>(backend, request_text("/invoices/export/csv", token)));
      ++statuses[held.back()->status()];
    } catch (const std::exception&) {
      ++statuses[0];
    }
  }
  EXPECT_GE(spilled_files(backend.pid()), 15) << "the readers hold spilled exports";
  std::mutex mutex;
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&, i] {
      int status = 0;
      try {
        status = backend.request(i % 2 ? csv : list).status;
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mutex);
      ++statuses[status];
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(statuses[500], 0);
  EXPECT_GE(statuses[503] + statuses[0], 1) << "the limit was reached";

  held.clear();
  int list_status = 0;
  int csv_status = 0;
  for (int i = 0; i < 100 && (list_status != 200 || csv_status != 200); ++i) {
    try {
      list_status = backend.request(list).status;
      csv_status = backend.request(csv).status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(list_status, 200);
  EXPECT_EQ(csv_status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
