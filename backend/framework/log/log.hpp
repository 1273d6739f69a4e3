#pragma once
// Log lines on standard output, one write and flush per line, so a redirected log file is
// complete even when the process is killed.
#include <string_view>

namespace zentill::log {

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// A line exactly as given (start-up lines, the access log).
void line(std::string_view text);

}  // namespace zentill::log
