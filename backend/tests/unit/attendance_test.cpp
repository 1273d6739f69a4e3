// Staff attendance from cashier sessions on a real SQLite file, in the shop's zone (with its
// 23-hour spring day), and the labels the reports print.
#include "store/database.hpp"
#include "framework/http/http_error.hpp"
#include "store/schema_upgrade.hpp"
#include "services/attendance/attendance_service.hpp"
#include "framework/time/zone.hpp"
#include "support/shop_rows.hpp"
#include "support/temp_dir.hpp"
#include "framework/rules/refusal.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

namespace svc = attendance_service;
using Json = nlohmann::ordered_json;
using testing::utc;

// Each test gets its own database file. Members are destroyed in reverse order, so the engine lets
// go of the file before the temporary directory is removed, and the shop's zone stays set until
// both are gone. Keep that order when adding members.
struct Month : ::testing::Test {
  tz::ScopedTimezone zone{"Asia/Jerusalem", std::nullopt};
  testing::TempDir dir;
  db::Engine engine{dir.path() / "zentill.db", database::sqlite_connection_options()};
  std::int64_t ahmad = 0, zed = 0, retired = 0;

  // The tables have to exist before any row goes in, and the commit at the end is what lets the
  // separate sessions opened by month() see the rows.
  void SetUp() override {
    schema_upgrade::prepare_database(engine, true);
    db::Session s = engine.session();
    testing::ShopRows rows{s};
    ahmad = rows.user("ahmad", "cashier", true, "أحمد");
    zed = rows.user("zed", "supervisor", true, "Zed");
    retired = rows.user("old", "cashier", false, "قديم");
    // A closed session's last activity equals its closing time. The abnormal mark is set with a
    // direct UPDATE on the id just inserted.
    const auto closed = [&](std::int64_t user, const char* from, const char* to, bool abnormal = false) {
      const auto id = rows.session(user, false, utc(from), utc(to), utc(to));
      if (abnormal) s.exec("UPDATE sessions SET is_abnormal = 1 WHERE id = ?", id);
    };
    // Times are UTC; January is UTC+2 locally.
    closed(ahmad, "2024-01-10 20:30:00", "2024-01-10 23:15:00");   // 22:30 to 01:15 local
    // 21:50 UTC is 23:50 local on 31 December, so this session gives December ten minutes and
    // January nothing, although it runs until 08:00 local on 1 January.
    closed(ahmad, "2023-12-31 21:50:00", "2024-01-01 06:00:00");   // opened in December
    rows.session(ahmad, true, utc("2024-01-15 07:00:00"), utc("2024-01-15 10:00:00"));  // 09:00, seen 12:00
    closed(ahmad, "2024-01-20 10:00:00", "2024-01-20 15:30:00");   // 5.5 h, listed before the earlier one
    closed(ahmad, "2024-01-20 06:00:00", "2024-01-20 09:00:00");   // 3 h
    closed(ahmad, "2024-01-21 06:00:00", "2024-01-21 09:00:00");   // 3 h
    closed(ahmad, "2024-01-22 06:00:00", "2024-01-22 06:00:00", true);  // 0 s: not counted at all
    // This user has a session in January too, so his absence from the result comes from being
    // inactive and not from having no hours.
    closed(retired, "2024-01-10 06:00:00", "2024-01-10 09:00:00");
    // The spring day: local 2024-03-29 runs from 03-28 22:00 to 03-29 21:00 UTC.
    closed(zed, "2024-03-28 22:00:00", "2024-03-30 06:00:00");
    s.commit();
  }

  // The default request time is 120 s after the active session's last activity at 10:00 UTC, so
  // that session is still fresh unless a test passes a later time.
  std::vector<schemas::AttendanceEmployeeOut> month(int y, int m, const char* now = "2024-01-15 10:02:00") {
    db::Session s = engine.session();
    return svc::monthly_attendance(s, y, m, 8.0, utc(now));
  }
};

// Indexes into daily are the day of the month less one: d[9] is the 10th, d[19] the 20th.
TEST_F(Month, SessionsCountOnTheirOpeningDayUpToLocalMidnight) {
  const auto entries = month(2024, 1);
  ASSERT_EQ(entries.size(), 2u) << "the inactive user is left out";
  EXPECT_EQ(entries[0].name, "Zed") << "code-point order puts Latin before Arabic";
  const auto& a = entries[1];
  ASSERT_EQ(a.id, ahmad);
  ASSERT_EQ(a.daily.size(), 31u);
  const auto& d = a.daily;

  EXPECT_EQ(d[0].hours, 0.0) << "a session opened in the previous month counts nowhere";
  EXPECT_EQ(d[0].sessions_count, 0);
  // The session runs from 22:30 to 01:15 local. The 1.5 h before midnight count, and the 1.25 h
  // after it are dropped instead of moving to the 11th.
  EXPECT_EQ(d[9].hours, 1.5);
  EXPECT_EQ(d[9].date, "2024-01-10");
  EXPECT_EQ(d[9].first_connected, "2024-01-10T22:30:00+02:00");
  // The shown end is cut to the midnight as well, so the printed times agree with the hours.
  EXPECT_EQ(d[9].last_disconnected, "2024-01-11T00:00:00+02:00");
  EXPECT_EQ(d[10].hours, 0.0) << "nothing after the midnight that follows the opening";

  EXPECT_EQ(d[14].hours, 3.0) << "an active session counts up to its last activity";
  EXPECT_FALSE(d[14].is_abnormal);

  EXPECT_EQ(d[19].hours, 8.5);
  EXPECT_EQ(d[19].sessions_count, 2);
  ASSERT_EQ(d[19].periods.size(), 2u);
  // Periods come out by opening time, although the 10:00 UTC session was inserted before the 06:00
  // one.
  EXPECT_EQ(d[19].periods[0].connected_at, "2024-01-20T08:00:00+02:00");
  EXPECT_EQ(d[19].periods[0].hours, 3.0);
  EXPECT_EQ(d[19].periods[1].hours, 5.5);
  EXPECT_EQ(svc::day_status_label(d[19], 8.0), "مكتمل");
  EXPECT_EQ(svc::overtime_hours_value(d[19].hours, 8.0), 0.5);
  EXPECT_EQ(svc::day_status_label(d[20], 8.0), "جزئي");

  EXPECT_EQ(d[21].sessions_count, 0) << "a 0-second period is skipped";
  // The row behind this day carries the abnormal mark, but a skipped period does not pass it on to
  // the day.
  EXPECT_FALSE(d[21].is_abnormal);
  EXPECT_EQ(svc::day_status_label(d[21], 8.0), "لا يوجد اتصال");
  EXPECT_EQ(d[22].first_connected, std::nullopt);

  // 1.5 on the 10th, 3.0 on the 15th, 8.5 on the 20th and 3.0 on the 21st make 16.0.
  EXPECT_EQ(a.total_monthly_hours, 16.0);
  EXPECT_EQ(a.workday_hours_target, 8.0);
  const auto figures = svc::employee_figures(a, 8.0);
  // The 20th alone reaches eight hours. The five periods are one each on the 10th, 15th and 21st
  // and two on the 20th; the 0-second one is left out here too.
  EXPECT_EQ(figures.full_days, 1);
  EXPECT_EQ(figures.periods, 5);
  EXPECT_EQ(figures.overtime_hours, 0.5);
}

// The last activity was at 10:00:00 UTC. A gap of 300 s is still normal and 301 s marks the day,
// while the hours stay at the 3.0 that the last activity gives.
TEST_F(Month, AStaleActiveSessionMarksItsDay) {
  EXPECT_FALSE(month(2024, 1, "2024-01-15 10:05:00")[1].daily[14].is_abnormal);  // exactly 300 s
  const auto later = month(2024, 1, "2024-01-15 10:05:01")[1].daily[14];
  EXPECT_TRUE(later.is_abnormal);
  EXPECT_EQ(later.hours, 3.0) << "whatever the time of the request";
}

TEST_F(Month, LocalDaysFollowTheClockChange) {
  const auto march = month(2024, 3);
  // Zed's session opens exactly at local midnight on the 29th and goes on into the 30th. Cut at
  // the next local midnight it gives 23 h, where adding a fixed 24 h would give one too many.
  EXPECT_EQ(march[0].daily[28].hours, 23.0);
  EXPECT_EQ(march[0].daily[28].last_disconnected, "2024-03-30T00:00:00+03:00");
  const auto december = month(2023, 12);
  // 10 minutes are 0.1667 h, rounded to two decimals.
  EXPECT_EQ(december[1].daily[30].hours, 0.17) << "ten minutes before the new year";
  EXPECT_EQ(month(2024, 2).at(0).daily.size(), 29u);
  EXPECT_EQ(month(2023, 2).at(0).daily.size(), 28u);
  EXPECT_EQ(month(2024, 4).at(0).daily.size(), 30u);
}

TEST(AttendanceLabels, HoursRolesTimesAndStatuses) {
  // Rounding is done on whole minutes before they are split into hours: 1.9999 h is 119.994
  // minutes, which becomes 120 and prints as two hours, not as one hour and sixty minutes.
  const std::pair<std::optional<double>, const char*> hours[] = {
      {1.5, "1 ساعة 30 دقيقة"}, {2.0, "2 ساعة"}, {0.25, "15 دقيقة"}, {0.0, "0 دقيقة"},
      {1.9999, "2 ساعة"},       {std::nullopt, "0 دقيقة"}, {7.5, "7 ساعة 30 دقيقة"},
      {0.375, "22 دقيقة"}, {0.625, "38 دقيقة"},  // 22.5 and 37.5 minutes: ties to even
  };
  for (const auto& [value, text] : hours) EXPECT_EQ(svc::format_hours_value(value), text) << value.value_or(-1);

  EXPECT_EQ(svc::role_label(std::string("")), "—");
  EXPECT_EQ(svc::role_label(std::nullopt), "—");
  // A role without a label is shown as it stands; the dash is for an empty or absent one.
  EXPECT_EQ(svc::role_label(std::string("owner")), "owner");
  EXPECT_EQ(svc::role_label(std::string("admin")), "مدير");
  EXPECT_EQ(svc::role_label(std::string("supervisor")), "مشرف");
  EXPECT_EQ(svc::role_label(std::string("cashier")), "كاشير");
  EXPECT_EQ(svc::status_label("online"), "متصل");
  EXPECT_EQ(svc::status_label("idle"), "غير متصل");

  // Seconds are cut off, not rounded, so 23:59:59.5 stays 23:59. A text of the right shape with
  // month 13 gets the dash like any other unreadable one.
  const std::pair<std::optional<std::string>, const char*> times[] = {
      {"2024-05-07T09:05:00+03:00", "09:05"}, {"2024-05-07T23:59:59.5", "23:59"}, {"not a time", "—"},
      {"", "—"},                              {std::nullopt, "—"},                 {"2024-13-01T10:00", "—"},
  };
  for (const auto& [text, shown] : times) EXPECT_EQ(svc::format_iso_local_time(text), shown) << text.value_or("none");
  EXPECT_EQ(svc::format_period_label("2024-05-07T09:00:00+03:00", "2024-05-07T12:30:00+03:00"), "09:00 → 12:30");
  // An unreadable start reduces the whole label to one dash, whereas an unreadable end replaces
  // just its own half.
  EXPECT_EQ(svc::format_period_label("x", std::nullopt), "—");
  EXPECT_EQ(svc::format_period_label("2024-05-07T09:00:00+03:00", "x"), "09:00 → —");

  // Reaching the target exactly is enough, and a day without hours does not qualify even for a
  // target of half an hour.
  EXPECT_TRUE(svc::is_qualified_workday(8.0, 8.0));
  EXPECT_FALSE(svc::is_qualified_workday(std::nullopt, 0.5));
  EXPECT_EQ(svc::overtime_hours_value(7.0, 8.0), 0.0);
  // 1.333 is rounded to two decimals; below the target the overtime is 0 and not negative.
  EXPECT_EQ(svc::overtime_hours_value(9.333, 8.0), 1.33);
}

// Both limits, 2000 and 2100, are themselves allowed. The year is judged before the month, so 1999
// with month 13 is refused for its year.
TEST(AttendanceLabels, YearAndMonthLimits) {
  struct Case {
    std::int64_t year, month;
    // Null means that the pair is accepted.
    const char* refusal;
  } cases[] = {{2000, 1, nullptr}, {2100, 12, nullptr}, {1999, 5, svc::kYearInvalid}, {2101, 5, svc::kYearInvalid},
               {2024, 0, svc::kMonthInvalid}, {2024, 13, svc::kMonthInvalid}, {1999, 13, svc::kYearInvalid}};
  for (const auto& c : cases) {
    try {
      svc::validate_year_month(c.year, c.month);
      EXPECT_EQ(c.refusal, nullptr) << c.year << "-" << c.month;
    } catch (const rules::Refusal& e) {
      EXPECT_EQ(e.status, 400);
      // The assertion leaves the test before the text comparison below, which must not be given a
      // null pointer.
      ASSERT_NE(c.refusal, nullptr) << c.year << "-" << c.month;
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

TEST(AttendanceLabels, WholeNumbersOfTheDeliveryBody) {
  using K = svc::WholeNumber::Kind;
  struct Case {
    Json value;
    K kind;
    std::int64_t number = 0;
  } cases[] = {
      {nullptr, K::empty},          {0, K::empty},          {"", K::empty},
      {false, K::empty},            {Json::array(), K::empty}, {7, K::value, 7},
      {"7", K::value, 7},           {" 7 ", K::value, 7},   {"+7", K::value, 7},
      {"-3", K::value, -3},         {7.9, K::value, 7},     {-7.9, K::value, -7},
      {"٧", K::value, 7},           {"x7", K::invalid},     {"7.0", K::invalid},
      {"  ", K::invalid},           {true, K::invalid},     {Json::array({1}), K::invalid},
      {"0", K::value, 0},           {1e30, K::too_large},   {"99999999999999999999", K::too_large},
      {18446744073709551615ull, K::too_large},
  };
  for (const auto& c : cases) {
    const auto got = svc::read_whole_number(c.value);
    EXPECT_EQ(got.kind, c.kind) << c.value.dump();
    // The number is compared just for readable values; rows of the other kinds leave it at its
    // default.
    if (c.kind == K::value) {
      EXPECT_EQ(got.number, c.number) << c.value.dump();
    }
  }
}

}  // namespace
}  // namespace zentill
