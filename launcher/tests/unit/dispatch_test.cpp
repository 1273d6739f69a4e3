// The command names, the decoding of their arguments, the answers' JSON, and the worker
// that runs bodies one at a time in arrival order.
#include "commands/config.hpp"
#include "main/command_worker.hpp"
#include "main/dispatch.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zentill::launcher::testing {
namespace {

using nlohmann::json;

// Calls commands by name with JSON arguments, the way the launcher's pages reach them. An unknown
// name gives an empty result; a known one gives a CommandAnswer whose `ok` tells success from
// refusal and whose `value` holds the result or the error text. Arguments are decoded before the
// body runs, so a refused call must leave no file and no spawned process behind. `state` is what
// the commands, the worker and StateLock share, and googletest builds a new fixture, and so a new
// state, for each test.
class DispatchTest : public CoreFixture, public ::testing::Test {
 protected:
  ServerState state;

  // For names that must exist. An empty result fails the test but still returns a default answer,
  // so the caller never dereferences an empty optional. EXPECT is used because ASSERT can't return
  // from a function that gives back a value.
  CommandAnswer call(const std::string& name, const json& args) {
    auto answer = dispatch_command(app, state, name, CommandArgs{args});
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : CommandAnswer{};
  }
};

TEST_F(DispatchTest, PortArgumentsAreDecodedStrictly) {
  const std::string kPrefix = "invalid args `port` for command `start_server`: ";
  struct Case {
    const char* args;
    const char* reason;  // nullptr: passes the decoder
  };
  // A whole number outside 0 to 65535 is an invalid value; anything else is an invalid type. 8e3
  // belongs to the second group: its exponent makes the JSON parser store a floating point number,
  // so it is refused and shown as 8000.0.
  const Case cases[] = {
      {R"({"port":-1})", "invalid value: integer `-1`, expected an integer from 0 to 65535 or null"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected an integer from 0 to 65535 or null"},
      {R"({"port":8000.5})", "invalid type: floating point `8000.5`, expected an integer from 0 to 65535 or null"},
      {R"({"port":8e3})", "invalid type: floating point `8000.0`, expected an integer from 0 to 65535 or null"},
      {R"({"port":"8000"})", "invalid type: string \"8000\", expected an integer from 0 to 65535 or null"},
      {R"({"port":true})", "invalid type: boolean `true`, expected an integer from 0 to 65535 or null"},
      {R"({"port":[8000]})", "invalid type: sequence, expected an integer from 0 to 65535 or null"},
  };
  for (const auto& c : cases) {
    auto answer = call("start_server", json::parse(c.args));
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value, kPrefix + c.reason) << c.args;
  }
  // The owner's choice of a port for the store is a flag, or absent.
  const Case flags[] = {
      {R"({"port":8001,"keepForStore":"yes"})", "invalid type: string \"yes\", expected a boolean or null"},
      {R"({"port":8001,"keepForStore":1})", "invalid type: integer `1`, expected a boolean or null"},
  };
  // The port is valid in both cases, so the refusal can only come from the flag; 1 is not taken
  // for true.
  for (const auto& c : flags) {
    auto answer = call("start_server", json::parse(c.args));
    EXPECT_EQ(answer.value, std::string("invalid args `keepForStore` for command `start_server`: ") + c.reason) << c.args;
  }
  EXPECT_TRUE(fake.spawns.empty()) << "a refused call never reaches the body";
  // This has to stand before the state file is written below, since that write creates the folder.
  EXPECT_FALSE(std::filesystem::exists(root())) << "nor touches a file";

  // null, absent and 0 pass the decoder; the client mode then refuses in the body.
  write_bytes(state_file(), R"({"mode":"client","client_base_url":"http://h","installation_id":"inst-a"})");
  // The text about client mode comes from the body alone, so getting it proves that the arguments
  // were decoded, and nothing needs to be spawned. The keys `other` and an absent `keepForStore`
  // do no harm.
  for (const char* args : {R"({"port":null})", "{}", R"({"port":0})", R"({"port":65535,"other":1})",
                           R"({"port":8001,"keepForStore":true})", R"({"port":8001,"keepForStore":null})"}) {
    auto answer = call("start_server", json::parse(args));
    EXPECT_EQ(answer.value, "هذا الجهاز مضبوط على وضع العميل ولا يمكنه تشغيل السيرفر المحلي") << args;
  }
  EXPECT_TRUE(fake.spawns.empty());
  EXPECT_EQ(state.status, BackendStatus::stopped);
}

TEST_F(DispatchTest, TextAndBytesArguments) {
  // Keys must match to the letter: `base_url` is not `baseUrl`, so the key counts as missing. A
  // key that is there but null gets a different text in the next call.
  EXPECT_EQ(call("save_client_connection", {{"base_url", "http://h"}}).value,
            "invalid args `baseUrl` for command `save_client_connection`: command save_client_connection missing "
            "required key baseUrl");
  EXPECT_EQ(call("save_client_connection", {{"baseUrl", nullptr}}).value,
            "invalid args `baseUrl` for command `save_client_connection`: invalid type: null, expected a string");
  // The mode may be null and the address may not, so the expected type named in the text differs
  // between the two commands.
  EXPECT_EQ(call("save_launcher_mode", {{"mode", 1}}).value,
            "invalid args `mode` for command `save_launcher_mode`: invalid type: integer `1`, expected a string or null");
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  const std::string kBytes = "invalid args `bytes` for command `save_logo_file`: ";
  // One element out of range refuses the whole array; 256 is the first number that no longer fits
  // a byte.
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", {1, 256}}}).value,
            kBytes + "invalid value: integer `256`, expected an integer from 0 to 255 in the array");
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", {-1}}}).value,
            kBytes + "invalid value: integer `-1`, expected an integer from 0 to 255 in the array");
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", {1.5}}}).value,
            kBytes + "invalid type: floating point `1.5`, expected an integer from 0 to 255 in the array");
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", "AAEC"}}).value,
            kBytes + "invalid type: string \"AAEC\", expected an array of integers from 0 to 255");
  // An empty array passes the decoder and reaches the body, which stores images only.
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", json::array()}}).value, "ملف الشعار ليس صورة مدعومة");
  // The eight signature bytes of a PNG and one more are enough for the body to take this as an
  // image.
  auto png = json::array({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0});
  EXPECT_EQ(call("save_logo_file", {{"fileName", "a.png"}, {"bytes", png}}).value,
            (root() / "uploads" / "logo" / "a.png").string());

  // A bytes payload has no keys to look up, so it gets a text of its own. It goes around call(),
  // which only takes JSON.
  auto raw = dispatch_command(app, state, "save_client_connection", CommandArgs::bytes_payload());
  EXPECT_EQ(raw->value,
            "invalid args `baseUrl` for command `save_client_connection`: command save_client_connection expected a "
            "value for key baseUrl but the IPC call used a bytes payload");
}

TEST_F(DispatchTest, NamesAreExactAndAnswersHaveTheirShapes) {
  // Names are case sensitive. The dispatcher itself returns nothing for an unknown one; the text
  // for the caller is made by not_found_text.
  EXPECT_FALSE(dispatch_command(app, state, "Start_Server", CommandArgs{json::object()}));
  EXPECT_EQ(not_found_text("Start_Server"), "Command Start_Server not found");
  // An empty object will do for all of them: a command that lacks a key answers with a refusal,
  // and a refusal is still an answer.
  for (const char* name : {"launcher_config", "save_launcher_mode", "save_client_connection", "reset_host_store_data",
                           "app_paths", "copy_logo_to_store_assets", "save_logo_file", "create_backup",
                           "restore_backup", "server_status", "start_server", "stop_server", "restart_server"})
    EXPECT_TRUE(dispatch_command(app, state, name, CommandArgs{json::object()})) << name;

  auto status = call("server_status", json::object());
  EXPECT_EQ(status.value.dump(),
            R"({"status":"stopped","port":8000,"pid":null,"url":"https://127.0.0.1:8000/frontend-react/",)"
            R"("mobile_url":"https://127.0.0.1:8000/mobile-react/","error":null})");
  auto paths = call("app_paths", json::object());
  std::vector<std::string> keys;
  // The keys are expected in an order that is not alphabetical, so the answer has to hold JSON
  // that keeps insertion order; a plain nlohmann::json object would sort them.
  for (auto it = paths.value.begin(); it != paths.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_data_dir", "config_dir", "data_dir", "uploads_dir", "backups_dir",
                                            "database_path", "logo_dir"}));
}

TEST_F(DispatchTest, WorkerAnswersEachCallOnceInArrivalOrderWithoutBlockingTheCaller) {
  // The gate, the answers and their mutex are declared outside the inner block so that they
  // outlive the worker, whose thread uses them until it ends.
  std::promise<void> release;
  std::vector<std::string> answers;
  std::mutex m;
  std::promise<void> all_done;
  {
    CommandWorker worker(app, state);
    // This must be posted first: it holds the worker until the gate opens, so no later body can
    // run before the check that `answers` is empty. share() makes the future copyable, and with it
    // the lambda.
    worker.post([gate = release.get_future().share()] { gate.wait(); });  // a long body in front
    // `tag` is captured by copy because the parameter is gone once record returns, long before the
    // callback runs. The mutex is needed because callbacks run on the worker's side while the test
    // reads the list.
    auto record = [&](const std::string& tag) {
      return [&, tag](const CommandAnswer& a) {
        std::lock_guard lock(m);
        answers.push_back(tag + (a.ok ? ":ok" : ":" + a.value.get<std::string>()));
      };
    };
    worker.submit("save_launcher_mode", CommandArgs{json{{"mode", "client"}}}, record("first"));
    // An unknown name is answered too, and in its turn between its neighbours rather than at once.
    worker.submit("nope", CommandArgs{json::object()}, record("second"));
    worker.submit("launcher_config", CommandArgs{json::object()}, record("third"));
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(answers.empty()) << "submit returns before the bodies run";
    }
    // The gate has to open inside the block, or the worker would wait on it for ever while being
    // destroyed.
    release.set_value();
  }  // the worker finishes what was submitted before it ends
  EXPECT_EQ(answers, (std::vector<std::string>{"first:ok", "second:Command nope not found", "third:ok"}));
  // The saved mode shows that the first body really ran and did not merely answer.
  EXPECT_EQ(launcher_config(app)->mode, std::optional<std::string>("client"));
}

TEST_F(DispatchTest, AnExceptionInsideTheLockMakesTheStateUnusable) {
  try {
    // The throw leaves the block while the lock is held, so the lock is released by unwinding.
    // From then on the state counts as possibly half changed, and each of the commands below
    // refuses it instead of working on it.
    StateLock lock(state);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Only the status command speaks of reading the state; the three others speak of updating it.
  EXPECT_EQ(call("server_status", json::object()).value, "تعذر قراءة حالة السيرفر");
  EXPECT_EQ(call("stop_server", json::object()).value, "تعذر تحديث حالة السيرفر");
  EXPECT_EQ(call("restart_server", json::object()).value, "تعذر تحديث حالة السيرفر");
  EXPECT_EQ(call("start_server", json::object()).value, "تعذر تحديث حالة السيرفر");
}

}  // namespace
}  // namespace zentill::launcher::testing
