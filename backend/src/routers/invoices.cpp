/*
 * Connects the cashier session and invoice URLs to the services that do the work, and decides
 * where each part of a request runs. Short reads and writes are answered from the request's own
 * database session. The CSV export and the PDF delivery give that session back first and go on in
 * callbacks on other threads, so what those callbacks need travels in their captures. The delivery
 * passes through drawing, sending and recording in that order, each stage starting from the result
 * of the one before. Filters shared by the list and the export are read by the same helpers, so
 * both refuse the same bad input.
 */
#include "routers/invoices.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/spool.hpp"
#include "framework/json/optional.hpp"
#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/time/zone.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale/invoice_delivery_service.hpp"
#include "services/sale/invoice_pdf.hpp"
#include "services/sale/invoice_service.hpp"
#include "services/reports/report_queries.hpp"
#include "links/telegram_answer.hpp"
#include "telegram/alerts.hpp"

namespace zentill::routers {

namespace {


// Missing values become plain defaults, so the client gets an empty token, false, 0 or 0.0 instead
// of null; the three times go through iso_or_null and may stay null. The row then passes through
// the SessionOut record, which has the last word on the answer's shape.
http::Response session_answer(const models::Session& s) {
  http::Json row = http::Json::object();
  row["id"] = s.id;
  row["session_token"] = s.session_token.value_or("");
  row["is_active"] = s.is_active.value_or(false);
  row["opened_at"] = json::iso_or_null(s.opened_at);
  row["closed_at"] = json::iso_or_null(s.closed_at);
  row["last_activity_at"] =
      json::iso_or_null(s.last_activity_at);
  row["invoices_count"] = s.invoices_count.value_or(0);
  row["total_sales"] = s.total_sales ? s.total_sales->to_double() : 0.0;
  return http::json_response(records::shape(schemas::SessionOut::record(), row));
}

// Used for page and size alike: 1 passes, while 0 and -1 are refused with the message given here.
records::Kind<std::int64_t> at_least_one() {
  return records::integer().check([](const std::int64_t& v) { return v >= 1; }, "القيمة يجب أن تكون 1 أو أكثر");
}

// The month filter: none, empty, or a checked YYYY-MM (422 at ["query", "month"] otherwise).
std::optional<std::string> read_month(const http::Request& req, records::Issues& issues) {
  auto month = deps::query_text(req, "month");
  // Only text that is present and not empty is checked. An empty month is returned as it came, not
  // turned into nullopt, so the code behind build_invoice_conditions and the CSV file name has to
  // cope with both.
  if (month && !month->empty() && !invoice_service::is_month_text(*month)) {
    issues.value_error(http::Json::array({"query", "month"}), "الشهر يجب أن يكون بالصيغة YYYY-MM",
                       records::text_value(*month));
    return std::nullopt;
  }
  return month;
}

std::optional<std::int64_t> read_cashier_id(const http::Request& req, records::Issues& issues) {
  return deps::query_if_given(req, issues, "cashier_id", records::integer());
}

}  // namespace

void register_sessions_routes(http::Router& router) {
  router.post("/sessions/open", deps::writing(deps::get_current_user, [](http::Request& req, const models::User& user) {
                return session_answer(invoice_service::open_session(req.db(), user.id));
              }));

  router.post("/sessions/close", deps::writing(deps::get_current_user, [](http::Request& req, const models::User& user) {
                invoice_service::close_session(req.db(), user.id);
                return http::json_response({{"ok", true}});
              }));

  router.post("/sessions/mobile-bootstrap",
              deps::writing(
                  deps::get_current_user,
                  deps::body_of(schemas::MobileBootstrapRequest::record),
                  [](http::Request& req, const models::User& user, const schemas::MobileBootstrapRequest& in) {
                    const auto code = invoice_service::create_mobile_bootstrap(req.db(), user.id, in.session_token);
                    return http::json_response({{"bootstrap_token", code.bootstrap_token},
                                                {"expires_at", time::format_iso(code.expires_at)}});
                  }));

  // No guard and no cookie: the phone has nothing but the code.
  router.post("/sessions/mobile-bootstrap/consume",
              http::short_body(deps::with_input(
                  deps::body_of(schemas::MobileBootstrapConsume::record),
                  [](http::Request& req, const schemas::MobileBootstrapConsume& in) {
                    // This route is not registered through deps::writing, so it opens its write
                    // transaction itself, around the consume call and the building of its answer;
                    // the body has been read by then and the lock does not wait for it.
                    return deps::in_write(req, [&] {
                      return http::json_response(invoice_service::consume_mobile_bootstrap(req.db(), in.bootstrap_token));
                    });
                  })));
}

void register_invoices_routes(http::Router& router, const db::SessionOpener& open,
                              const telegram_alerts::Runtime& telegram) {
  register_sale_routes(router, open, telegram);

  router.get("/invoices", deps::guarded(deps::get_current_user, [](http::Request& req, const models::User& user) {
               records::Issues issues;
               const auto page = deps::query(req, issues, "page", at_least_one(), std::int64_t{1});
               const auto size = deps::query(req, issues, "size", at_least_one(), std::int64_t{50});
               const auto month = read_month(req, issues);
               const auto cashier_id = read_cashier_id(req, issues);
               // Nothing above stops at the first mistake: page=0 together with a malformed month
               // leaves two issues, and both are reported here. The dereferences of page and size
               // further down rely on this line.
               issues.raise_if_any();
               auto conditions = invoice_service::build_invoice_conditions(user, month, deps::query_text(req, "status"),
                                                               deps::query_text(req, "payment_method"), cashier_id);
               invoice_service::apply_invoice_search(conditions, deps::query_text(req, "search"));
               // get_invoices hands back finished JSON text, so it is sent as it is with its
               // content type named; json_response would take it for a plain string value.
               return http::text_response(invoice_service::get_invoices(req.db(), conditions, *page, *size), 200, "application/json");
             }));

  // Registered before /invoices/{invoice_id}, which would otherwise take "export".
  router.get("/invoices/export/csv",
             deps::guarded(deps::require_manager, [open](http::Request& req, const models::User& user) {
               records::Issues issues;
               const auto month = read_month(req, issues);
               const auto cashier_id = read_cashier_id(req, issues);
               issues.raise_if_any();
               const auto conditions = invoice_service::build_invoice_conditions(user, month, deps::query_text(req, "status"),
                                                                     deps::query_text(req, "payment_method"), cashier_id);
               const std::string file_name = invoice_service::invoices_csv_file_name(month);
               // Read on the report workers in a snapshot of its own and spooled to a temporary file:
               // an export of every invoice neither holds the loop nor sits whole in memory.
               req.close_db();
               // The worker's function holds its own copies of the conditions, file name, peer
               // address and session opener, and does not touch the request, whose session was
               // closed just above. The second function has nothing to add and passes the finished
               // response on.
               return http::after_off_loop<http::Response>(req, 
                   [conditions, file_name, caller = req.peer_address, open] {
                     http::BodySpool spool(caller);
                     db::Session session = open();
                     invoice_service::write_invoices_csv(session, conditions, [&spool](std::string_view part) { spool.write(part); });
                     // The rows are all in the spool by now, so the snapshot is released before
                     // the response is put together and does not last as long as the download.
                     session.close();
                     http::Response r;
                     r.content_type = "text/csv; charset=utf-8-sig";
                     r.file = spool.finish();
                     r.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
                     return r;
                   },
                   [](http::Response answer) { return answer; }, http::Pool::long_reads);
             }));

  router.get("/invoices/{invoice_id}",
             deps::guarded(deps::get_current_user, [](http::Request& req, const models::User& user) {
               const auto id = deps::path_id(req, "invoice_id");
               return http::json_response(invoice_service::get_invoice(req.db(), user, id));
             }));

  router.put("/invoices/{invoice_id}/pay",
             deps::writing(
                 deps::get_current_user,
                 [](http::Request& req) {
                   // The path id is read as the route's input step, and its value arrives as the
                   // last argument of the handler below, which therefore does no parsing of its
                   // own.
                   return deps::path_id(req, "invoice_id");
                 },
                 [](http::Request& req, const models::User& user, std::int64_t id) {
                   invoice_service::mark_invoice_paid(req.db(), user, id);
                   return http::json_response({{"ok", true}});
                 }));

  register_invoice_delivery_routes(router, telegram);
}

// Read and check, then draw the PDF on the worker pool and send it on the Telegram pool, then
// record the attempt in a write transaction of its own: nothing is held across either wait.
void register_invoice_delivery_routes(http::Router& router, const telegram_alerts::Runtime& telegram) {
  namespace delivery = invoice_delivery_service;

  // Checked and read on a worker; the write they end with is handed on to the writer.
  router.post("/invoices/{invoice_id}/send-telegram-pdf", http::placed(http::Placement::checking, deps::signed_in([&telegram](http::Request& req) -> http::Response {
    const models::User user = deps::get_current_user(req);
    const auto id = deps::path_id(req, "invoice_id");
    // Shared, because this function returns while the drawing, sending and recording stages still
    // need the job; each callback's copy of the pointer keeps it alive. Const, because those
    // stages run on different threads and only read it.
    auto job = std::make_shared<const delivery::DeliveryJob>(delivery::prepare_invoice_delivery(req.db(), user, id));
    req.close_db();
    return http::after_off_loop<std::string>(req, 
        [job] { return invoice_pdf::build_invoice_pdf(job->invoice, job->branding); },
        [&req, &telegram, job](std::string pdf) {
          // The PDF is moved along into the sending closure, so the document is not copied on its
          // way from one pool to the next.
          return after_telegram<bool>(
              telegram, [&telegram, job, pdf = std::move(pdf)] {
                return telegram_alerts::send_document_to_chat_sync(telegram, job->chat_id, job->file_name, pdf,
                                                                   job->caption);
              },
              [&req, job](bool sent) {
                // Both endings below answer through this function. The check of sent comes first
                // for a reason: after a failed send the time may be nullopt, and the throw keeps
                // the dereference further down from being reached.
                const auto answer = [job, sent](const std::optional<time::Timestamp>& at) {
                  if (!sent) throw http::HttpError(503, delivery::kSendFailed);
                  return http::json_response({{"ok", true},
                                              {"invoice_id", job->invoice_id},
                                              {"sent_at", time::format_iso(*at)},
                                              {"status", "sent"}});
                };
                // Takes two functions: the first records the attempt, the second answers when the
                // writer is stopping. In the first, in_write is an argument of answer, so the
                // transaction has ended before answer can throw its 503, and the failed attempt
                // stays recorded.
                return http::on_writer(
                    [&req, job, sent, answer] {
                      // A failed attempt is stored too, before the 503.
                      return answer(deps::in_write(
                          req, [&] { return delivery::record_delivery_attempt(req.db(), job->invoice_id, sent); }));
                    },
                    // The server stops and writes no more: the document went out (or did not)
                    // all the same, and that is the answer; "not begun, send again" would send it
                    // twice.
                    [sent, answer] {
                      // With no stored time to quote, a document that was sent is answered with
                      // the current time; one that was not passes nullopt and ends in the 503.
                      return answer(sent ? std::optional<time::Timestamp>(tz::utc_now()) : std::nullopt);
                    });
              });
        });
  })));

  router.post("/invoices/{invoice_id}/send-customer-telegram", http::placed(http::Placement::checking, deps::signed_in([](http::Request& req) -> http::Response {
    deps::get_current_user(req);
    records::Issues issues;
    deps::path_id(req, issues, "invoice_id");
    deps::query(req, issues, "chat_id", records::text());
    // A malformed request is told about its path id and chat_id together before the 410 is
    // considered; a well-formed one from a signed-in user goes on to the 410, and nothing is sent.
    issues.raise_if_any();
    throw http::HttpError(410, delivery::kRetiredRoute);
  })));
}

}  // namespace zentill::routers
