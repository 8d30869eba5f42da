// The server's log on standard output: one time-stamped line per event,
// "TIME LEVEL WHO: WHAT", WHO being "server", "node N" or "NAME on node N".
// The node processes write to the same stream, each line in one write so
// lines from several nodes never mix. Nobody need read it: a line that
// cannot be written at once is dropped and counted, never waited for, and
// the next line that gets out is preceded by "(N log lines dropped)".
// A log file, when there is one, gets each line too, appended.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::bbs {

enum class LogLevel { Error, Warning, Info, Debug };

std::optional<LogLevel> log_level_named(std::string_view name);
std::string_view log_level_name(LogLevel level);
// Whether a line of `level` is written when the log is set to `threshold`.
bool log_wanted(LogLevel level, LogLevel threshold);

// Where a line comes from: node 0 is the server. `name` is UTF-8, empty
// while nobody is logged in.
struct LogSource {
    int node = 0;
    std::string name;
};

// ISO 8601 local time with its offset from UTC: 2024-05-01T14:03:59+02:00.
std::string log_time(std::time_t when);
std::string format_log_line(std::string_view time, LogLevel level, const LogSource& source, std::string_view what);

// Set in the server before it forks; the nodes inherit both. A log file
// that cannot be opened is said in one warning line, and then not used.
void set_log_level(LogLevel level);
void open_log_file(const std::string& path);

void log_event(LogLevel level, const LogSource& source, std::string_view what);
// The server's, at info.
void log_line(std::string_view what);

}  // namespace torvel::bbs
