#include "tests/support/nodes.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "common/drop_files.h"
#include "tests/support/wait.h"

namespace torvel::testing {

std::unique_ptr<PtyProcess> start_program(const std::string& program, const TempDir& drop,
                                          const NodeCaller& caller) {
    // Node 2, name "ann" and `english` give: --node 2 --user ann, the extra options, then "e"
    // last.
    std::vector<std::string> argv = {bin_path(program), "--node", std::to_string(caller.node),
                                     "--user", caller.name};
    argv.insert(argv.end(), caller.extra_options.begin(), caller.extra_options.end());
    if (caller.english) argv.push_back("e");
    return std::make_unique<PtyProcess>(
        argv, std::map<std::string, std::string>{{"TORVEL_DROP_DIR", drop.path()}});
}

std::string transcript_of(const TempDir& drop, int node) {
    return drop.file(drop_file_name(DropFile::Transcript, node));
}

std::string presence_of(const TempDir& drop, int node) {
    return drop.file(drop_file_name(DropFile::Presence, node));
}

std::string command_file_of(const TempDir& drop, int node) {
    return drop.file(drop_file_name(DropFile::Command, node));
}

namespace {

// The node claims a command by renaming it to the name plus "." and its
// process id, and removes that once applied: taken is gone under both.
bool command_is_there(const std::string& command) {
    if (file_exists(command)) return true;
    namespace fs = std::filesystem;
    const fs::path path(command);
    const std::string claimed = path.filename().string() + ".";
    std::error_code error;
    for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(claimed)) return true;
    return false;
}

}  // namespace

bool wait_until_node_takes_a_command(const TempDir& drop, int node, const std::function<void()>& meanwhile,
                                     std::chrono::milliseconds timeout) {
    const std::string command = command_file_of(drop, node);
    if (!file_exists(command)) write_file(command, "");
    return eventually([&] { return !command_is_there(command); }, meanwhile, timeout);
}

bool wait_past_chat_start(const TempDir& drop, int node, const std::string& name,
                          const std::function<void()>& meanwhile, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers both waits: if the join line took 4 of 10 seconds, the command has 6
    // left.
    const Clock::time_point deadline = Clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    // A stale transcript may be there already: this caller's join line heads a new one.
    const std::string join = "\n" + name + " ";
    // rfind() at position 0 tests the start of the file only. The space after the name keeps "ann"
    // from matching a line of "anna".
    if (!eventually([&] { return read_file(transcript_of(drop, node)).rfind(join, 0) == 0; }, meanwhile,
                    left()))
        return false;
    // The join line is written just before the others' backlog is skipped;
    // the chat's loop comes after that, and with it the look for commands.
    return wait_until_node_takes_a_command(drop, node, meanwhile, left());
}

std::unique_ptr<PtyProcess> join_chat(const TempDir& drop, const NodeCaller& caller) {
    auto process = start_program("torvelchat", drop, caller);
    // EXPECT_TRUE marks the test failed but goes on, so the caller gets a process even then, and
    // what the program printed is shown with the failure.
    EXPECT_TRUE(wait_past_chat_start(drop, caller.node, caller.name, [&process] { process->settle(20ms); }))
        << process->output();
    return process;
}

}  // namespace torvel::testing
