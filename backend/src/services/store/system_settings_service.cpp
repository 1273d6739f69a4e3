/*
 * Keeps settings as text rows found by key and turns the daily work target into a checked number
 * of hours. normalize_workday_hours is the gate for that target: the label and the stored value
 * both pass through it, so they share its rounding and limits. upsert_system_setting checks no
 * values; a stored target that fails the gate is read as the default.
 */
#include "services/store/system_settings_service.hpp"

#include "framework/unicode/unicode.hpp"
#include "store/settings.hpp"

#include <cmath>

namespace zentill::system_settings_service {

namespace {

std::optional<models::SystemSetting> find_by_key(db::Session& session, std::string_view key) {
  static const std::string sql =
      "SELECT " + models::select_list<models::SystemSetting>() + " FROM system_settings WHERE key = ?";
  db::Statement statement = session.prepare(sql);
  statement.bind(1, key);
  if (!statement.step()) return std::nullopt;
  return models::read_row<models::SystemSetting>(statement);
}

// Reads the decimal text to two places; a number too large for the store is out of range.
decimal::Decimal rounded_hours(const std::string& text) {
  try {
    return decimal::Decimal::parse_rounded(text, 2);
  } catch (const decimal::DecimalOverflow&) {
    // Caught ahead of DecimalError so that a number too large to hold gets the range message and
    // not the one for bad text.
    throw WorkdayHoursError(kWorkdayHoursOutOfRange);
  } catch (const decimal::DecimalError&) {
    throw WorkdayHoursError(kWorkdayHoursInvalid);
  }
}

}  // namespace

std::optional<std::string> get_system_setting_value(db::Session& session, std::string_view key,
                                                    std::optional<std::string> default_value) {
  return settings::system_setting_value(session, key, default_value);
}

bool has_system_setting(db::Session& session, std::string_view key) { return find_by_key(session, key).has_value(); }

models::SystemSetting upsert_system_setting(db::Session& session, std::string_view key,
                                            std::optional<std::string> value,
                                            std::optional<std::string> description) {
  if (auto row = find_by_key(session, key)) {
    row->value = std::move(value);
    // Without a description the row keeps the one it has, whereas the value is replaced even by
    // null.
    if (description) row->description = std::move(description);
    models::update(session, *row);
    return *row;
  }
  models::SystemSetting row;
  row.key = std::string(key);
  row.value = std::move(value);
  row.description = std::move(description);
  models::insert(session, row);
  return row;
}

decimal::Decimal normalize_workday_hours(const Json& value) {
  decimal::Decimal hours;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and infinity have no decimal text, so they are refused before the conversion.
    if (!std::isfinite(v)) throw WorkdayHoursError(kWorkdayHoursInvalid);
    try {
      hours = decimal::Decimal::from_double_text(v, 2);
    } catch (const decimal::DecimalOverflow&) {
      throw WorkdayHoursError(kWorkdayHoursOutOfRange);
    }
  } else if (value.is_number_unsigned()) {
    // This case comes before the signed one because nlohmann's is_number_integer is also true for
    // unsigned numbers, and one above the int64 range would not survive the signed read.
    hours = rounded_hours(std::to_string(value.get<std::uint64_t>()));
  } else if (value.is_number_integer()) {
    hours = rounded_hours(std::to_string(value.get<std::int64_t>()));
  } else if (value.is_string()) {
    // Digits typed on an Arabic keyboard count as the digits they show.
    hours = rounded_hours(unicode::ascii_digits(unicode::trim(value.get_ref<const std::string&>())));
  } else {
    throw WorkdayHoursError(kWorkdayHoursInvalid);
  }
  // The limits apply to the rounded hours: 24.004 becomes 24.00 and passes, 24.01 is refused.
  if (hours < MIN_WORKDAY_HOURS || hours > MAX_WORKDAY_HOURS) throw WorkdayHoursError(kWorkdayHoursOutOfRange);
  return hours;
}

std::string format_workday_hours_label(const Json& value) {
  // The point in the text stops the zero trimming: 10.00 becomes "10." and then "10", while 7.50
  // becomes "7.5".
  std::string text = normalize_workday_hours(value).to_string(2);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + "+ ساعة";
}

double get_workday_hours_setting(db::Session& session) {
  // The fallback text covers a missing or null row, so `stored` holds a value here; the catch
  // below covers stored text that is unreadable or out of range.
  const auto stored = get_system_setting_value(session, WORKDAY_HOURS_KEY, std::string("8.00"));
  try {
    return normalize_workday_hours(Json(*stored)).to_double();
  } catch (const WorkdayHoursError&) {
    return DEFAULT_WORKDAY_HOURS.to_double();
  }
}

}  // namespace zentill::system_settings_service
