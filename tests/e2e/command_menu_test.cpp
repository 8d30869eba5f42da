// The "#" command menu with the real programs: a macro reaching another
// node, the help screen from its text file, and who is online.
#include <gtest/gtest.h>

#include "tests/support/nodes.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// Runs chat nodes over one shared drop directory, types "#" commands at one of them and checks the
// screens and, where a test needs it, the node's transcript file. Each test joins its callers
// first, since a second node can only show what arrives once it is there. Where earlier output
// could match, the size of the output is noted before the keys are typed, and waits and searches
// start from that mark.
class CommandMenu : public ::testing::Test {
protected:
    TempDir drop;
};

TEST_F(CommandMenu, MacroFromTheMacroMenuReachesTheOtherNode) {
    auto anna = join_chat(drop, {1, "Anna"});
    auto bob = join_chat(drop, {2, "Bob", true});
    anna->write("#Kt");
    EXPECT_TRUE(bob->wait_for("\r\n*** Anna [Team Vo] ***\r\n")) << plain(bob->output());
    // Anna's own screen leaves her name out, hence the two spaces after the stars; Bob's screen
    // and the transcript carry it.
    EXPECT_TRUE(anna->wait_for("#\r\n***  [Team Vo] ***\r\n")) << plain(anna->output());
    // The whole file is compared, so it also proves that the keys "#Kt" were not stored as chat
    // text.
    EXPECT_EQ(read_file(transcript_of(drop, 1)), "\nAnna ist auch da ;-) \n\n*** Anna [Team Vo] ***\n");
}

TEST_F(CommandMenu, HelpShowsTheRealScreenAndWaitsForAKey) {
    auto anna = join_chat(drop, {1, "Anna"});
    std::size_t mark = anna->output_size();
    anna->write("#?");
    ASSERT_TRUE(anna->wait_for("Taste hauen...", 10s, mark)) << plain(anna->output());
    std::string help = plain(anna->output().substr(mark));
    // Box drawing and umlauts of the code page 437 file, on a UTF-8 terminal.
    EXPECT_NE(help.find("\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 Dudu-CHAT"), std::string::npos) << help;
    EXPECT_NE(help.find("Makro-Men\xC3\xBC: #K"), std::string::npos) << help;
    EXPECT_NE(help.find("#R h\xC3\xA4lt sich die Wampe vor lachen"), std::string::npos) << help;
    // The node has to get as far as taking a command before the next check, or the missing return
    // line would prove nothing.
    EXPECT_TRUE(wait_until_node_takes_a_command(drop, 1, [&anna] { anna->settle(20ms); }));
    // The literal is split because \xBC followed by "c" would be read as one longer hex escape.
    EXPECT_EQ(plain(anna->output()).find("zur\xC3\xBC" "ck im chat"), std::string::npos) << "still waiting";
    anna->write("x");
    ASSERT_TRUE(anna->wait_for("\r\nzur\xC3\xBC" "ck im chat...\r\n", 10s, mark));
    std::size_t back = anna->output_size();
    anna->write("hi");
    ASSERT_TRUE(anna->wait_for("hi", 10s, back));
    // The echo on screen does not prove that the file is written yet, so the transcript is polled
    // while Anna's output is still being read.
    EXPECT_TRUE(eventually([&] { return read_file(transcript_of(drop, 1)).ends_with("hi"); },
                           [&anna] { anna->settle(20ms); }));
    // The key that ended the help screen was not stored.
    EXPECT_EQ(read_file(transcript_of(drop, 1)), "\nAnna ist auch da ;-) \nhi");
}

TEST_F(CommandMenu, WhoIsOnlineListsBothCallersWithTheirActivity) {
    auto anna = join_chat(drop, {1, "Anna"});
    auto bob = join_chat(drop, {2, "Bob", true});
    std::size_t mark = bob->output_size();
    bob->write("#W");
    ASSERT_TRUE(bob->wait_for("back in chat...", 10s, mark)) << plain(bob->output());
    std::string screen = plain(bob->output().substr(mark));
    EXPECT_NE(screen.find("#\n"
                          "Node  Name  Activity\n"
                          "   1  Anna  chat\n"
                          "   2  Bob   chat\n"
                          "\nback in chat...\n"),
              std::string::npos)
        << screen;
}

}  // namespace
}  // namespace torvel::testing
