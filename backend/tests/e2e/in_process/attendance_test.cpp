// Staff attendance, the workday target and the attendance PDFs sent to the manager's Telegram
// chat, over verified HTTPS to the application served in this process and the fake Bot API.
// Sessions are written straight into the file; the documents are read back with poppler.
#include "framework/time/zone.hpp"
#include "support/api_calls.hpp"
#include "support/in_process_backend.hpp"
#include "support/fake_bot_api.hpp"
#include "support/pdf_reader.hpp"
#include "support/pos_shop.hpp"
#include "support/scoped_env.hpp"
#include "support/shop_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <fstream>

namespace zentill::e2e {
namespace {

using nlohmann::json;
using testing::FakeBotApi;
using testing::Shop;
using testing::utc;

// A shop whose rows are committed before the backend starts in this process, with the fake Bot API
// standing in for Telegram. Tests add sessions through closed() or a database session of their
// own, log in, and then ask through call() or get_json().
class Attendance : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Session s = shop_.session();
    testing::ShopRows rows{s};
    // Inactive from the start, so the tests can show that the monthly list, the status and the
    // send to one employee all leave this user out.
    retired_ = rows.user("old", "cashier", false, "موظف سابق");
    // The name mixes Arabic with "<", "&" and ">". The caption and the PDF must carry these
    // characters unchanged, which fails if the name is read as markup or escaped twice.
    s.exec("UPDATE users SET name = ? WHERE id = ?", std::string("سارة <&> علي"), shop_.id("cash1"));
    // A Latin name sorts before the Arabic ones, which puts cash3 first in the expected monthly
    // order.
    s.exec("UPDATE users SET name = 'Zed' WHERE id = ?", shop_.id("cash3"));
    // The documents must arrive at this chat id; the employee report test compares it with the
    // form the fake Bot API received.
    rows.store_with_manager_chat("متجر النور", "5550001");
    s.commit();
    backend_.emplace(dir_.path());
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<json>& body = std::nullopt) {
    return api_call(*backend_, method, target, token, body);
  }
  json get_json(const std::string& target, const std::string& token) {
    const HttpReply r = call("GET", target, token);
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros need a function that returns void.
    // After a failure the body is still parsed, and one that is not JSON throws and ends the test.
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body);
  }
  // The detail comes back as JSON text, so a string keeps its quotes and expected values must be
  // written with them. An answer without a detail gives a pair of quotes, not an empty string.
  static std::string detail(const HttpReply& r) { return json::parse(r.body).value("detail", json("")).dump(); }

  // A closed session between two UTC times; April 2024 is UTC+3 locally.
  void closed(std::int64_t user, const std::string& from, const std::string& to, bool abnormal = false) {
    db::Session s = shop_.session();
    testing::ShopRows rows{s};
    // The end is passed twice: once as the moment the session was last seen and once as the moment
    // it was closed.
    const auto id = rows.session(user, false, utc(from), utc(to), utc(to));
    if (abnormal) s.exec("UPDATE sessions SET is_abnormal = 1 WHERE id = ?", id);
    s.commit();
  }

  // The order of these members matters: the directory is made before the shop and the backend that
  // use it, and destroyed after them.
  TempDir dir_;
  Shop shop_{dir_.path()};
  FakeBotApi bot_;
  // Both variables are declared before backend_, so they are set when the backend starts and
  // outlive it. bot_ must come before them, because its address is read here.
  testing::ScopedEnv api_{"ZENTILL_TELEGRAM_API_BASE", bot_.base_url()};
  testing::ScopedEnv token_{"TELEGRAM_BOT_TOKEN", std::string("123:abc")};
  std::optional<InProcessBackend> backend_;  // once the rows are written
  std::int64_t retired_ = 0;
};

// The RGB of one pixel of a page drawn at 72 dpi (one pixel a point).
std::array<int, 3> pixel_at(const testing::PdfReader& pdf, int page, double x, double y) {
  TempDir out;
  const auto prefix = out.path() / "page";
  const std::string p = std::to_string(page);
  // With -singlefile the output is exactly the prefix plus ".ppm"; otherwise pdftoppm would add
  // the page number to the name. -f and -l both name the wanted page.
  testing::run_program({"pdftoppm", "-r", "72", "-f", p, "-l", p, "-singlefile", pdf.file().string(), prefix.string()});
  std::ifstream in(prefix.string() + ".ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // One whitespace byte stands between the PPM header and the pixels. The formatted reads leave it
  // in the stream, and without this step every colour would be shifted by one byte.
  in.get();
  std::vector<unsigned char> data(static_cast<std::size_t>(w) * h * 3);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Rows run from the top, three bytes a pixel. On a page 842 pixels wide, x 10.7 and y 2.3 are
  // cut to 10 and 2 and give (2 * 842 + 10) * 3 = 5082. The point must lie on the page.
  const auto at = (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3;
  return {data[at], data[at + 1], data[at + 2]};
}

// The cases run in order against one setting, so each accepted value replaces the one before, and
// the checks after the loop see what the last case left.
TEST_F(Attendance, WorkdayTargetIsReadByManagersAndSetByTheAdministrator) {
  const std::string admin = login_as(*backend_, "admin"), super = login_as(*backend_, "super");
  const HttpReply initial = call("GET", "/system-settings/workday-hours", super);
  ASSERT_EQ(initial.status, 200) << initial.body;
  // The raw text is compared, so the order of the keys counts, and so does 8.0 as opposed to 8.
  // The label drops a fraction of zero.
  EXPECT_EQ(initial.body, R"({"value":8.0,"label":"8+ ساعة"})");
  EXPECT_EQ(call("GET", "/system-settings/workday-hours", login_as(*backend_, "cash1")).status, 403);

  // The value is rounded to two decimals before the range is checked: 0.995 becomes 1 and is
  // accepted, while 0.994 becomes 0.99 and is refused. The last case sets 7.5 again, which differs
  // from the default of 8, so later checks can tell a stored target from a missing one.
  struct Case {
    json body;
    int status;
    json value;
    // The label for a 200 and the detail for a 400; for a 422 only the status is compared.
    std::string label_or_detail;
  } cases[] = {
      {{{"value", 7.5}}, 200, 7.5, "7.5+ ساعة"},
      {{{"value", 8.126}}, 200, 8.13, "8.13+ ساعة"},
      {{{"value", 0.995}}, 200, 1.0, "1+ ساعة"},
      {{{"value", 24}}, 200, 24.0, "24+ ساعة"},
      {{{"value", 0.994}}, 400, nullptr, "عدد ساعات العمل اليومي يجب أن يكون بين 1 و24 ساعة"},
      {{{"value", 24.01}}, 400, nullptr, "عدد ساعات العمل اليومي يجب أن يكون بين 1 و24 ساعة"},
      {{{"value", "abc"}}, 422, nullptr, ""},
      {json::object(), 422, nullptr, ""},
      {{{"value", 7.5}}, 200, 7.5, "7.5+ ساعة"},
  };
  for (const auto& c : cases) {
    const HttpReply r = call("PUT", "/system-settings/workday-hours", admin, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    const json answer = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(answer, json({{"value", c.value}, {"label", c.label_or_detail}})) << c.body;
    } else if (c.status == 400) {
      EXPECT_EQ(answer["detail"], c.label_or_detail) << c.body;
    }
  }
  db::Session s = shop_.session();
  auto rows = s.query("SELECT value, description FROM system_settings WHERE key = 'attendance_workday_hours'");
  std::vector<std::pair<std::string, std::string>> stored;
  for (auto& row : rows) stored.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
  // Five accepted writes leave one row: the setting is replaced, not added again.
  ASSERT_EQ(stored.size(), 1u);
  // Stored as text with two decimals, although the answer gives the number 7.5.
  EXPECT_EQ(stored[0].first, "7.50");
  EXPECT_EQ(stored[0].second, "عدد ساعات العمل اليومية المعتمدة لتقييم الحضور والساعات الإضافية");

  const HttpReply by_super = call("PUT", "/system-settings/workday-hours", super, json{{"value", 6}});
  EXPECT_EQ(by_super.status, 403);
  EXPECT_EQ(json::parse(by_super.body)["detail"], "هذه العملية متاحة للمدير فقط");
  // The refused 6 has changed nothing.
  EXPECT_EQ(get_json("/system-settings/workday-hours", super)["value"], 7.5);
  // The target is the present setting even for a month long past; it is not kept month by month.
  EXPECT_EQ(get_json("/attendance/monthly?year=2024&month=2", super)[0]["workday_hours_target"], 7.5);
}

TEST_F(Attendance, MonthlyListsEveryDayOfEveryActiveUser) {
  closed(shop_.id("cash2"), "2024-02-10 20:30:00", "2024-02-10 23:15:00");  // 22:30 to 01:15 local
  // Local time is UTC+2 in winter, so this runs from 23:50 on 31 January to 08:00 on 1 February.
  closed(shop_.id("cash2"), "2024-01-31 21:50:00", "2024-02-01 06:00:00");  // opened on January's last evening
  // Hours inside the month do not bring an inactive user into the list.
  closed(retired_, "2024-02-10 06:00:00", "2024-02-10 09:00:00");
  const std::string super = login_as(*backend_, "super");
  const json month = get_json("/attendance/monthly?year=2024&month=2", super);
  ASSERT_EQ(month.size(), 5u) << "the inactive user is absent";
  std::vector<std::string> names;
  for (const auto& e : month) {
    names.push_back(e["name"]);
    // 2024 is a leap year; days without a session are listed too.
    EXPECT_EQ(e["daily"].size(), 29u);
    EXPECT_NE(e["id"], retired_);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "اسم admin", "اسم cash2", "اسم super", "سارة <&> علي"}));
  const json& cash2 = month[2];
  // The plain json type sorts its keys, which would hide the order the server wrote them in. The
  // answer is therefore fetched again and parsed as ordered_json.
  EXPECT_EQ(std::vector<std::string>({"id", "name", "username", "role", "daily", "total_monthly_hours",
                                      "workday_hours_target"}),
            [&] {
              std::vector<std::string> keys;
              const auto ordered = nlohmann::ordered_json::parse(call("GET", "/attendance/monthly?year=2024&month=2", super).body);
              for (const auto& [k, v] : ordered[2].items()) keys.push_back(k);
              return keys;
            }());
  // The eight hours after midnight on 1 February belong to a session opened in January, so they do
  // not count here.
  EXPECT_EQ(cash2["daily"][0]["hours"], 0.0);
  // A session counts on the day it was opened and is cut at local midnight: 22:30 to 01:15 gives
  // 1.5 hours, and midnight is shown as its end.
  EXPECT_EQ(cash2["daily"][9],
            json::parse(R"({"day":10,"date":"2024-02-10","hours":1.5,"sessions_count":1,"is_abnormal":false,
              "first_connected":"2024-02-10T22:30:00+02:00","last_disconnected":"2024-02-11T00:00:00+02:00",
              "periods":[{"connected_at":"2024-02-10T22:30:00+02:00","disconnected_at":"2024-02-11T00:00:00+02:00",
              "hours":1.5}]})"));
  // The 1.25 hours after midnight are not carried over to the 11th, so the month's total stays at
  // 1.5.
  EXPECT_EQ(cash2["daily"][10]["hours"], 0.0);
  EXPECT_EQ(cash2["total_monthly_hours"], 1.5);
  EXPECT_EQ(cash2["workday_hours_target"], 8.0);

  // The year is checked before the month: 1999 with month 13 gets the year's message. A missing,
  // non-numeric or oversized number is a 422, whose detail is left empty here and not compared.
  struct Refusal {
    std::string query;
    int status;
    std::string detail;
  } refusals[] = {
      {"year=1999&month=5", 400, "السنة غير صالحة"}, {"year=2101&month=5", 400, "السنة غير صالحة"},
      {"year=2024&month=0", 400, "الشهر غير صالح"},  {"year=2024&month=13", 400, "الشهر غير صالح"},
      {"year=1999&month=13", 400, "السنة غير صالحة"}, {"year=2024", 422, ""},
      {"year=x&month=2", 422, ""},                   {"year=99999999999999999999&month=2", 422, ""},
  };
  for (const auto& r : refusals) {
    const HttpReply reply = call("GET", "/attendance/monthly?" + r.query, super);
    EXPECT_EQ(reply.status, r.status) << r.query << " " << reply.body;
    if (!r.detail.empty()) {
      EXPECT_EQ(json::parse(reply.body)["detail"], r.detail) << r.query;
    }
  }
  // A cashier is refused even though the list would hold their own hours; without a token the
  // answer is 401, not 403.
  EXPECT_EQ(call("GET", "/attendance/monthly?year=2024&month=2", login_as(*backend_, "cash2")).status, 403);
  EXPECT_EQ(call("GET", "/attendance/status", "").status, 401);
}

TEST_F(Attendance, StatusComesFromTheNewestSessionOnly) {
  // One instant serves for all the rows, so the last_seen expected below can be compared exactly.
  // The times are relative because the status depends on the clock.
  const auto now = tz::utc_now();
  db::Session s = shop_.session();
  testing::ShopRows rows{s};
  rows.session(shop_.id("cash1"), true, now - std::chrono::hours(2), now - std::chrono::minutes(1));   // online
  rows.session(shop_.id("cash2"), true, now - std::chrono::hours(2), now - std::chrono::minutes(10));  // silent
  // cash3: an older active session seen just now, but the newest one is closed.
  rows.session(shop_.id("cash3"), true, now - std::chrono::hours(5), now - std::chrono::seconds(5));
  rows.session(shop_.id("cash3"), false, now - std::chrono::hours(1), now - std::chrono::minutes(30),
               now - std::chrono::minutes(30));
  // The backend can see the rows only once they are committed, so this must come before the
  // request.
  s.commit();
  const json status = get_json("/attendance/status", login_as(*backend_, "super"));
  std::map<std::int64_t, json> by_id;
  // Keyed by id, so the test does not depend on the order of the answer.
  for (const auto& row : status) by_id[row["id"]] = row;
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id.count(retired_), 0u);
  EXPECT_EQ(by_id[shop_.id("cash1")]["status"], "online");
  EXPECT_EQ(by_id[shop_.id("cash2")]["status"], "offline") << "active but 10 minutes silent";
  EXPECT_EQ(by_id[shop_.id("cash3")]["status"], "offline");
  // The time also comes from the newest session: 30 minutes ago, not the five seconds ago of the
  // older one that is still active.
  EXPECT_EQ(by_id[shop_.id("cash3")]["last_seen"], tz::local_iso(now - std::chrono::minutes(30)));
  // A user who never had a session is listed all the same, offline and with a null last_seen.
  EXPECT_EQ(by_id[shop_.id("admin")],
            json({{"id", shop_.id("admin")}, {"name", "اسم admin"}, {"username", "admin"}, {"role", "admin"},
                  {"status", "offline"}, {"last_seen", nullptr}}));
}

TEST_F(Attendance, TheBodyIsCheckedInOrderAndNothingIsSentOnARefusal) {
  const std::string super = login_as(*backend_, "super");
  const std::string cash1 = std::to_string(shop_.id("cash1"));
  // The bodies pin the order of the checks: year, month, scope, then employee. "abc" with month
  // "x" gets the year's message, and month "x" with scope "weekly" the month's. An empty object
  // passes the first three by defaults and fails for want of an employee. 1e30 and a number of
  // twenty digits are valid ids that match nobody, so they get 404, while "x7" gets 400.
  struct Case {
    std::string body;
    int status;
    std::string detail;  // as JSON text; empty: not compared
  } cases[] = {
      {"{}", 400, R"("يجب تحديد الموظف")"},
      {R"({"employee_id":"x7"})", 400, R"("معرّف الموظف غير صالح")"},
      {R"({"employee_id":)" + std::to_string(retired_) + "}", 404, R"("الموظف غير موجود في تقرير هذا الشهر")"},
      {R"({"employee_id":1e30})", 404, R"("الموظف غير موجود في تقرير هذا الشهر")"},
      {R"({"employee_id":"99999999999999999999"})", 404, R"("الموظف غير موجود في تقرير هذا الشهر")"},
      {R"({"year":1999,"employee_id":)" + cash1 + "}", 400, R"("السنة غير صالحة")"},
      {R"({"year":"abc","month":"x"})", 400, R"("السنة غير صالحة")"},
      {R"({"year":99999999999999999999})", 400, R"("السنة غير صالحة")"},
      {R"({"month":13})", 400, R"("الشهر غير صالح")"},
      {R"({"month":"x","scope":"weekly"})", 400, R"("الشهر غير صالح")"},
      {R"({"scope":"weekly"})", 400, R"("نوع الإرسال غير صالح")"},
      {R"({"scope":5})", 400, R"("نوع الإرسال غير صالح")"},
      {R"({"scope":"all","year":2101})", 400, R"("السنة غير صالحة")"},
      {"[]", 422, ""},
      {"\"all\"", 422, ""},
  };
  for (const auto& c : cases) {
    // Sent as raw text, so that 1e30 and the twenty-digit numbers reach the server just as they
    // are written.
    const HttpReply r = backend_->request({"POST", "/attendance/send-telegram",
                                          {{"Authorization", "Bearer " + super}, {"Content-Type", "application/json"}},
                                          c.body});
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.body;
    }
  }
  EXPECT_EQ(call("POST", "/attendance/send-telegram", login_as(*backend_, "cash1"), json{{"scope", "all"}}).status, 403);
  // Checked before the failing send below, which does reach the Bot API.
  EXPECT_TRUE(bot_.requests("sendDocument").empty());

  // The next sendDocument is answered with a 500. The caller must see a 503 with the application's
  // own message, not the description the Bot API gave.
  bot_.script("sendDocument", {500, R"({"ok":false,"description":"Internal Server Error"})"});
  const HttpReply failed = call("POST", "/attendance/send-telegram", super, json{{"scope", "all"}});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(detail(failed), R"("تعذر الإرسال إلى تيليغرام")");
}

// The default target of 8 hours applies, so sessions of 9.5 and 9 hours are overtime and one of 3
// hours is not.
TEST_F(Attendance, TheEmployeeReportReachesTheManagersChat) {
  closed(shop_.id("cash1"), "2024-04-02 06:00:00", "2024-04-02 15:30:00", true);  // 9.5 h, marked abnormal
  closed(shop_.id("cash1"), "2024-04-03 06:00:00", "2024-04-03 15:00:00");        // 9 h: overtime
  closed(shop_.id("cash1"), "2024-04-04 06:00:00", "2024-04-04 09:00:00");        // 3 h
  const std::string admin = login_as(*backend_, "admin");
  const std::int64_t id = shop_.id("cash1");

  const HttpReply by_text = call("POST", "/attendance/send-telegram", admin,
                                 json{{"year", 2024}, {"month", "4"}, {"employee_id", std::to_string(id)}});
  ASSERT_EQ(by_text.status, 200) << by_text.body;
  const json expected = {{"ok", true},           {"scope", "employee"},         {"document_sent", true},
                         {"messages_sent", 1}, {"employee_name", "سارة <&> علي"}};
  EXPECT_EQ(json::parse(by_text.body), expected);
  // The same request with the types swapped: year, month and employee are each accepted both as a
  // number and as text.
  const HttpReply by_number =
      call("POST", "/attendance/send-telegram", admin, json{{"year", "2024"}, {"month", 4}, {"employee_id", id}});
  EXPECT_EQ(json::parse(by_number.body), expected);

  const auto docs = bot_.requests("sendDocument");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].form.at("chat_id").value, "5550001");
  EXPECT_EQ(docs[0].form.at("caption").value, "تقرير حضور الموظف سارة <&> علي لشهر 2024-04");
  const auto& document = docs[0].form.at("document");
  EXPECT_EQ(document.file_name, "attendance-2024-04-employee-" + std::to_string(id) + ".pdf");
  EXPECT_EQ(document.content_type, "application/pdf");
  EXPECT_EQ(docs[1].form.at("document").file_name, document.file_name);

  const testing::PdfReader pdf(document.value);
  // The title carries the employee's id, where the caption carries the name.
  EXPECT_EQ(pdf.info("Title"), "Attendance Report " + std::to_string(id) + " 2024-04");
  for (const auto& page : pdf.pages()) {
    // A4 in landscape, in points.
    EXPECT_NEAR(page.width, 841.89, 0.1);
    EXPECT_NEAR(page.height, 595.28, 0.1);
  }
  const std::string text = pdf.text();
  // Searched word by word, so the check does not depend on the order in which the extraction
  // returns the words of a right-to-left line.
  for (const char* word : {"تقرير", "حضور", "الموظف", "سارة", "<&>", "علي", "2024-04", "متجر", "النور", "مكتمل"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  // Every day of April in the daily table and in the periods table.
  for (int day = 1; day <= 30; ++day) {
    // The prefix takes 8 characters and an int at most 11, so 24 bytes hold the date with its
    // terminator.
    char date[24];
    std::snprintf(date, sizeof date, "2024-04-%02d", day);
    std::size_t count = 0;
    for (auto at = text.find(date); at != std::string::npos; at = text.find(date, at + 1)) ++count;
    // Exactly two, so days without a session have a row in both tables as well.
    EXPECT_EQ(count, 2u) << date;
  }

  // Row shading beside the date in the daily table, which comes first.
  const auto words = pdf.words();
  const auto shade_of = [&](const std::string& date) -> std::array<int, 3> {
    // The first match is the row of the daily table; the second would be in the periods table.
    const auto found = std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.text == date; });
    if (found == words.end()) {
      ADD_FAILURE() << date << " is not in the document";
      // Black, which matches none of the expected shades, so the comparison fails as well.
      return {};
    }
    // Three points left of the date and at half its height, the pixel shows the fill of the row
    // and not a letter. At 72 dpi the word's coordinates in points serve directly as pixel
    // positions.
    return pixel_at(pdf, found->page, found->x_min - 3, (found->y_min + found->y_max) / 2);
  };
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    // Each channel may differ by 2, which leaves room for rounding when the page is drawn.
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 2) return false;
    return true;
  };
  // 9.5 hours would be overtime too, so this shows that the abnormal colour wins over the overtime
  // colour.
  EXPECT_TRUE(near(shade_of("2024-04-02"), {0xfe, 0xf2, 0xf2})) << "abnormal with overtime";
  EXPECT_TRUE(near(shade_of("2024-04-03"), {0xf0, 0xf9, 0xff})) << "overtime";
  EXPECT_TRUE(near(shade_of("2024-04-04"), {0xff, 0xff, 0xff})) << "a plain day";

  // A section heading never stays alone at the foot of a page: it goes over with its table.
  const auto page_of = [&](const std::string& text, int nth = 1) {
    // The counter goes down only on a word that matches, so nth 2 skips the first match and
    // returns the page of the second. Pages count from 1, and 0 means not found.
    for (const auto& w : words)
      if (w.text == text && --nth == 0) return w.page;
    return 0;
  };
  EXPECT_EQ(page_of("اليومي"), page_of("2024-04-01"));
  // The second occurrence of the first day is the first row of the periods table.
  EXPECT_EQ(page_of("فترات"), page_of("2024-04-01", 2));
  // Two missing words would both give 0 and compare equal, so the page must be shown to exist.
  EXPECT_GT(page_of("2024-04-01", 2), 0);
}

TEST_F(Attendance, TheSummaryOfAllEmployees) {
  const std::string super = login_as(*backend_, "super");
  // Blanks around the scope and its letter case are ignored, and the answer gives it back as
  // "all". No employee is needed for this scope.
  const HttpReply sent = call("POST", "/attendance/send-telegram", super, json{{"scope", " ALL "}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::parse(sent.body), json({{"ok", true},
                                          {"scope", "all"},
                                          {"document_sent", true},
                                          {"messages_sent", 1},
                                          {"employees_count", 5}}));
  // The request named no year or month, so the report covers the current month by local time, not
  // by UTC.
  const auto today = tz::local_now().date();
  char month[16];
  std::snprintf(month, sizeof month, "%04d-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
  const auto docs = bot_.requests("sendDocument");
  // One document covers all five active employees.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].form.at("document").file_name, std::string("attendance-summary-") + month + ".pdf");
  EXPECT_EQ(docs[0].form.at("caption").value, std::string("ملخص حضور الموظفين لشهر ") + month);
  const testing::PdfReader pdf(docs[0].form.at("document").value);
  EXPECT_EQ(pdf.info("Title"), std::string("Attendance Summary ") + month);
  const std::string text = pdf.text();
  // The roles appear as Arabic words, unlike the "cashier" the database holds; "admin" is found
  // here as part of that user's name.
  for (const char* word : {"ملخص", "حضور", "الموظفين", "Zed", "سارة", "<&>", "admin", "مشرف", "كاشير"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace zentill::e2e
