/*
 * Describes the attendance and workday-target structs to the records framework, tying each JSON
 * key to a struct member and a kind that reads and writes it. The descriptions nest: an employee
 * holds days and a day holds periods. Each one is built on the first call of its record() and
 * shared by later calls.
 */
#include "schemas/attendance_schemas.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// A key of this kind accepts null. Leaving the key out is a separate matter, which is why its uses
// also pass std::nullopt as the default.
Kind<std::optional<std::string>> optional_text() { return nullable(text()); }

// Needs T to offer a static record(), which describes each element of the array.
template <class T>
Kind<std::vector<T>> list_of() {
  return list(nested(T::record()));
}

}  // namespace

const Record<AttendanceStatusOut>& AttendanceStatusOut::record() {
  using R = AttendanceStatusOut;
  // Function-local statics are initialized once even when several threads make the first call, and
  // the returned reference stays valid until the program ends.
  static const auto r = Record<R>("AttendanceStatusOut")
                            .field("id", &R::id, integer())
                            .field("name", &R::name, text())
                            .field("username", &R::username, text())
                            .field("role", &R::role, optional_text(), std::nullopt)
                            .field("status", &R::status, text())
                            .field("last_seen", &R::last_seen, optional_text(), std::nullopt);
  return r;
}

const Record<AttendancePeriodOut>& AttendancePeriodOut::record() {
  using R = AttendancePeriodOut;
  static const auto r = Record<R>("AttendancePeriodOut")
                            .field("connected_at", &R::connected_at, text())
                            .field("disconnected_at", &R::disconnected_at, text())
                            .field("hours", &R::hours, number());
  return r;
}

const Record<AttendanceDayOut>& AttendanceDayOut::record() {
  using R = AttendanceDayOut;
  // A day without sessions can be described in full: the two boundary times are null and periods
  // is an empty list.
  static const auto r = Record<R>("AttendanceDayOut")
                            .field("day", &R::day, integer())
                            .field("date", &R::date, text())
                            .field("hours", &R::hours, number())
                            .field("sessions_count", &R::sessions_count, integer())
                            .field("is_abnormal", &R::is_abnormal, boolean())
                            .field("first_connected", &R::first_connected, optional_text(), std::nullopt)
                            .field("last_disconnected", &R::last_disconnected, optional_text(), std::nullopt)
                            .field("periods", &R::periods, list_of<AttendancePeriodOut>(), {});
  return r;
}

const Record<AttendanceEmployeeOut>& AttendanceEmployeeOut::record() {
  using R = AttendanceEmployeeOut;
  // Building this record calls AttendanceDayOut::record(), which in turn calls
  // AttendancePeriodOut::record(). The chain must stay free of cycles, because re-entering a
  // static's initialization is undefined behaviour.
  static const auto r = Record<R>("AttendanceEmployeeOut")
                            .field("id", &R::id, integer())
                            .field("name", &R::name, text())
                            .field("username", &R::username, text())
                            .field("role", &R::role, optional_text(), std::nullopt)
                            .field("daily", &R::daily, list_of<AttendanceDayOut>(), {})
                            .field("total_monthly_hours", &R::total_monthly_hours, number())
                            .field("workday_hours_target", &R::workday_hours_target, number());
  return r;
}

const Record<AttendanceTelegramIn>& AttendanceTelegramIn::record() {
  using R = AttendanceTelegramIn;
  // json_value() keeps whatever JSON type was sent, so a month of 5 and a month of "5" both pass
  // here and stay distinguishable. A missing key becomes null, the same as one sent as null.
  static const auto r = Record<R>("AttendanceTelegramIn")
                            .field("year", &R::year, json_value(), nullptr)
                            .field("month", &R::month, json_value(), nullptr)
                            .field("scope", &R::scope, json_value(), nullptr)
                            .field("employee_id", &R::employee_id, json_value(), nullptr);
  return r;
}

const Record<WorkdayHoursSettingUpdate>& WorkdayHoursSettingUpdate::record() {
  using R = WorkdayHoursSettingUpdate;
  // The value has no default, so a body without it is refused. No range is set here; the PUT route
  // passes the number through normalize_workday_hours before storing it.
  static const auto r = Record<R>("WorkdayHoursSettingUpdate").field("value", &R::value, number());
  return r;
}

const Record<WorkdayHoursSettingOut>& WorkdayHoursSettingOut::record() {
  using R = WorkdayHoursSettingOut;
  static const auto r = Record<R>("WorkdayHoursSettingOut")
                            .field("value", &R::value, number())
                            .field("label", &R::label, text());
  return r;
}

}  // namespace zentill::schemas
