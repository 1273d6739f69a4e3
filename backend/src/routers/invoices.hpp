#pragma once
// Cashier sessions (prefix /sessions) with the phone pairing, and the invoices (prefix /invoices):
// the sale, the offline sync, list, CSV export, detail and payment.
#include "framework/db/sqlite.hpp"
#include "framework/http/router.hpp"
#include "store/models.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale/invoice_service.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::telegram_alerts {
class Runtime;
}

namespace zentill::routers {

// POST /sessions/open, /sessions/close, /sessions/mobile-bootstrap,
// /sessions/mobile-bootstrap/consume.
void register_sessions_routes(http::Router& router);

// POST /invoices, POST /invoices/sync, GET /invoices, GET /invoices/export/csv,
// GET /invoices/{invoice_id}, PUT /invoices/{invoice_id}/pay. `open` gives the sessions of their
// own: the export's snapshot, the sale alerts' switches. `telegram`: the runtime the sale alerts
// and the invoice PDFs go out on; it outlives the routes.
void register_invoices_routes(http::Router& router, const db::SessionOpener& open,
                              const telegram_alerts::Runtime& telegram);

// POST /invoices, POST /invoices/sync; registered by register_invoices_routes.
void register_sale_routes(http::Router& router, const db::SessionOpener& open,
                          const telegram_alerts::Runtime& telegram);

// POST /invoices/{invoice_id}/send-telegram-pdf, POST /invoices/{invoice_id}/send-customer-telegram
// (retired, always 410); registered by register_invoices_routes.
void register_invoice_delivery_routes(http::Router& router, const telegram_alerts::Runtime& telegram);

}  // namespace zentill::routers
