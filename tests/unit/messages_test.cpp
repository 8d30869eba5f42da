// Private messages on the scripted host: the drop file vommsg leaves and
// what vogmsg shows and removes.
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "extensions/entries.h"
#include "host/scripted_host.h"
#include "messages/messages.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Fixture in which the hosts made by send() and deliver() open the same temporary directory, so a
// file left by vommsg is the file vogmsg finds later. GoogleTest builds a new fixture for each
// test, so no message carries over from one test to the next.
class MessagesTest : public ::testing::Test {
protected:
    // The name ends in the sender's letter, then the recipient's: node 1 writing to node 2 gives
    // msg.$AB.
    std::string drop_file(char sender, char recipient) {
        return dir.file(std::string("msg.$") + sender + recipient);
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The input lines must be queued before run(), in the order vommsg asks for them: recipient
    // first, then text. A failed ASSERT here leaves only this helper, and the calling test goes
    // on.
    void send(int node, const std::string& name, const std::string& to, const std::string& text) {
        ScriptedHost sender{node, name, DropDir(dir.path())};
        sender.add_input_line(to);
        sender.add_input_line(text);
        ASSERT_TRUE(sender.run(vommsg_entry, {"e"}));
    }
    std::string deliver(int node, std::vector<std::string> args = {"e"}) {
        ScriptedHost recipient{node, "Bob", DropDir(dir.path())};
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(recipient.run(vogmsg_entry, args));
        return recipient.output;
    }

    TempDir dir;
};

TEST_F(MessagesTest, RecipientEntryGivesTheFileName) {
    struct Row {
        const char* name;
        std::string entry;
        char letter;
    };
    // The letter is the character 64 above the number: 2 gives 66, 'B'; 99 gives 163, '\xA3'; -1
    // gives 63, '?'. An entry that is no number counts as 0 and gives '@'.
    const Row rows[] = {
        {"plain", "2", 'B'},       {"leading zero", "02", 'B'}, {"empty", "", '@'},
        {"not a number", "x", '@'}, {"zero", "0", '@'},         {"above 12", "99", '\xA3'},
        {"negative", "-1", '?'},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A directory per row, so that the listing below holds this row's file alone.
        TempDir own;
        ScriptedHost sender{1, "Anna", DropDir(own.path())};
        sender.add_input_line(row.entry);
        sender.add_input_line("hello");
        ASSERT_TRUE(sender.run(vommsg_entry));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(own.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, (std::vector<std::string>{std::string("msg.$A") + row.letter}));
        // at() throws on an empty list, so a missing file fails the test instead of reading past
        // the end.
        EXPECT_EQ(read_file(own.file(names.at(0))), "Anna\nhello\n");
    }
}

TEST_F(MessagesTest, PromptsAndInputsInBothLanguages) {
    struct Row {
        std::vector<std::string> args;
        std::string output;
    };
    // Only "e" selects English; no argument and an unknown one both give German.
    const Row rows[] = {
        {{"e"}, "\nsend msg to node: \nText :\n"},
        {{}, "\nPrivat-msg an Node-Nr.: \nText :\n"},
        {{"x"}, "\nPrivat-msg an Node-Nr.: \nText :\n"},
    };
    for (const Row& row : rows) {
        ScriptedHost sender{1, "Anna", DropDir(dir.path())};
        sender.add_input_line("2");
        sender.add_input_line("hi");
        ASSERT_TRUE(sender.run(vommsg_entry, row.args));
        EXPECT_EQ(sender.output, row.output);
        EXPECT_EQ(sender.input_requests,
                  (std::vector<std::pair<std::size_t, int>>{{2, 3}, {60, 0}}));
    }
}

// One sender and one recipient share one file name, so the second message takes the place of the
// first.
TEST_F(MessagesTest, SendingTwiceKeepsOnlyTheSecond) {
    send(1, "Anna", "2", "first");
    send(1, "Anna", "2", "second");
    EXPECT_EQ(files(), (std::vector<std::string>{"msg.$AB"}));
    EXPECT_EQ(read_file(drop_file('A', 'B')), "Anna\nsecond\n");
    EXPECT_EQ(deliver(2), "\n*** Message from Anna\n\nsecond\n\n");
}

TEST_F(MessagesTest, EmptyTextStillLeavesTwoLines) {
    send(1, "Anna", "2", "");
    // The text line is ended even when it is empty, which leaves two line ends in a row after the
    // name.
    EXPECT_EQ(read_file(drop_file('A', 'B')), "Anna\n\n");
    EXPECT_EQ(deliver(2), "\n*** Message from Anna\n\n\n\n");
}

TEST_F(MessagesTest, MessageToTheOwnNodeIsShownThere) {
    send(2, "Bob", "2", "note to self");
    EXPECT_EQ(deliver(2), "\n*** Message from Bob\n\nnote to self\n\n");
    EXPECT_FALSE(file_exists(drop_file('B', 'B')));
}

// Node 3 writes first, yet node 1 is shown first: the order follows the sender's node, not the
// time of sending.
TEST_F(MessagesTest, SendersAreDeliveredInOrderAndOnlyOnce) {
    send(3, "Carl", "2", "from three");
    send(1, "Anna", "2", "from one");
    send(1, "Anna", "4", "for someone else");
    EXPECT_EQ(deliver(2), "\n*** Message from Anna\n\nfrom one\n\n"
                          "\n*** Message from Carl\n\nfrom three\n\n");
    // The message for node 4, letter D, is left alone by node 2's run.
    EXPECT_EQ(files(), (std::vector<std::string>{"msg.$AD"}));
    EXPECT_EQ(deliver(2), "");
}

TEST_F(MessagesTest, SixtyCharacterTextIsShownWhole) {
    const std::string text(kMessageTextMax, 'z');
    // The byte \x81 has to come through the file unchanged. The escape ends at 'r' because that is
    // no hex digit.
    send(1, "J\x81rgen", "2", text);
    EXPECT_EQ(deliver(2, {}), "\n*** Nachricht von J\x81rgen\n\n" + text + "\n\n");
}

TEST_F(MessagesTest, SenderAboveTwelveIsNeitherShownNorDeleted) {
    send(13, "Max", "2", "from afar");
    // Checked first, since empty output would prove nothing if the file had never been made. Node
    // 13 gives 64 + 13 = 77, 'M'.
    ASSERT_TRUE(file_exists(drop_file('M', 'B')));
    EXPECT_EQ(deliver(2), "");
    EXPECT_EQ(read_file(drop_file('M', 'B')), "Max\nfrom afar\n");
}

TEST_F(MessagesTest, ShortFileShowsWhatItHasAndIsRemoved) {
    struct Row {
        const char* name;
        std::string content;
        std::string shown;
    };
    // A line end missing from the file is missing from the output too: "Anna\nhi" ends in one line
    // end where a complete message ends in two. An empty file shows nothing at all but is still
    // removed.
    const Row rows[] = {
        {"empty", "", ""},
        {"name only", "Anna\n", "\n*** Message from Anna\n\n\n"},
        {"name without line end", "Anna", "\n*** Message from Anna\n\n"},
        {"text without line end", "Anna\nhi", "\n*** Message from Anna\n\nhi\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Written directly, because vommsg leaves two complete lines even for an empty text.
        write_file(drop_file('A', 'B'), row.content);
        EXPECT_EQ(deliver(2), row.shown);
        EXPECT_FALSE(file_exists(drop_file('A', 'B')));
    }
}

TEST_F(MessagesTest, LinkIsNeitherShownNorDeleted) {
    write_file(dir.file("elsewhere"), "Mallory\nclick here\n");
    // The link has exactly the name vogmsg looks for, so only its being a link can keep it from
    // being shown.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), drop_file('A', 'B').c_str()), 0);
    EXPECT_EQ(deliver(2), "");
    EXPECT_TRUE(file_exists(drop_file('A', 'B')));
    EXPECT_TRUE(file_exists(dir.file("elsewhere")));
}

// Publishes a newer message from the same sender while the first is shown.
class ReplacingHost : public ScriptedHost {
public:
    using ScriptedHost::ScriptedHost;
    void write_text(std::string_view cp437) override {
        ScriptedHost::write_text(cp437);
        // Runs after the base class has taken the text, so the older message is already on its way
        // out. Once a publish has succeeded the flag stops further ones, or later writes would
        // publish again.
        if (!replaced) replaced = drop_dir().publish(path, "Anna\nnewer\n");
    }
    // Set by the test after construction, because the inherited constructors do not take it.
    std::string path;
    bool replaced = false;
};

// The first run shows the older text whole and must not delete the file that has meanwhile taken
// its name; the second run shows that one and removes it.
TEST_F(MessagesTest, MessageReplacedWhileShownSurvivesForTheNextRun) {
    send(1, "Anna", "2", "older");
    ReplacingHost recipient{2, "Bob", DropDir(dir.path())};
    recipient.path = drop_file('A', 'B');
    ASSERT_TRUE(recipient.run(vogmsg_entry, {"e"}));
    EXPECT_EQ(recipient.output, "\n*** Message from Anna\n\nolder\n\n");
    EXPECT_EQ(deliver(2), "\n*** Message from Anna\n\nnewer\n\n");
    EXPECT_FALSE(file_exists(drop_file('A', 'B')));
}

TEST(MessagePath, LettersThatCannotBeInAFileNameGiveNoPath) {
    // Nothing is opened here: only the path is built, with a slash put between directory and name.
    // For the refused numbers, 64 - 17 is 47, and 64 + 192 is 256, which wraps to 0 in one byte.
    DropDir drop("/drop");
    EXPECT_EQ(message_path(drop, 1, 2), "/drop/msg.$AB");
    EXPECT_EQ(message_path(drop, 1, -17), std::nullopt);  // "/"
    EXPECT_EQ(message_path(drop, 1, 192), std::nullopt);  // NUL
}

}  // namespace
}  // namespace torvel
