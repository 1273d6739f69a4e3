// The pieces of administrator recovery that need no server: answer normalisation, the code and
// its message, and the audit log's bound, on a real SQLite file.
#include "store/database.hpp"
#include "framework/unicode/unicode.hpp"
#include "store/models.hpp"
#include "services/accounts/admin_recovery_service.hpp"
#include "services/store/store_types.hpp"
#include "framework/time/zone.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace zentill {
namespace {

namespace recovery = admin_recovery_service;

// Blanks at the ends go, and a run inside becomes one space: the three spaces and the tab of the
// first case each end up as a single space. The no-break space, ideographic space and em space
// count as blanks too, and an answer of blanks alone becomes empty.
TEST(RecoveryAnswer, NormalisedByBlanksAndFullCaseFolding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Al   Najah\tSCHOOL \n", "al najah school"},
      {"Straße", "strasse"},           // full folding, not lower-casing
      {"STRASSE", "strasse"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},          // final sigma folds like any sigma
      {"\u00a0مدرسة\u3000النجاح\u2003", "مدرسة النجاح"},
      {" \t ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(recovery::normalize_secret_answer(in), out) << in;
  // Category names compare by the same rule.
  EXPECT_EQ(store_types::normalize_category_name("  Straße  Neu "), "strasse neu");
}

TEST(RecoveryCode, SixDigitsWithLeadingZerosAndTheExactMessage) {
  std::set<char> first_digits;
  // With evenly drawn digits, the chance that some leading digit is missing after 2000 draws is
  // about 10 times 0.9 to the power 2000, so this does not fail by bad luck.
  for (int i = 0; i < 2000; ++i) {
    const std::string code = recovery::draw_otp();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    first_digits.insert(code[0]);
  }
  // Every leading digit occurs, 0 included.
  EXPECT_EQ(first_digits.size(), 10u);
  // The code is handed over as text; as a number it would lose its leading zero.
  EXPECT_EQ(recovery::otp_message("012345"),
            "رمز استعادة حساب المدير في نظام زنتيل هو: 012345\n\nينتهي الرمز خلال 10 دقائق.\n"
            "إذا لم تطلب ذلك، تجاهل هذه الرسالة.");
}

TEST(RecoveryAudit, KeepsTheNewestHundredAndNoMore) {
  // Declared before the engine, so the folder is removed only after the database is closed.
  testing::TempDir dir;
  db::Engine engine(dir.path() / "shop.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  s.commit();
  // Something that is not a list counts as empty.
  s.exec("INSERT INTO system_settings (key, value) VALUES ('admin_recovery_audit_log', '{\"not\":\"a list\"}')");
  // Holds the time still, so the whole entry can be compared as text below.
  tz::ScopedClock clock(time::Timestamp(std::chrono::seconds(1'800'000'000)));
  // One event more than the log keeps: 0 to 100 are written and "inst-0" drops out, leaving
  // "inst-1" first and "inst-100" last. Odd events carry an administrator's id and even ones none,
  // so the two ends show both forms.
  for (int i = 0; i < 101; ++i) {
    recovery::audit_recovery_event(s, "recovery_otp_requested", "success", std::string("zentill-0123456789ab"),
                                   "inst-" + std::to_string(i), i % 2 ? std::optional<std::int64_t>(i) : std::nullopt);
  }
  s.commit();
  const auto stored = s.scalar<std::string>("SELECT value FROM system_settings WHERE key = 'admin_recovery_audit_log'");
  const auto log = nlohmann::ordered_json::parse(stored);
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front()["installation_id"], "inst-1");
  EXPECT_EQ(log.back()["installation_id"], "inst-100");
  // The text comparison fixes the order of the keys as well as their values, since ordered_json
  // keeps the order it read.
  EXPECT_EQ(log.front().dump(),
            R"({"action":"recovery_otp_requested","timestamp":"2027-01-15T08:00:00","store_id":"zentill-0123456789ab",)"
            R"("installation_id":"inst-1","result":"success","admin_user_id":1})");
  EXPECT_EQ(log.back()["admin_user_id"], nullptr);
  // The row was put in above without a description, so this shows that writing the log fills it in
  // on a row that already exists.
  EXPECT_EQ(s.scalar<std::string>("SELECT description FROM system_settings WHERE key = 'admin_recovery_audit_log'"),
            "Admin recovery audit log");
}

}  // namespace
}  // namespace zentill
