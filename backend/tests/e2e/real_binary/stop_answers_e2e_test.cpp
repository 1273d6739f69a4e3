// A stop (SIGTERM, as the launcher's stop and restart send it) answers every write it stores:
// the requests already read are finished and answered, the rest are refused before they begin,
// so a desk that sends again never sells or refunds twice.
#include "support/backend_process.hpp"
#include "support/pos_shop.hpp"
#include "support/shop_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStopping = "الخادم يتوقف، أعد المحاولة";

class StopAnswers : public ::testing::Test {
 protected:
  template <class T, class... A>
  T scalar(const std::string& sql, const A&... args) {
    db::Session s = shop_.session();
    return s.scalar<T>(sql, args...);
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
};

// What one request came back with: its status, or 0 when the connection ended without an answer.
struct Outcome {
  int status = 0;
  std::string body;
};

// A desk's connection, open before the stop, and its request sent whole.
class Desk {
 public:
  Desk(const BackendProcess& backend, std::string method, std::string target, const std::string& token, const json& body)
      : conversation_(backend.port(), backend.root_ca()) {
    const std::string text = body.dump();
    request_ = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  }
  void send() { sent_ = conversation_.send(request_); }
  Outcome outcome() {
    const std::string text = conversation_.read_until("\x01never", 5s);
    const auto end = text.find("\r\n\r\n");
    if (!sent_ || text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {};
    return {std::stoi(text.substr(9, 3)), text.substr(end + 4)};
  }

 private:
  TlsConversation conversation_;
  std::string request_;
  bool sent_ = false;
};

// Thirty desks each send a sale (without an offline id, as an online desk does) and a return,
// beside a large purchase confirm, and the server is told to stop while they are in flight, at a
// different moment each round. Every sale, return and confirm that is stored was answered 200;
// every other one was answered "stopping" or never reached the server, and is not stored.
TEST_F(StopAnswers, EveryWriteStoredDuringAStopWasAnswered) {
  constexpr int kDesks = 30;
  constexpr int kPurchaseLines = 300;
  const std::int64_t product = shop_.add_product("خبز", false);
  shop_.exec("UPDATE products SET stock = 1000000, is_sellable = 1 WHERE id = ?", product);
  std::vector<std::int64_t> stocked;
  for (int i = 0; i < kPurchaseLines; ++i) stocked.push_back(shop_.add_product("صنف " + std::to_string(i), false));
  shop_.exec("INSERT INTO suppliers (name, is_active) VALUES ('مورد', 1)");
  const auto supplier = scalar<std::int64_t>("SELECT id FROM suppliers");

  int stored_total = 0, refused_total = 0;
  const int pauses_ms[] = {0, 5, 15, 40, 100};
  for (const int pause : pauses_ms) {
    SCOPED_TRACE("stop after " + std::to_string(pause) + " ms");
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    const std::string cashier = client_.login("cash1");
    const std::string admin = client_.login("admin");
    // What the returns act on: one sale per desk, stored before the stop.
    std::vector<json> return_bodies;
    for (int i = 0; i < kDesks; ++i) {
      const json sold = ShopClient::ok(
          client_.call("POST", "/invoices", cashier, json{{"items", {{{"product_id", product}, {"quantity", 2}, {"price", 0}}}}}));
      return_bodies.push_back({{"invoice_id", sold["id"]}, {"items", {{{"invoice_item_id", sold["items"][0]["id"]}, {"quantity", 1}}}}});
    }
    json purchase_items = json::array();
    for (const auto id : stocked) purchase_items.push_back({{"product_id", id}, {"quantity", 3}, {"purchase_price", 1.5}});
    const json draft = ShopClient::ok(client_.call(
        "POST", "/purchases", admin,
        json{{"supplier_id", supplier}, {"invoice_number", "P" + std::to_string(pause)}, {"purchase_date", "2026-01-02T10:00:00"},
             {"items", purchase_items}}));
    const std::int64_t purchase = draft["id"];
    const auto invoices_before = scalar<std::int64_t>("SELECT COUNT(*) FROM invoices");
    const auto returns_before = scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_returns");

    // Every desk is connected first, then all send at once, and the stop comes meanwhile.
    std::vector<std::unique_ptr<Desk>> sale_desks, return_desks;
    Desk confirm_desk(backend_, "POST", "/purchases/" + std::to_string(purchase) + "/confirm", admin, json::object());
    for (int i = 0; i < kDesks; ++i) {
      sale_desks.push_back(std::make_unique<Desk>(
          backend_, "POST", "/invoices", cashier, json{{"items", {{{"product_id", product}, {"quantity", 1}, {"price", 0}}}}}));
      return_desks.push_back(std::make_unique<Desk>(backend_, "POST", "/returns", cashier, return_bodies[i]));
    }
    confirm_desk.send();
    for (int i = 0; i < kDesks; ++i) {
      sale_desks[i]->send();
      return_desks[i]->send();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    EXPECT_EQ(backend_.stop(), 0) << backend_.stderr_text();
    std::vector<Outcome> sales, returns;
    for (auto& d : sale_desks) sales.push_back(d->outcome());
    for (auto& d : return_desks) returns.push_back(d->outcome());
    const Outcome confirm = confirm_desk.outcome();

    const auto check = [&](const char* what, const std::vector<Outcome>& outcomes, std::int64_t stored) {
      int answered = 0;
      for (const Outcome& o : outcomes) {
        if (o.status == 200) {
          ++answered;
        } else if (o.status != 0) {
          EXPECT_EQ(o.status, 503) << what << ": " << o.body;
          EXPECT_EQ(json::parse(o.body)["detail"], kStopping) << what;
          ++refused_total;
        }
      }
      EXPECT_EQ(stored, answered) << what << ": stored without its answer, or answered and lost";
      stored_total += answered;
    };
    check("sales", sales, scalar<std::int64_t>("SELECT COUNT(*) FROM invoices") - invoices_before);
    check("returns", returns, scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_returns") - returns_before);
    const auto status = scalar<std::string>("SELECT status FROM purchases WHERE id = ?", purchase);
    EXPECT_EQ(status == "confirmed", confirm.status == 200) << "purchase " << status << ", answered " << confirm.status;
    std::printf("stop after %d ms: sales %zu, returns %zu answered of %d each; confirm %d\n", pause,
                static_cast<std::size_t>(std::count_if(sales.begin(), sales.end(), [](const Outcome& o) { return o.status == 200; })),
                static_cast<std::size_t>(std::count_if(returns.begin(), returns.end(), [](const Outcome& o) { return o.status == 200; })),
                kDesks, confirm.status);
    if (HasFailure()) return;
  }
  // The rounds did stop with writes in flight: some were stored and answered.
  EXPECT_GT(stored_total, 0);
  std::printf("stored and answered %d writes, refused %d as stopping\n", stored_total, refused_total);
}

// A long offline sync, told to stop once its first steps are stored, answers 200 with one result
// per element: those stored with their invoice, every other one marked to be sent again (not
// stored, and stored by nothing else either). The stored ones are exactly those answered "ok".
TEST_F(StopAnswers, ALongSyncStoppedMidwayAnswersWhatItStoredAndMarksTheRest) {
  constexpr int kElements = 4000;
  const std::int64_t product = shop_.add_product("خبز", false);
  shop_.exec("UPDATE products SET stock = 1000000, is_sellable = 1 WHERE id = ?", product);
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  const std::string cashier = client_.login("cash1");
  json batch = json::array();
  for (int i = 0; i < kElements; ++i) {
    batch.push_back({{"items", {{{"product_id", product}, {"quantity", 1}, {"price", 0}}}}, {"offline_uuid", "stop-" + std::to_string(i)}});
  }
  Desk desk(backend_, "POST", "/invoices/sync", cashier, batch);
  desk.send();
  // Two steps committed: the sync is under way.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (scalar<std::int64_t>("SELECT COUNT(*) FROM invoices") < 64 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 64) << backend_.stderr_text();
  int code = -1;
  std::thread stopper([&] { code = backend_.stop(); });
  const Outcome answer = desk.outcome();
  stopper.join();
  EXPECT_EQ(code, 0) << backend_.stderr_text();

  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  const json results = json::parse(answer.body);
  ASSERT_EQ(results.size(), batch.size());
  std::int64_t answered_ok = 0, marked = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const json& r = results[i];
    const std::string uuid = batch[i]["offline_uuid"];
    ASSERT_EQ(r["offline_uuid"], uuid) << i;
    const auto stored = scalar<std::optional<std::int64_t>>("SELECT id FROM invoices WHERE offline_uuid = ?", uuid);
    if (r["status"] == "ok") {
      ++answered_ok;
      EXPECT_EQ(stored, std::optional<std::int64_t>(r["id"].get<std::int64_t>())) << i;
    } else {
      ++marked;
      EXPECT_EQ(r, (json{{"status", "error"}, {"offline_uuid", uuid}, {"detail", kStopping}})) << i;
      EXPECT_FALSE(stored.has_value()) << i << " stored but answered as not";
    }
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), answered_ok);
  EXPECT_GE(answered_ok, 64);
  EXPECT_GT(marked, 0) << "the stop came after the whole sync";
  std::printf("sync of %d stopped: %lld stored and answered, %lld marked to send again\n", kElements,
              static_cast<long long>(answered_ok), static_cast<long long>(marked));
}

// A request whose body is still arriving when the stop comes is answered "stopping" (it was not
// begun, so it may be sent again), for a short body and for a large one that holds a turn.
TEST_F(StopAnswers, AnUploadStillArrivingIsAnsweredStopping) {
  const struct {
    const char* name;
    const char* target;
    std::size_t length;
  } uploads[] = {
      {"short body", "/categories", 12 * 1024},
      {"large body", "/invoices/sync", 1024 * 1024},
  };
  for (const auto& upload : uploads) {
    SCOPED_TRACE(upload.name);
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    const std::string admin = client_.login("admin");
    TlsConversation conversation(backend_.port(), backend_.root_ca());
    ASSERT_TRUE(conversation.send(std::string("POST ") + upload.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  admin + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                  std::to_string(upload.length) + "\r\n\r\n"));
    // The interim answer says the server reads the body now.
    ASSERT_EQ(conversation.read_until("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conversation.send("[" + std::string(upload.length / 4, ' ')));
    int code = -1;
    std::thread stopper([&] { code = backend_.stop(); });
    const std::string text = conversation.read_until("\x01never", 10s);
    stopper.join();
    EXPECT_EQ(code, 0) << backend_.stderr_text();
    ASSERT_EQ(text.rfind("HTTP/1.1 503 ", 0), 0u) << text;
    const auto end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(json::parse(text.substr(end + 4))["detail"], kStopping);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zentill::e2e
