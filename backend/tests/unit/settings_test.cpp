// The settings store on a real SQLite file, the workday target, and the system's own branding.
#include "store/database.hpp"
#include "store/models.hpp"
#include "services/store/system_branding.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace zentill {
namespace {

namespace svc = system_settings_service;
using svc::Json;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so no test sees another's rows. dir_ is declared
// before engine_ because the engine's initialiser asks it for a path; destruction runs the other
// way, so the engine goes while the directory object still exists.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Session s = engine_.session();
    models::create_missing_tables(s);
    s.commit();
  }

  // Inserts with plain SQL instead of svc::upsert_system_setting, so the reading tests don't
  // depend on the writing code. It commits in a session of its own, and a session opened
  // afterwards finds the row.
  void put_raw(const std::string& key, const std::optional<std::string>& value,
               const std::optional<std::string>& description = std::nullopt) {
    db::Session s = engine_.session();
    s.exec("INSERT INTO system_settings (key, value, description) VALUES (?, ?, ?)", key, value, description);
    s.commit();
  }

  TempDir dir_;
  db::Engine engine_{dir_.path() / "settings.db", database::sqlite_connection_options()};
};

// A missing row and a row holding NULL both give the fallback, which may itself be none. An empty
// text is a stored value, so "empty_value" gives "" and not "false".
TEST_F(SettingsStore, EmptyTextIsAValueAndNullGivesTheDefault) {
  put_raw("null_value", std::nullopt);
  put_raw("empty_value", std::string());
  put_raw("plain", std::string("true"));
  struct Case {
    std::string key;
    std::optional<std::string> fallback;
    std::optional<std::string> expected;
  } cases[] = {
      {"missing", "false", "false"},
      {"missing", std::nullopt, std::nullopt},
      {"null_value", "false", "false"},
      {"null_value", std::nullopt, std::nullopt},
      {"empty_value", "false", ""},
      {"plain", "false", "true"},
      {"PLAIN", "x", "x"},  // keys are exact
  };
  db::Session s = engine_.session();
  for (const auto& c : cases) {
    EXPECT_EQ(svc::get_system_setting_value(s, c.key, c.fallback), c.expected) << c.key;
  }
}

// The "port" row is written three times: with a description, without one (the old one stays), then
// with an empty one, which counts as given and replaces it.
TEST_F(SettingsStore, UpsertAddsOrReplacesAndKeepsTheDescriptionUnlessGiven) {
  db::Session s = engine_.session();
  {
    tz::ScopedClock clock(tz::Timestamp(std::chrono::seconds(1'700'000'000)));
    const auto row = svc::upsert_system_setting(s, "telegram_mode:zentill-0123456789ab", std::string("manual"));
    EXPECT_GT(row.id, 0);
    EXPECT_EQ(row.description, std::nullopt);
    EXPECT_EQ(row.updated_at, tz::Timestamp(std::chrono::seconds(1'700'000'000)));
  }
  svc::upsert_system_setting(s, "port", std::string("8000"), std::string("منفذ"));
  // A second fixed clock, 100 seconds on, shows that replacing a row stamps updated_at again. It
  // holds until the test ends.
  tz::ScopedClock later(tz::Timestamp(std::chrono::seconds(1'700'000'100)));
  auto row = svc::upsert_system_setting(s, "port", std::string("8443"));
  EXPECT_EQ(row.value, "8443");
  EXPECT_EQ(row.description, "منفذ");
  EXPECT_EQ(row.updated_at, tz::Timestamp(std::chrono::seconds(1'700'000'100)));
  row = svc::upsert_system_setting(s, "port", std::nullopt, std::string());
  EXPECT_EQ(row.value, std::nullopt);
  EXPECT_EQ(row.description, "");
  s.commit();

  // A second session reads what the commit left in the file. The count of 1 proves that the later
  // writes replaced the row, and the NULL value reads as the default "d".
  db::Session other = engine_.session();
  EXPECT_EQ(other.scalar<std::int64_t>("SELECT count(*) FROM system_settings WHERE key = 'port'"), 1);
  EXPECT_EQ(other.scalar<std::optional<std::string>>("SELECT description FROM system_settings WHERE key = 'port'"), "");
  EXPECT_EQ(svc::get_system_setting_value(other, "port", std::string("d")), "d");
}

TEST_F(SettingsStore, UncommittedWritesAreSeenOnlyByTheirOwnSession) {
  {
    db::Session writer = engine_.session();
    svc::upsert_system_setting(writer, "k", std::string("draft"));
    EXPECT_EQ(svc::get_system_setting_value(writer, "k"), "draft");
    db::Session reader = engine_.session();
    EXPECT_EQ(svc::get_system_setting_value(reader, "k"), std::nullopt);
    // The writer ends without a commit, as a request that failed.
  }
  db::Session after = engine_.session();
  EXPECT_EQ(svc::get_system_setting_value(after, "k"), std::nullopt);
  after.rollback();

  db::Session writer = engine_.session();
  svc::upsert_system_setting(writer, "k", std::string("kept"));
  writer.commit();
  db::Session reader = engine_.session();
  EXPECT_EQ(svc::get_system_setting_value(reader, "k"), "kept");
}

TEST_F(SettingsStore, StoredWorkdayTargetReadsAsHoursOrTheDefault) {
  struct Case {
    std::optional<std::optional<std::string>> stored;  // outer none: no row
    double expected;
  } cases[] = {
      {std::nullopt, 8.0},
      {std::optional<std::string>{}, 8.0},
      {std::string("7.50"), 7.5},
      {std::string(" 10 "), 10.0},
      {std::string("30"), 8.0},
      {std::string("x"), 8.0},
      {std::string(""), 8.0},
      {std::string("0.995"), 1.0},
  };
  for (const auto& c : cases) {
    {
      db::Session s = engine_.session();
      // Clears the previous case's row, so that the case without a row really has none and put_raw
      // doesn't add a second row under the same key.
      s.exec("DELETE FROM system_settings");
      s.commit();
    }
    // The outer optional decides whether a row is written at all; an engaged outer with an empty
    // inner one writes a row whose value is NULL.
    if (c.stored) put_raw(std::string(svc::WORKDAY_HOURS_KEY), *c.stored);
    db::Session s = engine_.session();
    EXPECT_EQ(svc::get_workday_hours_setting(s), c.expected) << (c.stored ? c.stored->value_or("null") : "none");
  }
}

// ---- workday hours -----------------------------------------------------------------------------

TEST(WorkdayHours, NormalisedToTwoPlacesWithinOneToTwentyFour) {
  const std::string invalid = svc::kWorkdayHoursInvalid;
  const std::string range = svc::kWorkdayHoursOutOfRange;
  // Rounding comes before the range check: 24.004 becomes 24.00 and passes, while 24.015 is a tie
  // that goes to 24.02 and is refused. "1e400" is a finite number too large for a double, so it is
  // out of range, whereas infinity and NaN are invalid.
  struct Case {
    Json value;
    std::string expected;  // the value with two places, or the refusal's text
  } cases[] = {
      {8, "8.00"},
      {7.5, "7.50"},
      {7.555, "7.56"},  // its shortest text is 7.555: a tie, to even
      {7.545, "7.54"},
      {"7.555", "7.56"},
      {0.995, "1.00"},
      {24.004, "24.00"},
      {" 8 ", "8.00"},
      {"٧٫٥", invalid},  // the Arabic decimal separator is no point
      {"٨", "8.00"},
      {"1e1", "10.00"},
      {0.994, range},
      {24.015, range},
      {0.5, range},
      {25, range},
      {-8, range},
      {"1e400", range},
      {1e300, range},
      {"abc", invalid},
      {"", invalid},
      {"inf", invalid},
      {"NaN", invalid},
      {std::numeric_limits<double>::infinity(), invalid},
      {std::nan(""), invalid},
      {nullptr, invalid},
      {true, invalid},
      {Json::array({8}), invalid},
  };
  for (const auto& c : cases) {
    std::string got;
    // Success and refusal both end up in one string, so a case that wrongly throws, or wrongly
    // passes, shows as a plain mismatch.
    try {
      got = svc::normalize_workday_hours(c.value).to_string();
    } catch (const svc::WorkdayHoursError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

// Only zeros after the decimal point go: 7.50 becomes 7.5, but 10.00 keeps the zero of its 10. A
// value out of range throws and gets no label.
TEST(WorkdayHours, LabelDropsTrailingZeros) {
  struct Case {
    Json value;
    std::string label;
  } cases[] = {{8, "8+ ساعة"}, {7.5, "7.5+ ساعة"}, {10, "10+ ساعة"}, {"7.25", "7.25+ ساعة"}, {24.0, "24+ ساعة"}};
  for (const auto& c : cases) EXPECT_EQ(svc::format_workday_hours_label(c.value), c.label) << c.value.dump();
  EXPECT_THROW(svc::format_workday_hours_label(0.5), svc::WorkdayHoursError);
}

// ---- branding ----------------------------------------------------------------------------------

void write_file(const std::filesystem::path& p) {
  // An ofstream doesn't create missing folders; it would fail silently and leave no file.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "png";
}

// Case and surrounding spaces don't matter for "light"; an unknown, empty or absent variant gives
// the dark logo.
TEST(SystemBranding, LogoVariantIsLightOnlyWhenAskedFor) {
  TempDir root;
  const auto dark = root.path() / "branding" / "system-logo-dark.png";
  const auto light = root.path() / "branding" / "system-logo-light.png";
  write_file(dark);
  write_file(light);
  struct Case {
    std::optional<std::string_view> variant;
    std::filesystem::path expected;
  } cases[] = {{" LIGHT ", light}, {"light", light}, {"dark", dark}, {"blue", dark}, {"", dark}, {std::nullopt, dark}};
  for (const auto& c : cases) {
    EXPECT_EQ(system_branding::get_system_logo_path(c.variant, root.path()), c.expected) << c.variant.value_or("none");
  }
  // The other variant is never a stand-in.
  std::filesystem::remove(dark);
  EXPECT_EQ(system_branding::get_system_logo_path("dark", root.path()), std::nullopt);
  EXPECT_EQ(system_branding::get_system_logo_path("light", root.path()), light);
  // A folder of that name is not a logo.
  std::filesystem::create_directories(dark);
  EXPECT_EQ(system_branding::get_system_logo_path("dark", root.path()), std::nullopt);
}

TEST(SystemBranding, TheDeliveredLogosArePngImages) {
  EXPECT_EQ(system_branding::SYSTEM_BRAND_NAME, "زنتيل");
  for (const char* variant : {"dark", "light"}) {
    const auto path = system_branding::get_system_logo_path(variant);
    ASSERT_TRUE(path.has_value()) << variant;
    // Binary mode keeps the CR LF inside the PNG signature unchanged on platforms that translate
    // line ends. The buffer starts as eight zero bytes, so a shorter file can't match.
    std::ifstream in(*path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8)) << *path;
  }
  EXPECT_NE(system_branding::get_system_logo_path("dark"), system_branding::get_system_logo_path("light"));
}

}  // namespace
}  // namespace zentill
