#pragma once
// Cashier sessions with their phone pairing, and everything done with invoices after the sale:
// the list form and the detail form, the cashier's access rule, filters, search, the paged list,
// payment and the CSV export. The writes join the caller's write transaction and never commit.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zentill::invoice_service {

using Json = nlohmann::ordered_json;
using time::Timestamp;

inline constexpr int kSessionStaleSeconds = models::kSessionStaleSeconds;
inline constexpr int kMobileBootstrapTtlMinutes = 5;
// Random bytes of a bootstrap code: 32 characters of base64url.
inline constexpr std::size_t kBootstrapCodeBytes = 24;

inline constexpr const char* kSessionNotActive = "جلسة الكاشير غير موجودة أو لم تعد نشطة";
inline constexpr const char* kBootstrapEmpty = "رمز الربط غير صالح";
inline constexpr const char* kBootstrapNotFound = "طلب ربط الجوال غير موجود أو تم استخدامه";
inline constexpr const char* kAccountDisabled = "الحساب موقوف";
inline constexpr const char* kBootstrapExpired = "انتهت صلاحية طلب ربط الجوال";
inline constexpr const char* kInvoiceNotFound = "الفاتورة غير موجودة";
inline constexpr const char* kInvoiceForbidden = "لا تملك صلاحية الوصول إلى هذه الفاتورة";

// ---- cashier sessions ---------------------------------------------------------------------

// last_activity_at, else opened_at.
std::optional<Timestamp> session_last_seen(const models::Session& session);

// The user's active session, if any.
std::optional<models::Session> active_session(db::Session& db, std::int64_t user_id);

// The caller holds the write lock (BEGIN IMMEDIATE), so two opens never both add a row. Closes
// a stale active session (closed_at = its last sign of life) and adds a new one, or answers the
// live one unchanged.
models::Session open_session(db::Session& db, std::int64_t user_id);
// Closes the active session, if any, and clears its pairing code.
void close_session(db::Session& db, std::int64_t user_id);

struct MobileBootstrap {
  std::string bootstrap_token;  // the code in clear, shown once; only its digest is stored
  Timestamp expires_at;
};
// A new pairing code for the user's active session `session_token` (404 otherwise); any earlier
// code stops working.
MobileBootstrap create_mobile_bootstrap(db::Session& db, std::int64_t user_id, const std::string& session_token);
// Trades a code once for an access token of the session's user and the session token. The code
// is spent on success and on the 403 and 410 refusals (rules::KeptRefusal).
Json consume_mobile_bootstrap(db::Session& db, const std::string& code);

// The stored form of a pairing or activation code: its SHA-256 digest in hex.
std::string code_digest(const std::string& code);

// ---- invoices -------------------------------------------------------------------------------

struct InvoiceLine {
  models::InvoiceItem item;
  std::optional<models::Product> product;
};

struct InvoiceView {
  models::Invoice invoice;
  std::vector<InvoiceLine> lines;
  std::optional<std::string> cashier_name;
};

// 403 for a cashier reaching another cashier's invoice.
void ensure_invoice_access(const models::Invoice& invoice, const models::User& user);

Json invoice_to_dict(const InvoiceView& view);
// Shaped by the InvoiceOut record.
Json invoice_to_detail_dict(const InvoiceView& view);

using SqlValue = std::variant<std::int64_t, std::string>;
// A WHERE clause over the table `invoices` (no alias) with its bound values.
struct InvoiceConditions {
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;

  [[nodiscard]] std::string where() const;
};

// month is a checked "YYYY-MM" (or none); status paid / unpaid / cancelled, anything else no
// condition; a cashier sees only its own invoices whatever cashier_id says.
InvoiceConditions build_invoice_conditions(const models::User& user, const std::optional<std::string>& month,
                                           const std::optional<std::string>& status,
                                           const std::optional<std::string>& payment_method,
                                           std::optional<std::int64_t> cashier_id);
// Adds the search: by id when the text reads as a whole number that fits an id, or by customer
// name (LIKE, "%" and "_" act as wildcards; the text is always bound).
void apply_invoice_search(InvoiceConditions& conditions, const std::optional<std::string>& search);

// The whole number a search text reads as (blanks around, a sign, digits of any script, single
// underscores between digits); none for other text or a number beyond 64 bits.
std::optional<std::int64_t> search_number(const std::string& text);

// Invoices meeting the conditions, newest first, with lines, products and cashiers read in one
// query each. limit none: all.
std::vector<InvoiceView> load_invoices(db::Session& db, const InvoiceConditions& conditions,
                                       std::optional<std::int64_t> limit = std::nullopt, std::int64_t offset = 0);
std::optional<InvoiceView> load_invoice(db::Session& db, std::int64_t invoice_id);

inline constexpr std::int64_t kMaxPageSize = 200;
// page and size at least 1 (the router checks); size is cut to 200. The answer's JSON text.
std::string get_invoices(db::Session& db, const InvoiceConditions& conditions, std::int64_t page, std::int64_t size);
Json get_invoice(db::Session& db, const models::User& user, std::int64_t invoice_id);
// Marks the invoice paid; refused where get_invoice refuses.
void mark_invoice_paid(db::Session& db, const models::User& user, std::int64_t invoice_id);

// True for "YYYY-MM" with a month 01..12.
bool is_month_text(const std::string& text);

// The export: header, then one row per invoice of the conditions, newest first, handed to
// `write` in pieces of about 64 KiB (the whole file never sits in memory).
void write_invoices_csv(db::Session& db, const InvoiceConditions& conditions,
                        const std::function<void(std::string_view)>& write);
void append_invoices_csv_header(std::string& out);
void append_invoice_csv_row(std::string& out, const InvoiceView& view);
// "invoices_<month or all>_<UTC date as YYYYMMDD>.csv".
std::string invoices_csv_file_name(const std::optional<std::string>& month);

}  // namespace zentill::invoice_service
