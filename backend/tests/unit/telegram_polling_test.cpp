// The polling loop driven by hand: a fake Bot API call and a fake timer stand in for the world,
// the offset lives in a real SQLite file.
#include "store/database.hpp"
#include "store/models.hpp"
#include "services/store/system_settings_service.hpp"
#include "links/telegram_polling.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telegram/polling_state.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace zentill {
namespace {

namespace polling = routers::telegram_polling;
using Json = nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Set in the environment by the fixture and also placed inside an error text, to check that the
// shown error does not contain it.
constexpr const char* kPollingToken = "123456789:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIII";

// The chat id is 7000 plus the update id, so a reply can be traced to its update: update 22 is
// answered in chat 7022. The kind chooses between a new and an edited message.
Json start_update(std::int64_t id, const std::string& text, const char* kind = "message") {
  return {{"update_id", id},
          {kind, {{"text", text}, {"chat", {{"id", 7000 + id}}}, {"from", {{"username", "u"}}}}}};
}

// The token is the trimmed rest after the first run of blanks, and blanks inside it stay: "TOK2
// more". A no-break space counts as a blank, and "/startfoo bar" still gives "bar". An unusable
// message falls through to the edited one, as in case 7. A missing chat or a numeric text gives no
// command and does not throw.
TEST(StartCommands, TokenIsWhatFollowsTheFirstBlanks) {
  struct Case {
    Json update;
    std::optional<std::string> token;
  } cases[] = {
      {start_update(1, "/start"), std::nullopt},
      {start_update(2, "hello"), std::nullopt},
      {start_update(3, "/start   TOK  "), "TOK"},
      {start_update(4, "/startfoo bar"), "bar"},
      {start_update(5, "  /start\u00a0\tTOK2 more"), "TOK2 more"},
      {start_update(6, "/start TOK3", "edited_message"), "TOK3"},
      {{{"update_id", 7}, {"message", Json::object()}, {"edited_message", start_update(7, "/start E")["message"]}},
       "E"},
      {{{"update_id", 8}, {"message", {{"text", "/start TOK"}, {"from", {{"username", "u"}}}}}}, std::nullopt},
      {{{"update_id", 9}, {"callback_query", {{"data", "/start TOK"}}}}, std::nullopt},
      {{{"update_id", 10}, {"message", {{"text", 42}, {"chat", {{"id", 1}}}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = polling::parse_start_command(c.update);
    EXPECT_EQ(command ? std::optional<std::string>(command->token) : std::nullopt, c.token) << c.update.dump();
  }
  // A group's negative id is kept with its sign as text, and a username of blanks is treated as
  // absent.
  const auto full = polling::parse_start_command(
      {{"update_id", 1}, {"message", {{"text", "/start T"}, {"chat", {{"id", -100123}}}, {"from", {{"username", " "}}}}}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->chat_id, "-100123");
  EXPECT_EQ(full->username, std::nullopt);

  // The offset is the update id plus one, which is how the Bot API is told that everything below
  // it is done. A missing id counts as 0 and gives 1.
  EXPECT_EQ(polling::next_offset({{"update_id", 41}}), 42);
  EXPECT_EQ(polling::next_offset(Json::object()), 1);
}

// The world of one poller, played by the test.
class Harness {
 public:
  // A getUpdates request that stays open until the test answers it. The cancel flag is kept so
  // that a test can see whether stop raised it.
  struct Call {
    std::optional<std::int64_t> offset;
    int timeout = 0;
    telegram_alerts::CancelFlag cancelled;
    std::function<void(Json)> done;
  };

  explicit Harness(const std::filesystem::path& file) : engine_(database::make_engine(database::sqlite_url_for(file))) {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    s.commit();
  }

  // The functions capture this, so the harness has to outlive the poller. Nothing runs by itself:
  // the loop moves on only when a test calls start, answer or fire_timer.
  polling::Environment environment() {
    polling::Environment env;
    env.open_session = [this] {
      // Fails the next so many sessions and then works again. stored_offset uses engine_ directly,
      // so checking the offset does not use up a planned failure.
      if (failing_sessions > 0) {
        --failing_sessions;
        throw std::runtime_error("database is locked");
      }
      return engine_.session();
    };
    env.get_updates = [this](std::optional<std::int64_t> offset, int timeout, telegram_alerts::CancelFlag cancelled,
                             std::function<void(Json)> done) {
      // Throws before the call is recorded, so a failed attempt leaves calls empty.
      if (throwing_calls > 0) {
        --throwing_calls;
        throw std::runtime_error("no worker left");
      }
      calls.push_back({offset, timeout, std::move(cancelled), std::move(done)});
    };
    env.updates_error = [this] { return error; };
    env.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      pauses.push_back(delay);
      timers.push_back(std::move(fn));
      // Cancelling is only counted and the function stays in timers. A test can therefore still
      // fire it, as if the timer had gone off just before the cancel took hold.
      return [this] { ++cancelled_timers; };
    };
    env.push = [this](std::int64_t user, const std::string& session, const Json& message) {
      pushes.push_back({{"user", user}, {"session", session}, {"message", message}});
    };
    env.reply = [this](const std::string& chat, const std::string& text) { replies.push_back(chat + ": " + text); };
    env.print = [this](std::string_view line) { printed.emplace_back(line); };
    return env;
  }

  // Answers the oldest open getUpdates call.
  void answer(Json updates, std::optional<std::string> with_error = std::nullopt) {
    // A failed assertion here returns from this helper only; the test that called it goes on.
    ASSERT_FALSE(calls.empty());
    // The call is taken out of the queue before done runs, because done may at once open the next
    // poll and push onto the same queue.
    Call call = std::move(calls.front());
    calls.pop_front();
    // Set before done, since the poller asks updates_error for the outcome while it handles the
    // answer.
    error = std::move(with_error);
    call.done(std::move(updates));
  }
  void fire_timer() {
    ASSERT_FALSE(timers.empty());
    // Removed before it runs, for the same reason as in answer: the function may schedule a new
    // timer.
    auto fn = std::move(timers.front());
    timers.pop_front();
    fn();
  }

  std::optional<std::string> stored_offset() {
    db::Session s = engine_.session();
    return system_settings_service::get_system_setting_value(s, polling::OFFSET_KEY);
  }

  db::Engine engine_;
  std::deque<Call> calls;
  std::deque<std::function<void()>> timers;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<Json> pushes;
  std::vector<std::string> replies;
  std::vector<std::string> printed;
  std::optional<std::string> error;
  int failing_sessions = 0;
  int throwing_calls = 0;
  int cancelled_timers = 0;
};

// The poller is created in each test body, after these members, so it finds the token in the
// environment from the start.
class Polling : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, because the database file lies in that directory.
  Harness world_{dir_.path() / "poll.db"};
  ScopedEnv token_{"TELEGRAM_BOT_TOKEN", kPollingToken};
};

TEST_F(Polling, BacklogAtFirstStartIsConfirmedNotHandled) {
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  ASSERT_EQ(world_.calls.size(), 1u);
  // With no stored offset the first call asks for whatever is waiting, using the backlog timeout
  // and not the long one.
  EXPECT_EQ(world_.calls.front().offset, std::nullopt);
  EXPECT_EQ(world_.calls.front().timeout, polling::kBacklogPollSeconds);
  Json backlog = Json::array();
  // Ids 10 to 14 all carry a token, so handling any of them would leave a reply. The highest id
  // gives the offset 15.
  for (int id = 10; id < 15; ++id) backlog.push_back(start_update(id, "/start SOMETOKEN"));
  world_.answer(backlog);

  EXPECT_TRUE(world_.replies.empty());
  EXPECT_EQ(world_.stored_offset(), "15");
  // The next poll opens within the answer, without a pause. Its offset of 15 is what confirms the
  // backlog to the Bot API.
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().offset, 15);
  EXPECT_EQ(world_.calls.front().timeout, polling::kLongPollSeconds);
  {
    db::Session s = world_.engine_.session();
    EXPECT_EQ(s.scalar<std::string>("SELECT description FROM system_settings WHERE key = ?",
                                    std::string(polling::OFFSET_KEY)),
              polling::OFFSET_DESCRIPTION);
  }

  // A later start finds the offset and polls with it at once.
  poller->stop();
  // The abandoned call of the stopped poller is still queued here and would otherwise be taken for
  // the new poller's first call.
  world_.calls.clear();
  auto again = std::make_shared<polling::Poller>(world_.environment());
  again->start();
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().offset, 15);
  again->stop();
}

TEST_F(Polling, EachUpdateMovesTheOffsetBeforeItIsHandled) {
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  world_.answer(Json::array());  // nothing waiting: no offset row yet
  EXPECT_EQ(world_.stored_offset(), std::nullopt);
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().offset, std::nullopt);

  // Update 20 has no token and 21 is no command, so both only move the offset. Update 22 has its
  // trailing blanks trimmed, and 23 counts although it is an edit.
  world_.answer({start_update(20, "/start"), start_update(21, "hello"), start_update(22, "/start NOSUCH  "),
                 start_update(23, "/start OTHER", "edited_message")});
  EXPECT_EQ(world_.stored_offset(), "24");
  ASSERT_EQ(world_.replies.size(), 2u) << "only the two with tokens are answered";
  EXPECT_EQ(world_.replies[0], "7022: " + std::string(customer_telegram_service::kReplyInvalidToken));
  EXPECT_EQ(world_.replies[1].rfind("7023: ", 0), 0u);
  // After a handled answer the next poll waits one second, so no call is open until the timer
  // fires.
  EXPECT_EQ(world_.pauses, std::vector<std::chrono::milliseconds>{1s});
  world_.fire_timer();
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().offset, 24);

  // A failing dispatch is printed (never the update's text) and the next update still runs.
  world_.failing_sessions = 2;  // the offset save, then the dispatch's session
  // The failed save of the offset prints nothing; the failed dispatch prints one line. Update 24
  // is not tried again, because update 25 then stores 26 and moves past it.
  world_.answer({start_update(24, "/start SECRET-TOKEN"), start_update(25, "/start X")});
  ASSERT_EQ(world_.printed.size(), 1u);
  EXPECT_EQ(world_.printed[0], "telegram customer update processing failed: database is locked");
  EXPECT_EQ(world_.stored_offset(), "26");
  EXPECT_EQ(world_.replies.size(), 3u);
  poller->stop();
}

TEST_F(Polling, FailedPollsBackOffAndTheErrorIsMasked) {
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  // Ends the backlog step, so the answers below belong to regular polls.
  world_.answer(Json::array());
  // The token directly follows "bot", as it would in a request address. It has to vanish from the
  // shown error while the reason stays readable.
  const std::string refusal = std::string("Conflict: terminated by other getUpdates request; bot") + kPollingToken;
  // Each failure doubles the pause: 1, 2, then 4 seconds. The timer has to be fired each time,
  // since the next call opens only after the pause.
  for (int i = 0; i < 3; ++i) {
    world_.answer(Json::array(), refusal);
    world_.fire_timer();
  }
  EXPECT_EQ(world_.pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  const auto shown = telegram_polling_state::error();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find(kPollingToken), std::string::npos);
  EXPECT_NE(shown->find("Conflict"), std::string::npos);

  world_.answer(Json::array());  // a good poll clears the error and the back-off
  EXPECT_EQ(telegram_polling_state::error(), std::nullopt);
  EXPECT_EQ(world_.pauses.back(), 1s);
  world_.fire_timer();
  // The pause is 1 second again and not 8, so the good poll did reset the back-off.
  world_.answer(Json::array(), "telegram_http_502");
  EXPECT_EQ(world_.pauses.back(), 1s);

  // Long failure: the pause stops growing at 30 s.
  for (int i = 0; i < 8; ++i) {
    world_.fire_timer();
    world_.answer(Json::array(), "telegram_http_502");
  }
  EXPECT_EQ(world_.pauses.back(), polling::kLongestPause);
  poller->stop();
}

TEST_F(Polling, FirstOffsetLoadFailureIsRetried) {
  world_.failing_sessions = 1;
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  // The failing session must not let an exception out of start. It becomes a printed line and a
  // one-second pause, with no poll opened.
  poller->start();
  EXPECT_TRUE(world_.calls.empty());
  ASSERT_EQ(world_.printed.size(), 1u);
  EXPECT_EQ(world_.printed[0], "telegram customer polling failed: database is locked");
  EXPECT_EQ(world_.pauses, std::vector<std::chrono::milliseconds>{1s});
  world_.fire_timer();
  ASSERT_EQ(world_.calls.size(), 1u) << "the loop is alive after the retry";
  EXPECT_FALSE(poller->stopped());
  poller->stop();
}

TEST_F(Polling, ACallThatThrowsIsReportedAndRetried) {
  // Two throws give a single printed line, and the retry uses the long timeout: after a failed
  // backlog call the loop goes on to regular polls and does not repeat that step.
  world_.throwing_calls = 2;  // the backlog call, then the first regular poll
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_EQ(world_.printed, std::vector<std::string>{"telegram customer polling failed: no worker left"});
  EXPECT_EQ(telegram_polling_state::error(), "no worker left");
  world_.fire_timer();
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().timeout, polling::kLongPollSeconds);
  poller->stop();
}

TEST_F(Polling, ALongAnswerIsHandledInSlicesWithTheLoopFreeBetween) {
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  world_.answer(Json::array());
  Json updates = Json::array();
  constexpr int kCount = 200;
  for (int id = 100; id < 100 + kCount; ++id) {
    // Of the ids 100 to 299 only 100, 150, 200 and 250 carry a token, which is where the four
    // replies expected below come from.
    updates.push_back(id % 50 == 0 ? start_update(id, "/start NOSUCH") : start_update(id, "hello"));
  }
  world_.answer(updates);
  // The first slice is handled at once; the rest waits behind a zero pause, not a poll.
  const auto first = std::stoll(world_.stored_offset().value_or("0"));
  EXPECT_GT(first, 100);
  EXPECT_LE(first, 100 + static_cast<std::int64_t>(polling::kSliceUpdates));
  EXPECT_TRUE(world_.calls.empty());
  ASSERT_EQ(world_.timers.size(), 1u);
  EXPECT_EQ(world_.pauses.back(), 0ms);

  int slices = 1;
  // Runs until the next poll opens. A pause of 0 ms means more of the answer is waiting, and then
  // the offset must have moved. A pause of 1 s means the answer is finished, and firing that timer
  // opens the poll.
  while (world_.calls.empty() && !world_.timers.empty()) {
    const auto before = world_.stored_offset();
    world_.fire_timer();
    ++slices;
    if (world_.calls.empty() && world_.timers.size() == 1 && world_.pauses.back() == 0ms) {
      EXPECT_NE(world_.stored_offset(), before) << "every slice moves on";
    }
    if (world_.pauses.back() == 1s) world_.fire_timer();  // the pause before the next poll
  }
  // A slice holds at most kSliceUpdates, so 200 updates need at least this many.
  EXPECT_GE(slices, kCount / static_cast<int>(polling::kSliceUpdates));
  EXPECT_EQ(world_.stored_offset(), std::to_string(100 + kCount));
  EXPECT_EQ(world_.replies.size(), 4u) << "every update of the answer was handled, once";
  ASSERT_EQ(world_.calls.size(), 1u);
  EXPECT_EQ(world_.calls.front().offset, 100 + kCount);

  // Stopped between two slices, nothing more of the answer runs.
  world_.answer(updates);
  ASSERT_EQ(world_.timers.size(), 1u);
  const auto at_stop = world_.stored_offset();
  // The counter runs on through the whole test, so the check compares it with its value just
  // before stop.
  const int cancelled = world_.cancelled_timers;
  poller->stop();
  EXPECT_EQ(world_.cancelled_timers, cancelled + 1);
  // Fires the cancelled timer anyway. The poller has to notice that it was stopped and neither
  // handle more updates nor schedule anything.
  world_.fire_timer();
  EXPECT_EQ(world_.stored_offset(), at_stop);
  EXPECT_TRUE(world_.timers.empty());
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(Polling, StopAbandonsThePollAndCancelsThePause) {
  auto poller = std::make_shared<polling::Poller>(world_.environment());
  poller->start();
  world_.answer(Json::array());
  ASSERT_EQ(world_.calls.size(), 1u);
  // Copied before the call is answered, because answer removes the call from the queue.
  const auto flag = world_.calls.front().cancelled;
  poller->stop();
  EXPECT_TRUE(flag->load()) << "the transfer in flight is told to abort";
  // An answer can still arrive after the flag is raised. It has to be dropped whole: no reply, no
  // timer and no saved offset.
  world_.answer({start_update(30, "/start LATE")});
  EXPECT_TRUE(world_.replies.empty()) << "nothing runs after stop";
  EXPECT_TRUE(world_.timers.empty());
  EXPECT_EQ(world_.stored_offset(), std::nullopt);

  // The first answer ends the backlog step and opens a poll at once; the second completes that
  // poll, so this poller is stopped during its pause.
  auto paused = std::make_shared<polling::Poller>(world_.environment());
  paused->start();
  world_.answer(Json::array());
  world_.answer(Json::array());
  ASSERT_EQ(world_.timers.size(), 1u);
  paused->stop();
  // The count is exactly 1, so stopping the first poller, which had no timer waiting, cancelled
  // nothing.
  EXPECT_EQ(world_.cancelled_timers, 1);
  world_.fire_timer();
  EXPECT_TRUE(world_.calls.empty());
}

}  // namespace
}  // namespace zentill
