// A stop (SIGTERM, as the launcher's stop and restart send it) answers every write it stores:
// the requests already read are finished and answered, the rest are refused before they begin,
// so a desk that sends again never sells or refunds twice. And its end is structural: once the
// loop has ended nothing more runs, whatever was queued or still on its way back from a pool.
#include "services/accounts/auth_service.hpp"
#include "support/backend_process.hpp"
#include "support/fake_bot_api.hpp"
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
  // A request of the caller's own bytes, from `source` (another 127.0.0.x) when given.
  Desk(const BackendProcess& backend, std::string request, const std::string& source = {})
      : conversation_(backend.port(), backend.root_ca(), source), request_(std::move(request)) {}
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


// ---- the end of the stop ------------------------------------------------------------------------
//
// The stop's drain and grace are shortened to a second each (settings of the tests' own), so the
// loop ends 2 s after SIGTERM and each case takes seconds: what these look at is what happens
// around that end. Past it the process finishes one running job per worker (a hash, a PDF; a Bot
// API call in flight is abandoned) and exits, whatever was queued.

constexpr std::chrono::milliseconds kDrain{1000};
constexpr std::chrono::milliseconds kGrace{1000};
constexpr std::chrono::milliseconds kLoopEnds = kDrain + kGrace;
// The loop's end, one running job per worker and the process's own exit (the leak check).
constexpr std::chrono::milliseconds kExitBound = kLoopEnds + std::chrono::milliseconds(3000);

struct Stopped {
  int code = -1;
  std::chrono::milliseconds took{0};
};

// A request with no body, as a desk sends a delivery.
std::string bodiless_post(const std::string& target, const std::string& token) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string login_bytes(const std::string& username, const std::string& password) {
  const std::string body = "username=" + username + "&password=" + password;
  return "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool is_stopping(const Outcome& o) {
  return o.status == 503 && json::parse(o.body, nullptr, false).value("detail", "") == kStopping;
}

class StructuralStop : public ::testing::Test {
 protected:
  StructuralStop() {
    backend_.env()["ZENTILL_STOP_DRAIN_SECONDS"] = std::to_string(kDrain.count() / 1000);
    backend_.env()["ZENTILL_STOP_GRACE_SECONDS"] = std::to_string(kGrace.count() / 1000);
    backend_.env()["ZENTILL_TELEGRAM_API_BASE"] = bot_.base_url();
    backend_.env()["TELEGRAM_BOT_TOKEN"] = "123:abc";
    shop_.exec(
        "INSERT INTO customers (customer_name, phone_number, telegram_chat_id, telegram_activation_status, "
        "created_at, updated_at) VALUES ('محمد علي', '0599123456', '777001', 'activated', '2025-01-01 00:00:00', "
        "'2025-01-01 00:00:00')");
    product_ = shop_.add_product("حليب", false);
  }

  template <class T, class... A>
  T scalar(const std::string& sql, const A&... args) {
    db::Session s = shop_.session();
    return s.scalar<T>(sql, args...);
  }

  // SIGTERM now: the exit code, and how long the process took to go.
  Stopped stop() {
    const auto began = std::chrono::steady_clock::now();
    Stopped out;
    out.code = backend_.stop();
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return out;
  }

  // Exit 0 within the bound, and not a word from a sanitizer.
  void expect_clean(const Stopped& stopped) {
    const std::string err = backend_.stderr_text();
    EXPECT_EQ(stopped.code, 0) << err;
    EXPECT_LE(stopped.took, kExitBound) << "the exit took " << stopped.took.count() << " ms";
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  // SIGTERM while the desks wait for their answers: each desk's outcome in order, how long the last
  // of them took from the stop's beginning, and how the process went (checked clean).
  struct StopSeen {
    Stopped stopped;
    std::vector<Outcome> outcomes;
    std::chrono::steady_clock::duration all_answered{};
  };
  StopSeen stop_while_waiting(const std::vector<std::unique_ptr<Desk>>& desks) {
    StopSeen seen;
    const auto began = std::chrono::steady_clock::now();
    std::thread stopper([&] { seen.stopped = stop(); });
    for (const auto& d : desks) seen.outcomes.push_back(d->outcome());
    seen.all_answered = std::chrono::steady_clock::now() - began;
    stopper.join();
    expect_clean(seen.stopped);
    return seen;
  }

  // An invoice sold to the customer whose Telegram is linked: what send-telegram-pdf sends.
  std::int64_t deliverable_invoice() {
    const auto id = shop_.add_invoice(shop_.id("cash1"), "2025-03-15 10:05:00", std::string("محمد علي"), true,
                                      {{product_, "2"}});
    shop_.exec("UPDATE invoices SET customer_phone = '0599123456', payment_method = 'cash' WHERE id = ?", id);
    return id;
  }

  std::string delivery_status(std::int64_t invoice) {
    return scalar<std::optional<std::string>>("SELECT invoice_telegram_delivery_status FROM invoices WHERE id = ?",
                                              invoice)
        .value_or("");
  }

  TempDir dir_;
  testing::Shop shop_{dir_.path()};
  testing::FakeBotApi bot_;
  BackendProcess backend_{{}, dir_.path()};
  ShopClient client_{backend_};
  std::int64_t product_ = 0;
};

// Deliveries still with a Bot API that does not answer when the loop ends (more than the Telegram
// workers, so some wait behind the others): the calls in flight are abandoned and the queued ones
// let go, the chain goes no further (back to the check workers, then the writer), and the process
// exits within the bound rather than after the calls' own time-out. None is answered or stored.
TEST_F(StructuralStop, DeliveriesStillOnTheBotApiWhenTheLoopEndsAreLetGo) {
  constexpr std::size_t kTelegramWorkers = 4;
  constexpr int kSends = 6;
  std::vector<std::int64_t> invoices;
  for (int i = 0; i < kSends; ++i) {
    invoices.push_back(deliverable_invoice());
    bot_.script("sendDocument", {200, R"({"ok":true,"result":{}})", std::chrono::seconds(60)});
  }
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  const std::string token = client_.login("cash1");
  std::vector<std::unique_ptr<Desk>> desks;
  for (const auto id : invoices) {
    desks.push_back(std::make_unique<Desk>(
        backend_, bodiless_post("/invoices/" + std::to_string(id) + "/send-telegram-pdf", token)));
  }
  for (auto& d : desks) d->send();
  ASSERT_TRUE(bot_.wait_for_requests(kTelegramWorkers, 20s)) << backend_.stderr_text();

  const auto [stopped, outcomes, all_answered] = stop_while_waiting(desks);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 0) << o.body;
  for (const auto id : invoices) EXPECT_EQ(delivery_status(id), "") << "invoice " << id;
  EXPECT_EQ(bot_.requests("sendDocument").size(), kTelegramWorkers) << "a queued delivery began after the stop";
  std::printf("%d deliveries on a silent Bot API: exit after %lld ms\n", kSends,
              static_cast<long long>(stopped.took.count()));
}

// A delivery whose Bot API answers at a moment swept across the end of the stop. Before the
// writes close (the drain's end) it is stored and answered; after, it is answered all the same,
// as sent (the document went out: "not begun, send again" would have the desk send it twice),
// and not stored; once the loop has ended, its result is let go: no answer, nothing stored. At
// every moment: exit 0 within the bound, no sanitizer report.
TEST_F(StructuralStop, ABotApiAnsweringAroundTheEndOfTheStop) {
  using std::chrono::milliseconds;
  // Around the drain's end (the writes close), and closely around the loop's end.
  const milliseconds answers_at[] = {milliseconds(600),  milliseconds(1400), milliseconds(1900),
                                     milliseconds(1990), milliseconds(2000), milliseconds(2005),
                                     milliseconds(2010), milliseconds(2020), milliseconds(2040),
                                     milliseconds(2100), milliseconds(2400)};
  std::size_t requests = 0;
  for (const milliseconds at : answers_at) {
    SCOPED_TRACE("the Bot API answers " + std::to_string(at.count()) + " ms after SIGTERM");
    const auto invoice = deliverable_invoice();
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    const std::string token = client_.login("cash1");
    Desk desk(backend_, bodiless_post("/invoices/" + std::to_string(invoice) + "/send-telegram-pdf", token));
    testing::FakeBotApi::Reply reply{200, R"({"ok":true,"result":{}})"};
    reply.held = true;
    bot_.script("sendDocument", reply);
    desk.send();
    ASSERT_TRUE(bot_.wait_for_requests(++requests, 10s)) << backend_.stderr_text();
    const auto stop_at = std::chrono::steady_clock::now() + 50ms;
    bot_.answer_held_at(stop_at + at);
    std::this_thread::sleep_until(stop_at);

    Stopped stopped;
    std::thread stopper([&] { stopped = stop(); });
    const Outcome outcome = desk.outcome();
    stopper.join();
    expect_clean(stopped);
    const std::string stored = delivery_status(invoice);
    EXPECT_TRUE(outcome.status == 200 || outcome.status == 0) << outcome.status << " " << outcome.body;
    if (outcome.status == 200) {
      EXPECT_EQ(json::parse(outcome.body)["status"], "sent");
    }
    EXPECT_TRUE(stored.empty() || (stored == "sent" && outcome.status == 200)) << "stored " << stored << " unanswered";
    if (at + 300ms <= kDrain) {
      EXPECT_EQ(stored, "sent");
    }
    if (at >= kDrain + 100ms) {
      EXPECT_EQ(stored, "") << "stored once the writes had closed";
    }
    if (at + 200ms <= kLoopEnds) {
      EXPECT_EQ(outcome.status, 200) << "the document went out and was not answered";
    }
    if (at >= kLoopEnds + 100ms) {
      EXPECT_EQ(outcome.status, 0) << "answered after the loop had ended";
    }
    std::printf("Bot API at %lld ms: answered %d, stored '%s', exit after %lld ms\n",
                static_cast<long long>(at.count()), outcome.status, stored.c_str(),
                static_cast<long long>(stopped.took.count()));
    if (HasFailure()) return;
  }
}

// Hundreds of new users waiting for the hashing workers when the stop comes (far more than the
// stop leaves time to hash): those whose write came in time are stored and answered, those that
// came once the writes had closed are answered "stopping", and those still queued when the loop
// ends are let go unbegun, so the exit does not wait for them. Every user stored was answered.
TEST_F(StructuralStop, HundredsOfQueuedHashesDoNotHoldTheExit) {
  constexpr int kUsers = 200;
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  const std::string admin = client_.login("admin");
  const auto users_before = scalar<std::int64_t>("SELECT COUNT(*) FROM users");
  std::vector<std::unique_ptr<Desk>> desks;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "queued" + std::to_string(i);
    desks.push_back(std::make_unique<Desk>(backend_, "POST", "/users", admin,
                                           json{{"name", name}, {"username", name}, {"password", "pass-" + name}}));
  }
  for (auto& d : desks) d->send();
  std::this_thread::sleep_for(300ms);

  const auto [stopped, outcomes, all_answered] = stop_while_waiting(desks);
  int answered = 0, refused = 0, let_go = 0;
  for (const Outcome& o : outcomes) {
    if (o.status == 200) {
      ++answered;
    } else if (o.status == 0) {
      ++let_go;
    } else {
      EXPECT_TRUE(is_stopping(o)) << o.status << " " << o.body;
      ++refused;
    }
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM users") - users_before, answered)
      << "a user was stored without its answer";
  EXPECT_GT(let_go, 0) << "the stop came after the queue was done: nothing was let go";
  std::printf("%d queued users: %d stored and answered, %d refused as stopping, %d let go; exit after %lld ms\n",
              kUsers, answered, refused, let_go, static_cast<long long>(stopped.took.count()));
}

// Logins waiting in the hashing line when the stop begins (sixty, from six addresses of ten
// places each, behind two checks at once of a quarter of a second) are answered "stopping" at
// once, not held until the end of the stop; those already being checked are answered as usual.
TEST_F(StructuralStop, LoginsWaitingForTheirTurnAreAnsweredWhenTheStopBegins) {
  constexpr int kAddresses = 6;
  constexpr int kPlaces = 10;
  backend_.env()["ZENTILL_STOP_DRAIN_SECONDS"] = "10";
  shop_.exec("UPDATE users SET hashed_password = ? WHERE username = 'admin'",
             auth_service::get_password_hash("admin-pass"));
  ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
  std::vector<std::unique_ptr<Desk>> desks;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPlaces; ++i) {
      desks.push_back(
          std::make_unique<Desk>(backend_, login_bytes("admin", "admin-pass"), "127.0.0." + std::to_string(a + 2)));
    }
  }
  for (auto& d : desks) d->send();
  std::this_thread::sleep_for(300ms);

  const auto [stopped, outcomes, all_answered] = stop_while_waiting(desks);
  int logged_in = 0, refused = 0;
  for (const Outcome& o : outcomes) {
    if (o.status == 200) {
      ++logged_in;
    } else {
      EXPECT_TRUE(is_stopping(o)) << o.status << " " << o.body;
      ++refused;
    }
  }
  // Hashing them all would take the two workers over 7 s; the drain is 10 s.
  EXPECT_LT(all_answered, 3s) << "the waiting logins were held into the stop";
  EXPECT_GT(refused, kAddresses * kPlaces / 2);
  std::printf("%d logins at the stop: %d in, %d refused as stopping, all answered after %lld ms\n",
              kAddresses * kPlaces, logged_in, refused,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all_answered).count()));
}

}  // namespace
}  // namespace zentill::e2e
