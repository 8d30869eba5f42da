// The sysop's commands from another terminal: who is on which node, and
// command files for a node (more or less time, log off), which the caller's
// host applies within a second wherever the caller is.
#pragma once

#include <string>
#include <vector>

namespace torvel {
class DropDir;
}

namespace torvel::bbs {

struct SysopCommand {
    int node = 0;
    std::string content;  // the command file, two lines
    std::string error;    // set when the command is refused
};

// `words` is "time NODE +MIN|-MIN" or "logoff NODE".
SysopCommand parse_sysop_command(const std::vector<std::string>& words);

// The node list: node, name, activity, since when; stale records marked.
// Control bytes come out as "?"; letters beyond ASCII in UTF-8 when `utf8`
// is set, else as "?" too.
std::string who_listing(const DropDir& drop, bool utf8);

struct SysopOutcome {
    int status = 0;  // 0 done, 2 refused (a command already waiting included)
    std::string output;
};
// Runs "who", "time ..." or "logoff ...".
SysopOutcome run_sysop_command(const DropDir& drop, const std::vector<std::string>& words, bool utf8);

}  // namespace torvel::bbs
