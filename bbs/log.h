// The server's log on standard output: one time-stamped line per event.
// The node processes write to the same stream, each line in one write so
// lines from several nodes never mix. Nobody need read it: a line that
// cannot be written at once is dropped and counted, never waited for, and
// the next line that gets out is preceded by "(N log lines dropped)".
#pragma once

#include <string_view>

namespace torvel::bbs {

void log_line(std::string_view text);

}  // namespace torvel::bbs
