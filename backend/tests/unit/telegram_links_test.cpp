// The store's Telegram settings and one-time store link, the manager's link, and the start-token
// dispatch that consumes them, on a real SQLite file with a test clock.
#include "store/database.hpp"
#include "framework/http/http_error.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "services/store/launcher_service.hpp"
#include "services/store/launcher_telegram_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"
#include "support/scoped_env.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zentill {
namespace {

namespace store_tg = launcher_telegram_service;
namespace manager_tg = manager_telegram_service;
namespace customers = customer_telegram_service;
using Json = nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utc;
using namespace std::chrono_literals;

// Tests use this id in three ways: as the tail of scoped keys, as the store profile's id, and as a
// start token that must be refused.
constexpr const char* kLinkedStoreId = "zentill-0123456789ab";
// Passed as the bot's username. With std::nullopt in its place the services report no bot and give
// a null link.
const std::optional<std::string> kBot = std::string("shop_bot");

// A clock the test moves by hand.
class TestClock {
 public:
  // The callback captures this, so the clock has to stay where it was built for as long as scoped_
  // is alive.
  explicit TestClock(const std::string& start) : now_(utc(start)), scoped_([this] { return now_; }) {}
  void advance(std::chrono::microseconds by) { now_ += by; }
  time::Timestamp now() const { return now_; }

 private:
  // Has to stay declared above scoped_: members are built in this order and destroyed in reverse,
  // so the callback finds a live now_ throughout.
  time::Timestamp now_;
  tz::ScopedClock scoped_;
};

// One reply that the dispatch handed to the callback in start, recorded in place of a real send.
struct Sent {
  std::string chat_id;
  std::string text;
};

// Each test gets a new fixture and so its own database file. Helpers open a short session per
// call, which means a value read back has been committed and is not just pending in the writer's
// session.
class TelegramLinks : public ::testing::Test {
 protected:
  // Creates the tables but no store profile, because some tests need the state before setup. The
  // others call add_store first.
  void SetUp() override {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    s.commit();
  }

  // With this row present the settings move from bare keys to keys scoped by the store id, and a
  // store link can be issued.
  void add_store() {
    db::Session s = engine_.session();
    testing::ShopRows{s}.store_profile(kLinkedStoreId, "صيدلية النور", "pharmacy");
    s.commit();
  }

  void set(const std::string& key, const std::string& value) {
    db::Session s = engine_.session();
    system_settings_service::upsert_system_setting(s, key, value);
    s.commit();
  }
  // A missing row gives std::nullopt, while an emptied one gives "". The tests rely on the
  // difference: a spent token reads "", a chat that was never linked reads std::nullopt.
  std::optional<std::string> get(const std::string& key) {
    db::Session s = engine_.session();
    return system_settings_service::get_system_setting_value(s, key);
  }
  // For example, "telegram_mode" becomes "telegram_mode:zentill-0123456789ab".
  static std::string scoped(std::string_view key) { return std::string(key) + ":" + kLinkedStoreId; }

  // Not a pure read: once a store exists, asking for the settings also creates or renews the
  // link's token and stores it.
  Json settings() {
    db::Session s = engine_.session();
    return store_tg::get_telegram_settings(s, kBot);
  }

  // Does not commit, unlike set, so whatever later reads find was stored by the dispatch itself.
  // The return value is empty for a refused token; a customer's token gives a result even when it
  // has just expired.
  std::optional<customers::StartTokenResult> start(const std::string& token, const std::string& chat,
                                                   std::optional<std::string> username = std::nullopt) {
    db::Session s = engine_.session();
    return customers::process_telegram_start_token(
        s, token, chat, username, [this](const std::string& c, const std::string& t) { sent_.push_back({c, t}); });
  }

  // Gives "" when nothing was sent, so a missing reply shows up as a failed comparison instead of
  // calling back() on an empty vector.
  std::string last_reply() const { return sent_.empty() ? "" : sent_.back().text; }

  // The start parameter of the store's link as GET /launcher/telegram shows it.
  std::string store_link_token() {
    // Needs add_store first: before setup the link is null, and reading it as a string would
    // throw.
    const std::string link = settings()["link"].get<std::string>();
    // The 7 is the length of "?start=", so what remains is the bare token.
    return link.substr(link.find("?start=") + 7);
  }

  // Declared before engine_, which takes its path from here and is therefore also destroyed before
  // the directory object.
  TempDir dir_;
  db::Engine engine_ = database::make_engine(database::sqlite_url_for(dir_.path() / "links.db"));
  std::vector<Sent> sent_;
};

// ---- store settings -----------------------------------------------------------------------

TEST_F(TelegramLinks, SettingsReadScopedKeysWithTheFallbackOfOlderInstallations) {
  set("telegram_enabled", "TRUE");        // bare row of an installation older than scoping
  set("telegram_store_chat_id", "555");  // the linked chat has no fallback
  set("telegram_mode", "  PDF ");
  // "TRUE" reads as true, so the switch ignores case. Without a profile the bare chat id 555
  // counts as a linked store.
  Json out = settings();
  EXPECT_EQ(out["telegram_enabled"], true) << "no profile: the bare keys are the keys";
  EXPECT_EQ(out["store_linked"], true);
  EXPECT_EQ(out["link"], nullptr) << "no link before setup";

  add_store();
  // The same rows now act as fallbacks: enabled still comes from the bare row, auto-send has no
  // row at all and reads false, and "  PDF " is trimmed and lowercased.
  out = settings();
  EXPECT_EQ(out["telegram_enabled"], true) << "bare fallback";
  EXPECT_EQ(out["telegram_auto_send"], false);
  EXPECT_EQ(out["telegram_mode"], "pdf");
  EXPECT_EQ(out["store_linked"], false) << "a bare chat id does not link the store";
  EXPECT_EQ(out["bot_status"], "active");

  struct Case {
    std::string stored;
    std::string read;
  } modes[] = {{"PDF", "pdf"}, {"html", "pdf"}, {"", "pdf"}, {" Text ", "text"}};
  // The stored mode is trimmed and lowercased before it is compared, so " Text " gives "text". An
  // unknown value such as "html" reads as "pdf" and raises no error.
  for (const auto& c : modes) {
    set(scoped("telegram_mode"), c.stored);
    EXPECT_EQ(settings()["telegram_mode"], c.read) << c.stored;
  }
  set(scoped("telegram_enabled"), "false");  // a scoped row wins over the bare one
  EXPECT_EQ(settings()["telegram_enabled"], false);

  db::Session s = engine_.session();
  // The store is set up here, so the null link comes from the missing bot name alone.
  const Json none = store_tg::get_telegram_settings(s, std::nullopt);
  EXPECT_EQ(none["bot_status"], "unconfigured");
  EXPECT_EQ(none["link"], nullptr);
}

TEST_F(TelegramLinks, UpdateWritesTheSwitchesAndKeepsTheLinkedChat) {
  {
    // The inner scope ends this session before add_store opens its own and writes.
    db::Session s = engine_.session();
    try {
      // Without a profile there is no store to scope the keys to, so the call has to throw.
      // ADD_FAILURE on the next line is reached only if it returns normally.
      store_tg::update_telegram_settings(s, true, true, "text", kBot);
      ADD_FAILURE() << "updated before setup";
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 404);
    }
  }
  add_store();
  set(scoped("telegram_store_chat_id"), "777");
  set(scoped("telegram_store_username"), " owner ");
  // This session stays open while get reads through another one, so the checks on stored values
  // also prove that the update commits by itself.
  db::Session s = engine_.session();
  const Json out = store_tg::update_telegram_settings(s, true, true, "text", kBot);
  EXPECT_EQ(out["telegram_enabled"], true);
  EXPECT_EQ(out["telegram_auto_send"], true);
  EXPECT_EQ(out["telegram_mode"], "text");
  EXPECT_EQ(out["store_linked"], true);
  // The username was stored as " owner " and is trimmed on reading.
  EXPECT_EQ(out["store_linked_username"], "owner");
  EXPECT_EQ(get(scoped("telegram_store_chat_id")), "777");
  EXPECT_EQ(get(scoped("telegram_auto_send")), "true");
}

TEST_F(TelegramLinks, StoreLinkCarriesAOneTimeTokenRenewedAfterThirtyMinutes) {
  TestClock clock("2025-03-01T10:00:00");
  add_store();
  const std::string first = store_link_token();
  // 38 is the 6 characters of "store-" plus 32 more.
  EXPECT_EQ(first.size(), 38u);
  EXPECT_EQ(first.rfind("store-", 0), 0u);
  EXPECT_EQ(settings()["link"], "https://t.me/shop_bot?start=" + first);
  EXPECT_EQ(first.find(kLinkedStoreId), std::string::npos);

  // The limit is inclusive, and showing the link does not extend it: the token of 10:00 is still
  // given out at 10:30 but replaced at 10:31, although it was read a minute before.
  clock.advance(30min);
  EXPECT_EQ(store_link_token(), first) << "still fresh at 30 minutes";
  clock.advance(1min);
  const std::string second = store_link_token();
  EXPECT_NE(second, first);
  EXPECT_EQ(get(scoped("telegram_store_link_token")), second);
}

// ---- the store link through the dispatch --------------------------------------------------

TEST_F(TelegramLinks, StoreIdIsNoLinkTheOneTimeTokenIs) {
  TestClock clock("2025-03-01T10:00:00");
  add_store();
  set(scoped("telegram_store_chat_id"), "111");

  // The id is well formed and belongs to the store, yet only the stored one-time token may link a
  // chat. The earlier chat 111 has to survive the attempt.
  EXPECT_EQ(start(kLinkedStoreId, "999"), std::nullopt);
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken);
  EXPECT_EQ(get(scoped("telegram_store_chat_id")), "111") << "the store id takes nothing over";

  const std::string token = store_link_token();
  // 29 minutes is inside the limit, so the token works, and chat 999 replaces 111 even though the
  // store was already linked.
  clock.advance(29min);
  start(token, "999", "newowner");
  EXPECT_EQ(sent_.back().chat_id, "999");
  EXPECT_EQ(last_reply(), customers::store_linked_reply("صيدلية النور"));
  EXPECT_EQ(last_reply().find("أهلًا بك في صيدلية النور.\nهذا البوت"), 0u);
  // No row for telegram_enabled was set in this test, so the true value comes from linking, which
  // also records the username and the time.
  Json out = settings();
  EXPECT_EQ(out["telegram_enabled"], true);
  EXPECT_EQ(out["store_linked"], true);
  EXPECT_EQ(out["store_linked_username"], "newowner");
  EXPECT_EQ(out["store_linked_at"], time::format_iso(clock.now()));

  start(token, "1234");
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken) << "used once";
  EXPECT_EQ(get(scoped("telegram_store_chat_id")), "999");

  // The first token is spent, so this read issues a new one. The store's link is still offered
  // while a chat is linked, unlike the manager's.
  const std::string stale = store_link_token();
  clock.advance(31min);
  // An expired token is refused and also emptied in the database, while the linked chat stays as
  // it was.
  start(stale, "1234");
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken) << "past its thirty minutes";
  EXPECT_EQ(get(scoped("telegram_store_link_token")), "");
  EXPECT_EQ(get(scoped("telegram_store_chat_id")), "999");
}

// ---- the manager's link -------------------------------------------------------------------

TEST_F(TelegramLinks, ManagerLinkHandsOutOneTokenAndRenewsAStaleOne) {
  // Sets the variable for this test, so bot_token_configured does not depend on the machine's
  // environment.
  ScopedEnv token("TELEGRAM_BOT_TOKEN", "123456:secret");
  TestClock clock("2025-03-01T10:00:00");
  db::Session s = engine_.session();
  const Json first = manager_tg::ensure_manager_telegram_setup_link(s, kBot);
  // Read through a second session while s is still open, so the new token must already be
  // committed.
  const std::string stored = get("admin_recovery_setup_telegram_token").value();
  // 36 is the 4 characters of "mgr-" plus 32 more.
  EXPECT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored.rfind("mgr-", 0), 0u);
  EXPECT_EQ(first["link"], "https://t.me/shop_bot?start=" + stored);
  EXPECT_EQ(first["bot_token_configured"], true);
  EXPECT_EQ(first["telegram_setup_problem"], nullptr);
  EXPECT_EQ(first["linked"], false);
  // Within its lifetime the stored token is handed out again, so a link shown earlier keeps
  // working.
  EXPECT_EQ(manager_tg::ensure_manager_telegram_setup_link(s, kBot)["link"], first["link"]);

  clock.advance(40min);
  const Json renewed = manager_tg::ensure_manager_telegram_setup_link(s, kBot);
  EXPECT_NE(renewed["link"], first["link"]) << "a token that could only fail is replaced";

  const Json without_bot = manager_tg::get_manager_telegram_setup_status(s, std::nullopt);
  EXPECT_EQ(without_bot["link"], nullptr);
  EXPECT_EQ(without_bot["bot_username"], nullptr);
}

// Both requests may find no token at the same moment. If each stored its own, the later write
// would make the other link useless, so both must return the one that ends up in the database.
TEST_F(TelegramLinks, TwoManagerLinkRequestsAtOnceShareOneToken) {
  std::vector<std::string> links(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each thread has its own session and writes its own element of a vector that is already at
    // full size, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([this, &links, i] {
      db::Session s = engine_.session();
      links[i] = manager_tg::ensure_manager_telegram_setup_link(s, kBot)["link"].get<std::string>();
    });
  }
  // Joining first makes both links complete before they are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(links[0], links[1]);
  EXPECT_EQ(links[0], "https://t.me/shop_bot?start=" + get("admin_recovery_setup_telegram_token").value());
}

TEST_F(TelegramLinks, ManagerTokenLinksWithinItsLifetimeOnly) {
  // Clears the variable, which is what later makes the status report "missing_bot_token". Linking
  // itself works without it.
  ScopedEnv token("TELEGRAM_BOT_TOKEN", std::nullopt);
  TestClock clock("2025-03-01T10:00:00");
  // The session closes on return, so none is left open while start writes through its own.
  auto ensure = [this] {
    db::Session s = engine_.session();
    return manager_tg::ensure_manager_telegram_setup_link(s, kBot);
  };
  ensure();
  const std::string early = get("admin_recovery_setup_telegram_token").value();

  clock.advance(31min);
  // At 31 minutes the token is refused and emptied, and no chat row is created, hence std::nullopt
  // for the chat id.
  EXPECT_EQ(start(early, "42"), std::nullopt);
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken);
  EXPECT_EQ(get("admin_recovery_setup_telegram_token"), "");
  EXPECT_EQ(get("manager_telegram_chat_id"), std::nullopt);

  ensure();
  const std::string fresh = get("admin_recovery_setup_telegram_token").value();
  EXPECT_NE(fresh, early);
  clock.advance(29min);
  // The blanks around the chat id show two uses of it: the reply goes to the id exactly as
  // received, while the stored id is trimmed.
  start(fresh, " 987654321 ", "u");
  EXPECT_EQ(sent_.back().chat_id, " 987654321 ");
  EXPECT_EQ(last_reply(), customers::kReplyManagerLinked);
  EXPECT_EQ(get("manager_telegram_chat_id"), "987654321");
  EXPECT_EQ(get("telegram_recovery_enabled"), "true");
  EXPECT_EQ(get("manager_telegram_verified_at"), time::format_iso(clock.now()));

  db::Session s = engine_.session();
  const Json status = manager_tg::get_manager_telegram_setup_status(s, kBot);
  // Closed before ensure opens a session of its own below.
  s.close();
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["link"], nullptr);
  EXPECT_EQ(status["manager_telegram_masked"], "@u");
  EXPECT_EQ(status["telegram_setup_problem"], "missing_bot_token");
  // Asking again after linking gives a null link and leaves the token row empty, so no new token
  // can move the link to another chat.
  EXPECT_EQ(ensure()["link"], nullptr);
  EXPECT_EQ(get("admin_recovery_setup_telegram_token"), "") << "no token once linked";

  start(fresh, "1");
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken);
}

// ---- customers ----------------------------------------------------------------------------

TEST_F(TelegramLinks, CustomerTokenActivatesOnceAndExpiresAfterTenMinutes) {
  TestClock clock("2025-03-01T10:00:00");
  {
    db::Session s = engine_.session();
    testing::ShopRows rows{s};
    const auto cashier = rows.user("cash1");
    // The activation request below names this session by its token, and the result of the dispatch
    // hands the same token back.
    s.exec("INSERT INTO sessions (user_id, session_token, is_active, opened_at) VALUES (?, 'desk-1', 1, "
           "'2025-01-01 00:00:00.000000')",
           cashier);
    s.commit();
  }
  auto request = [&](const std::string& phone) {
    db::Session s = engine_.session();
    // The write transaction is opened and committed by the caller here, so
    // create_activation_request leaves both to whoever calls it.
    s.begin_write();
    const Json out = customers::create_activation_request(s, 1, std::nullopt, phone, "desk-1", kBot);
    s.commit();  // as the route does
    const std::string url = out["activation_url"].get<std::string>();
    return url.substr(url.find("?start=") + 7);
  };

  const std::string token = request("0599000001");
  auto result = start(token, "5001", "cust");
  EXPECT_EQ(last_reply(), customers::kReplyCustomerActivated);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user_id, 1);
  EXPECT_EQ(result->session_token, "desk-1");
  EXPECT_EQ(result->payload["telegram_activation_status"], "activated");
  // The chat that activated is 5001, but the payload leaves it null.
  EXPECT_EQ(result->payload["telegram_chat_id"], nullptr);
  EXPECT_EQ(start(token, "5001"), std::nullopt);
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken);

  const std::string late = request("0599000002");
  // Exactly ten minutes is already too late, while the store's token is still good at exactly
  // thirty. An expired customer token still returns a result, carrying the status "expired".
  clock.advance(10min);
  result = start(late, "5002");
  EXPECT_EQ(last_reply(), customers::kReplyActivationExpired);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload["telegram_activation_status"], "expired");
  {
    db::Session s = engine_.session();
    EXPECT_EQ(s.scalar<std::string>("SELECT telegram_activation_status FROM customers WHERE phone_number = "
                                     "'0599000002'"),
              "expired")
        << "the expiry is stored";
  }
  // Once the expiry is stored the token matches nothing, so a second try gets the plain invalid
  // reply and no result.
  EXPECT_EQ(start(late, "5002"), std::nullopt);
  EXPECT_EQ(last_reply(), customers::kReplyInvalidToken);
  // Four starts reached the dispatch and each got exactly one reply.
  EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(TelegramLinks, BlankTokenGetsNoReply) {
  // Blanks alone count as no token, so the dispatch returns before it replies.
  EXPECT_EQ(start("   ", "1"), std::nullopt);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace zentill
