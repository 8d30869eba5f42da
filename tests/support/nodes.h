// Starting the real programs for a node in a test's own drop directory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pty_process.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {

struct NodeCaller {
    int node;
    std::string name;
    bool english = false;
    std::vector<std::string> extra_options = {};
};

// torvelchat (or another program) for one node, on a pseudo-terminal.
std::unique_ptr<PtyProcess> start_program(const std::string& program, const TempDir& drop,
                                          const NodeCaller& caller);
// Starts torvelchat and waits until it is past its start-up in the chat.
std::unique_ptr<PtyProcess> join_chat(const TempDir& drop, const NodeCaller& caller);
// Until the chat on `node` that `name` is entering is past its start-up,
// where it skips what the others wrote before: from then on their typing is
// live. `meanwhile` reads the caller's output between looks.
bool wait_past_chat_start(const TempDir& drop, int node, const std::string& name,
                          const std::function<void()>& meanwhile,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Drops the node a sysop's command that does nothing and waits until it is
// taken: the node's host has looked for one since, which it does only while
// it waits for keys (the menus, the chat's loop).
bool wait_until_node_takes_a_command(const TempDir& drop, int node, const std::function<void()>& meanwhile,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::string transcript_of(const TempDir& drop, int node);
std::string presence_of(const TempDir& drop, int node);
std::string command_file_of(const TempDir& drop, int node);

}  // namespace torvel::testing
