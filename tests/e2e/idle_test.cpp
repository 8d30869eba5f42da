// What waiting costs: a node at the menu, nodes in the chat and the server
// sleep until something happens, and what happens then reaches them at once.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "tests/support/bbs_fixture.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

// Times the process gave up the processor of its own accord: each is a wake-up.
long wake_ups(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

class Idle : public BbsFixture {
protected:
    // The process named in the node's record.
    pid_t node_pid(int node) {
        std::ifstream record(node_file("torvel.nd", node));
        std::string line;
        for (int i = 0; i < 4 && std::getline(record, line);) ++i;
        return static_cast<pid_t>(std::stol(line));
    }
};

TEST_F(Idle, NodesAndTheServerSleepUntilSomethingHappens) {
    start({"--nodes", "3"});
    auto anna = logged_in("Anna");
    ASSERT_TRUE(anna->wait_for("Your choice: ")) << anna->output();
    auto bob = logged_in("Bob");
    enter_chat(*bob, 2, "Bob");
    auto carl = logged_in("Carl");
    enter_chat(*carl, 3, "Carl");
    bob->settle(300ms);
    const std::map<std::string, pid_t> processes = {
        {"the node at the menu", node_pid(1)}, {"a node in the chat", node_pid(2)}, {"the server", server.process->pid()}};
    std::map<std::string, long> before;
    for (const auto& [what, pid] : processes) before[what] = wake_ups(pid);
    // Nothing happens for a second: nothing is done.
    std::this_thread::sleep_for(1s);
    for (const auto& [what, pid] : processes) EXPECT_EQ(wake_ups(pid), before[what]) << what;

    // What happens then wakes them: a message dropped for a sleeping node,
    // a key, a choice at the menu.
    write_file(drop.file(".message"), "Carl\nwake up\n");
    ASSERT_EQ(std::rename(drop.file(".message").c_str(), drop.file("msg.$CB").c_str()), 0);
    EXPECT_TRUE(bob->wait_for("*** Message from Carl\r\n\r\nwake up")) << bob->output();
    carl->type("still here?");
    EXPECT_TRUE(bob->wait_for("still here?")) << bob->output();
    anna->type("4");
    EXPECT_TRUE(anna->wait_for("Carl")) << anna->output();
}

}  // namespace
}  // namespace torvel::testing
