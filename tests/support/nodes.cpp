#include "tests/support/nodes.h"

#include <thread>

#include "common/drop_files.h"

namespace torvel::testing {

std::unique_ptr<PtyProcess> start_program(const std::string& program, const TempDir& drop,
                                          const NodeCaller& caller) {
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

std::unique_ptr<PtyProcess> join_chat(const TempDir& drop, const NodeCaller& caller) {
    auto process = start_program("torvelchat", drop, caller);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A stale transcript may be there already: wait for this caller's join line.
    const std::string join = "\n" + caller.name + " ";
    while (read_file(transcript_of(drop, caller.node)).rfind(join, 0) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        process->settle(20ms);
    // Past the start-up drain, so what is typed from now on is live.
    process->settle(100ms);
    return process;
}

}  // namespace torvel::testing
