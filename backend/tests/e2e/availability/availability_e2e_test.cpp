// Nobody waits for another client's work: while one client keeps the backend busy (the database
// writer held, a phone pinging and coming and going, tokenless bodies of 15 MB, a long offline
// sync, a burst of logins with the right password, reports sent to a Bot API that answers late,
// clients reading the stock alerts of a long product list again and again),
// the root document answers at once and
// another desk's one-line sale goes through in its usual time. The bounds are far below the
// seconds these loads once cost and far above what a sanitizer build on two cores needs.
// GET / comes on a new connection each time, as a page opened anew, so it also times the
// handshake; the desk sells over the one connection it keeps open, as a desk's page does, so a
// sale times the server's answer and not this process's own TLS set-up, which under the
// sanitizers and beside the load's threads, on a busy machine, once made most of the sale's time.
#include "framework/db/sqlite.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The bounds hold for the release build; a sanitizer build does the same work several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlower = 5.0;
#else
constexpr double kSlower = 1.0;
#endif
// Enough invoices that the sync outlasts many samples of GET / and of the other desk's sale.
constexpr int kSyncInvoices = kSlower > 1.0 ? 4000 : 30000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Latencies of one kind of request, taken on a thread of its own until stopped.
class Timings {
 public:
  void add(double s) {
    std::lock_guard lock(mutex_);
    all_.push_back(s);
  }
  [[nodiscard]] std::vector<double> sorted() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out = all_;
    std::sort(out.begin(), out.end());
    return out;
  }
  [[nodiscard]] double median() const { return quantile(0.5); }
  [[nodiscard]] double p90() const { return quantile(0.9); }
  [[nodiscard]] double max() const {
    const auto s = sorted();
    return s.empty() ? 1e9 : s.back();
  }
  [[nodiscard]] std::size_t count() const { return sorted().size(); }
  [[nodiscard]] double quantile(double q) const {
    const auto s = sorted();
    return s.empty() ? 1e9 : s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> all_;
};

class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      db::Session s = shop_.session();
      models::Product p;
      p.name = "خبز";
      p.price = decimal::Decimal::parse("1.50");
      p.stock = decimal::Decimal::parse("90000");
      p.is_sellable = true;
      models::insert(s, p);
      product_ = p.id;
      // A user with the hash cost of real accounts: the burst of logins must cost what it costs.
      models::User u;
      u.name = "مدير الوردية";
      u.username = "slow";
      u.hashed_password = auth_service::detail::_bcrypt_hash("slow-pass", 12);
      u.role = "cashier";
      models::insert(s, u);
      // The manager's chat, so that a report goes out to the Bot API.
      s.exec("INSERT INTO store_profiles (store_id, store_name, country, currency, store_type, initialized_at, "
             "created_at, updated_at) VALUES ('zentill-0123456789ab', 'متجر', 'PS', 'ILS', 'supermarket', "
             "'2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')");
      s.exec("INSERT INTO system_settings (key, value, updated_at) VALUES "
             "('telegram_store_chat_id:zentill-0123456789ab', '5550001', '2025-01-01 00:00:00.000000')");
      s.commit();
    }
    backend_.env()["ZENTILL_TELEGRAM_API_BASE"] = bot_.base_url();
    backend_.env()["TELEGRAM_BOT_TOKEN"] = "123456:availability";
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    desk_token_ = client_.login("cash1");
  }
  void TearDown() override { EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text(); }

  json one_line_sale() const { return {{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}}}; }

  // Runs `load` (its threads stop when `stop` is set), meanwhile GET / every 50 ms and, when
  // `sell`, another desk's sale one after the other over the connection it opened before the
  // load; for `duration` or until the load is done.
  void measure(const std::function<void(std::atomic<bool>& stop)>& load, std::chrono::milliseconds duration,
               bool sell) {
    std::optional<KeptAliveConnection> desk_connection;
    if (sell) desk_connection.emplace(backend_.port(), backend_.root_ca());
    std::atomic<bool> stop{false};
    std::thread loader([&] {
      try {
        load(stop);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the load failed: " << e.what();
      }
      stop = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the load is under way
    std::thread root([&] {
      while (!stop) {
        const auto start = Clock::now();
        EXPECT_EQ(backend_.get("/").status, 200);
        root_.add(seconds_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread desk([&] {
      if (!desk_connection) return;
      const ShopClient desk_client(*desk_connection);
      while (!stop) {
        const auto start = Clock::now();
        const HttpReply r = desk_client.call("POST", "/invoices", desk_token_, one_line_sale());
        EXPECT_EQ(r.status, 200) << r.body;
        sales_.add(seconds_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto end = Clock::now() + duration;
    while (!stop && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    loader.join();
    root.join();
    desk.join();
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  testing::FakeBotApi bot_;
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
  std::int64_t product_ = 0;
  std::string desk_token_;
  Timings root_;
  Timings sales_;
};

// Threads that post the same body again and again until stopped.
void flood(std::atomic<bool>& stop, const BackendProcess& backend, int threads, const HttpCall& call,
           const std::function<void(const HttpReply&)>& check) {
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) {
    all.emplace_back([&] {
      while (!stop) check(backend.request(call));
    });
  }
  for (auto& t : all) t.join();
}

std::string big_json_body(std::size_t bytes) {
  std::string body = R"({"bootstrap_token": "x", "padding": [)";
  while (body.size() + 16 < bytes) body += "\"abcdefghijk\",";
  body += "0]}";
  return body;
}

struct Scenario {
  const char* name;
  bool sell;                      // another desk sells meanwhile
  double root_max_s;              // GET / never waits longer
  double sale_median_max_s;       // the other desk's sale, in the middle
  double sale_max_s;              // and at worst
  std::chrono::milliseconds run;  // how long the load runs at most
};

TEST_F(Availability, TheRootAndAnotherDeskNeverWaitForOneClientsWork) {
  const std::string body = big_json_body(15 * 1024 * 1024);
  const std::vector<Scenario> scenarios = {
      {"tokenless 15 MB bodies to the pairing code", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
      {"12 tokenless bodies just under 256 KiB to the pairing code", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
      {"tokenless 15 MB bodies to the login", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
      {"16 logins with the right password", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
      {"an offline sync of many invoices", true, 0.2, 0.1, 0.5, std::chrono::seconds(120)},
      {"4 reports to a Bot API that answers after 4 s", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
      // Last: its products stay in the shop.
      {"6 clients reading the stock alerts of 20000 products", true, 0.2, 0.1, 1.0, std::chrono::seconds(6)},
  };
  for (int i = 0; i < 64; ++i) bot_.script("sendMessage", {200, R"({"ok":true,"result":{"message_id":1}})", std::chrono::seconds(4)});
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    root_.clear();
    sales_.clear();
    const std::string name = scenario.name;
    std::atomic<int> synced{0};
    if (name.find("products") != std::string::npos) {
      db::Session s = shop_.session();
      for (int i = 0; i < 20000; ++i) {
        models::Product p;
        p.name = "صنف " + std::to_string(i);
        p.price = decimal::Decimal::parse("2.25");
        p.stock = decimal::Decimal::parse("10");
        models::insert(s, p);
      }
      s.commit();
    }
    measure(
        [&](std::atomic<bool>& stop) {
          // The routes read before any credential take short bodies only: refused from the head.
          if (name.find("just under") != std::string::npos) {
            flood(stop, backend_, 12,
                  {"POST", "/sessions/mobile-bootstrap/consume", {{"Content-Type", "application/json"}},
                   big_json_body(250 * 1024)},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 413); });
          } else if (name.find("pairing code") != std::string::npos) {
            flood(stop, backend_, 4,
                  {"POST", "/sessions/mobile-bootstrap/consume", {{"Content-Type", "application/json"}}, body},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 413); });
          } else if (name.find("to the login") != std::string::npos) {
            flood(stop, backend_, 4,
                  {"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, body},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 413) << r.body.substr(0, 200); });
          } else if (name.find("reports") != std::string::npos) {
            const std::string manager = client_.login("admin");
            flood(stop, backend_, 4,
                  {"POST", "/reports/send-telegram",
                   {{"Authorization", "Bearer " + manager}, {"Content-Type", "application/json"}},
                   json({{"message", "تقرير"}}).dump()},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 200) << r.body.substr(0, 200); });
          } else if (name.find("products") != std::string::npos) {
            const std::string reader = client_.login("admin");
            flood(stop, backend_, 6, {"GET", "/products/alerts", {{"Authorization", "Bearer " + reader}}, ""},
                  [](const HttpReply& r) { EXPECT_EQ(r.status, 200) << r.body.substr(0, 200); });
          } else if (name.find("logins") != std::string::npos) {
            flood(stop, backend_, 16,
                  {"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "username=slow&password=slow-pass"},
                  [](const HttpReply& r) { EXPECT_TRUE(r.status == 200 || r.status == 429) << r.status; });
          } else {
            json batch = json::array();
            for (int i = 0; i < kSyncInvoices; ++i) {
              batch.push_back({{"items", {{{"product_id", product_}, {"quantity", 1}, {"price", 0}}}},
                               {"offline_uuid", "off-" + std::to_string(i)}});
            }
            const HttpReply r = client_.call("POST", "/invoices/sync", client_.login("cash2"), batch);
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            const json results = json::parse(r.body);
            for (const auto& one : results) synced += one["status"] == "ok" ? 1 : 0;
            stop = true;
          }
        },
        scenario.run, scenario.sell);
    std::printf("%s: GET / %zu, median %.3f s, p90 %.3f s, worst %.3f s; sales %zu, median %.3f s, p90 %.3f s, worst %.3f s\n",
                scenario.name, root_.count(), root_.median(), root_.p90(), root_.max(), sales_.count(), sales_.median(),
                sales_.p90(), sales_.max());
    EXPECT_GT(root_.count(), 5u);
    EXPECT_LE(root_.max(), scenario.root_max_s * kSlower) << "GET / waited";
    if (scenario.sell) {
      EXPECT_GT(sales_.count(), 5u);
      EXPECT_LE(sales_.median(), scenario.sale_median_max_s * kSlower) << "the other desk's sale, median";
      EXPECT_LE(sales_.max(), scenario.sale_max_s * kSlower) << "the other desk's sale, worst";
    }
    if (name.find("sync") != std::string::npos) {
      EXPECT_EQ(synced, kSyncInvoices) << "every element is stored";
    }
  }
}

// The phone's routine messages never make anyone wait for the writer: with the write lock held by
// another program, a ping is answered, a phone connects (once the lock is free) and one leaves,
// and GET / answers at once throughout.
TEST_F(Availability, AScannerPhoneNeverHoldsTheLoopWhileTheWriterWaits) {
  const HttpReply opened = client_.call("POST", "/sessions/open", desk_token_);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = json::parse(opened.body)["session_token"];
  auto leaving = std::make_unique<WsClient>(backend_.port(), backend_.root_ca(), "/ws/" + session);
  WsClient phone(backend_.port(), backend_.root_ca(), "/ws/" + session);

  std::atomic<bool> held{false};
  Timings pongs;
  std::atomic<bool> joined{false};
  measure(
      [&](std::atomic<bool>& stop) {
        db::Connection outside(dir_.path() / "zentill.db", database::sqlite_connection_options());
        outside.exec("BEGIN IMMEDIATE");
        held = true;
        // The writer now waits for the lock on its next job (up to its busy timeout).
        std::thread joining([&] {
          WsClient late(backend_.port(), backend_.root_ca(), "/ws/" + session);
          joined = true;
        });
        for (int i = 0; i < 5; ++i) {
          const auto start = Clock::now();
          phone.send_text(R"({"type": "ping"})");
          EXPECT_EQ(json::parse(phone.read())["type"], "pong");
          pongs.add(seconds_since(start));
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        leaving->close();
        leaving.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_FALSE(joined) << "admission needs the writer, which is held";
        outside.exec("ROLLBACK");
        held = false;
        joining.join();
        stop = true;
      },
      std::chrono::seconds(20), false);
  std::printf("pongs worst %.3f s; GET / %zu, worst %.3f s\n", pongs.max(), root_.count(), root_.max());
  EXPECT_TRUE(joined);
  EXPECT_EQ(pongs.count(), 5u);
  EXPECT_LE(pongs.max(), 0.2 * kSlower) << "a ping waited for the writer";
  EXPECT_GT(root_.count(), 5u);
  EXPECT_LE(root_.max(), 0.2 * kSlower) << "GET / waited for the writer";
  // The presence and drop records went in once the writer was free.
  phone.send_text(R"({"type": "ping"})");
  EXPECT_EQ(json::parse(phone.read())["type"], "pong");
}

}  // namespace
}  // namespace zentill::e2e
