#pragma once
// Log lines on standard output, one write and flush per line, so a redirected log file is
// complete even when the process is killed. The access log's lines may be held for the rest of
// the event loop's turn (see `hold`): under load a turn answers many requests, and one write
// for all of their lines saves a system call per request.
#include <string_view>

namespace zentill::log {

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// A line exactly as given (start-up lines, the access log).
void line(std::string_view text);

// An INFO line kept back until `flush_held`, the next line of any kind, or 64 KiB held, whichever
// comes first; order between lines is kept. Whoever holds lines arranges the flush.
void hold(std::string_view message);
void flush_held();

}  // namespace zentill::log
