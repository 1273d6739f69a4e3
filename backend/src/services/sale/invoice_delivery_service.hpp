#pragma once
// Sending an invoice's PDF to the customer's Telegram chat, in three steps so that no database
// transaction is held while the PDF is drawn or Telegram answers:
//   prepare_invoice_delivery (read, checks)  ->  build the PDF and send it (off the loop)
//   ->  record_delivery_attempt (its own write transaction).
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "services/store/launcher_service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zentill::invoice_delivery_service {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNoCustomerPhone = "رقم هاتف العميل غير متوفر على الفاتورة";
inline constexpr const char* kCustomerNotActivated = "هذا العميل غير مفعل على تيليجرام بعد";
inline constexpr const char* kSendFailed = "تعذر إرسال ملف الفاتورة عبر تيليجرام";
inline constexpr const char* kRetiredRoute =
    "تم إيقاف هذا المسار القديم. استخدم إرسال PDF عبر تيليجرام بعد تفعيل العميل.";

struct DeliveryJob {
  std::int64_t invoice_id = 0;
  Json invoice;  // the list form
  launcher_service::StoreBranding branding;
  std::string chat_id;  // never answered nor logged
  std::string file_name;
  std::string caption;
};

// 404 unknown invoice, 403 a cashier's foreign invoice, 400 no phone / bad phone / customer not
// activated. Reads only.
DeliveryJob prepare_invoice_delivery(db::Session& db, const models::User& user, std::int64_t invoice_id);

// Writes the attempt (sent: now and "sent"; failed: no time and "failed"); answers the recorded
// time. In the caller's write transaction.
std::optional<time::Timestamp> record_delivery_attempt(db::Session& db, std::int64_t invoice_id, bool sent);

}  // namespace zentill::invoice_delivery_service
