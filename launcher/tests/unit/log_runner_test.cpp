// launcher.log lines, the backend.log tail, text helpers, and which program runs as the backend.
#include "commands/backend_runner.hpp"
#include "commands/launcher_log.hpp"
#include "platform/text.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace zentill::launcher::testing {
namespace {

namespace fs = std::filesystem;

// Covers the launcher's own log, the tail of the backend's log, the text helpers and the search
// for the backend program, all on files in the fixture's temporary folder. The clock, the path of
// the running program and the environment come from `fake`, so a test can change one midway and
// see the next call follow. The search goes through a fixed order of folders and names and takes
// the first regular executable file. Finding none is an empty result for the sidecar but an error
// text for the development runner.
class LogRunnerTest : public CoreFixture, public ::testing::Test {};

TEST_F(LogRunnerTest, LauncherLogLines) {
  append_launcher_log(app, logs(), "lost");  // no logs folder: nothing, no failure
  EXPECT_FALSE(fs::exists(logs()));
  fs::create_directories(logs());
  append_launcher_log(app, logs(), "one");
  // Without a clock the line is still written, with a placeholder for the time.
  fake.wall_seconds.reset();
  append_launcher_log(app, logs(), "two");
  EXPECT_EQ(read_bytes(logs() / "launcher.log"), "[1700000000] one\n[unknown-time] two\n");
  EXPECT_EQ(flatten_log_message("a\nb"), "a | b");
  // Only \n is replaced, even at the end, which keeps a message on one line; \r stays as it is.
  EXPECT_EQ(flatten_log_message("a\r\nb\n"), "a\r | b | ");
}

TEST_F(LogRunnerTest, TailOfBackendLog) {
  struct Case {
    std::string bytes;
    std::size_t count;
    std::optional<std::string> tail;
  };
  // A final newline ends the last line and starts no new one, so "x\ny\n\n" has three lines and
  // its last two join to "y\n". A \r goes only when \n follows it. Invalid UTF-8 gives no tail
  // even when it lies before the lines asked for, and so does a tail of nothing but blanks.
  const Case cases[] = {
      {"1\n2\n3\n4\n5\n", 20, "1\n2\n3\n4\n5"},
      {"1\n2\n3", 2, "2\n3"},
      {"a\r\nb\r\n", 5, "a\nb"},
      {"a\rb\n", 5, "a\rb"},
      {"x\ny\n\n", 2, "y\n"},
      {"", 3, std::nullopt},
      {"ok\n\xff\nok\n", 1, std::nullopt},
      {"text\n \n\t\n", 2, std::nullopt},
      {"طلب\nتم\n", 1, "تم"},
  };
  for (const auto& c : cases) {
    write_bytes(tmp.path() / "backend.log", c.bytes);
    EXPECT_EQ(tail_log_lines(tmp.path() / "backend.log", c.count), c.tail) << c.bytes;
  }
  EXPECT_EQ(tail_log_lines(tmp.path() / "missing.log", 3), std::nullopt);

  std::string big;
  // The lines add up to 48,890 bytes, so the last two lie far from the start of the file.
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  write_bytes(tmp.path() / "backend.log", big);
  EXPECT_EQ(tail_log_lines(tmp.path() / "backend.log", 2), "line 4998\nline 4999");
}

TEST_F(LogRunnerTest, TextHelpers) {
  EXPECT_EQ(trim_unicode_space("\u3000\t a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("  "), "");
  EXPECT_EQ(bytes_to_hex({0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_TRUE(is_valid_utf8("متجر"));
  // In order: overlong forms of two and three bytes, a surrogate, a code point above U+10FFFF, a
  // sequence cut short and a lone continuation byte.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST_F(LogRunnerTest, SidecarCandidatesInOrder) {
  fs::path exe_dir = fake.exe->parent_path();
  fs::path res = exe_dir.parent_path() / "lib" / "zentill-launcher";
  EXPECT_EQ(resource_dir(app), res);
  EXPECT_EQ(resolve_sidecar(app), std::nullopt);

  // Later candidates first, so each step shows the one before it wins.
  write_bytes(exe_dir / "zentill-backend-x86_64-linux-gnu", "", 0755);
  EXPECT_EQ(resolve_sidecar(app)->program, exe_dir / "zentill-backend-x86_64-linux-gnu");
  EXPECT_EQ(resolve_sidecar(app)->working_dir, exe_dir);
  write_bytes(exe_dir / "zentill-backend", "", 0755);
  EXPECT_EQ(resolve_sidecar(app)->program, exe_dir / "zentill-backend");
  write_bytes(res / "zentill-backend", "", 0755);
  EXPECT_EQ(resolve_sidecar(app)->program, res / "zentill-backend");
  // The folder counts before the name: a name with a triple in `binaries` beats the plain name one
  // folder up.
  write_bytes(res / "binaries" / "zentill-backend-aarch64-linux-gnu", "", 0755);
  EXPECT_EQ(resolve_sidecar(app)->program, res / "binaries" / "zentill-backend-aarch64-linux-gnu");

  // Not a regular executable file: passed over.
  fs::create_directories(res / "binaries" / "zentill-backend");
  write_bytes(res / "binaries" / "zentill-backend-x86_64-linux-gnu", "", 0644);
  EXPECT_EQ(resolve_sidecar(app)->program, res / "binaries" / "zentill-backend-aarch64-linux-gnu");
  EXPECT_TRUE(resolve_sidecar(app)->arguments.empty());

  // Both search folders derive from the path of the running program, so without it the files still
  // on disk can't be found.
  fake.exe.reset();
  EXPECT_EQ(resolve_sidecar(app), std::nullopt);
}

TEST_F(LogRunnerTest, NamesAndDevelopmentRunner) {
  // The triple adds a fifth name at the end only when the four fixed ones lack it; an empty triple
  // adds none.
  auto four = sidecar_names("x86_64-linux-gnu");
  EXPECT_EQ(four.size(), 4u);
  auto five = sidecar_names("riscv64-linux-gnu");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back(), "zentill-backend-riscv64-linux-gnu");
  EXPECT_EQ(sidecar_names("").size(), 4u);
  fake.env["TARGET"] = "riscv64-linux-gnu";
  app.build_triple = "x86_64-linux-gnu";
  EXPECT_EQ(sidecar_names(app.build_triple).size(), 4u) << "no variable of the environment picks the program";

  EXPECT_EQ(resolve_dev_backend(app)->program, *app.dev_backend);
  // This replaces all permission bits, so the file is still there but can no longer be executed.
  fs::permissions(*app.dev_backend, fs::perms::owner_read);
  EXPECT_EQ(resolve_dev_backend(app).error(), "تعذر العثور على مشغل backend للتطوير أو sidecar الإنتاج");
}

}  // namespace
}  // namespace zentill::launcher::testing
