#pragma once
// The text and number forms of the invoice PDF, for tests.
#include "services/sale/invoice_pdf.hpp"

#include <string>

namespace zentill::invoice_pdf::detail {

// "—" for a missing value, the text unchanged otherwise (shaped and ordered by the PDF kit).
std::string _rtl(const Json& value);

// The quantity with up to three decimals (trailing zeros dropped), then the trimmed unit.
std::string _format_quantity(const Json& item);

// The amount quantised to 0.01 half-to-even, then a blank and the currency label.
std::string _format_money(const Json& amount, const std::string& currency);

// created_at as local "%Y-%m-%d %H:%M", or "—" when missing or unreadable.
std::string _local_date(const Json& created_at);

}  // namespace zentill::invoice_pdf::detail
