/*
 * Keeps a small record in the drop directory of the server that serves it: process id, start time
 * and listen text, one per line. A starting server publishes it, others read it back through
 * live_server_run, which returns it only while that process still runs, and remove_server_run
 * deletes it for its owner.
 */
#include "bbs/run_file.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/drop_dir.h"
#include "host/node/node_record.h"

namespace torvel::bbs {
namespace {

// A killed server not yet reaped by its parent is a zombie, and serves nobody.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain one, so the last is searched
    // for; the state letter follows after a space. An unreadable file gives empty text and counts
    // as no zombie.
    std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() &&
           (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X');
}

bool still_runs(const ServerRun& run) {
    if (run.pid <= 0 || (::kill(run.pid, 0) != 0 && errno == ESRCH) || is_zombie(run.pid)) return false;
    // A process id can be reused, so the start time must match too. A recorded 0 leaves the id
    // alone to decide.
    return run.process_start == 0 || process_start_ticks(run.pid) == run.process_start;
}

}  // namespace

std::string format_server_run(const ServerRun& run) {
    return std::to_string(run.pid) + "\n" + std::to_string(run.process_start) + "\n" + run.listen + "\n";
}

std::optional<ServerRun> parse_server_run(const std::string& text) {
    std::vector<std::string> lines = split_lines_keeping_ends(text);
    // The newline after the third line shows that the record is complete.
    if (lines.size() < 3 || lines[2].empty() || lines[2].back() != '\n') return std::nullopt;
    for (auto& line : lines) line.pop_back();
    ServerRun run;
    char* end = nullptr;
    long pid = std::strtol(lines[0].c_str(), &end, 10);
    if (lines[0].empty() || *end != '\0' || pid <= 0) return std::nullopt;
    run.pid = static_cast<pid_t>(pid);
    run.process_start = std::strtoull(lines[1].c_str(), &end, 10);
    if (lines[1].empty() || *end != '\0') return std::nullopt;
    run.listen = lines[2];
    return run;
}

bool publish_server_run(const DropDir& drop, const ServerRun& run) {
    return drop.publish(drop.file(kRunFileName), format_server_run(run));
}

std::optional<ServerRun> live_server_run(const DropDir& drop) {
    auto text = drop.read_file(drop.file(kRunFileName), kRunFileMax);
    if (!text) return std::nullopt;
    auto run = parse_server_run(*text);
    if (!run || !still_runs(*run)) return std::nullopt;
    return run;
}

void remove_server_run(const DropDir& drop, pid_t own) {
    auto text = drop.read_file(drop.file(kRunFileName), kRunFileMax);
    if (!text) return;
    auto run = parse_server_run(*text);
    // Another server may have published its own record since, and that one must stay.
    if (run && run->pid == own) drop.remove(drop.file(kRunFileName));
}

}  // namespace torvel::bbs
