/*
 * Works out staff attendance from session rows and prepares the checked job for a Telegram report.
 * For a month, rows arrive grouped by user, count_session adds each one to a slot for its local
 * day, and the slots then become day entries with rounded hours. The live status takes only a
 * user's newest session and shares the last-seen and staleness rules with the month.
 * prepare_telegram_delivery ties these together: it reads the loosely typed body, validates it,
 * and only then runs the queries. One `now` is passed through both queries, so status and month
 * are judged at the same moment.
 */
#include "services/attendance/attendance_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/system_settings_service.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace zentill::attendance_service {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

constexpr const char* kMissing = "—";

double round2(double value) { return decimal::round_binary(value, 2); }

// Ticks are taken as microseconds, so 1,500,000 of them give 1.5. The result is negative when `to`
// lies before `from`; count_session clamps that to 0.
double seconds_between(Timestamp from, Timestamp to) {
  return static_cast<double>((to - from).count()) / 1e6;
}

std::string date_text(std::int64_t year, std::int64_t month, std::int64_t day) {
  char out[16];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return out;
}

// What one local day of a user collects while the month's sessions are read.
struct DaySlot {
  // Kept unrounded so that the month total can be summed without the rounding of single days.
  double seconds = 0;
  std::int64_t count = 0;
  bool abnormal = false;
  std::optional<Timestamp> first_connected;
  std::optional<Timestamp> last_disconnected;
  std::vector<schemas::AttendancePeriodOut> periods;
};

// Day d lives in days[d - 1]. There are 31 slots whatever the month; those past its last day are
// not read.
struct UserMonth {
  AttendanceEmployeeOut entry;
  std::array<DaySlot, 31> days{};
};

// The counted part of one session on its opening day, added to the user's slots.
void count_session(UserMonth& user, const models::Session& s, std::int64_t year, std::int64_t month, Timestamp now) {
  // Without an opening time there is no day to put the session on.
  if (!s.opened_at) return;
  const Timestamp opened = *s.opened_at;
  // A session that is still open counts up to its last activity, not up to `now`. With no activity
  // recorded it ends at its own opening, has zero length and is dropped below.
  Timestamp end = s.closed_at ? *s.closed_at : session_last_seen(s).value_or(now);
  // A closing or activity time before the opening gives zero length instead of a negative one.
  if (end < opened) end = opened;

  const auto local_day = tz::to_local(opened).date();
  // The slot index comes from the local day number alone, so a session of another month must be
  // turned away here or it would land on the same day of this one.
  if (static_cast<int>(local_day.year()) != year || static_cast<unsigned>(local_day.month()) != month) return;
  const auto day_number = static_cast<unsigned>(local_day.day());
  // The zone supplies the limits of the day, so no length of 24 hours is assumed.
  const tz::TimeRange day = tz::local_day_range(date_text(year, month, day_number));

  const Timestamp from = std::max(opened, day.start);
  // Cuts the session at the next local midnight: opened at 22:00 and closed at 02:00, it adds 2
  // hours to the opening day, and the other 2 are not carried to the next.
  const Timestamp to = std::min(end, day.end);
  const double length = std::max(0.0, seconds_between(from, to));
  // A session of no length leaves no trace: no period, no count and no abnormal mark.
  if (length <= 0) return;

  DaySlot& slot = user.days[day_number - 1];
  slot.seconds += length;
  slot.count += 1;
  slot.periods.push_back({tz::local_iso(from), tz::local_iso(to), round2(length / 3600.0)});
  // One flagged or stale session marks the whole day, and later normal sessions do not clear it.
  if (s.is_abnormal.value_or(false) || session_is_stale(s, now)) slot.abnormal = true;
  if (!slot.first_connected || opened < *slot.first_connected) slot.first_connected = opened;
  if (!slot.last_disconnected || to > *slot.last_disconnected) slot.last_disconnected = to;
}

std::string two_digit_month(std::int64_t month) {
  char out[8];
  std::snprintf(out, sizeof out, "%02lld", static_cast<long long>(month));
  return out;
}

std::optional<std::string> optional_local_iso(const std::optional<Timestamp>& t) {
  return t ? std::optional<std::string>(tz::local_iso(*t)) : std::nullopt;
}

}  // namespace

// ---- rules and labels ---------------------------------------------------------------------

tz::TimeRange get_month_boundaries(std::int64_t year, std::int64_t month) {
  return tz::local_month_range(month_label(year, month));
}

std::optional<Timestamp> session_last_seen(const models::Session& session) {
  // The opening stands in until some activity is recorded, so the result is empty only when both
  // times are missing.
  return session.last_activity_at ? session.last_activity_at : session.opened_at;
}

bool session_is_stale(const models::Session& session, std::optional<Timestamp> now) {
  // A closed session is never stale, however old it is.
  if (!session.is_active.value_or(false)) return false;
  const auto seen = session_last_seen(session);
  if (!seen) return false;
  // Strictly greater: a session seen exactly kOnlineTimeoutSeconds ago still counts as fresh.
  return now.value_or(tz::utc_now()) - *seen > seconds{kOnlineTimeoutSeconds};
}

std::string role_label(const std::optional<std::string>& role) {
  if (!role || role->empty()) return kMissing;
  if (*role == "admin") return "مدير";
  if (*role == "supervisor") return "مشرف";
  if (*role == "cashier") return "كاشير";
  return *role;
}

std::string status_label(std::string_view status) { return status == "online" ? "متصل" : "غير متصل"; }

// Expects a text that already carries local time, as tz::local_iso writes it:
// "2024-05-03T09:07:00" gives "09:07", the five characters from position 11.
std::string format_iso_local_time(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kMissing;
  const auto parsed = time::parse_iso(*text);
  if (!parsed) return kMissing;
  // The clock fields as written: "YYYY-MM-DDTHH:MM..." from the wall time with no offset applied.
  return time::format_iso(parsed->fields, seconds{0}).substr(11, 5);
}

std::string format_hours_value(std::optional<double> hours) {
  double h = hours.value_or(0.0);
  // NaN and infinity become 0 because converting them to an integer is undefined.
  if (!std::isfinite(h)) h = 0;
  // Rounding the total before splitting keeps the minutes below 60: 1.999 hours is 119.94 minutes,
  // becomes 120 and prints as 2 hours, not as 1 hour and 60 minutes.
  const auto minutes = static_cast<std::int64_t>(std::nearbyint(h * 60));  // ties to even
  std::int64_t whole = minutes / 60, rest = minutes % 60;
  // For -0.25 hours, -15 minutes split into 0 and -15, which become -1 and 45.
  if (rest < 0) {  // floor division, as the minutes of a negative figure would count
    rest += 60;
    whole -= 1;
  }
  if (whole != 0 && rest != 0) return std::to_string(whole) + " ساعة " + std::to_string(rest) + " دقيقة";
  if (rest == 0 && whole != 0) return std::to_string(whole) + " ساعة";
  // Reached with no whole hours, so zero prints as "0 دقيقة" and not as an empty text.
  return std::to_string(rest) + " دقيقة";
}

// A target of 0, or a missing one, is met by a day with no hours too; day_status_label then calls
// such a day full.
bool is_qualified_workday(std::optional<double> hours, std::optional<double> target) {
  return hours.value_or(0.0) >= target.value_or(0.0);
}

double overtime_hours_value(std::optional<double> hours, std::optional<double> target) {
  return round2(std::max(0.0, hours.value_or(0.0) - target.value_or(0.0)));
}

// Later code relies on these limits: the month is narrowed to unsigned and both values go into
// small fixed text buffers.
void validate_year_month(std::int64_t year, std::int64_t month) {
  if (year < 2000 || year > 2100) throw rules::Refusal(400, kYearInvalid);
  if (month < 1 || month > 12) throw rules::Refusal(400, kMonthInvalid);
}

std::string format_period_label(const std::optional<std::string>& start, const std::optional<std::string>& end) {
  const std::string from = format_iso_local_time(start), to = format_iso_local_time(end);
  // When only one side is missing, the dash stands in its place beside the other time.
  if (from == kMissing && to == kMissing) return kMissing;
  return from + " → " + to;
}

std::string day_status_label(const AttendanceDayOut& day, double target) {
  if (is_qualified_workday(day.hours, target)) return "مكتمل";
  if (day.hours > 0) return "جزئي";
  return "لا يوجد اتصال";
}

std::string month_label(std::int64_t year, std::int64_t month) {
  char out[16];
  std::snprintf(out, sizeof out, "%04lld-%02lld", static_cast<long long>(year), static_cast<long long>(month));
  return out;
}

// ---- queries ------------------------------------------------------------------------------

std::vector<AttendanceStatusOut> attendance_status(db::Session& session, Timestamp now) {
  // The subquery numbers each user's sessions from the newest, the higher id winning a tie. `pick
  // = 1` belongs to the join condition; in the WHERE clause it would drop users who have no
  // session.
  static const std::string sql =
      "SELECT u.id, u.name, u.username, u.role, s.id, s.is_active, s.opened_at, s.last_activity_at FROM users u "
      "LEFT JOIN (SELECT s.id, s.user_id, s.is_active, s.opened_at, s.last_activity_at, ROW_NUMBER() OVER ("
      "PARTITION BY s.user_id ORDER BY s.opened_at DESC, s.id DESC) AS pick FROM sessions s) s "
      "ON s.user_id = u.id AND s.pick = 1 WHERE u.is_active = 1 ORDER BY u.id";
  std::vector<AttendanceStatusOut> rows;
  db::Statement statement = session.prepare(sql);
  while (statement.step()) {
    AttendanceStatusOut row;
    row.id = statement.get<std::int64_t>(0);
    row.name = statement.get<std::optional<std::string>>(1).value_or("");
    row.username = statement.get<std::optional<std::string>>(2).value_or("");
    row.role = statement.get<std::optional<std::string>>(3);
    // A null session id means the user has no session, and the row keeps its default status and
    // last_seen.
    if (!statement.is_null(4)) {
      models::Session s;
      s.is_active = statement.get<std::optional<bool>>(5).value_or(false);
      s.opened_at = db::get_optional_timestamp(statement, 6);
      s.last_activity_at = db::get_optional_timestamp(statement, 7);
      const auto seen = session_last_seen(s);
      row.last_seen = optional_local_iso(seen);
      // `seen` needs its own test because session_is_stale answers false for a session that was
      // never seen.
      row.status = s.is_active.value_or(false) && seen && !session_is_stale(s, now) ? "online" : "offline";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<AttendanceEmployeeOut> monthly_attendance(db::Session& session, std::int64_t year, std::int64_t month,
                                                      double workday_hours_target, Timestamp now) {
  const tz::TimeRange range = get_month_boundaries(year, month);
  // The active users with the month's sessions in one statement; a session opened before the
  // month never counts in it, so the opening is bounded on both sides.
  static const std::string sql =
      "SELECT u.id, u.name, u.username, u.role, s.id, s.is_active, s.opened_at, s.closed_at, s.last_activity_at,"
      " s.is_abnormal FROM users u LEFT JOIN sessions s ON s.user_id = u.id AND s.opened_at >= :start"
      " AND s.opened_at < :end AND (s.closed_at >= :start OR s.is_active = 1)"
      " WHERE u.is_active = 1 ORDER BY u.id, s.opened_at, s.id";
  // The session filters sit in the join condition, so a user without a matching session still
  // yields one row. A session that is neither active nor closed is left out, since comparing a
  // null closed_at is not true.
  db::Statement statement = session.prepare(sql);
  statement.bind(":start", db::sql_timestamp(range.start));
  statement.bind(":end", db::sql_timestamp(range.end));

  std::vector<UserMonth> users;
  while (statement.step()) {
    const auto id = statement.get<std::int64_t>(0);
    // Relies on ORDER BY u.id: a user's rows are adjacent, so a changed id starts a new user. In
    // another order the same user would appear twice.
    if (users.empty() || users.back().entry.id != id) {
      UserMonth& user = users.emplace_back();
      user.entry.id = id;
      user.entry.name = statement.get<std::optional<std::string>>(1).value_or("");
      user.entry.username = statement.get<std::optional<std::string>>(2).value_or("");
      user.entry.role = statement.get<std::optional<std::string>>(3);
    }
    // The user has been added already and so appears in the result with an empty month.
    if (statement.is_null(4)) continue;
    models::Session s;
    s.is_active = statement.get<std::optional<bool>>(5).value_or(false);
    s.opened_at = db::get_optional_timestamp(statement, 6);
    s.closed_at = db::get_optional_timestamp(statement, 7);
    s.last_activity_at = db::get_optional_timestamp(statement, 8);
    s.is_abnormal = statement.get<std::optional<bool>>(9).value_or(false);
    count_session(users.back(), s, year, month, now);
  }

  using namespace std::chrono;
  // The calendar finds the month's length, for example 29 for February 2024.
  const auto last_day = static_cast<unsigned>(
      year_month_day_last{std::chrono::year{static_cast<int>(year)} / std::chrono::month{static_cast<unsigned>(month)} /
                          last}
          .day());
  std::vector<AttendanceEmployeeOut> entries;
  entries.reserve(users.size());
  for (UserMonth& user : users) {
    AttendanceEmployeeOut& entry = user.entry;
    double month_seconds = 0;
    // Days without sessions get an entry too, so daily[d - 1] is day d.
    for (unsigned d = 1; d <= last_day; ++d) {
      DaySlot& slot = user.days[d - 1];
      AttendanceDayOut day;
      day.day = d;
      day.date = date_text(year, month, d);
      day.hours = round2(slot.seconds / 3600.0);
      day.sessions_count = slot.count;
      day.is_abnormal = slot.abnormal;
      day.first_connected = optional_local_iso(slot.first_connected);
      day.last_disconnected = optional_local_iso(slot.last_disconnected);
      day.periods = std::move(slot.periods);
      // The periods are ordered by their ISO text; equal starts keep the order of the query, by
      // opening time and id.
      std::stable_sort(day.periods.begin(), day.periods.end(),
                       [](const auto& a, const auto& b) { return a.connected_at < b.connected_at; });
      month_seconds += slot.seconds;
      entry.daily.push_back(std::move(day));
    }
    // Rounded from the raw seconds, so it can differ from the sum of the printed days: three days
    // of 1000 s show 0.28 each, 0.84 together, while the total is 0.83.
    entry.total_monthly_hours = round2(month_seconds / 3600.0);
    entry.workday_hours_target = workday_hours_target;
    entries.push_back(std::move(entry));
  }
  // UTF-8 byte order is code-point order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// ---- figures ------------------------------------------------------------------------------

EmployeeFigures employee_figures(const AttendanceEmployeeOut& employee, double target) {
  EmployeeFigures f;
  double overtime = 0;
  for (const AttendanceDayOut& day : employee.daily) {
    if (is_qualified_workday(day.hours, target)) ++f.full_days;
    if (day.is_abnormal) ++f.review_days;
    // Each day's surplus is taken alone and a short day does not offset it: with a target of 8,
    // days of 10 and 6 hours give 2 hours of overtime, not 0.
    overtime += overtime_hours_value(day.hours, target);
    f.periods += day.sessions_count;
  }
  f.overtime_hours = round2(overtime);
  return f;
}

// ---- the body of the Telegram delivery ------------------------------------------------------

WholeNumber read_whole_number(const Json& value) {
  using K = WholeNumber::Kind;
  if (value.is_null()) return {K::empty};
  // false counts as not given, while true is refused instead of being read as 1.
  if (value.is_boolean()) return {value.get<bool>() ? K::invalid : K::empty};
  // Must come before the signed branch: is_number_integer is also true for unsigned values, and
  // those above the int64 maximum would not survive the conversion there.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v == 0) return {K::empty};
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {K::too_large};
    return {K::value, static_cast<std::int64_t>(v)};
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v == 0 ? WholeNumber{K::empty} : WholeNumber{K::value, v};
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Tested before the cut, so 0.0 is empty but 0.5 becomes the value 0.
    if (v == 0) return {K::empty};
    if (!std::isfinite(v)) return {K::invalid};
    const double cut = std::trunc(v);
    // The bound is 2^63, the first double past the int64 range; converting it would be undefined,
    // so the check must precede the cast.
    if (std::fabs(cut) >= 9.2233720368547758e18) return {K::too_large};
    return {K::value, static_cast<std::int64_t>(cut)};
  }
  if (value.is_string()) {
    const auto& raw = value.get_ref<const std::string&>();
    // Only a text of no length is empty. One made of blanks is trimmed to nothing and ends as
    // invalid.
    if (raw.empty()) return {K::empty};
    std::string text = unicode::ascii_digits(unicode::trim(raw));
    bool negative = false;
    std::size_t at = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      at = 1;
    }
    if (at == text.size()) return {K::invalid};
    for (std::size_t i = at; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return {K::invalid};
    // from_chars accepts a minus but no plus, so "+7" is passed as "7" and "-7" as it is. The text
    // "0" gives the value 0, unlike the number 0, which is empty.
    std::string digits = (negative ? "-" : "") + text.substr(at);
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (error == std::errc::result_out_of_range) return {K::too_large};
    if (error != std::errc() || end != digits.data() + digits.size()) return {K::invalid};
    return {K::value, v};
  }
  // Lists and objects: empty ones count as not given.
  return {value.empty() ? K::empty : K::invalid};
}

namespace {

// The year or month of the body; unreadable values become -1, which the range check refuses.
std::int64_t body_year_or_month(const Json& value, std::int64_t current) {
  const WholeNumber n = read_whole_number(value);
  // Zero reads as empty, so a year or month of 0 means the current one and is not refused.
  if (n.kind == WholeNumber::empty) return current;
  return n.kind == WholeNumber::value ? n.number : -1;
}

// Trimmed and lower-cased; none for a scope that is not text.
std::optional<std::string> body_scope(const Json& value) {
  if (value.is_null()) return std::string("employee");
  if (!value.is_string()) return std::nullopt;
  std::string scope = unicode::lower(unicode::trim(value.get_ref<const std::string&>()));
  // A missing, null or blank scope means the report of one employee.
  return scope.empty() ? std::string("employee") : scope;
}

}  // namespace

std::string build_pdf_caption(std::string_view scope, std::int64_t year, std::int64_t month,
                              const std::optional<std::string>& employee_name) {
  const std::string month_text = month_label(year, month);
  if (scope == "employee" && employee_name && !employee_name->empty())
    return "تقرير حضور الموظف " + *employee_name + " لشهر " + month_text;
  return "ملخص حضور الموظفين لشهر " + month_text;
}

TelegramDelivery prepare_telegram_delivery(db::Session& session, const schemas::AttendanceTelegramIn& in,
                                           Timestamp now) {
  // The defaults follow the local date, which near midnight can fall in another month than the UTC
  // date.
  const auto today = tz::to_local(now).date();
  TelegramDelivery job;
  job.year = body_year_or_month(in.year, static_cast<int>(today.year()));
  job.month = body_year_or_month(in.month, static_cast<unsigned>(today.month()));
  // Read here but judged after the year and month, so a body wrong in both is answered with the
  // year or month error.
  const auto scope = body_scope(in.scope);
  validate_year_month(job.year, job.month);
  if (!scope || (*scope != "all" && *scope != "employee")) throw rules::Refusal(400, kScopeInvalid);
  job.scope = *scope;

  job.workday_hours = system_settings_service::get_workday_hours_setting(session);
  job.entries = monthly_attendance(session, job.year, job.month, job.workday_hours, now);
  // Users without sessions have entries as well, so this is empty only when there is no active
  // user.
  if (job.entries.empty()) throw rules::Refusal(404, kNoMonthData);
  job.statuses = attendance_status(session, now);
  job.branding = launcher_service::get_store_branding(session);

  const std::string month_text = two_digit_month(job.month);
  if (job.scope == "all") {
    job.file_name = "attendance-summary-" + std::to_string(job.year) + "-" + month_text + ".pdf";
    job.caption = build_pdf_caption("all", job.year, job.month, std::nullopt);
    // Returns before employee_id is read: an unreadable id does not stop the summary, and
    // employee_index stays 0.
    return job;
  }
  const WholeNumber id = read_whole_number(in.employee_id);
  if (id.kind == WholeNumber::empty) throw rules::Refusal(400, kEmployeeRequired);
  if (id.kind == WholeNumber::invalid) throw rules::Refusal(400, kEmployeeIdInvalid);
  const auto found = std::find_if(job.entries.begin(), job.entries.end(), [&](const AttendanceEmployeeOut& e) {
    // A too_large id passes both checks above with its number left at 0. Testing the kind keeps
    // that 0 from being compared, and the request ends as not found.
    return id.kind == WholeNumber::value && e.id == id.number;
  });
  if (found == job.entries.end()) throw rules::Refusal(404, kEmployeeNotInMonth);
  // A position in the list as sorted by name; reordering job.entries afterwards would point it at
  // another employee.
  job.employee_index = static_cast<std::size_t>(found - job.entries.begin());
  job.file_name = "attendance-" + std::to_string(job.year) + "-" + month_text + "-employee-" +
                  std::to_string(found->id) + ".pdf";
  job.caption = build_pdf_caption("employee", job.year, job.month, found->name);
  return job;
}

}  // namespace zentill::attendance_service
