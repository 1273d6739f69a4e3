/*
 * Checks that an invoice may go to its customer's Telegram chat, packs what sending needs into a
 * DeliveryJob, and later stores how the attempt ended. The checks run from invoice to access,
 * phone and customer; the first to fail throws a Refusal, so a refused request never yields a job.
 * The job owns its data, so drawing and sending can go on without the session.
 */
#include "services/sale/invoice_delivery_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/rules/refusal.hpp"
#include "services/telegram/customer_telegram_service.hpp"
#include "services/sale/invoice_pdf.hpp"
#include "services/sale/invoice_service.hpp"
#include "framework/time/zone.hpp"

namespace zentill::invoice_delivery_service {

DeliveryJob prepare_invoice_delivery(db::Session& db, const models::User& user, std::int64_t invoice_id) {
  auto view = invoice_service::load_invoice(db, invoice_id);
  if (!view) throw rules::Refusal(404, invoice_service::kInvoiceNotFound);
  invoice_service::ensure_invoice_access(view->invoice, user);
  const auto& phone = view->invoice.customer_phone;
  if (!phone || phone->empty()) throw rules::Refusal(400, kNoCustomerPhone);
  const auto customer = customer_telegram_service::get_customer_by_phone(db, phone);  // 400 for a bad number
  if (!customer || !customer->telegram_chat_id || customer->telegram_chat_id->empty() ||
      customer->telegram_activation_status != "activated")
    throw rules::Refusal(400, kCustomerNotActivated);

  DeliveryJob job;
  job.invoice_id = invoice_id;
  job.invoice = invoice_service::invoice_to_dict(*view);
  job.branding = launcher_service::get_store_branding(db);
  job.chat_id = *customer->telegram_chat_id;
  const std::string id = std::to_string(invoice_id);
  // An invoice with no final total shows "0.00" in the caption instead of failing.
  const std::string total =
      view->invoice.final_total ? view->invoice.final_total->to_string(2) : std::string("0.00");
  job.file_name = "invoice-" + id + ".pdf";
  job.caption = "فاتورتك رقم #" + id + " بقيمة " + total + " " + invoice_pdf::currency_label(job.branding);
  return job;
}

// Each attempt overwrites the last: a failed resend after a success sets the flag back to 0 and
// drops the earlier time.
std::optional<time::Timestamp> record_delivery_attempt(db::Session& db, std::int64_t invoice_id, bool sent) {
  std::optional<time::Timestamp> at;
  if (sent) at = tz::utc_now();
  db.exec(
      "UPDATE invoices SET invoice_sent_to_telegram = ?, invoice_telegram_sent_at = ?, "
      "invoice_telegram_delivery_status = ? WHERE id = ?",
      sent ? 1 : 0, db::sql_timestamp(at), std::string(sent ? "sent" : "failed"), invoice_id);
  return at;
}

}  // namespace zentill::invoice_delivery_service
