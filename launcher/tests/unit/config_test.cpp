// launcher-state.json: normalisation on load (and when that rewrites the file), the save
// commands, strict reading, and the exact bytes written.
#include "commands/config.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace zentill::launcher::testing {
namespace {

using nlohmann::json;

// Nearly every case writes bytes to state_file(), calls a load or save command on app, then checks
// both the returned value and the bytes left on disk. The two are checked apart because a load may
// rewrite what it read, or has to leave the file alone. Within a test the file carries over from
// one step to the next, so the order of the calls is part of the case. The last test turns to the
// folders around the file and to how fake.env decides where they lie.
class ConfigTest : public CoreFixture, public ::testing::Test {};

TEST_F(ConfigTest, FirstLoadMakesAnIdAndWritesTheExactLayoutOnce) {
  auto first = launcher_config(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->mode, std::nullopt);
  EXPECT_EQ(first->client_base_url, std::nullopt);
  // "inst-" is 5 characters and 12 bytes in hex are 24, which makes 29. The fixture's bytes count
  // up from 00 to 0b, so the whole id can be compared.
  ASSERT_EQ(first->installation_id.size(), 29u);
  EXPECT_EQ(first->installation_id, "inst-000102030405060708090a0b");
  // Unset values are written as null rather than left out, the indent is two spaces, and no
  // newline follows the closing brace.
  EXPECT_EQ(read_bytes(state_file()),
            "{\n  \"mode\": null,\n  \"client_base_url\": null,\n  \"installation_id\": \"inst-000102030405060708090a0b\"\n}");
  auto before = std::filesystem::last_write_time(state_file());
  // The time is set back an hour so that a second write would show even if both fell within one
  // tick of the file clock.
  std::filesystem::last_write_time(state_file(), before - std::chrono::hours(1));
  auto second = launcher_config(app);
  EXPECT_EQ(second->installation_id, first->installation_id);
  EXPECT_EQ(std::filesystem::last_write_time(state_file()), before - std::chrono::hours(1)) << "nothing changed, nothing written";
  EXPECT_EQ(to_json(*second).dump(), R"({"mode":null,"client_base_url":null,"installation_id":"inst-000102030405060708090a0b"})");
}

TEST_F(ConfigTest, StoredValuesAreNormalisedAndRewritten) {
  struct Case {
    json mode, url;
    std::optional<std::string> want_mode, want_url;
  };
  const Case cases[] = {
      {" Client ", nullptr, "client", std::nullopt},
      {"\u00a0HOST\u3000", nullptr, "host", std::nullopt},
      {"server", nullptr, std::nullopt, std::nullopt},
      {nullptr, "192.168.1.50:8000/", std::nullopt, "http://192.168.1.50:8000"},
      {nullptr, "https://192.168.1.50:8000///", std::nullopt, "https://192.168.1.50:8000"},
      {nullptr, "///", std::nullopt, std::nullopt},
      {nullptr, "   ", std::nullopt, std::nullopt},
      {nullptr, "HTTPS://h", std::nullopt, "HTTPS://h"},
      {nullptr, "Http://shop.local/", std::nullopt, "Http://shop.local"},
  };
  for (const auto& c : cases) {
    json stored{{"mode", c.mode}, {"client_base_url", c.url}, {"installation_id", "inst-kept"}};
    write_bytes(state_file(), stored.dump());
    auto got = launcher_config(app);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->mode, c.want_mode) << stored.dump();
    EXPECT_EQ(got->client_base_url, c.want_url) << stored.dump();
    EXPECT_EQ(got->installation_id, "inst-kept");
    auto file = json::parse(read_bytes(state_file()));
    EXPECT_EQ(file["mode"], c.want_mode ? json(*c.want_mode) : json(nullptr)) << "rewritten: " << stored.dump();
    EXPECT_EQ(file["client_base_url"], c.want_url ? json(*c.want_url) : json(nullptr));
  }
}

TEST_F(ConfigTest, BlankIdIsReplacedButAnIdWithBlanksIsKeptUnwritten) {
  // The \t is a JSON escape inside the raw string, so the stored id is space, tab, space: blank as
  // a whole.
  write_bytes(state_file(), R"({"mode":"host","installation_id":" \t "})");
  auto replaced = launcher_config(app);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(replaced->installation_id.rfind("inst-", 0), 0u);
  EXPECT_NE(read_bytes(state_file()).find(replaced->installation_id), std::string::npos);

  // An id with blanks around a letter is not blank and is not trimmed either. The repeated "a"
  // sits below an unknown key and is accepted, while a repeated `mode` at the top level fails in
  // the next test.
  const std::string kept = R"({"mode":"host","client_base_url":null,"installation_id":" x ","other":[1,{"a":2,"a":3}]})";
  write_bytes(state_file(), kept);
  auto got = launcher_config(app);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->installation_id, " x ");
  EXPECT_EQ(read_bytes(state_file()), kept) << "no change, so the unknown key survives";

  // Every key may be absent; an empty object is a valid file, unlike the empty file in the next
  // test.
  write_bytes(state_file(), "{}");
  EXPECT_TRUE(launcher_config(app));
}

TEST_F(ConfigTest, BrokenFilesFailEveryReaderAndAreKept) {
  const std::string broken[] = {
      "",
      R"({"mode": "host", "client_base)",
      R"({"mode":"host","mode":"client"})",
      R"({"mode":5})",
      R"({"installation_id":true})",
      R"(["host"])",
      R"({"mode":"host"} x)",
      "{\"mode\":\"\xff\"}",
  };
  for (const auto& bytes : broken) {
    write_bytes(state_file(), bytes);
    auto load = launcher_config(app);
    ASSERT_FALSE(load) << bytes;
    EXPECT_FALSE(load.error().empty());
    // Both saves have to fail as the load does: writing a fresh file over an unreadable one would
    // lose the installation id it may still hold.
    EXPECT_FALSE(save_launcher_mode(app, "host")) << bytes;
    EXPECT_FALSE(save_client_connection(app, "10.0.0.2")) << bytes;
    EXPECT_EQ(read_bytes(state_file()), bytes) << "a broken file is never replaced";
  }
  write_bytes(state_file(), R"({"mode":"host","mode":"client"})");
  EXPECT_EQ(launcher_config(app).error(), "duplicate field `mode`");
  write_bytes(state_file(), R"({"mode":5})");
  EXPECT_EQ(launcher_config(app).error(), "invalid type: integer `5`, expected a string or null for key `mode`");
}

TEST_F(ConfigTest, SaveCommands) {
  write_bytes(state_file(), R"({"mode":"client","client_base_url":"http://10.0.0.9","installation_id":"inst-a"})");
  auto host = save_launcher_mode(app, " HOST ");
  EXPECT_EQ(host->mode, "host");
  EXPECT_EQ(host->client_base_url, std::nullopt) << "host mode forgets the host address";

  // Host mode has just cleared the address, so one is saved again to show that a null mode, unlike
  // host, keeps it.
  ASSERT_TRUE(save_client_connection(app, "192.168.1.50:8000"));
  auto none = save_launcher_mode(app, std::nullopt);
  EXPECT_EQ(none->mode, std::nullopt);
  EXPECT_EQ(none->client_base_url, "http://192.168.1.50:8000");
  // An unknown mode is no error here; it is saved as null, just as a load would read it.
  EXPECT_EQ(save_launcher_mode(app, "server")->mode, std::nullopt);
  EXPECT_EQ(none->installation_id, "inst-a");

  auto before = read_bytes(state_file());
  // Without its blanks and its slash nothing is left of this address, so the save is refused
  // before the file is touched.
  auto blank = save_client_connection(app, "  / ");
  EXPECT_EQ(blank.error(), "رابط السيرفر المضيف مطلوب");
  EXPECT_EQ(read_bytes(state_file()), before);

  // The mode was null until now; saving a connection sets it to client by itself.
  auto client = save_client_connection(app, " https://shop.local:8000/ ");
  EXPECT_EQ(client->mode, "client");
  EXPECT_EQ(client->client_base_url, "https://shop.local:8000");
  EXPECT_EQ(read_bytes(state_file()),
            "{\n  \"mode\": \"client\",\n  \"client_base_url\": \"https://shop.local:8000\",\n  \"installation_id\": \"inst-a\"\n}");
}

TEST_F(ConfigTest, NonAsciiAndEscapesAreWrittenAsJsonAsks) {
  LauncherConfigFile file{"host", "http://متجر.local/\"q\"", "inst-\n"};
  // Arabic letters go out as plain UTF-8; only the quotes and the newline are escaped.
  EXPECT_EQ(format_launcher_config_file(file),
            "{\n  \"mode\": \"host\",\n  \"client_base_url\": \"http://متجر.local/\\\"q\\\"\",\n  \"installation_id\": "
            "\"inst-\\n\"\n}");
  auto path = tmp.path() / "state.json";
  ASSERT_TRUE(write_launcher_config_file(path, file));
  auto back = read_launcher_config_file(path);
  EXPECT_EQ(back->client_base_url, file.client_base_url);
  EXPECT_EQ(back->installation_id, file.installation_id);
  // The mask leaves just the group's bits, so this holds when the group may neither read, write
  // nor execute.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_all, std::filesystem::perms::none);
}

// The port of the last start is one key more, after the three an earlier launcher reads; every
// later write keeps it, and a value that is no port reads as none.
TEST_F(ConfigTest, TheServerPortIsAnAddedKeyKeptByEveryWrite) {
  write_bytes(state_file(), "{\"mode\": \"host\", \"client_base_url\": null, \"installation_id\": \"inst-a\"}");
  EXPECT_EQ(remembered_server_port(app), std::nullopt);
  ASSERT_TRUE(remember_server_port(app, 8100));
  const std::string kept =
      "{\n  \"mode\": \"host\",\n  \"client_base_url\": null,\n  \"installation_id\": \"inst-a\",\n  \"server_port\": 8100\n}";
  EXPECT_EQ(read_bytes(state_file()), kept);
  EXPECT_EQ(remembered_server_port(app), 8100);
  // Going to client and back gives two more writes that end in the same values, so the bytes can
  // be compared with `kept` again.
  ASSERT_TRUE(save_launcher_mode(app, std::string("client")));
  ASSERT_TRUE(save_launcher_mode(app, std::string("host")));
  EXPECT_EQ(read_bytes(state_file()), kept);

  // `value` is pasted into the file as raw JSON, which lets a quoted "8100" and 81.5 stand beside
  // whole numbers. Ports 1 and 65535 are the ends of the accepted range.
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;
  } cases[] = {{"1", 1}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt}, {"-5", std::nullopt},
               {"\"8100\"", std::nullopt}, {"81.5", std::nullopt}, {"null", std::nullopt}};
  for (const auto& c : cases) {
    write_bytes(state_file(), std::string("{\"mode\": \"host\", \"installation_id\": \"inst-a\", \"server_port\": ") + c.value + "}");
    EXPECT_EQ(remembered_server_port(app), c.port) << c.value;
    // A bad port does not fail the load, whereas a `mode` of the wrong type does.
    EXPECT_EQ(launcher_config(app)->mode, "host") << c.value;
  }
}

TEST_F(ConfigTest, FoldersAreCreatedPrivateAndAFileInTheWayStopsTheLookup) {
  auto paths = resolve_app_paths(app);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->database_path, (root() / "data" / "zentill.db").string());
  // Position 1 is right after the opening brace, so app_data_dir is the first key.
  EXPECT_EQ(to_json(*paths).dump().find("\"app_data_dir\""), 1u);
  for (const char* sub : {"config", "data", "uploads", "backups", "uploads/logo"}) {
    auto perms = std::filesystem::status(root() / sub).permissions();
    // Equality after masking with `all` means exactly 0700: full access for the owner and no bit
    // for anyone else.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << sub;
  }
  std::filesystem::remove_all(root());
  // A plain file now stands where the backups folder belongs. The lookup makes uploads before it
  // reaches backups and logo only after, so the first exists and the second does not once it has
  // stopped.
  write_bytes(root() / "backups", "not a folder");
  auto blocked = launcher_config(app);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "uploads"));
  EXPECT_FALSE(std::filesystem::exists(root() / "uploads" / "logo"));

  fake.env.erase("XDG_DATA_HOME");
  EXPECT_EQ(app_paths(app)->app_data_dir, (tmp.path() / "home" / ".local" / "share" / kAppIdentifier).string());
  // The XDG base directory rules ask for an absolute path, so a relative one is ignored and HOME
  // is used as if the variable were unset.
  fake.env["XDG_DATA_HOME"] = "relative/dir";
  EXPECT_EQ(app_paths(app)->app_data_dir, (tmp.path() / "home" / ".local" / "share" / kAppIdentifier).string());
  // XDG_DATA_HOME is still the relative path, so without HOME there is no base folder left to
  // build on.
  fake.env.erase("HOME");
  EXPECT_EQ(app_paths(app).error(), "unknown path");
}

}  // namespace
}  // namespace zentill::launcher::testing
