#include "bbs/sysop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include "bbs/drop_lock.h"
#include "bbs/history.h"
#include "common/number.h"
#include "bbs/run_file.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "common/node.h"
#include "host/terminal/charset.h"
#include "host/node/network_roster.h"
#include "host/node/node_record.h"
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

std::string node_column(int node) {
    std::string digits = std::to_string(node);
    return std::string(4 - std::min<std::size_t>(4, digits.size()), ' ') + digits + "  ";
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
        command.verb = 'l';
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
    command.verb = amount[0];
    command.minutes = *minutes;
    command.content = std::string(1, amount[0]) + "\n" + std::to_string(*minutes) + "\n";
    return command;
}

LastCommand parse_last_command(const std::vector<std::string>& words) {
    LastCommand command;
    command.count = kLastDefault;
    if (words.size() > 2) {
        command.error = "usage: torvel-bbs last [N]";
        return command;
    }
    if (words.size() == 1) return command;
    auto count = parse_number(words[1], 1, static_cast<long long>(kHistoryMaxLines));
    if (!count)
        command.error = "not a number of calls from 1 to " + std::to_string(kHistoryMaxLines) + ": " + words[1];
    else
        command.count = static_cast<std::size_t>(*count);
    return command;
}

std::string who_listing(const DropDir& drop, bool utf8) {
    std::vector<NodeRecord> records = read_all_node_records(drop);
    std::optional<NetworkRoster> roster = read_network_roster(drop);
    if (records.empty() && !roster) return "Nobody is online.\n";
    std::string out =
        "Node  " + safe_padded("Name", 31, utf8) + safe_padded("Activity", 20, utf8) + "Since\n";
    for (const NodeRecord& r : records) {
        out += node_column(r.node) + safe_padded(r.name, 31, utf8) + safe_padded(r.activity, 20, utf8) +
               local_time(r.since);
        if (r.stale) out += "  stale: process " + std::to_string(r.pid) + " is gone";
        out += "\n";
    }
    // Callers on other boards: since when, the roster does not say.
    if (roster)
        for (const std::string& speaker : roster->speakers)
            out += node_column(roster->node) + safe_padded(speaker, 31, utf8) + "network chat\n";
    return out;
}

namespace {

using SteadyTime = std::chrono::steady_clock;
constexpr auto kPollEvery = std::chrono::milliseconds(20);

// Said when no live server's run file is in the drop directory: the sysop
// may be looking in the wrong one.
std::string no_server_line(const DropDir& drop, const SysopOptions& options) {
    return "no torvel-bbs runs with drop directory " + drop.path() + " (" + options.drop_named_by + ")";
}

// The session the command was meant for, and no later one on the node.
bool session_runs(const DropDir& drop, const NodeRecord& addressed) {
    auto now = read_node_record(drop, addressed.node);
    return now && !now->stale && now->pid == addressed.pid &&
           now->process_start == addressed.process_start;
}

bool still_published(const std::string& path, const FileIdentity& published) {
    auto now = identify(path);
    return now && now->same_file(published);
}

template <typename Done>
bool wait_until(Done done, std::int64_t wait_ms) {
    auto deadline = SteadyTime::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (done()) return true;
        if (SteadyTime::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollEvery);
    }
}

std::string minutes_text(long long minutes, const char* more) {
    return std::to_string(minutes) + more + (minutes == 1 ? " minute" : " minutes");
}

std::string what_was_done(const SysopCommand& command) {
    if (command.verb == 'l') return "logged off";
    if (command.verb == '+') return "got " + minutes_text(command.minutes, " more");
    return "lost " + minutes_text(command.minutes, "");
}

// Publishes the command file unless one is waiting already. `published`
// stays empty when the node took the file before it could be looked at.
std::string publish_command(const DropDir& drop, const SysopCommand& command,
                            std::optional<FileIdentity>& published) {
    // The node reads one command at a time: a second one published over the
    // first before then would silently replace it. The lock keeps two
    // sysop commands from passing the check at the same moment.
    const std::string path = command_file_path(drop, command.node);
    DropLock lock(drop);
    if (!lock.held()) return "cannot take the lock " + drop.file(kLockFileName) + "; try again";
    if (drop.open_for_reading(path))
        return "a command is already waiting for node " + std::to_string(command.node) +
               "; try again in a second";
    if (!drop.publish(path, command.content)) return "cannot write " + path;
    published = identify(path);
    return {};
}

enum class Answer { Taken, NotAnswered, Left, Stuck };

// Until the node has taken the file, or its session ended first, or the
// time is up; in the last two cases the file is taken back.
Answer await_taking(const DropDir& drop, const std::string& path, const FileIdentity& published,
                    const NodeRecord& addressed, std::int64_t wait_ms) {
    auto deadline = SteadyTime::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (!still_published(path, published)) return Answer::Taken;
        bool left = !session_runs(drop, addressed);
        if (left || SteadyTime::now() >= deadline) {
            switch (withdraw_command(drop, path, published)) {
            case Withdrawal::Taken: return Answer::Taken;
            case Withdrawal::Withdrawn: return left ? Answer::Left : Answer::NotAnswered;
            case Withdrawal::Failed: return Answer::Stuck;
            }
        }
        std::this_thread::sleep_for(kPollEvery);
    }
}

SysopOutcome send_command(const DropDir& drop, const SysopCommand& command, const NodeRecord& addressed,
                          const SysopOptions& options) {
    const std::string path = command_file_path(drop, command.node);
    const std::string who =
        "node " + std::to_string(command.node) + " (" + terminal_safe(addressed.name, options.utf8) + ")";
    std::optional<FileIdentity> published;
    if (std::string refused = publish_command(drop, command, published); !refused.empty())
        return {2, refused + "\n"};
    Answer answer = published ? await_taking(drop, path, *published, addressed, options.answer_wait_ms)
                              : Answer::Taken;
    switch (answer) {
    case Answer::NotAnswered: return {1, who + " did not answer; nothing was changed\n"};
    case Answer::Left: return {1, who + " left before taking it; nothing was changed\n"};
    case Answer::Stuck:
        return {1, who + " did not answer, and " + path + " could not be taken back: it may still be applied\n"};
    case Answer::Taken: break;
    }
    if (command.verb == 'l' &&
        !wait_until([&] { return !session_runs(drop, addressed); }, options.session_end_wait_ms))
        return {1, who + " took the log-off but is still online\n"};
    return {0, who + " " + what_was_done(command) + "\n"};
}

}  // namespace

Withdrawal withdraw_command(const DropDir& drop, const std::string& path, const FileIdentity& published) {
    // Other sysop commands publish only under the lock: what is at `path`
    // cannot change between the look and the rename but by the node's taking it.
    DropLock lock(drop);
    if (!still_published(path, published)) return Withdrawal::Taken;
    std::string temp = drop.path() + kWithdrawnTemplate;
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Withdrawal::Failed;
    ::close(fd);
    if (::rename(path.c_str(), temp.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return error == ENOENT ? Withdrawal::Taken : Withdrawal::Failed;
    }
    ::unlink(temp.c_str());
    return Withdrawal::Withdrawn;
}

SysopOutcome run_sysop_command(const DropDir& drop, const std::vector<std::string>& words,
                               const SysopOptions& options) {
    const bool server_runs = live_server_run(drop).has_value();
    if (!words.empty() && words[0] == "who") {
        if (words.size() != 1) return {2, "usage: torvel-bbs who\n"};
        std::string listing = who_listing(drop, options.utf8);
        if (!server_runs) listing += no_server_line(drop, options) + "\n";
        return {0, listing};
    }
    if (!words.empty() && words[0] == "last") {
        LastCommand last = parse_last_command(words);
        if (!last.error.empty()) return {2, last.error + "\n"};
        return {0, last_listing(read_history(drop), last.count, options.utf8)};
    }
    SysopCommand command = parse_sysop_command(words);
    if (!command.error.empty()) return {2, command.error + "\n"};
    // A command left for an empty node would hit whoever calls next.
    auto record = read_node_record(drop, command.node);
    if (!record || record->stale)
        return {2, "nobody is online on node " + std::to_string(command.node) +
                       (server_runs ? "" : " (looked in " + drop.path() + "; no torvel-bbs runs there)") +
                       "\n"};
    return send_command(drop, command, *record, options);
}

}  // namespace torvel::bbs
