#pragma once
// The key/value settings store and the one setting it owns, the daily work target of attendance.
// Writers never commit: the operation that calls them commits once.
#include "framework/db/sqlite.hpp"
#include "framework/decimal/decimal.hpp"
#include "framework/rules/refusal.hpp"
#include "store/models.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentill::system_settings_service {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view WORKDAY_HOURS_KEY = "attendance_workday_hours";
inline const decimal::Decimal DEFAULT_WORKDAY_HOURS = decimal::Decimal::from_units(800, 2);
inline const decimal::Decimal MIN_WORKDAY_HOURS = decimal::Decimal::from_units(100, 2);
inline const decimal::Decimal MAX_WORKDAY_HOURS = decimal::Decimal::from_units(2400, 2);
// Stored with the value by the administrator's update of the workday target.
inline constexpr std::string_view WORKDAY_HOURS_DESCRIPTION =
    "عدد ساعات العمل اليومية المعتمدة لتقييم الحضور والساعات الإضافية";

inline constexpr const char* kWorkdayHoursInvalid = "عدد ساعات العمل اليومي غير صالح";
inline constexpr const char* kWorkdayHoursOutOfRange = "عدد ساعات العمل اليومي يجب أن يكون بين 1 و24 ساعة";

// The value of the row with `key` in this session's view (its own uncommitted writes included);
// `default_value` when there is no row or its value is null. An empty text is a value.
std::optional<std::string> get_system_setting_value(db::Session& session, std::string_view key,
                                                    std::optional<std::string> default_value = std::nullopt);

// Whether a row with `key` exists (its value may be null).
bool has_system_setting(db::Session& session, std::string_view key);

// Adds the row, or replaces its value and, when `description` is given (an empty text too), its
// description; updated_at is set either way. Visible to later statements of the same session at
// once; never commits. A key that another session adds at the same moment makes the later
// writer fail on the unique key (db::Error, SQLITE_CONSTRAINT_UNIQUE) at its insert or commit.
models::SystemSetting upsert_system_setting(db::Session& session, std::string_view key,
                                            std::optional<std::string> value,
                                            std::optional<std::string> description = std::nullopt);

// A refused workday value (400); the text is the user's message.
struct WorkdayHoursError : rules::Refusal {
  explicit WorkdayHoursError(std::string_view text) : rules::Refusal(400, text) {}
};

// A number (by its shortest decimal text) or a text (blanks around it allowed) as hours with
// two places, ties to even, then checked to lie within 1.00..24.00. Null, booleans, other JSON
// kinds, text that is no number, and infinities throw kWorkdayHoursInvalid; a value out of the
// range (after rounding) throws kWorkdayHoursOutOfRange.
decimal::Decimal normalize_workday_hours(const Json& value);

// "8+ ساعة", "7.5+ ساعة", "10+ ساعة"; throws as normalize_workday_hours.
std::string format_workday_hours_label(const Json& value);

// The stored target as hours; 8.0 when the row is missing, null or not a valid value.
double get_workday_hours_setting(db::Session& session);

}  // namespace zentill::system_settings_service
