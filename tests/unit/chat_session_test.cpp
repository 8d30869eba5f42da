// The chat session on the scripted host: start-up, the poll loop's rhythm,
// the speaker header and leaving.
#include <gtest/gtest.h>

#include "chat/chat.h"
#include "extensions/entries.h"
#include "host/scripted_host.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the whole chat entry on a scripted host that supplies keys, counts polls and records
// output, pauses and menu calls. Other callers exist only as files in the shared temporary
// directory, written before the run or from on_poll while the loop is going. A run ends when the
// caller leaves, the session ends or the allowed idle polls are used up; only the first two take
// the leaving path that removes the node's own files.
class ChatSessionTest : public ::testing::Test {
protected:
    std::string file(const char* base, char letter) { return dir.file(base + std::string(1, letter)); }

    TempDir dir;
    ScriptedHost host{1, "Anna", DropDir(dir.path())};
};

TEST_F(ChatSessionTest, StartUpListsOthersBeforeJoiningAndSkipsTheirOldText) {
    // Names come from the "torvel.on" files and spoken text from "torvel.tm". Carl has no
    // transcript and must still be listed.
    write_file(file("torvel.on", 'B'), "Bob");
    write_file(file("torvel.tm", 'B'), "\nBob is already in chat\nold words");
    write_file(file("torvel.on", 'C'), "Carl");
    host.run(torvelchat_entry, {"e"});
    EXPECT_EQ(host.text_files, (std::vector<std::string>{"torvel2e"}));
    const std::string& out = host.output;
    EXPECT_NE(out.find("\n(version 0.16\xE1)\nstarting TORVEL-CHAT...\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("*** Bob is in Chat\n*** Carl is in Chat\n"), std::string::npos);
    EXPECT_EQ(out.find("old words"), std::string::npos);
    // The script ran out in the loop: only the start-up has paused.
    EXPECT_EQ(host.paused_ms, 1000u);
}

// Without the "e" argument the session is German and shows the text file without that letter.
TEST_F(ChatSessionTest, GermanStartUp) {
    write_file(file("torvel.on", 'B'), "Bob");
    host.run(torvelchat_entry, {});
    EXPECT_NE(host.output.find("\nstarte Dudu-CHAT...\n"), std::string::npos);
    EXPECT_NE(host.output.find("*** Bob ist im Chat\n"), std::string::npos);
    EXPECT_EQ(host.text_files, (std::vector<std::string>{"torvel2"}));
}

TEST_F(ChatSessionTest, TypingAfterAnotherNodeStoresAHeaderThenTheKeys) {
    // Reading Bob's old text at start-up makes him the current speaker without showing it, which
    // is why Anna's first key needs a header.
    write_file(file("torvel.tm", 'B'), "\nBob is already in chat\n");
    host.type("hi\r");
    host.idle_polls_allowed = 5;
    host.run(torvelchat_entry, {"e"});
    // The file holds the joining line, the header and then the keys, with Enter stored as "\r\n".
    EXPECT_EQ(read_file(file("torvel.tm", 'A')),
              "\nAnna is already in chat\n\n*** Anna ***\nhi\r\n");
    // The header is shown in the own colour (light grey for node 1).
    EXPECT_NE(host.screen.find("{7}\n*** Anna ***\nhi\r\n"), std::string::npos) << host.screen;
}

TEST_F(ChatSessionTest, TypingRightAfterOwnTextStoresNoNewHeader) {
    host.type("a");
    // The second key comes some passes after the first with nobody speaking in between, so the two
    // letters must stand together in the file.
    host.on_poll = [this](int poll) {
        if (poll == 3) host.type("b");
    };
    host.idle_polls_allowed = 5;
    host.run(torvelchat_entry, {"e"});
    EXPECT_EQ(read_file(file("torvel.tm", 'A')), "\nAnna is already in chat\nab");
}

TEST_F(ChatSessionTest, DisplayStartsOnPassThreeAndMessagesAreCheckedOnPass22) {
    int shown_on_poll = 0;
    host.on_poll = [&](int poll) {
        if (poll == 1) write_file(file("torvel.tm", 'B'), "x");
        // Notes only the first poll at which the text is visible; on_poll runs before that pass's
        // display.
        if (shown_on_poll == 0 && host.output.find('x') != std::string::npos) shown_on_poll = poll;
    };
    // Enough for the checks on passes 22 and 43, which are 21 apart, but not for a third on pass
    // 64.
    host.idle_polls_allowed = 44;
    host.run(torvelchat_entry, {"e"});
    // Passes 1 and 2 show nothing; pass 3's display has run before poll 4.
    EXPECT_EQ(shown_on_poll, 4);
    std::vector<std::pair<int, std::string>> checks = {{60, "vogmsg e"}, {60, "vogmsg e"}};
    EXPECT_EQ(host.menu_calls, checks) << "on passes 22 and 43";
}

TEST_F(ChatSessionTest, EscapeIsEchoedNotStoredAndLeavingRemovesOwnFiles) {
    host.type("ok\x1b");
    // Leaving by the caller makes run return true.
    EXPECT_TRUE(host.run(torvelchat_entry, {"e"}));
    EXPECT_NE(host.output.find("ok\x1b\nreturning to BBS..."), std::string::npos);
    EXPECT_FALSE(file_exists(file("torvel.tm", 'A')));
    EXPECT_FALSE(file_exists(file("torvel.on", 'A')));
    // The start-up pause, a moment for the others to read the last keys,
    // the fifty rounds of deletion.
    EXPECT_EQ(host.paused_ms, 1000u + 250u + 50u * 20u);
}

TEST_F(ChatSessionTest, HangUpDuringTheLoopLeavesOnceThroughTheHandler) {
    host.on_poll = [this](int poll) {
        if (poll == 5) host.raise_session_end();
    };
    EXPECT_TRUE(host.run(torvelchat_entry, {"e"}));
    std::string out = host.output;
    // First and last occurrence being the same means at most one; the next check excludes none at
    // all, where both searches would also agree.
    EXPECT_EQ(out.find("returning to BBS..."), out.rfind("returning to BBS..."));
    EXPECT_NE(out.find("returning to BBS..."), std::string::npos);
    EXPECT_FALSE(file_exists(file("torvel.tm", 'A')));
    EXPECT_FALSE(file_exists(file("torvel.on", 'A')));
}

TEST_F(ChatSessionTest, HangUpBeforeStartUpBuiltItsPathsLeavesOtherFilesAlone) {
    write_file(file("torvel.tm", 'A'), "stale");
    // start_chat is not called, so the object does not yet know its file names. Leaving must then
    // still print the farewell and throw, but delete nothing.
    Chat chat(host, Language::English);
    EXPECT_THROW(chat.leave_chat(), ExtensionTerminated);
    EXPECT_EQ(host.output, "\nreturning to BBS...");
    EXPECT_TRUE(file_exists(file("torvel.tm", 'A'))) << "the path was not built yet";
}

TEST_F(ChatSessionTest, NodeAbove12IsNotScannedButScansOthers) {
    ScriptedHost high(13, "Max", DropDir(dir.path()));
    write_file(file("torvel.tm", 'B'), "\nBob is already in chat\n");
    // Bob's file is written again with one more word after start-up, so only "hello" is new to
    // node 13.
    high.on_poll = [&](int poll) {
        if (poll == 2) write_file(file("torvel.tm", 'B'), "\nBob is already in chat\nhello");
    };
    high.idle_polls_allowed = 5;
    high.run(torvelchat_entry, {"e"});
    EXPECT_NE(high.output.find("hello"), std::string::npos);
    // Node 13 writes its transcript under 'M' (64 + 13) all the same. The file outlives the run,
    // so node 1 below really has something it must ignore.
    EXPECT_TRUE(file_exists(file("torvel.tm", 'M')));
    ScriptedHost low(1, "Anna", DropDir(dir.path()));
    low.idle_polls_allowed = 5;
    low.run(torvelchat_entry, {"e"});
    EXPECT_EQ(low.output.find("Max"), std::string::npos);
}

}  // namespace
}  // namespace torvel
