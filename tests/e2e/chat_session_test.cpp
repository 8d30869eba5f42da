// The chat as callers meet it: real torvelchat processes on pseudo-terminals
// sharing one drop directory.
#include <csignal>
#include <gtest/gtest.h>

#include "tests/support/nodes.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// Gives each test a drop directory of its own. The processes are locals of the test bodies and so
// are gone before this member is destroyed.
class ChatSession : public ::testing::Test {
protected:
    TempDir drop;
};

TEST_F(ChatSession, JoinShowsBannerVersionAndWhoIsThereButNoOldText) {
    auto anna = join_chat(drop, {1, "Anna"});
    anna->write("old text\r");
    ASSERT_TRUE(anna->wait_for("old text"));
    auto bob = join_chat(drop, {2, "Bob", true});
    // Wait for Bob's join before Carl starts, so that Carl finds both. The line is English on
    // Anna's German screen: a join line is shown in the language of the one who joins.
    ASSERT_TRUE(anna->wait_for("Bob is already in chat"));
    auto carl = join_chat(drop, {3, "Carl", false});
    ASSERT_TRUE(carl->wait_for("*** Bob ist im Chat"));
    std::string carl_screen = plain(carl->output());
    EXPECT_NE(carl_screen.find("(version 0.16\xC3\x9F)"), std::string::npos) << carl_screen;
    EXPECT_NE(carl_screen.find("starte Dudu-CHAT..."), std::string::npos);
    // The list of those present is in the reader's language: Carl sees "Bob ist im Chat" although
    // Bob chose English, while Bob's own list further down says "is in Chat".
    EXPECT_NE(carl_screen.find("*** Anna ist im Chat\n*** Bob ist im Chat\n"), std::string::npos);
    EXPECT_EQ(carl_screen.find("old text"), std::string::npos);
    std::string bob_screen = plain(bob->output());
    EXPECT_NE(bob_screen.find("starting TORVEL-CHAT..."), std::string::npos);
    EXPECT_NE(bob_screen.find("*** Anna is in Chat\n"), std::string::npos);
    EXPECT_TRUE(anna->wait_for("Carl ist auch da ;-) "));
}

TEST_F(ChatSession, TypingReachesTheOtherNodeWithHeaderAndColour) {
    auto anna = join_chat(drop, {1, "Anna"});
    auto bob = join_chat(drop, {2, "Bob", true});
    // Anna has to write something after Bob's join. Without another node's text in between, his
    // next key would get no speaker header.
    anna->write("q1");
    ASSERT_TRUE(bob->wait_for("q1"));
    std::size_t mark = anna->output_size();
    // The Enter is stored as "\r\n", and a stored "\n" is shown as "\r\n". The line thus ends in
    // "\r\r\n" on Anna's screen.
    bob->write("hi\r");
    // Node 2 is cyan: the byte comes after the switch to its colour.
    ASSERT_TRUE(anna->wait_for("\x1b[0;36m\r\n*** Bob ***\r\nhi\r\r\n", 10s, mark)) << anna->output();
    EXPECT_EQ(read_file(transcript_of(drop, 2)),
              "\nBob is already in chat\n\n*** Bob ***\nhi\r\n");
    // The header is shown on the own screen in the own colour too.
    EXPECT_TRUE(bob->wait_for("\x1b[0;36m\r\n*** Bob ***\r\nhi"));
    // Right after its own text the next key gets no new header.
    bob->write("x");
    ASSERT_TRUE(anna->wait_for("hi\r\r\nx", 10s, mark));
    EXPECT_EQ(read_file(transcript_of(drop, 2)),
              "\nBob is already in chat\n\n*** Bob ***\nhi\r\nx");
}

TEST_F(ChatSession, UmlautsTypedInUtf8AreStoredAsCodePage437) {
    auto anna = join_chat(drop, {1, "Anna"});
    auto bob = join_chat(drop, {2, "Bob"});
    bob->write("gr\xC3\xBC\xC3\x9F");
    ASSERT_TRUE(anna->wait_for("gr\xC3\xBC\xC3\x9F"));
    // Two UTF-8 characters of two bytes each become one byte each in the file, whatever the
    // terminal's charset.
    EXPECT_NE(read_file(transcript_of(drop, 2)).find("gr\x81\xE1"), std::string::npos);
}

TEST_F(ChatSession, ArrowKeysDoNothing) {
    auto anna = join_chat(drop, {1, "Anna"});
    std::size_t mark = anna->output_size();
    // Up and left in the normal form, down in the application form, then a plain "a". Escape alone
    // leaves the chat, so a sequence taken apart wrongly would end the session or store its
    // letters.
    anna->write("\x1b[A\x1b[D\x1bOBa");
    ASSERT_TRUE(anna->wait_for("a", 10s, mark));
    // A key is shown before it is stored; the arrows came before it.
    EXPECT_TRUE(eventually([&] { return read_file(transcript_of(drop, 1)).ends_with("a"); },
                           [&anna] { anna->settle(20ms); }));
    // Comparing the whole file shows that no A, D, O, B or bracket was stored.
    EXPECT_EQ(read_file(transcript_of(drop, 1)), "\nAnna ist auch da ;-) \na");
    EXPECT_EQ(anna->wait_exit(100ms), -1) << "still in the chat";
}

TEST_F(ChatSession, EscapeLeavesCleanlyAndTheOthersSeeTheDeparture) {
    auto anna = join_chat(drop, {1, "Anna"});
    auto bob = join_chat(drop, {2, "Bob", true});
    anna->write("a");
    ASSERT_TRUE(bob->wait_for("a"));
    EXPECT_FALSE(anna->terminal_is_sane()) << "raw while in the chat";
    anna->write("\x1b");
    EXPECT_EQ(anna->wait_exit(), 0);
    EXPECT_TRUE(anna->terminal_is_sane());
    EXPECT_NE(plain(anna->output()).find("returning to BBS..."), std::string::npos);
    EXPECT_FALSE(file_exists(transcript_of(drop, 1)));
    EXPECT_FALSE(file_exists(presence_of(drop, 1)));
    EXPECT_FALSE(file_exists(drop.file("torvel.ndA")));
    ASSERT_TRUE(bob->wait_for("...user at line 1 left TORVEL...\r\n"));
    // Leaves time for a second notice to appear; without the pause the count below could pass too
    // early.
    bob->settle(300ms);
    std::string screen = plain(bob->output());
    // First and last match are the same place, so there is one notice. That there is at least one
    // was asserted above.
    EXPECT_EQ(screen.find("left TORVEL"), screen.rfind("left TORVEL")) << "departure shown once";
}

TEST_F(ChatSession, HangUpAndSignalsLeaveAsCleanlyAsEscape) {
    // 0 is no real signal and stands for closing the terminal.
    for (int how : {0, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(how);
        // Anna joins first: the programs started after her must not keep her terminal open.
        auto anna = join_chat(drop, {1, "Anna"});
        auto bob = join_chat(drop, {2, "Bob"});
        anna->write("z");
        ASSERT_TRUE(bob->wait_for("z"));
        std::size_t mark = bob->output_size();
        if (how == 0)
            anna->hang_up();
        else
            anna->signal(how);
        EXPECT_EQ(anna->wait_exit(), 0);
        // After a hang-up there is no terminal left whose settings could be checked.
        if (how != 0) {
            EXPECT_TRUE(anna->terminal_is_sane());
        }
        EXPECT_FALSE(file_exists(transcript_of(drop, 1)));
        EXPECT_FALSE(file_exists(presence_of(drop, 1)));
        EXPECT_TRUE(bob->wait_for("verlassen...", 10s, mark));
        // Bob leaves as well, since the next round joins the same two nodes in the same directory.
        bob->write("\x1b");
        EXPECT_EQ(bob->wait_exit(), 0);
    }
}

TEST_F(ChatSession, StaleOwnFilesAreReplacedAtStart) {
    // What a node that died in the chat would leave behind: a transcript and a presence file under
    // the number Anna is about to use.
    write_file(transcript_of(drop, 1), "\nGhost ist auch da ;-) \nold words");
    write_file(presence_of(drop, 1), "Ghost");
    auto bob = join_chat(drop, {2, "Bob", true});
    auto anna = join_chat(drop, {1, "Anna"});
    // Equality, not a search: the old text must be replaced and not merely followed by Anna's join
    // line.
    EXPECT_EQ(read_file(transcript_of(drop, 1)), "\nAnna ist auch da ;-) \n");
    EXPECT_EQ(read_file(presence_of(drop, 1)), "Anna");
    EXPECT_EQ(plain(anna->output()).find("Ghost"), std::string::npos);
}

}  // namespace
}  // namespace torvel::testing
