// The roster of callers on other boards that torvel-link leaves in the drop
// directory: read only while the bridge's node is live, and bounded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "host/node/network_roster.h"
#include "host/node/node_record.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

// Gives a process id that has just stopped existing. The wait matters: until it is reaped, an
// ended child still holds its id and would look alive. The child leaves through _exit() so that it
// neither flushes the test's buffered output a second time nor runs its exit handlers.
pid_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class NetworkRosterTest : public ::testing::Test {
protected:
    // Publishes a record that puts the bridge on this node, with the given process as the one
    // whose life is checked.
    void bridge_on(int node, pid_t pid) {
        ASSERT_TRUE(publish_node_record(drop, NodeRecord{node, "Network", 0, "chat", pid, 0, false}));
    }
    void roster(const std::string& content) {
        ASSERT_TRUE(drop.publish(drop_file_path(drop, DropFile::Network), content));
    }

    testing::TempDir dir;
    // Must stay below dir: members are initialised in the order they are declared, and this one
    // reads dir's path.
    DropDir drop{dir.path()};
};

TEST_F(NetworkRosterTest, ListedOnlyWhileTheBridgesNodeIsLive) {
    const std::string content = "node 12\nAnna@Board\nBob Lee@Other-2\n";
    // The roster names node 12 in each row, so only the node record differs. The live flag has no
    // effect in the row without a record.
    const struct {
        const char* name;
        int record_node;  // 0: no record
        bool live;
        bool listed;
    } cases[] = {
        {"live record", 12, true, true},
        {"stale record", 12, false, false},
        {"no record", 0, true, false},
        {"record of another node", 11, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per row, so that a record from an earlier row cannot make a later one
        // pass.
        testing::TempDir fresh;
        DropDir here(fresh.path());
        if (c.record_node) {
            ASSERT_TRUE(publish_node_record(
                here, NodeRecord{c.record_node, "Network", 0, "chat", c.live ? ::getpid() : gone_pid(), 0, false}));
        }
        ASSERT_TRUE(here.publish(drop_file_path(here, DropFile::Network), content));
        auto read = read_network_roster(here);
        // An ASSERT, because the lines below dereference the result.
        ASSERT_EQ(read.has_value(), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(read->node, 12);
        EXPECT_EQ(read->speakers, (std::vector<std::string>{"Anna@Board", "Bob Lee@Other-2"}));
    }
}

TEST_F(NetworkRosterTest, NoFileNoRoster) {
    // The record is live, so the missing file is the only reason for having no roster.
    bridge_on(12, ::getpid());
    EXPECT_FALSE(read_network_roster(drop));
}

// The first line must be exactly "node", one space and a number from 1 to 191, with nothing after
// it. The line end may be missing, and so may the names.
TEST(NetworkRoster, OnlyAFirstLineNamingANodeIsARoster) {
    const struct {
        std::string text;
        int node;  // 0: not a roster
    } cases[] = {
        {"node 12\nAnna@B\n", 12},
        {"node 1", 1},
        {"node 191\n", 191},
        {"node 0\nAnna@B\n", 0},
        {"node 192\nAnna@B\n", 0},
        {"Node 12\nAnna@B\n", 0},
        {"node  12\n", 0},
        {"node 12 \n", 0},
        {"node -1\n", 0},
        {"node twelve\n", 0},
        {"node\n", 0},
        {"Anna@B\nnode 12\n", 0},
        {"\nnode 12\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto roster = parse_network_roster(c.text);
        ASSERT_EQ(roster.has_value(), c.node != 0);
        if (roster) {
            EXPECT_EQ(roster->node, c.node);
        }
    }
}

TEST(NetworkRoster, NamesAreBoundedAndCleanedAndEmptyLinesSkipped) {
    const std::string long_name = std::string(100, 'x') + "@Board";
    // The control bytes \x1b, \x07, \x7f and the carriage return each become '?', and the empty
    // line gives no speaker. The long name is cut to kNetworkSpeakerBytes, which here costs it its
    // board.
    auto roster = parse_network_roster("node 12\n\x1b[2JEve\x07@B\n\n" + long_name + "\nDel\x7f@B\r\n");
    ASSERT_TRUE(roster);
    EXPECT_EQ(roster->speakers,
              (std::vector<std::string>{"?[2JEve?@B", std::string(kNetworkSpeakerBytes, 'x'), "Del?@B?"}));
}

TEST(NetworkRoster, AtMostAThousandNames) {
    std::string text = "node 12\n";
    for (int i = 0; i < 1500; ++i) text += "C" + std::to_string(i) + "@B\n";
    auto roster = parse_network_roster(text);
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->speakers.size(), kNetworkSpeakersMax);
    // Counting starts at C0, so the thousandth name is C999; C1000 to C1499 are dropped.
    EXPECT_EQ(roster->speakers.back(), "C999@B");
}

// What lies past the bound is never read, and the name it cuts is no name.
TEST_F(NetworkRosterTest, AHugeFileIsReadUpToItsBound) {
    bridge_on(12, ::getpid());
    std::string text = "node 12\n";
    while (text.size() < kNetworkRosterMax) text += std::string(70, 'y') + "@B\n";
    const std::size_t whole_names = (kNetworkRosterMax - 8) / 73;
    roster(text + "Late@B\n");
    auto read = read_network_roster(drop);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->speakers.size(), whole_names);
    // A cut name would show up here as a shorter string.
    for (const std::string& speaker : read->speakers) EXPECT_EQ(speaker, std::string(70, 'y') + "@B");
}

// Anyone may put a file under the name in a shared directory: a link is
// never followed.
TEST_F(NetworkRosterTest, ALinkUnderTheNameIsNoRoster) {
    // With the bridge live and valid text behind the link, only the link itself can be the reason
    // for a refusal.
    bridge_on(12, ::getpid());
    testing::write_file(dir.file("elsewhere"), "node 12\nAnna@Board\n");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), drop_file_path(drop, DropFile::Network).c_str()), 0);
    EXPECT_FALSE(read_network_roster(drop));
}

}  // namespace
}  // namespace torvel
