#include "bbs/sysop.h"

#include <ctime>

#include "bbs/drop_lock.h"
#include "bbs/number.h"
#include "common/drop_dir.h"
#include "common/node.h"
#include "host/charset.h"
#include "host/node_record.h"
#include "syscmd/syscmd.h"

namespace torvel::bbs {
namespace {

// A day: more would be a typing mistake.
constexpr long kMaxMinutes = 1440;

// A record's bytes on the sysop's terminal: control bytes (Escape above
// all) never reach it, and code page 437 letters only as UTF-8.
std::string terminal_safe(std::string_view cp437, bool utf8) {
    std::string out;
    for (unsigned char b : cp437) {
        if (b < 32 || b == 127)
            out += '?';
        else if (b < 128)
            out += static_cast<char>(b);
        else if (utf8)
            out += cp437_char_as_utf8(b);
        else
            out += '?';
    }
    return out;
}

// Padding counts columns, one for each byte of the record, not UTF-8 bytes.
std::string safe_padded(std::string_view cp437, std::size_t width, bool utf8) {
    std::string out = terminal_safe(cp437, utf8);
    if (cp437.size() < width) out += std::string(width - cp437.size(), ' ');
    return out;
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
    // Door nodes under other BBS software may be numbered beyond our lines.
    auto node = parse_number(words[1], 1, kHighestNode);
    if (!node) {
        command.error = "not a valid node: " + words[1] + " (torvel-bbs's own lines are " +
                        std::to_string(kFirstScannedNode) + " to " + std::to_string(kLastScannedNode) +
                        "; door nodes may be 1 to " + std::to_string(kHighestNode) + ")";
        return command;
    }
    command.node = static_cast<int>(*node);
    if (verb == "logoff") {
        command.content = "l\n0\n";
        return command;
    }
    const std::string& amount = words[2];
    std::optional<long long> minutes;
    if (amount.size() < 2 || (amount[0] != '+' && amount[0] != '-') ||
        !(minutes = parse_number(std::string_view(amount).substr(1), 1, kMaxMinutes))) {
        command.error = "not +MIN or -MIN with 1 to 1440 minutes: " + amount;
        return command;
    }
    command.content = std::string(1, amount[0]) + "\n" + std::to_string(*minutes) + "\n";
    return command;
}

std::string who_listing(const DropDir& drop, bool utf8) {
    std::vector<NodeRecord> records = read_all_node_records(drop);
    if (records.empty()) return "Nobody is online.\n";
    std::string out =
        "Node  " + safe_padded("Name", 31, utf8) + safe_padded("Activity", 20, utf8) + "Since\n";
    for (const NodeRecord& r : records) {
        std::string node = std::to_string(r.node);
        out += std::string(4 - std::min<std::size_t>(4, node.size()), ' ') + node + "  " +
               safe_padded(r.name, 31, utf8) + safe_padded(r.activity, 20, utf8) + local_time(r.since);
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
    // The node reads one command at a time: a second one published over the
    // first before then would silently replace it. The lock keeps two
    // sysop commands from passing the check at the same moment.
    const std::string path = command_file_path(drop, command.node);
    DropLock lock(drop);
    if (!lock.held()) return {2, "cannot take the lock " + drop.file(kLockFileName) + "; try again\n"};
    if (drop.open_for_reading(path))
        return {2, "a command is already waiting for node " + std::to_string(command.node) +
                       "; try again in a second\n"};
    if (!drop.publish(path, command.content)) return {2, "cannot write " + path + "\n"};
    std::string name = terminal_safe(record->name, utf8);
    std::string minutes = command.content.substr(2, command.content.size() - 3);
    std::string what = words[0] == "logoff"         ? "is logged off"
                       : command.content[0] == '+' ? "gets " + minutes + " more minutes"
                                                   : "loses " + minutes + " minutes";
    outcome.output = "node " + std::to_string(command.node) + " (" + name + ") " + what +
                     " within a second\n";
    return outcome;
}

}  // namespace torvel::bbs
