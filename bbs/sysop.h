// The sysop's commands from another terminal: who is on which node, and
// command files for a node's vosget (more or less time, log off), which the
// caller's node applies before it shows its next menu.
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
std::string command_file_path(const DropDir& drop, int node);

// The node list: node, name, activity, since when; stale records marked.
// Names come out in UTF-8 when `utf8` is set, else as code page 437.
std::string who_listing(const DropDir& drop, bool utf8);

struct SysopOutcome {
    int status = 0;  // 0 done, 2 refused
    std::string output;
};
// Runs "who", "time ..." or "logoff ...".
SysopOutcome run_sysop_command(const DropDir& drop, const std::vector<std::string>& words, bool utf8);

}  // namespace torvel::bbs
