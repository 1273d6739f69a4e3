#pragma once

// application/x-www-form-urlencoded bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::records {

// Splits at '&', names from values at the first '='; '+' is a blank and %XX a
// byte (a malformed escape stays as written). A piece without '=' gives an
// empty value. Texts come back as well-formed UTF-8.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body);

}  // namespace zentill::records
