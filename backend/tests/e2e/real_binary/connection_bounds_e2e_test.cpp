// What one client can make the server hold is bounded by limits chosen for it: the connections of
// one address, the time a new connection has to send its head, and the memory held for answers
// that wait on slow readers.
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One address holds at most its share of connections: the ones past it are closed at once, while
// another address is served as before; a connection that sends no head is ended long before a
// body's time; and the address gets in again once its connections end.
TEST(ConnectionBounds, OneAddressHoldsAtMostItsShareOfConnections) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  // An address of the network (the host's own, 127.0.0.1, has a cap of its own).
  const char* const stranger = "127.0.0.2";
  TlsConversation silent(backend.port(), backend.root_ca(), stranger);
  const auto silent_since = Clock::now();

  constexpr int kOpened = 300;
  std::vector<int> held;
  for (int i = 0; i < kOpened; ++i) {
    const int fd = quiet_tcp_connection(backend.port(), stranger);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  int closed = 0;
  for (const int fd : held) closed += ended_by_server(fd, 20ms) ? 1 : 0;
  // 256 per address, of which this test's own TLS conversation holds one.
  EXPECT_GE(closed, kOpened - 255);
  EXPECT_LE(closed, kOpened - 250);
  const int one_more = quiet_tcp_connection(backend.port(), stranger);
  EXPECT_TRUE(ended_by_server(one_more, 2000ms)) << "a new connection from the full address";
  ::close(one_more);

  const auto start = Clock::now();
  EXPECT_EQ(backend.request_from({"GET", "/", {}, {}}, "127.0.0.3").status, 200);
  std::printf("another address's GET / beside %d held connections: %.3f s\n", kOpened - closed,
              std::chrono::duration<double>(Clock::now() - start).count());

  // A head that never comes ends its connection at the head's time, not the body's.
  (void)silent.read_until("\x01never", 20s);
  EXPECT_TRUE(silent.peer_closed());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - silent_since).count(), 18.0);

  for (const int fd : held) ::close(fd);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    try {
      served = backend.get("/").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(served) << "the address gets in again once its connections end";
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

// A hundred slow readers of the product list of a large shop: each gets the whole list, while the
// memory the server holds for them stays within its budget instead of growing with every reader.
TEST(ConnectionBounds, SlowReadersOfALongListHoldNoCopyEach) {
  TempDir dir;
  testing::Shop shop(dir.path());
  {
    db::Session s = shop.session();
    s.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
           "INSERT INTO products (name, name_en, barcode, price, buy_price, stock, min_stock, unit, is_weighted, "
           "is_sellable, is_active, created_at, updated_at) "
           "SELECT 'منتج طويل الاسم للاختبار رقم ' || i, 'A long product name for the test ' || i, "
           "printf('2%012d', i), 12.5, 10.25, 100, 5, 'قطعة', 0, 1, 1, '2026-01-01 10:00:00.000000', "
           "'2026-01-01 10:00:00.000000' FROM n");
    s.commit();
  }
  // The sanitizer's quarantine of freed blocks would otherwise hide what the server holds.
  BackendProcess backend({{"ASAN_OPTIONS", "quarantine_size_mb=4:detect_leaks=1:abort_on_error=1"}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login_as(backend, "cash1");
  const HttpCall list{"GET", "/products", {{"Authorization", "Bearer " + token}}, {}};
  const std::size_t size = backend.request(list).body.size();
  ASSERT_GT(size, 4'000'000u);
  const std::size_t before = backend.resident_kib();

  constexpr int kReaders = 100;
  std::atomic<int> whole{0};
  std::atomic<bool> reading{true};
  std::size_t peak = before;
  std::thread watch([&] {
    while (reading) {
      peak = std::max(peak, backend.resident_kib());
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      try {
        const HttpReply r = https_request_slowly(backend.port(), backend.root_ca(), list, 256 * 1024, 100ms);
        if (r.status == 200 && r.body.size() == size) ++whole;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& r : readers) r.join();
  reading = false;
  watch.join();
  const double added_mb = (static_cast<double>(peak) - static_cast<double>(before)) / 1024.0;
  std::printf("%d slow readers of a %zu-byte list: %d whole, the server grew by %.0f MB\n", kReaders, size,
              whole.load(), added_mb);
  EXPECT_EQ(whole, kReaders);
  // A copy per reader would be over 400 MB; what is left is the budget and the lists being made
  // on the four readers meanwhile.
  EXPECT_LT(added_mb, 0.6 * kReaders * static_cast<double>(size) / 1e6);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

}  // namespace
}  // namespace zentill::e2e
