#pragma once
// Staff attendance, computed from the cashier sessions: who is connected now, and each active
// user's month day by day against the daily workday target. The rules and display labels here
// are pure functions shared by the JSON routes and the attendance PDFs. Nothing here writes.
#include "framework/db/sqlite.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"
#include "schemas/attendance_schemas.hpp"
#include "services/store/launcher_service.hpp"
#include "framework/time/zone.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::attendance_service {

using schemas::AttendanceDayOut;
using schemas::AttendanceEmployeeOut;
using schemas::AttendanceStatusOut;
using time::Timestamp;

// An active session not seen for longer than this is stale.
inline constexpr std::int64_t kOnlineTimeoutSeconds = models::kSessionStaleSeconds;

inline constexpr const char* kYearInvalid = "السنة غير صالحة";
inline constexpr const char* kMonthInvalid = "الشهر غير صالح";
inline constexpr const char* kScopeInvalid = "نوع الإرسال غير صالح";
inline constexpr const char* kNoMonthData = "لا توجد بيانات حضور لهذا الشهر";
inline constexpr const char* kEmployeeRequired = "يجب تحديد الموظف";
inline constexpr const char* kEmployeeIdInvalid = "معرّف الموظف غير صالح";
inline constexpr const char* kEmployeeNotInMonth = "الموظف غير موجود في تقرير هذا الشهر";
inline constexpr const char* kTelegramSendFailed = "تعذر الإرسال إلى تيليغرام";

// ---- rules and labels ---------------------------------------------------------------------

// The local month of year and month as a UTC range.
tz::TimeRange get_month_boundaries(std::int64_t year, std::int64_t month);
// last_activity_at, else opened_at.
std::optional<Timestamp> session_last_seen(const models::Session& session);
// Active, seen at some time, and more than 300 s before `now` (default: the current UTC time).
bool session_is_stale(const models::Session& session, std::optional<Timestamp> now = std::nullopt);
// "مدير", "مشرف", "كاشير"; another role unchanged; none or empty "—".
std::string role_label(const std::optional<std::string>& role);
// "متصل" for "online", else "غير متصل".
std::string status_label(std::string_view status);
// The "HH:MM" written in an ISO date-time text (no zone conversion); "—" when empty or unreadable.
std::string format_iso_local_time(const std::optional<std::string>& text);
// "7 ساعة 30 دقيقة", "2 ساعة", "15 دقيقة", "0 دقيقة" (whole minutes, ties to even).
std::string format_hours_value(std::optional<double> hours);
// Hours reach the target (either missing counts as 0).
bool is_qualified_workday(std::optional<double> hours, std::optional<double> target);
// Hours above the target, never below 0, to 0.01.
double overtime_hours_value(std::optional<double> hours, std::optional<double> target);
// 400 kYearInvalid outside 2000..2100, then 400 kMonthInvalid outside 1..12.
void validate_year_month(std::int64_t year, std::int64_t month);
// "09:00 → 12:30"; "—" when neither time reads.
std::string format_period_label(const std::optional<std::string>& start, const std::optional<std::string>& end);
// "مكتمل" (a full workday), "جزئي" (some hours) or "لا يوجد اتصال".
std::string day_status_label(const AttendanceDayOut& day, double target);

// "2024-05".
std::string month_label(std::int64_t year, std::int64_t month);
// The caption of a report sent to Telegram: the employee's when the scope is "employee" and the
// name is not empty, else the summary's.
std::string build_pdf_caption(std::string_view scope, std::int64_t year, std::int64_t month,
                              const std::optional<std::string>& employee_name);

// ---- queries ------------------------------------------------------------------------------

// One row per active user (by id), from the user's newest session by opening time.
std::vector<AttendanceStatusOut> attendance_status(db::Session& session, Timestamp now);

// Each active user's month (28 to 31 days), sorted by name in code-point order. A session
// counts on the local day it was opened, up to the next local midnight; a session opened in
// another month counts nowhere in this one. Year and month must have passed validate_year_month.
std::vector<AttendanceEmployeeOut> monthly_attendance(db::Session& session, std::int64_t year, std::int64_t month,
                                                      double workday_hours_target, Timestamp now);

// ---- figures the reports print --------------------------------------------------------------

struct EmployeeFigures {
  std::int64_t full_days = 0;
  std::int64_t review_days = 0;
  double overtime_hours = 0.0;  // to 0.01
  std::int64_t periods = 0;
};
EmployeeFigures employee_figures(const AttendanceEmployeeOut& employee, double target);

// ---- the body of the Telegram delivery ------------------------------------------------------

// A body value read as a whole number: a number cut toward zero, a text that spells one
// (blanks around it allowed). Empty values (none, null, false, 0, "", [] and {}) are `empty`.
struct WholeNumber {
  enum Kind { empty, value, too_large, invalid } kind = empty;
  std::int64_t number = 0;
};
WholeNumber read_whole_number(const nlohmann::ordered_json& value);

// Everything the delivery needs once the request's checks have passed; the document is then
// drawn and sent without the database.
struct TelegramDelivery {
  std::string scope;  // "employee" or "all"
  std::int64_t year = 0;
  std::int64_t month = 0;
  double workday_hours = 0;
  std::vector<AttendanceEmployeeOut> entries;
  std::vector<AttendanceStatusOut> statuses;
  launcher_service::StoreBranding branding;
  std::size_t employee_index = 0;  // the entry of the employee report
  std::string file_name;
  std::string caption;
};

// The body's checks in order: year and month (empty: the current local ones; 400 when not a
// whole number or out of range, the year first), scope (400), the month's entries (404 when no
// active user), then for one employee its id (400 missing or unreadable, 404 not in the month).
TelegramDelivery prepare_telegram_delivery(db::Session& session, const schemas::AttendanceTelegramIn& in,
                                           Timestamp now);

}  // namespace zentill::attendance_service
