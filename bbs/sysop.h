// The sysop's commands from another terminal: who is on which node, and
// command files for a node (more or less time, log off), which the caller's
// host applies within a second wherever the caller is. The commands wait
// until the node has taken the file and say what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file.h"

namespace torvel {
class DropDir;
}

namespace torvel::bbs {

struct SysopCommand {
    int node = 0;
    char verb = 0;        // 'l' log off, '+' more time, '-' less
    long long minutes = 0;
    std::string content;  // the command file, two lines
    std::string error;    // set when the command is refused
};

// `words` is "time NODE +MIN|-MIN" or "logoff NODE".
SysopCommand parse_sysop_command(const std::vector<std::string>& words);

// "last [N]": how many of the newest calls to show.
struct LastCommand {
    std::size_t count = 0;
    std::string error;
};
LastCommand parse_last_command(const std::vector<std::string>& words);

// The node list: node, name, activity, since when; stale records marked;
// then the callers on other boards, on the network's node.
// Control bytes come out as "?"; letters beyond ASCII in UTF-8 when `utf8`
// is set, else as "?" too.
std::string who_listing(const DropDir& drop, bool utf8);

// A node takes its command within a second; this allows for a busy machine.
inline constexpr std::int64_t kAnswerWaitMs = 3000;
// After it took a log-off, how long its session gets to end.
inline constexpr std::int64_t kSessionEndWaitMs = 2000;

struct SysopOptions {
    bool utf8 = false;
    // What named the drop directory, for the line that says no server runs
    // there: "TORVEL_DROP_DIR" or why it is the default.
    std::string drop_named_by = "TORVEL_DROP_DIR";
    std::int64_t answer_wait_ms = kAnswerWaitMs;
    std::int64_t session_end_wait_ms = kSessionEndWaitMs;
};

struct SysopOutcome {
    // 0 done; 1 the node did not take the command, or took a log-off and
    // stayed on; 2 refused (a command already waiting included).
    int status = 0;
    std::string output;
};
// Runs "who", "time ...", "logoff ..." or "last [N]".
SysopOutcome run_sysop_command(const DropDir& drop, const std::vector<std::string>& words,
                               const SysopOptions& options);

enum class Withdrawal { Withdrawn, Taken, Failed };
// Takes back the command file at `path` when it is still the one that was
// published (`published`): renamed to a temporary name beside it, then
// removed, so the node reads either all of it or nothing. Taken when the
// node had it first; Failed when it could not be moved and may still be
// taken.
Withdrawal withdraw_command(const DropDir& drop, const std::string& path, const FileIdentity& published);

}  // namespace torvel::bbs
