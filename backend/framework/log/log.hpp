#pragma once
// Log lines on standard output, one write and flush per line, so a redirected log file is
// complete even when the process is killed. The access log's lines may be held for the rest of
// the event loop's turn (see `hold`): under load a turn answers many requests, and one write
// for all of their lines saves a system call per request.
//
// A line repeated word for word is written once per window (10 s): the first at once, the rest
// counted, and when the window ends (or at `flush`) one line of the same text followed by
// " (repeated N more times in the last S s)". A client that provokes the same failure thousands
// of times a second so writes a line every ten seconds, and a line of any other text still goes
// out at once (see repeats.hpp). The held access log lines are not collapsed.
#include <chrono>
#include <string_view>

namespace zentill::log {

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// A line exactly as given (start-up lines).
void line(std::string_view text);

// An INFO line kept back until `flush_held`, the next line written, or 64 KiB held, whichever
// comes first; order between lines is kept. Whoever holds lines arranges the flush.
void hold(std::string_view message);
void flush_held();

// Writes the held lines and the counts of every open window now, and forgets the lines seen: the
// next of each is written whole. For the end of a server's run; the process's exit does it too.
void flush();

// The window repeats are counted in (10 s unless set); the counts held are written first.
void set_repeat_window(std::chrono::milliseconds window);

}  // namespace zentill::log
