// Private messages and the sysop's command file with the real programs:
// a message sent by vommsg on one node appears in the chat on another.
#include <gtest/gtest.h>

#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

bool wait_until_gone(PtyProcess& watcher, const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (file_exists(path) && std::chrono::steady_clock::now() < deadline) watcher.settle(20ms);
    return !file_exists(path);
}

TEST(MessagesEndToEnd, MessageFromVommsgAppearsInTheChatOnTheOtherNode) {
    struct Row {
        bool english;
        const char* prompt;
        const char* header;
    };
    const Row rows[] = {
        {true, "send msg to node: ", "*** Message from Anna"},
        {false, "Privat-msg an Node-Nr.: ", "*** Nachricht von Anna"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        TempDir drop;
        auto bob = join_chat(drop, {2, "Bob", row.english});
        std::size_t mark = bob->output_size();
        auto anna = start_program("vommsg", drop, {1, "Anna", row.english});
        ASSERT_TRUE(anna->wait_for(row.prompt));
        anna->write("2\r");
        ASSERT_TRUE(anna->wait_for("Text :"));
        anna->write("hallo Bob, gr\xC3\xBC\xC3\x9F dich\r");
        EXPECT_EQ(anna->wait_exit(), 0);

        const std::string shown = "\n" + std::string(row.header) + "\n\nhallo Bob, gr\xC3\xBC\xC3\x9F dich\n\n";
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (plain(bob->output().substr(mark)).find(shown) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            bob->settle(20ms);
        EXPECT_NE(plain(bob->output().substr(mark)).find(shown), std::string::npos)
            << plain(bob->output().substr(mark));
        EXPECT_TRUE(wait_until_gone(*bob, drop.file("msg.$AB")));

        // Still in the chat, which goes on as before.
        bob->write("after\r");
        EXPECT_TRUE(bob->wait_for("after", 10s, mark));
        bob->write("\x1b");
        EXPECT_EQ(bob->wait_exit(), 0);
        EXPECT_EQ(plain(bob->output()).find(row.header), plain(bob->output()).rfind(row.header))
            << "shown once";
    }
}

TEST(MessagesEndToEnd, VosgetConsumesTheCommandFileAndExits) {
    struct Row {
        const char* command;
        const char* shown;  // vosget prints nothing; a log-off is the host's to tell
        int status;         // a log-off asks the BBS to hang up
    };
    for (const Row& row : {Row{"+\n15\n", "", 0}, Row{"l\n", "\nDer Sysop hat dich abgemeldet.\n", 3}}) {
        SCOPED_TRACE(row.command);
        TempDir drop;
        write_file(drop.file("vosys.$$A"), row.command);
        auto vosget = start_program("vosget", drop, {1, "Anna"});
        EXPECT_EQ(vosget->wait_exit(), row.status);
        EXPECT_FALSE(file_exists(drop.file("vosys.$$A")));
        EXPECT_EQ(plain(vosget->output()), row.shown);
    }
}

}  // namespace
}  // namespace torvel::testing
