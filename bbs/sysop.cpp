#include "bbs/sysop.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/drop_dir.h"
#include "common/node.h"
#include "host/charset.h"
#include "host/node_record.h"

namespace torvel::bbs {
namespace {

// A day: more would be a typing mistake.
constexpr long kMaxMinutes = 1440;

bool parse_unsigned(const std::string& text, long high, long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6)
        return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    return out <= high;
}

std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

std::string local_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

SysopCommand parse_sysop_command(const std::vector<std::string>& words) {
    SysopCommand command;
    const std::string verb = words.empty() ? "" : words[0];
    const std::size_t wanted = verb == "time" ? 3 : 2;
    if ((verb != "time" && verb != "logoff") || words.size() != wanted) {
        command.error = verb == "time" ? "usage: torvel-bbs time NODE +MIN|-MIN"
                                       : "usage: torvel-bbs logoff NODE";
        return command;
    }
    long node = 0;
    if (!parse_unsigned(words[1], kHighestNode, node) || !is_valid_node(static_cast<int>(node))) {
        command.error = "not a valid node: " + words[1] + " (nodes run from 1 to " +
                        std::to_string(kHighestNode) + ")";
        return command;
    }
    command.node = static_cast<int>(node);
    if (verb == "logoff") {
        command.content = "l\n0\n";
        return command;
    }
    const std::string& amount = words[2];
    long minutes = 0;
    if (amount.size() < 2 || (amount[0] != '+' && amount[0] != '-') ||
        !parse_unsigned(amount.substr(1), kMaxMinutes, minutes) || minutes == 0) {
        command.error = "not +MIN or -MIN with 1 to 1440 minutes: " + amount;
        return command;
    }
    command.content = std::string(1, amount[0]) + "\n" + std::to_string(minutes) + "\n";
    return command;
}

std::string command_file_path(const DropDir& drop, int node) {
    return drop.file("vosys.$$") + node_letter(node);
}

std::string who_listing(const DropDir& drop, bool utf8) {
    std::vector<NodeRecord> records = read_all_node_records(drop);
    if (records.empty()) return "Nobody is online.\n";
    std::string out = "Node  " + pad("Name", 31) + pad("Activity", 20) + "Since\n";
    for (const NodeRecord& r : records) {
        std::string node = std::to_string(r.node);
        std::string name = r.name;
        std::size_t columns = name.size();
        if (utf8) name = cp437_to_utf8(name);
        // Padding counts characters, not bytes.
        if (columns < 31) name += std::string(31 - columns, ' ');
        out += std::string(4 - std::min<std::size_t>(4, node.size()), ' ') + node + "  " + name +
               pad(r.activity, 20) + local_time(r.since);
        if (r.stale) out += "  stale: process " + std::to_string(r.pid) + " is gone";
        out += "\n";
    }
    return out;
}

SysopOutcome run_sysop_command(const DropDir& drop, const std::vector<std::string>& words, bool utf8) {
    SysopOutcome outcome;
    if (!words.empty() && words[0] == "who") {
        if (words.size() != 1) return {2, "usage: torvel-bbs who\n"};
        outcome.output = who_listing(drop, utf8);
        return outcome;
    }
    SysopCommand command = parse_sysop_command(words);
    if (!command.error.empty()) return {2, command.error + "\n"};
    // A command left for an empty node would hit whoever calls next.
    auto record = read_node_record(drop, command.node);
    if (!record || record->stale)
        return {2, "nobody is online on node " + std::to_string(command.node) + "\n"};
    if (!drop.publish(command_file_path(drop, command.node), command.content))
        return {2, "cannot write " + command_file_path(drop, command.node) + "\n"};
    std::string name = utf8 ? cp437_to_utf8(record->name) : record->name;
    std::string minutes = command.content.substr(2, command.content.size() - 3);
    std::string what = words[0] == "logoff"         ? "is logged off"
                       : command.content[0] == '+' ? "gets " + minutes + " more minutes"
                                                   : "loses " + minutes + " minutes";
    outcome.output = "node " + std::to_string(command.node) + " (" + name + ") " + what +
                     " at the next menu\n";
    return outcome;
}

}  // namespace torvel::bbs
