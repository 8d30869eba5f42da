// The caller history: one line for each session that got through the
// login, added by its node before the line closes (by the server for a node
// that could not), kept in the drop directory and shown newest first by
// "torvel-bbs last".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel {
class DropDir;
}

namespace torvel::bbs {

// How a session ended; a node says it with its exit status.
enum class CallEnd { HungUp, LoggedOff, Idle, TimeUp, SysopLogoff, LoginTimeout, LeftAtLogin, Stopping,
                     LoginFailed };

std::string_view call_end_text(CallEnd end);
int call_end_status(CallEnd end);
std::optional<CallEnd> call_end_from_status(int exit_status);
bool before_login(CallEnd end);

struct Call {
    std::int64_t started = 0;  // seconds since the epoch
    int node = 0;
    std::string name;          // UTF-8
    std::int64_t minutes = 0;  // online
    std::string ended;         // how, as call_end_text() says it
};

std::string history_line(const Call& call);
// "2024-05-01 14:03", local time.
std::string call_time(std::int64_t seconds);
std::optional<Call> parse_history_line(std::string_view line);

// Past kHistoryMaxLines the file is rewritten with the newest kHistoryKeptLines.
inline constexpr std::size_t kHistoryMaxLines = 400;
inline constexpr std::size_t kHistoryKeptLines = 200;
inline constexpr std::size_t kLastDefault = 20;

bool record_call(const DropDir& drop, const Call& call);
// Oldest first.
std::vector<Call> read_history(const DropDir& drop);
// The newest `count` calls, newest first, in columns. Letters beyond
// ASCII stay UTF-8 when `utf8`, else they are "?".
std::string last_listing(const std::vector<Call>& calls, std::size_t count, bool utf8);

}  // namespace torvel::bbs
