#pragma once

// Why a text is not an ISO 8601 date or date and time, in the short English
// words that a 422 entry carries. The reading itself is time::parse_iso.

#include <string>
#include <string_view>

namespace zentill::records {

// A reason for a text that time::parse_iso refuses (for example "invalid
// character in month" or "input is too short").
std::string describe_timestamp_error(std::string_view text);

}  // namespace zentill::records
