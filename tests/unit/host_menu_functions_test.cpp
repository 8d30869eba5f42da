// The real host's menu functions 11, 14, 50 and 53, in both languages, on a
// fake connection and a fake clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/drop_files.h"
#include "host/node/node_record.h"
#include "host/terminal_host.h"
#include "tests/support/fake_connection.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::FakeConnection;

// What the extension under test does inside the host.
std::function<void(Host&)> body;
// Captures nothing itself and runs whatever body holds. So body must be set before the host runs
// this: calling an empty std::function throws std::bad_function_call.
void extension(Host& host, const std::vector<std::string>&) { body(host); }

// A process id that surely belongs to no process any more.
pid_t gone_pid() {
    pid_t child = ::fork();
    // _exit() and not exit(), so the child neither flushes output buffers it shares by copy with
    // the test program nor runs its exit handlers.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // Waiting for the child first is what frees its id: an ended child nobody has waited for stays
    // as a zombie, and its id still counts as existing.
    return child;
}

// Turns the expected text into what goes over the line, so the tables can be written with plain
// newlines.
std::string crlf(std::string text) {
    // The search goes on two characters further, behind the pair just put in. In "a\nb" the
    // newline at 1 becomes \r\n and the next search starts at 3; starting at 2 would find the same
    // newline again, for ever.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\r\n");
    return text;
}

// Puts a host for the caller on node 3, with 60 minutes, on a fake connection. The host and
// add_record() share one temporary directory, so records written by a test appear in the host's
// own list of nodes. call() runs one menu function the way an extension would and returns just the
// bytes it sent.
class MenuFunctionTest : public ::testing::Test {
protected:
    MenuFunctionTest() {
        auto fake = std::make_unique<FakeConnection>();
        // Has to come before the move below; afterwards the host's side owns the fake and this is
        // the only way to it.
        connection = fake.get();
        CallerValues caller;
        caller.node = 3;
        // Names are kept in code page 437, where 0x81 is the u with two dots.
        caller.name = "J\x81rgen";
        caller.speed = 115200;
        caller.time_minutes = 60;
        caller.text_dir = dir.path();
        host = std::make_unique<TerminalHost>(caller, DropDir(dir.path()), std::move(fake), clock);
    }
    // Runs menu function `number` from within the chat in the language given.
    std::string call(int number, Language language) {
        // Drops what earlier calls sent, so the result belongs to this call alone.
        connection->sent.clear();
        // The number is captured by value because body outlives this function.
        body = [number](Host& h) {
            // Node 3 shows this activity in the lists. It is set in English for both languages,
            // and the German list still says "im Chat", so the translation happens when the list
            // is shown.
            h.set_activity(kActivityChat.english);
            h.menu_function(number, " ");
        };
        // The argument "e" picks English; without arguments the host answers in German.
        host->run_extension(extension,
                            language == Language::English ? std::vector<std::string>{"e"}
                                                          : std::vector<std::string>{});
        // The host gathers output, so without this the end of the text could still be missing from
        // sent.
        host->flush_output();
        return connection->sent;
    }
    void add_record(int node, std::string name, std::string activity, pid_t pid) {
        ASSERT_TRUE(publish_node_record(DropDir(dir.path()),
                                        NodeRecord{node, std::move(name), 9600, std::move(activity), pid, 0, false}));
    }

    // Members are destroyed in reverse order, so host goes first, while the directory and the
    // clock it works with are still there.
    testing::TempDir dir;
    FakeClock clock;
    FakeConnection* connection = nullptr;
    std::unique_ptr<TerminalHost> host;
};

// Node 2 is left out because its process has ended. Node 3 has no add_record() here: it is the
// host's own caller. The rows come in order of node number, and an activity the host has no
// translation for is shown as it stands in both languages.
TEST_F(MenuFunctionTest, OnlineListsEveryLiveNodeInAnAlignedTable) {
    add_record(1, "Bob", "writing a message", ::getpid());
    add_record(2, "Gone Guy", "chat", gone_pid());
    // 44 characters, of which the list shows 30: the bell becomes a question mark, and 26 of the
    // 40 x fit behind "Zed?".
    add_record(12, "Zed\x07" + std::string(40, 'x'), "main menu", ::getpid());
    add_record(40, "Far Away", "something new", ::getpid());
    const std::string name_of_12 = "Zed?" + std::string(26, 'x');
    struct Case {
        Language language;
        std::string expected;
    };
    // The text may have at most 30 characters; with more, the unsigned subtraction would wrap
    // round and std::string would throw.
    auto name = [](std::string text) { return text + std::string(30 - text.size(), ' '); };
    const Case cases[] = {
        {Language::English, "Node  " + name("Name") + "  Activity\n"
                            "   1  " + name("Bob") + "  writing a message\n"
                            "   3  " + name("J\x81rgen") + "  chat\n"
                            "  12  " + name_of_12 + "  main menu\n"
                            "  40  " + name("Far Away") + "  something new\n"},
        {Language::German, "Node  " + name("Name") + "  T\x84tigkeit\n"
                           "   1  " + name("Bob") + "  schreibt eine Nachricht\n"
                           "   3  " + name("J\x81rgen") + "  im Chat\n"
                           "  12  " + name_of_12 + "  im Hauptmen\x81\n"
                           "  40  " + name("Far Away") + "  something new\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language == Language::English ? "English" : "German");
        EXPECT_EQ(call(50, c.language), crlf(c.expected));
    }
}

// The longest name has 6 characters, so the column is 6 wide with two spaces on either side. The
// 30 of the test before is the most it grows to, not a fixed width.
TEST_F(MenuFunctionTest, OnlineColumnsFollowTheLongestName) {
    add_record(1, "Bo", "chat", ::getpid());
    EXPECT_EQ(call(50, Language::English), crlf("Node  Name    Activity\n"
                                                "   1  Bo      chat\n"
                                                "   3  J\x81rgen  chat\n"));
}

// The callers on other boards come after the nodes, on the bridge's node,
// but only while the bridge runs.
TEST_F(MenuFunctionTest, OnlineListsTheNetworksCallersAfterTheNodes) {
    const DropDir drop(dir.path());
    // The first line gives the bridge's node and each further line one caller. The escape byte in
    // the last name must not reach the terminal and is shown as a question mark.
    ASSERT_TRUE(drop.publish(drop_file_path(drop, DropFile::Network),
                             "node 12\nAnna@Board\nBob Lee@Other\x1b[2J\n"));
    add_record(12, "Network", "chat", ::getpid());
    // 17 is the length of the longest name as shown, "Bob Lee@Other?[2J", which therefore needs no
    // padding.
    auto name = [](std::string text) { return text + std::string(17 - text.size(), ' '); };
    EXPECT_EQ(call(50, Language::English), crlf("Node  " + name("Name") + "  Activity\n"
                                                "   3  " + name("J\x81rgen") + "  chat\n"
                                                "  12  " + name("Network") + "  chat\n"
                                                "  12  " + name("Anna@Board") + "  chat\n"
                                                "  12  Bob Lee@Other?[2J  chat\n"));
    EXPECT_EQ(call(50, Language::German), crlf("Node  " + name("Name") + "  T\x84tigkeit\n"
                                               "   3  " + name("J\x81rgen") + "  im Chat\n"
                                               "  12  " + name("Network") + "  im Chat\n"
                                               "  12  " + name("Anna@Board") + "  im Chat\n"
                                               "  12  Bob Lee@Other?[2J  im Chat\n"));

    // Replaces the record of node 12 by one with an ended process. The file with the callers is
    // still there, but they vanish with their bridge, and the column shrinks back to 6.
    add_record(12, "Network", "chat", gone_pid());
    EXPECT_EQ(call(50, Language::English), crlf("Node  Name    Activity\n"
                                                "   3  J\x81rgen  chat\n"));
}

TEST_F(MenuFunctionTest, TimeShowsMinutesOnlineAndLeft) {
    // 300'000 ms are 5 minutes, which leaves 55 of the 60 the caller began with.
    clock.advance_ms(5 * 60 * 1000);
    EXPECT_EQ(call(14, Language::English), crlf("Time online: 5 min, time left: 55 min\n"));
    EXPECT_EQ(call(14, Language::German), crlf("Onlinezeit: 5 Min., Restzeit: 55 Min.\n"));
}

TEST_F(MenuFunctionTest, PagingTheSysopLogsAndTellsTheCaller) {
    ::testing::internal::CaptureStderr();
    std::string english = call(11, Language::English);
    // Ends the capture, so the log checked below comes from the English call alone.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(english, crlf("The sysop has been paged.\n"));
    EXPECT_EQ(call(11, Language::German), crlf("Der Sysop wurde gerufen.\n"));
    // The log has the name in its code page 437 byte, just as the caller values hold it.
    EXPECT_NE(log.find("node 3: the caller J\x81rgen pages the sysop\n"), std::string::npos) << log;
}

TEST_F(MenuFunctionTest, NodeValuesShowNodeNameAndTheWholeSpeed) {
    EXPECT_EQ(call(53, Language::English), crlf("Node: 3\nName: J\x81rgen\nSpeed: 115200 bps\n"));
    EXPECT_EQ(call(53, Language::German),
              crlf("Node: 3\nName: J\x81rgen\nGeschwindigkeit: 115200 bps\n"));
}

// Doesn't use call(), as the point is how several outputs in one run follow each other. After "#"
// the cursor stands within a line, so the first screen begins with a newline; the second finds the
// line already ended and adds no empty one.
TEST_F(MenuFunctionTest, HostScreensStartOnALineOfTheirOwn) {
    connection->sent.clear();
    body = [](Host& h) {
        h.print_text("#");
        h.menu_function(14, " ");
        h.menu_function(53, " ");
    };
    host->run_extension(extension, {"e"});
    host->flush_output();
    EXPECT_EQ(connection->sent, crlf("#\nTime online: 0 min, time left: 60 min\n"
                                     "Node: 3\nName: J\x81rgen\nSpeed: 115200 bps\n"));
}

}  // namespace
}  // namespace torvel
