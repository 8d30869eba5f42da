// A test with its own torvel-bbs: the server on an ephemeral loopback port in
// the test's drop directory, callers over telnet, and what a test reads of
// the server's log and the node files.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nodes.h"
#include "tests/support/telnet_caller.h"

namespace torvel::testing {

class BbsFixture : public ::testing::Test {
public:
    void start(const std::vector<std::string>& options) {
        server = start_bbs(drop, options);
        ASSERT_GT(server.port, 0) << server.log();
    }
    void TearDown() override {
        if (!server.process) return;
        server.process->signal(SIGTERM);
        server.process->wait_exit();
    }

    std::unique_ptr<TelnetCaller> call(TelnetCaller::Terminal terminal = TelnetCaller::Terminal::Utf8) {
        return std::make_unique<TelnetCaller>(server.port, terminal);
    }
    std::unique_ptr<TelnetCaller> logged_in(const std::string& name, bool english = true,
                                            TelnetCaller::Terminal terminal = TelnetCaller::Terminal::Utf8) {
        auto caller = call(terminal);
        EXPECT_TRUE(caller->log_in(name, english)) << caller->output();
        return caller;
    }
    // From the main menu into the chat, past its start-up.
    void enter_chat(TelnetCaller& caller, int node, const std::string& name) {
        caller.type("1");
        ASSERT_TRUE(wait_past_chat_start(drop, node, name,
                                         [&caller] { caller.settle(std::chrono::milliseconds(20)); }))
            << caller.output();
    }
    std::string node_file(const char* base, int node) const {
        return drop.file(std::string(base) + static_cast<char>(64 + node));
    }
    bool files_left(int node) const {
        return file_exists(node_file("torvel.tm", node)) || file_exists(node_file("torvel.on", node)) ||
               file_exists(node_file("torvel.nd", node));
    }
    // The server's log line that begins with `start` at or after `from`, once it has come.
    std::string log_line(const std::string& start, std::size_t from = 0) {
        if (!server.process->wait_for(start, std::chrono::seconds(10), from)) return {};
        std::size_t at = server.log().find(start, from);
        if (!server.process->wait_for("\n", std::chrono::seconds(10), at)) return {};
        return server.log().substr(at, server.log().find_first_of("\r\n", at) - at);
    }

    TempDir drop;
    BbsServer server;
};

}  // namespace torvel::testing
