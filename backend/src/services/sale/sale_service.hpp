#pragma once
// The sale (one invoice, or an offline batch of them): the rules, the stock and batch moves, the
// cashier session's counters and the manager alerts. Refusals are rules::Refusal.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale/invoice_service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::sale_service {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSaleQuantityLabel = "كمية البيع";

// One written line of a sale, in request order.
struct SoldLine {
  std::int64_t product_id = 0;
  std::string product_name;
  decimal::Decimal quantity;    // sold (for a weighted line: amount / shelf price)
  decimal::Decimal unit_price;
  decimal::Decimal subtotal;    // charged (for a weighted line: the amount itself)
};

// What a sale wrote (its savepoint released; stored once the writer's shared commit succeeds), or
// the stored invoice of a repeated offline id.
struct RecordedSale {
  std::optional<invoice_service::InvoiceView> replay;
  std::int64_t invoice_id = 0;
  decimal::Decimal final_total;
  std::optional<std::string> customer_name;
  std::vector<SoldLine> lines;
  // Each product of the sale once, in order of first appearance, with its stock after the sale.
  std::vector<models::Product> products;
};

// The sale as one unit of the writer's shared transaction: its savepoint, taken before its first
// read (so the replay check, the stock read and the writes never interleave with another sale),
// released at its end; the shared commit then stores it with the writes queued beside it. Any
// failure rolls this sale alone back: refusals as they are, anything else as 500
// "خطأ في إنشاء الفاتورة: ...". A repeated offline id answers the stored invoice (403 for a cashier
// who does not own it), also should the insert find the id stored after all. Starts no alert.
RecordedSale record_sale(db::Session& db, const models::User& user, const schemas::InvoiceCreate& in);

// After the shared commit stored record_sale's sale (on any thread, with a session of its own):
// starts the manager alerts in the background on `telegram` (their switches read in a session of
// `open`), then reads the answer (the new sale's form, or the list form for a replay).
Json alert_and_answer(db::Session& db, const RecordedSale& sale, const models::User& user,
                      const db::SessionOpener& open, const telegram_alerts::Runtime& telegram);

// The sync's answer, one result per element in order, and what its new sales wrote.
struct SyncedBatch {
  Json results = Json::array();
  std::vector<RecordedSale> recorded;
};

// The elements [begin, end) of an offline batch, in order, each stored or refused alone (a
// refusal undoes only its own sale), their results appended to `into`. Starts no alert.
void sync_offline_invoices(db::Session& db, const models::User& user, const std::vector<schemas::InvoiceCreate>& invoices,
                           std::size_t begin, std::size_t end, SyncedBatch& into);

// After the batch's commit: the manager alerts of its new sales, in the background on `telegram`
// (their switches read once, in a session of `open`).
void start_batch_alerts(const SyncedBatch& batch, const models::User& user, const db::SessionOpener& open,
                        const telegram_alerts::Runtime& telegram);

// The invoice stored under each of these offline ids that the file holds (the others are absent).
std::map<std::string, std::int64_t> stored_offline_invoices(db::Session& db, const std::vector<std::string>& offline_uuids);

// One line of the invoice-details message: "▫️ {name} ×{quantity} = {amount}" with what was sold.
std::string item_summary_line(const SoldLine& line);
// Whether the invoice-details message goes out: the unscoped telegram_auto_send_invoices is "true",
// or the store's own telegram_enabled and telegram_auto_send both are (any case), read in a
// session of `open`. Never throws.
bool invoice_details_enabled(const db::SessionOpener& open);

}  // namespace zentill::sale_service
