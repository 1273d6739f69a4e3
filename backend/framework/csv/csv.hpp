#pragma once
// CSV text as spreadsheets read it: comma separated, a field quoted only when it holds a comma, a
// double quote or a line break (inner quotes doubled), every row ended by CR LF.
#include <string>
#include <string_view>
#include <vector>

namespace zentill::csv {

// U+FEFF in UTF-8: lets spreadsheet programs recognise the encoding.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void append_field(std::string& out, std::string_view field);
// The fields joined by commas, then CR LF.
void append_row(std::string& out, const std::vector<std::string>& fields);

}  // namespace zentill::csv
