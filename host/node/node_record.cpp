/*
 * Stores who is on a node as a small text file, one value a line, and reads it back.
 * format_node_record() and parse_node_record() must agree on the order of the lines, since nothing
 * in the text names them. Parsing also checks whether the recorded process still runs, so `stale`
 * describes the moment of reading and is not stored.
 */
#include "host/node/node_record.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"

namespace torvel {

namespace {

// A record outlives its process when that was killed; the process id may
// meanwhile belong to another program, which started at another time. A
// killed process whose parent died too stays a zombie until somebody reaps
// it, which may be never.
bool is_gone(pid_t pid, std::uint64_t started) {
    // Signal 0 only tests for the process. A refusal for lack of permission means it exists, so
    // ESRCH alone counts as gone. Zero and negative ids are caught first, because kill() takes
    // them for groups of processes.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which may hold ")" itself.
    std::size_t name_end = text.rfind(')');
    // In "12 (a) b) Z 1" the last ")" is followed by a blank and then the state, hence the 2.
    if (name_end != std::string::npos && name_end + 2 < text.size() &&
        (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X'))
        return true;
    // A start time of 0 in the record means unknown, and the process id alone decides. If the
    // process ended since the test above, the 0 returned here differs from the recorded time and
    // it counts as gone.
    return started != 0 && process_start_ticks(pid) != started;
}

}  // namespace

std::uint64_t process_start_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from the last ")".
    std::size_t end = text.rfind(')');
    if (end == std::string::npos || end + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // The text now begins with the state, which is field 3, so the count starts there. Field 22 is
    // the start time in clock ticks since boot.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

std::string activity_shown(const std::string& recorded, Language language) {
    // Records are matched by the English wording, whatever the caller's language; an unknown
    // activity is shown as recorded.
    for (const Text& activity : {kActivityOnline, kActivityChat, kActivityMessage, kActivityMainMenu})
        if (recorded == activity.english) return std::string(activity(language));
    return recorded;
}

std::string node_record_path(const DropDir& drop, int node) {
    return drop_file_path(drop, DropFile::NodeRecord, node);
}

std::string format_node_record(const NodeRecord& r) {
    return r.name + "\n" + std::to_string(r.speed) + "\n" + r.activity + "\n" +
           std::to_string(r.pid) + "\n" + std::to_string(r.since) + "\n" +
           std::to_string(r.process_start) + "\n" + (r.door ? "door\n" : "");
}

std::optional<NodeRecord> parse_node_record(int node, const std::string& text) {
    std::vector<std::string> lines = split_lines_keeping_ends(text);
    // The sixth and seventh lines may be absent: `process_start` then keeps its default and `door`
    // is false.
    if (lines.size() < 5) return std::nullopt;
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\n') line.pop_back();
    NodeRecord r;
    // The number comes from the caller, as the text does not hold it.
    r.node = node;
    r.name = lines[0];
    r.speed = static_cast<std::uint32_t>(std::strtoul(lines[1].c_str(), nullptr, 10));
    r.activity = lines[2];
    // Text without digits gives 0, which is_gone() treats as a dead process, so a garbled id makes
    // the record stale.
    r.pid = static_cast<pid_t>(std::strtol(lines[3].c_str(), nullptr, 10));
    r.since = std::strtoll(lines[4].c_str(), nullptr, 10);
    if (lines.size() > 5) r.process_start = std::strtoull(lines[5].c_str(), nullptr, 10);
    r.door = lines.size() > 6 && lines[6] == "door";
    // Needs the process id and start time, so it comes after both are read.
    r.stale = is_gone(r.pid, r.process_start);
    return r;
}

bool publish_node_record(const DropDir& drop, const NodeRecord& record) {
    return drop.publish(node_record_path(drop, record.node), format_node_record(record));
}

std::optional<NodeRecord> read_node_record(const DropDir& drop, int node) {
    auto text = drop.read_file(node_record_path(drop, node), kNodeRecordMax);
    if (!text) return std::nullopt;
    return parse_node_record(node, *text);
}

void remove_node_record(const DropDir& drop, int node) { drop.remove(node_record_path(drop, node)); }

std::vector<NodeRecord> read_all_node_records(const DropDir& drop) {
    std::vector<NodeRecord> records;
    // Nodes without a readable record are skipped, but stale records are included: whoever lists
    // live nodes must filter them. The result is in node order.
    for (int node = 1; node <= kHighestNode; ++node)
        if (auto record = read_node_record(drop, node)) records.push_back(*record);
    return records;
}

}  // namespace torvel
