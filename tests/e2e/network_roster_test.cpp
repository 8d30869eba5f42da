// The callers on other boards in the who lists of the real programs: a
// roster as torvel-link leaves it, and its node's record, written here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/nodes.h"
#include "tests/support/telnet_caller.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// Writes a roster of remote callers and the node record of the bridge behind it, then compares the
// lists the sysop's command and the chat print. The record first names this test's own process, so
// the bridge counts as running. Later it names a child that has exited and been waited for, as an
// unreaped one would still hold its process id, and the remote callers must vanish from the
// sysop's list.
pid_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class NetworkRoster : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_record(::getpid());
        write_file(drop.file("torvel.net"), "node 12\nAnna@Board\nBob Lee@Other\n");
    }
    // The bridge's node record: name, speed, activity, process, since, start.
    void bridge_record(pid_t pid) {
        // L is the twelfth letter, so this record belongs to the node 12 that the roster's first
        // line names.
        write_file(drop.file("torvel.ndL"), "Network\n0\nchat\n" + std::to_string(pid) + "\n1700000000\n0\n");
    }

    TempDir drop;
};

TEST_F(NetworkRoster, SysopsWhoListsTheRemoteCallersWhileTheBridgeRuns) {
    CommandResult who = run_bbs_command(drop, {"who"});
    EXPECT_EQ(who.status, 0);
    // Names are padded to 31 columns: 10 characters and 21 spaces, then 13 and 18.
    EXPECT_NE(who.output.find("\n  12  Anna@Board" + std::string(21, ' ') + "network chat\n"
                              "  12  Bob Lee@Other" + std::string(18, ' ') + "network chat\n"),
              std::string::npos)
        << who.output;

    bridge_record(gone_pid());
    who = run_bbs_command(drop, {"who"});
    EXPECT_EQ(who.output.find("Anna@Board"), std::string::npos) << who.output;
}

TEST_F(NetworkRoster, WhoIsOnlineInTheChatListsThemOnTheBridgesNode) {
    auto anna = join_chat(drop, {1, "Anna", true});
    std::size_t mark = anna->output_size();
    anna->write("#W");
    ASSERT_TRUE(anna->wait_for("back in chat...", 10s, mark)) << plain(anna->output());
    std::string screen = plain(anna->output().substr(mark));
    // Here the name column fits the longest name: the 13 characters of "Bob Lee@Other" and two
    // spaces put every activity 15 columns after its name begins.
    EXPECT_NE(screen.find("#\n"
                          "Node  Name           Activity\n"
                          "   1  Anna           chat\n"
                          "  12  Network        chat\n"
                          "  12  Anna@Board     chat\n"
                          "  12  Bob Lee@Other  chat\n"
                          "\nback in chat...\n"),
              std::string::npos)
        << screen;
}

}  // namespace
}  // namespace torvel::testing
