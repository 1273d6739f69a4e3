/*
 * Serves managers' attendance requests: current status, a month's figures, and delivery of a PDF
 * report to Telegram. The two reads answer straight from the database. The delivery collects its
 * data in one job, closes the database, then passes the job through drawing off the loop,
 * uploading and building the answer, each step starting when the one before has finished.
 */
#include "routers/attendance.hpp"

#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/attendance_schemas.hpp"
#include "services/attendance/attendance_pdf.hpp"
#include "services/attendance/attendance_service.hpp"
#include "services/store/system_settings_service.hpp"
#include "links/telegram_answer.hpp"
#include "telegram/alerts.hpp"

#include <memory>

namespace zentill::routers {

namespace {

using http::Json;

// Works for row types whose static record() can write a row as JSON; no rows give an empty array,
// not null.
template <class T>
Json answer_list(const std::vector<T>& rows) {
  Json out = Json::array();
  for (const T& row : rows) out.push_back(T::record().write(row));
  return out;
}

std::string render(const attendance_service::TelegramDelivery& job) {
  if (job.scope == "all")
    return attendance_pdf::build_all_employees_pdf_branded(job.entries, job.statuses, job.year, job.month,
                                                           job.workday_hours, job.branding);
  // Reached only for a job whose scope is not "all"; employee_index must then lie within entries.
  const auto& entry = job.entries[job.employee_index];
  std::optional<schemas::AttendanceStatusOut> status;
  // No match leaves status empty, and it is passed on that way; of several matches the last wins.
  for (const auto& s : job.statuses)
    if (s.id == entry.id) status = s;
  return attendance_pdf::build_employee_pdf_branded(entry, status, job.year, job.month, job.workday_hours,
                                                    job.branding);
}

// Called only after a successful upload, which is why the sent fields are constants.
Json delivery_answer(const attendance_service::TelegramDelivery& job) {
  Json out = {{"ok", true}, {"scope", job.scope}, {"document_sent", true}, {"messages_sent", 1}};
  if (job.scope == "all") out["employees_count"] = job.entries.size();
  else out["employee_name"] = job.entries[job.employee_index].name;
  return out;
}

}  // namespace

// The delivery handler keeps telegram by reference, so it must live as long as the routes can be
// called.
void register_attendance_routes(http::Router& router, const telegram_alerts::Runtime& telegram) {
  using deps::guarded;
  using deps::require_manager;

  router.get("/attendance/status", guarded(require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(answer_list(attendance_service::attendance_status(req.db(), tz::utc_now())));
             }));

  router.get("/attendance/monthly", guarded(require_manager, [](http::Request& req, const models::User&) {
               records::Issues issues;
               const auto year = deps::query(req, issues, "year", records::integer());
               const auto month = deps::query(req, issues, "month", records::integer());
               // Raised before year and month are dereferenced, so problems with both parameters
               // are collected first and neither is read when missing.
               issues.raise_if_any();
               attendance_service::validate_year_month(*year, *month);
               const double target = system_settings_service::get_workday_hours_setting(req.db());
               return http::json_response(
                   answer_list(attendance_service::monthly_attendance(req.db(), *year, *month, target, tz::utc_now())));
             }));

  // It sends what it reads and stores nothing.
  router.post("/attendance/send-telegram", http::placed(http::Placement::checking, guarded(require_manager, [&telegram](http::Request& req, const models::User&) {
                const auto in = records::parse_body(schemas::AttendanceTelegramIn::record(), req.json());
                // Shared and const: the drawing, upload and answer steps each hold the job after
                // this handler has returned.
                auto job = std::make_shared<const attendance_service::TelegramDelivery>(
                    attendance_service::prepare_telegram_delivery(req.db(), in, tz::utc_now()));
                req.close_db();  // nothing is held while the document is drawn and uploaded
                return http::after_off_loop<std::string>(req, 
                    [job] { return render(*job); },
                    [&telegram, job](std::string pdf) {
                      return after_telegram<bool>(
                          telegram, [&telegram, job, pdf = std::move(pdf)] {
                            return telegram_alerts::send_document_sync(telegram, job->file_name, pdf, job->caption);
                          },
                          [job](bool sent) {
                            // A failed upload becomes a 503, so delivery_answer() is not reached
                            // for an unsent document.
                            if (!sent) throw http::HttpError(503, attendance_service::kTelegramSendFailed);
                            return http::json_response(delivery_answer(*job));
                          });
                    });
              })));
}

}  // namespace zentill::routers
