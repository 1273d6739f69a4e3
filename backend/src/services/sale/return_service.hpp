#pragma once
// Returns against the lines of a sold invoice: the remaining-quantity rule, the stock and batch
// restores, the refund. Refusals are rules::Refusal.
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "schemas/pos_schemas.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace zentill::return_service {

// The whole return inside the caller's write transaction (taken before the first read, so two
// returns of one line never both see the same remaining quantity); answers the new return's id.
// A line whose quantity rounds to nothing is refused.
std::int64_t create_return(db::Session& db, const models::User& user, const schemas::ReturnCreate& in);
// A stored return with its lines, shaped by ReturnOut.
nlohmann::ordered_json return_answer(db::Session& db, std::int64_t return_id);
// The invoice's returns, newest first, each with its lines.
nlohmann::ordered_json get_invoice_returns(db::Session& db, const models::User& user, std::int64_t invoice_id);

}  // namespace zentill::return_service
