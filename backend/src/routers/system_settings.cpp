/*
 * Serves the daily workday target: both routes end in workday_answer, so a read and a change give
 * the same JSON shape. A change is normalized first, then stored under WORKDAY_HOURS_KEY, and
 * needs an administrator where a read needs a manager.
 */
#include "routers/system_settings.hpp"

#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/attendance_schemas.hpp"
#include "services/store/system_settings_service.hpp"

namespace zentill::routers {

namespace {


// The label is formatted from the same number that goes out as the value, so the two cannot
// disagree within one answer.
http::Response workday_answer(double hours) {
  schemas::WorkdayHoursSettingOut out;
  out.value = hours;
  out.label = system_settings_service::format_workday_hours_label(hours);
  return http::json_response(schemas::WorkdayHoursSettingOut::record().write(out));
}

}  // namespace

void register_system_settings_routes(http::Router& router) {
  router.get("/system-settings/workday-hours",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return workday_answer(system_settings_service::get_workday_hours_setting(req.db()));
             }));

  router.put("/system-settings/workday-hours",
             deps::writing(deps::require_admin, deps::body_of(schemas::WorkdayHoursSettingUpdate::record),
                           [](http::Request& req, const models::User&, const schemas::WorkdayHoursSettingUpdate& in) {
               // Normalizing comes before the write, so a value it refuses by throwing never
               // reaches the store.
               const decimal::Decimal hours = system_settings_service::normalize_workday_hours(in.value);
               system_settings_service::upsert_system_setting(req.db(), system_settings_service::WORKDAY_HOURS_KEY, hours.to_string(2),
                                          std::string(system_settings_service::WORKDAY_HOURS_DESCRIPTION));
               // Answers with the normalized hours, not with in.value as the client sent it.
               return workday_answer(hours.to_double());
             }));
}

}  // namespace zentill::routers
