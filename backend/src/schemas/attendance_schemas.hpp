#pragma once
// Records of staff attendance (connection state, the month day by day, the Telegram delivery of
// its PDFs) and of the daily workday target.
#include "framework/records/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::schemas {

// One active user's connection state, from the newest cashier session.
struct AttendanceStatusOut {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::optional<std::string> role;
  std::string status = "offline";       // "online" or "offline"
  std::optional<std::string> last_seen;  // local ISO date-time with offset
  static const records::Record<AttendanceStatusOut>& record();
};

// The part of one cashier session counted on its day.
struct AttendancePeriodOut {
  std::string connected_at;     // local ISO with offset
  std::string disconnected_at;  // local ISO with offset
  double hours = 0.0;
  static const records::Record<AttendancePeriodOut>& record();
};

struct AttendanceDayOut {
  std::int64_t day = 0;
  std::string date;  // "2024-05-07"
  double hours = 0.0;
  std::int64_t sessions_count = 0;
  bool is_abnormal = false;
  std::optional<std::string> first_connected;
  std::optional<std::string> last_disconnected;
  std::vector<AttendancePeriodOut> periods;
  static const records::Record<AttendanceDayOut>& record();
};

// One active user's month: every calendar day, in order.
struct AttendanceEmployeeOut {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::optional<std::string> role;
  std::vector<AttendanceDayOut> daily;
  double total_monthly_hours = 0.0;
  double workday_hours_target = 0.0;
  static const records::Record<AttendanceEmployeeOut>& record();
};

// Body of POST /attendance/send-telegram: a JSON object whose fields are all optional and read
// by the route's own rules (empty values take the defaults).
struct AttendanceTelegramIn {
  records::Json year;
  records::Json month;
  records::Json scope;
  records::Json employee_id;
  static const records::Record<AttendanceTelegramIn>& record();
};

struct WorkdayHoursSettingUpdate {
  double value = 0.0;
  static const records::Record<WorkdayHoursSettingUpdate>& record();
};

struct WorkdayHoursSettingOut {
  double value = 0.0;
  std::string label;
  static const records::Record<WorkdayHoursSettingOut>& record();
};

}  // namespace zentill::schemas
