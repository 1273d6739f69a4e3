/*
 * Checks how settings reach the program: reading env files into the process environment, on/off
 * switches, the secret key and the choice of the frontend folder. The environment belongs to the
 * whole process, so tests that touch it hold a guard for each variable, which puts the earlier
 * state back when the test ends. File tests write a temporary file, load it and then look at the
 * environment or the returned notes.
 */
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "framework/env/env.hpp"
#include "app.hpp"
#include "app_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace zentill {
namespace {

namespace fs = std::filesystem;

// Sets a variable, or unsets it when given no value, for the life of the object. It also cleans up
// after code under test that sets the variable itself, as load_env_file does. Only the name's
// pointer is kept, so the name must outlive the guard; the old value is copied because setenv may
// invalidate what getenv returned.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An old value that was empty is set again as empty; only a variable that did not exist is
    // unset.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path temp_file(const std::string& text) {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("zentill-env-" + std::to_string(rd()) + ".env");
  // The unnamed stream closes at the end of this statement, so the text is written out before a
  // caller opens the path. Callers remove the file themselves.
  std::ofstream(p) << text;
  return p;
}

TEST(EnvFile, ParsesTheUsualForms) {
  // A # starts a comment only after a blank and outside quotes, so G keeps x#y. A leading byte
  // order mark is skipped, E yields an empty value instead of being left out, and the pairs keep
  // the order of the file.
  auto vars = env::parse_env_text(
      "\xEF\xBB\xBF# comment\n"
      "A=1\n"
      "export B = two words  # trailing comment\n"
      "C='single # kept'\n"
      "D=\"line\\nnext \\\"q\\\"\"\n"
      "not a variable\n"
      "E=\n"
      "F=\"multi\nline\"\n"
      "G=x#y\n");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"B", "two words"}, {"C", "single # kept"}, {"D", "line\nnext \"q\""},
      {"E", ""},  {"F", "multi\nline"}, {"G", "x#y"}};
  EXPECT_EQ(vars, expected);
}

// Only a quote that closes carries a value over lines; one that never closes skips its own line
// alone, and the lines after it are read as lines.
TEST(EnvFile, AnUnclosedQuoteSkipsItsLineAlone) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::string text;
    Vars vars;
    std::vector<env::UnclosedQuote> skipped;
  } cases[] = {
      {"a note before the key", "NOTE=\"shop front\nSECRET_KEY=k-1\nTELEGRAM_BOT_TOKEN=1:x\n",
       {{"SECRET_KEY", "k-1"}, {"TELEGRAM_BOT_TOKEN", "1:x"}}, {{1, "NOTE"}}},
      {"single quotes, on the last line without a line end", "A=1\nB='open", {{"A", "1"}}, {{2, "B"}}},
      {"an escaped quote closes nothing", "\xEF\xBB\xBF# c\n\nexport X=\"a\\\"\nY=2\n", {{"Y", "2"}}, {{3, "X"}}},
      {"lines after a value over lines are counted", "F=\"multi\nline\"\nG=\"open\nH=1\r\nI='x\r\n",
       {{"F", "multi\nline"}, {"H", "1"}}, {{3, "G"}, {5, "I"}}},
      {"a quote closed on a later line still spans", "J=\"one\nK=2\"\nL=3\n", {{"J", "one\nK=2"}, {"L", "3"}}, {}},
      {"a later line that ends with a comment closes it", "J=\"one\ntwo\" # note\nL=3\n", {{"J", "one\ntwo"}, {"L", "3"}}, {}},
      {"a later quoted value is no close of an open one",
       "NOTE=\"shop front\nSECRET_KEY=k-1\nTELEGRAM_BOT_TOKEN=\"1:x\"\n",
       {{"SECRET_KEY", "k-1"}, {"TELEGRAM_BOT_TOKEN", "1:x"}}, {{1, "NOTE"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<env::UnclosedQuote> skipped;
    EXPECT_EQ(env::parse_env_text(c.text, &skipped), c.vars);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(env::parse_env_text(c.text), c.vars) << "the same without a list of skipped lines";
  }
}

TEST(EnvFile, ASkippedLineIsNotedWithoutItsValue) {
  ScopedEnv note("ZENTILL_T_NOTE", std::nullopt);
  ScopedEnv key("ZENTILL_T_KEY", std::nullopt);
  fs::path file = temp_file("# shop\nZENTILL_T_NOTE=\"shop front secret-ish\nZENTILL_T_KEY=kept\n");
  std::vector<std::string> notes;
  EXPECT_TRUE(env::load_env_file(file, &notes));
  EXPECT_EQ(std::getenv("ZENTILL_T_NOTE"), nullptr);
  EXPECT_STREQ(std::getenv("ZENTILL_T_KEY"), "kept");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Skipped line 2 of " + file.string() +
                          ": the value of ZENTILL_T_NOTE opens a quote that is never closed, so ZENTILL_T_NOTE is "
                          "not set from it");
  // The note names the variable but must not repeat its value, which may be a secret.
  EXPECT_EQ(notes[0].find("shop front"), std::string::npos);
  fs::remove(file);
}

TEST(EnvFile, NeverOverridesAndTheEarlierFileWins) {
  ScopedEnv a("ZENTILL_T_ONE", std::string("process"));
  ScopedEnv b("ZENTILL_T_TWO", std::nullopt);
  ScopedEnv c("ZENTILL_T_THREE", std::nullopt);
  fs::path first = temp_file("ZENTILL_T_ONE=file1\nZENTILL_T_TWO=file1\n");
  fs::path second = temp_file("ZENTILL_T_TWO=file2\nZENTILL_T_THREE=file2\n");
  // The first load puts its values into the environment, and the second then finds ZENTILL_T_TWO
  // already set and leaves it. The same rule protects the process's own ZENTILL_T_ONE, so the
  // order of the calls decides which file wins.
  EXPECT_TRUE(env::load_env_file(first));
  EXPECT_TRUE(env::load_env_file(second));
  EXPECT_FALSE(env::load_env_file(first.string() + ".missing"));
  EXPECT_STREQ(std::getenv("ZENTILL_T_ONE"), "process");
  EXPECT_STREQ(std::getenv("ZENTILL_T_TWO"), "file1");
  EXPECT_STREQ(std::getenv("ZENTILL_T_THREE"), "file2");
  fs::remove(first);
  fs::remove(second);
}

TEST(Switches, OffOnlyForTheFourWords) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {std::nullopt, true}, {"  OFF  ", false}, {"0", false}, {"No", false}, {"false", false},
      {"", true},           {"disabled", true}, {"1", true},  {"off!", true},
  };
  // Blanks and letter case are ignored, but the word must match whole: off! and disabled leave the
  // switch on. Only an unset variable is tested with both defaults.
  for (const auto& c : cases) {
    ScopedEnv e("ENABLE_TELEGRAM_POLLING", c.value);
    EXPECT_EQ(backend_app::detail::_env_flag("ENABLE_TELEGRAM_POLLING", true), c.expected) << c.value.value_or("<unset>");
  }
  ScopedEnv unset("AUTO_APPLY_SQLITE_COMPATIBILITY", std::nullopt);
  EXPECT_FALSE(backend_app::detail::_env_flag("AUTO_APPLY_SQLITE_COMPATIBILITY", false));
}

TEST(SecretKey, RefusalsAndAcceptance) {
  const std::string k32(32, 'k');
  struct Case {
    std::optional<std::string> value;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::nullopt, "المتغير SECRET_KEY مطلوب قبل تشغيل السيرفر."},
      {"   ", "المتغير SECRET_KEY مطلوب قبل تشغيل السيرفر."},
      {std::string(" ") + auth_service::kDefaultSecretKey + "\n", "لا يجوز استخدام القيمة الافتراضية غير الآمنة في SECRET_KEY."},
      {"  " + std::string(31, 'k') + "  ", "يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل."},
      // 46 bytes, but only 31 characters.
      {std::string(16 * 1, 'x') + "ععععععععععععععع", "يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل."},
      {" " + k32 + " ", ""},
  };
  // Blanks are trimmed before the checks, so the default key is caught with blanks around it, and
  // 31 letters padded to 35 characters are still too short. The accepted key is returned trimmed,
  // and secret_key() then gives the same text.
  for (const auto& c : cases) {
    ScopedEnv e("SECRET_KEY", c.value);
    if (c.error.empty()) {
      EXPECT_EQ(auth_service::load_secret_key(), k32);
      EXPECT_EQ(auth_service::secret_key(), k32);
    } else {
      // Caught by hand because the message is compared as well as the type.
      try {
        auth_service::load_secret_key();
        ADD_FAILURE() << "accepted " << c.value.value_or("<unset>");
      } catch (const auth_service::SecretKeyError& err) {
        EXPECT_EQ(std::string(err.what()), c.error);
      }
    }
  }
}

TEST(FrontendFolder, ResolutionOrder) {
  using backend_app::detail::_resolve_frontend_dist;
  fs::path base = "/opt/zentill/backend";
  EXPECT_EQ(_resolve_frontend_dist(std::nullopt, std::nullopt, base), fs::path("/opt/zentill/frontend/dist"));
  EXPECT_EQ(_resolve_frontend_dist(std::string("  "), std::nullopt, base), fs::path("/opt/zentill/frontend/dist"));
  // The setting is trimmed and the path normalized, but the final slash stays, and path comparison
  // tells dist/ from dist.
  EXPECT_EQ(_resolve_frontend_dist(std::string(" /srv/web/./dist/ "), std::nullopt, base), fs::path("/srv/web/dist/"));
  // A bundle folder without frontend/dist falls through to the folder beside the program.
  EXPECT_EQ(_resolve_frontend_dist(std::nullopt, fs::path("/nonexistent-bundle"), base),
            fs::path("/opt/zentill/frontend/dist"));
}

}  // namespace
}  // namespace zentill
