#include "host/door/ghost_door.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/drop_dir.h"
#include "host/node/node_record.h"
#include "host/options.h"

namespace torvel {
namespace {

using namespace std::chrono_literals;

// The ghost cleans up for a little over a second after SIGHUP; SIGTERM
// only hurries one that is stuck.
constexpr auto kHangUpWait = 1600ms;
constexpr auto kTotalWait = 2000ms;
constexpr auto kPollEvery = 15ms;

std::string read_proc(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Real, effective, saved and file-system user ids all ours: nothing less
// is our own user's process.
bool runs_as_us(pid_t pid) {
    std::istringstream status(read_proc(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        int count = 0;
        for (long id; ids >> id; ++count)
            if (static_cast<uid_t>(id) != ::geteuid()) return false;
        return count == 4;
    }
    return false;
}

// It is not our child, so there is no waitpid: gone, reused or a zombie
// all mean it ended.
bool has_ended(pid_t pid, std::uint64_t started) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (process_start_ticks(pid) != started) return true;
    std::string stat = read_proc(pid, "stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return true;
    char state = stat[end + 2];
    return state == 'Z' || state == 'X';
}

bool wait_for_end(pid_t pid, std::uint64_t started, std::chrono::steady_clock::time_point until) {
    while (!has_ended(pid, started)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollEvery);
    }
    return true;
}

// A record in a drop directory that the BBS's group can write may name any
// process: only one of our own programs is taken for a door.
bool is_one_of_ours(pid_t pid) {
    char target[4096];
    ssize_t got = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (got <= 0) return false;
    std::string path(target, static_cast<std::size_t>(got));
    return path.substr(0, path.rfind('/')) == program_dir();
}

// Why the process must be left alone; empty when it may be asked to leave.
std::string refusal(const NodeRecord& record) {
    // A caller of torvel-bbs or on a terminal of their own is no ghost.
    if (!record.door || record.pid <= 1 || record.pid == ::getppid()) return "is not a door";
    if (record.process_start == 0) return "has no start time on record";
    if (!runs_as_us(record.pid)) return "runs as another user";
    if (!is_one_of_ours(record.pid)) return "is not one of our programs";
    return {};
}

bool ask_to_leave(pid_t pid, std::uint64_t started) {
    auto begun = std::chrono::steady_clock::now();
    // Each signal goes only to the process that started when the record says.
    if (process_start_ticks(pid) != started) return true;
    ::kill(pid, SIGHUP);
    if (wait_for_end(pid, started, begun + kHangUpWait)) return true;
    ::kill(pid, SIGTERM);
    return wait_for_end(pid, started, begun + kTotalWait);
}

}  // namespace

std::string end_ghost_on_node(const DropDir& drop, int node) {
    auto record = read_node_record(drop, node);
    if (!record || record->stale || record->pid == ::getpid()) return {};
    const std::string which =
        "process " + std::to_string(record->pid) + " on node " + std::to_string(node);
    if (std::string why = refusal(*record); !why.empty()) return which + " " + why + ": left alone";
    if (ask_to_leave(record->pid, record->process_start)) return "ended ghost " + which;
    return which + " did not end";
}

}  // namespace torvel
