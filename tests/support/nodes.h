// Starting the real programs for a node in a test's own drop directory.
#pragma once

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
// Starts torvelchat and waits until it is in the chat (its transcript exists).
std::unique_ptr<PtyProcess> join_chat(const TempDir& drop, const NodeCaller& caller);
std::string transcript_of(const TempDir& drop, int node);
std::string presence_of(const TempDir& drop, int node);

}  // namespace torvel::testing
