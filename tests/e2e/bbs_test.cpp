// torvel-bbs as callers meet it: real TCP connections on 127.0.0.1, the
// server and its node processes sharing the test's drop directory.
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

using Terminal = TelnetCaller::Terminal;

// Telnet's IAC byte. It opens a command, and sent twice it stands for one data byte 255, so the
// raw input further down needs it in both roles.
constexpr char kIac = '\xFF';

class Bbs : public BbsFixture {
public:
    // Hides the fixture's start() to give it a default of two nodes. The call inside must stay
    // qualified: a plain start(options) would pick this method again and recurse without end.
    void start(const std::vector<std::string>& options = {"--nodes", "2"}) { BbsFixture::start(options); }
    // Takes the process id from the fourth line of the node's record. The loop steps past three
    // newlines and leaves `at` on the byte after the third: in "a\nb\nc\n123\n" it goes 2, 4, 6,
    // and the number is read from offset 6.
    pid_t node_pid(int node) const {
        std::string record = read_file(node_file("torvel.nd", node));
        std::size_t line = 0, at = 0;
        while (line < 3 && (at = record.find('\n', at)) != std::string::npos) ++at, ++line;
        // atoi stops at the first byte that is no digit, here the line's end, and gives 0 when no
        // number stands there.
        return static_cast<pid_t>(std::atoi(record.c_str() + at));
    }
};

TEST_F(Bbs, TwoCallersLogInEnterTheChatAndSeeEachOthersTyping) {
    start();
    EXPECT_NE(server.log().find("listening on 127.0.0.1:" + std::to_string(server.port) + " with 2 nodes"),
              std::string::npos);
    // Nodes are handed out in the order of the calls: Anna, who logs in first, gets node 1 and Bob
    // node 2. The node numbers, file names and log lines below all rest on this order.
    auto anna = logged_in("Anna", true, Terminal::Utf8);
    auto bob = logged_in("Bob", false, Terminal::Cp437);
    // The same box, each in its terminal's charset.
    EXPECT_NE(anna->output().find("\xE2\x95\x94\xE2\x95\x90"), std::string::npos);
    EXPECT_NE(anna->output().find("Main menu  Node 1"), std::string::npos);
    EXPECT_NE(bob->output().find("\xC9\xCD\xCD"), std::string::npos);
    EXPECT_NE(bob->output().find("Hauptmen\x81  Node 2"), std::string::npos);
    // E2 95 begins the UTF-8 form of the double-line box characters, so finding it here would mean
    // that Bob's terminal got text meant for a UTF-8 one.
    EXPECT_EQ(bob->output().find("\xE2\x95"), std::string::npos);

    enter_chat(*anna, 1, "Anna");
    enter_chat(*bob, 2, "Bob");
    ASSERT_TRUE(anna->wait_for("Bob ist auch da"));
    anna->type("hello");
    ASSERT_TRUE(bob->wait_for("hello"));
    // Bob's terminal sends one byte per letter, 81 and E1. Anna must get C3 BC and C3 9F for them,
    // while the transcript keeps the code page 437 bytes.
    bob->type("gr\x81\xE1");
    ASSERT_TRUE(anna->wait_for("gr\xC3\xBC\xC3\x9F"));
    // The whole file is compared: Bob's join line in his own language, then a speaker header,
    // because Anna's "hello" came between his join and his first key, then the text.
    EXPECT_EQ(read_file(transcript_of(drop, 2)), "\nBob ist auch da ;-) \n\n*** Bob ***\ngr\x81\xE1");

    // Escape back to the menu, then log off.
    std::size_t mark = anna->output_size();
    anna->type("\x1b");
    // The menu's prompt is already on Anna's screen from the login. Without the mark this would
    // match the old one and prove nothing about leaving the chat.
    ASSERT_TRUE(anna->wait_for("Your choice: ", 10s, mark));
    ASSERT_TRUE(bob->wait_for("...auf Line 1 hat uns grad einer verlassen..."));
    anna->type("5");
    EXPECT_TRUE(anna->wait_for("Goodbye, Anna!"));
    EXPECT_TRUE(anna->wait_closed());
    EXPECT_FALSE(files_left(1));

    EXPECT_NE(log_line("node 1: connect from 127.0.0.1:"), "") << server.log();
    EXPECT_EQ(log_line("Anna on node 1: login"), "Anna on node 1: login, English, UTF-8, terminal xterm");
    EXPECT_EQ(log_line("Bob on node 2: login"), "Bob on node 2: login, German, CP437, terminal xterm");
    EXPECT_NE(log_line("node 1: disconnect"), "");
}

TEST_F(Bbs, PortAloneListensOnLoopbackWithoutWarning) {
    // Port 0 lets the system pick a free port, so the expected line is built from the port the
    // server really got.
    start({"--nodes", "1", "--listen", ":0"});
    // The line end belongs to the pattern: without it "with 1 nodes" would pass as well.
    EXPECT_NE(server.log().find("listening on 127.0.0.1:" + std::to_string(server.port) + " with 1 node\r\n"),
              std::string::npos)
        << server.log();
    EXPECT_EQ(server.log().find("warning"), std::string::npos) << server.log();
}

TEST_F(Bbs, SysopPageShowsInTheServersLog) {
    start();
    auto anna = logged_in("Anna", true);
    enter_chat(*anna, 1, "Anna");
    anna->type("#c");
    EXPECT_TRUE(anna->wait_for("The sysop has been paged."));
    EXPECT_NE(log_line("node 1: the caller Anna pages the sysop"), "") << server.log();
}

TEST_F(Bbs, CallerBeyondTheLastLineIsToldAndClosed) {
    // With 2 nodes the line freed below is the last one; with 12 it lies among busy ones, so the
    // server has to find a gap. The larger round also takes the node numbers to two digits.
    for (int nodes : {2, 12}) {
        SCOPED_TRACE(nodes);
        // All from 127.0.0.1: no limit per address here.
        start({"--nodes", std::to_string(nodes), "--per-address", "0"});
        std::vector<std::unique_ptr<TelnetCaller>> callers;
        // Waiting for the language question before the next call fixes who sits where: callers[i]
        // is on node i + 1. The hang-up below counts on callers[1] being node 2.
        for (int i = 0; i < nodes; ++i) {
            callers.push_back(call());
            ASSERT_TRUE(callers.back()->wait_for("Sprache / Language")) << i;
        }
        auto refused = call();
        EXPECT_TRUE(refused->wait_for("All lines are busy, please call again later."));
        EXPECT_TRUE(refused->wait_closed());
        EXPECT_TRUE(server.process->wait_for(": all lines busy"));

        // A line that comes free is given to the next caller.
        std::size_t mark = server.log().size();
        callers[1]->hang_up();
        // The next call must wait for this log line. Until the server has noticed the hang-up the
        // node still counts as taken, and the new caller could be refused as one too many.
        ASSERT_NE(log_line("node 2: disconnect", mark), "");
        auto next = call();
        EXPECT_TRUE(next->wait_for("Sprache / Language"));
        // Searched from the mark, since node 2 has already logged a connect in this round, for
        // callers[1].
        EXPECT_NE(log_line("node 2: connect from", mark), "");
        callers.clear();
        next.reset();
        // Called by hand to end this round's server before the loop starts another. GoogleTest
        // calls TearDown again after the body, three times in all for the two rounds, so it has to
        // cope with the emptied `server`.
        TearDown();
        server = {};
    }
}

TEST_F(Bbs, SameNameOnAnotherNodeIsRefused) {
    start();
    auto anna = logged_in("Anna", true);
    auto second = call();
    ASSERT_TRUE(second->wait_for("Sprache / Language"));
    second->type("e");
    ASSERT_TRUE(second->wait_for("Your name: "));
    // The account's name, however it was typed, and its password.
    second->type(" anna \r");
    // Being asked for a password, and not whether to register, shows that " anna " was matched to
    // Anna's account despite the blanks and the small letter.
    ASSERT_TRUE(second->wait_for("Password: "));
    second->type(test_password("Anna") + "\r");
    // The refusal comes after the right password, so the name prompt alone does not tell a
    // stranger who is online.
    ASSERT_TRUE(second->wait_for("Anna is already online on node 1."));
    std::size_t refusal = second->output().find("Anna is already online");
    // Searched from the refusal on, because the first "Your name: " is still in the output. The
    // refused caller stays connected and may try another name.
    ASSERT_TRUE(second->wait_for("Your name: ", 10s, refusal));
    std::size_t mark = second->output_size();
    // One letter away from the name in use: the check must compare whole names, not beginnings.
    second->type("Anne\r");
    ASSERT_TRUE(second->answer_account_questions("Anne", true, mark));
    EXPECT_TRUE(second->wait_for("Your choice: ", 10s, mark));
}

TEST_F(Bbs, ConnectionClosedAtAnyMomentLeavesNoFiles) {
    // Bob takes node 1 and waits in the chat; Anna comes on node 2 each time.
    struct Row {
        const char* name;
        // Brings the caller to the moment at which the connection is cut. An ASSERT in here
        // returns from the lambda alone, so the loop below has to ask for fatal failures itself.
        std::function<void(Bbs&, TelnetCaller&)> reach;
    } rows[] = {
        {"name prompt", [](Bbs&, TelnetCaller& c) {
             ASSERT_TRUE(c.wait_for("Sprache / Language"));
             c.type("e");
             ASSERT_TRUE(c.wait_for("Your name: "));
             // No Enter follows: the connection is cut with a name half typed.
             c.type("Ann");
         }},
        {"menu", [](Bbs&, TelnetCaller& c) { ASSERT_TRUE(c.log_in("Anna", true)); }},
        {"chat", [](Bbs& t, TelnetCaller& c) {
             ASSERT_TRUE(c.log_in("Anna", true));
             t.enter_chat(c, 2, "Anna");
             c.type("half a line");
             // Waits until the unfinished line is in the transcript, so that the hang-up finds a
             // file to clean up. The second function keeps reading the caller's output between two
             // looks at the file.
             ASSERT_TRUE(eventually([&] { return read_file(transcript_of(t.drop, 2)).ends_with("half a line"); },
                                    [&c] { c.settle(20ms); }));
         }},
        {"vommsg", [](Bbs&, TelnetCaller& c) {
             ASSERT_TRUE(c.log_in("Anna", true));
             c.type("2");
             ASSERT_TRUE(c.wait_for("send msg to node: "));
             std::size_t asked = c.output_size();
             c.type("1");
             // The echo, searched for behind the prompt, shows that the node has taken the digit.
             // An earlier "1" on the screen must not count.
             ASSERT_TRUE(c.wait_for("1", 10s, asked));
         }},
        {"vommsg from the chat", [](Bbs& t, TelnetCaller& c) {
             ASSERT_TRUE(c.log_in("Anna", true));
             t.enter_chat(c, 2, "Anna");
             c.type("#+");
             ASSERT_TRUE(c.wait_for("send msg to node: "));
             std::size_t asked = c.output_size();
             // The Enter ends the question for the node and "hal" stays an unfinished message, so
             // the cut comes in the second prompt, opened from within the chat.
             c.type("1\rhal");
             ASSERT_TRUE(c.wait_for("Text :hal", 10s, asked));
         }},
    };
    // One server and one Bob serve all rows. A file left over by one round would therefore still
    // be there in the next.
    start();
    auto bob = logged_in("Bob", true);
    enter_chat(*bob, 1, "Bob");
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both marks are taken anew in each round, as the log and Bob's screen still hold the
        // disconnects and departures of the rounds before.
        std::size_t mark = server.log().size();
        std::size_t seen = bob->output_size();
        auto anna = call();
        row.reach(*this, *anna);
        // Ends the test when reach() failed. Going on would hang up at the wrong moment and report
        // misleading follow-up errors.
        if (HasFatalFailure()) return;
        anna->hang_up();
        std::string line = log_line("node 2: disconnect", mark);
        ASSERT_NE(line, "");
        // The node cleaned up after itself: the server found nothing to remove.
        EXPECT_EQ(line.find("removed"), std::string::npos) << line;
        EXPECT_FALSE(files_left(2));
        // Matches "chat" and "vommsg from the chat". In the other three rows Anna never entered
        // the chat, so Bob has no departure to see.
        if (std::string(row.name).find("chat") != std::string::npos) {
            EXPECT_TRUE(bob->wait_for("...user at line 2 left TORVEL...", 10s, seen));
        }
    }
}

TEST_F(Bbs, KilledNodeProcessIsCleanedUpByTheServer) {
    start();
    auto anna = logged_in("Anna", true);
    enter_chat(*anna, 1, "Anna");
    auto bob = logged_in("Bob", true);
    enter_chat(*bob, 2, "Bob");
    pid_t pid = node_pid(1);
    // Must hold before the kill: process id 0 would send the signal to the test's own process
    // group, and a negative one to another group or to everything within reach.
    ASSERT_GT(pid, 0);
    std::size_t seen = bob->output_size();
    ::kill(pid, SIGKILL);
    std::string line = log_line("node 1: disconnect");
    // SIGKILL cannot be caught, so the node has no chance to tidy up. Here "removed" is expected
    // in the server's line, unlike in the tests where a node leaves by itself.
    EXPECT_NE(line.find("killed by signal 9; its files removed"), std::string::npos) << line;
    EXPECT_FALSE(files_left(1));
    // Bob is told of the departure although node 1 could not take its leave.
    EXPECT_TRUE(bob->wait_for("...user at line 1 left TORVEL...", 10s, seen));
    EXPECT_TRUE(anna->wait_closed());
    // The node is free again, and nobody sees a ghost there.
    auto carl = logged_in("Carl", true);
    // Bob still holds node 2, so Carl can be on node 1 only if the server gave the dead node's
    // line out again.
    EXPECT_NE(carl->output().find("Node 1"), std::string::npos);
}

TEST_F(Bbs, SysopTimeAndLogoffReachTheCallerWithoutWaitingForAKey) {
    start();
    auto anna = logged_in("Anna", true);
    EXPECT_NE(anna->output().find("Anna, 60 minutes left."), std::string::npos);

    CommandResult who = run_bbs_command(drop, {"who"});
    EXPECT_EQ(who.status, 0);
    EXPECT_NE(who.output.find("   1  Anna"), std::string::npos) << who.output;
    EXPECT_NE(who.output.find("main menu"), std::string::npos) << who.output;

    // Adds to what is left: 60 + 15 = 75 minutes, shown to Anna when the menu is drawn again. The
    // sign makes the number a change, as "-60" does in the next test.
    CommandResult more = run_bbs_command(drop, {"time", "1", "+15"});
    EXPECT_EQ(more.status, 0) << more.output;
    std::size_t mark = anna->output_size();
    // "x" is no choice of the menu; it serves to have the screen with the remaining time drawn
    // once more.
    anna->type("x");
    EXPECT_TRUE(anna->wait_for("Anna, 75 minutes left.", 10s, mark)) << anna->output().substr(mark);

    // Both mistakes end with status 2: a node where nobody is online, and text that is no node
    // number. "13x" must be refused whole and not be read as 13.
    CommandResult nobody = run_bbs_command(drop, {"logoff", "2"});
    EXPECT_EQ(nobody.status, 2);
    EXPECT_NE(nobody.output.find("nobody is online on node 2"), std::string::npos);
    CommandResult bad = run_bbs_command(drop, {"time", "13x", "+1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("not a valid node: 13x"), std::string::npos);

    CommandResult off = run_bbs_command(drop, {"logoff", "1"});
    EXPECT_EQ(off.status, 0) << off.output;
    mark = anna->output_size();
    // Anna sits at the menu's prompt and types nothing.
    EXPECT_TRUE(anna->wait_for("The sysop has logged you off.\r\n\r\nGoodbye!", 10s, mark));
    EXPECT_TRUE(anna->wait_closed());
    // After the sysop's message the node must go straight to the goodbye and not ask for a choice
    // again.
    EXPECT_EQ(anna->output().find("Your choice", mark), std::string::npos);
    EXPECT_NE(log_line("node 1: disconnect"), "");
    EXPECT_FALSE(files_left(1));
    EXPECT_FALSE(file_exists(node_file("vosys.$$", 1)));
}

TEST_F(Bbs, CallerWhoseTimeIsUsedUpIsLoggedOff) {
    start();
    auto anna = logged_in("Anna", false);
    // Anna starts with 60 minutes, so this leaves exactly 0: the limit itself already counts as
    // used up.
    EXPECT_EQ(run_bbs_command(drop, {"time", "1", "-60"}).status, 0);
    std::size_t mark = anna->output_size();
    anna->type("x");
    EXPECT_TRUE(anna->wait_for("Deine Zeit ist um.\r\n\r\nAuf Wiedersehen!", 10s, mark)) << anna->output().substr(mark);
    EXPECT_TRUE(anna->wait_closed());
    EXPECT_EQ(anna->output().find("Deine Wahl", mark), std::string::npos);
    EXPECT_NE(log_line("node 1: disconnect"), "");
    EXPECT_FALSE(files_left(1));
}

TEST_F(Bbs, TelnetNegotiationNeverReachesTheChatAsKeys) {
    start();
    auto anna = logged_in("Anna", true, Terminal::Cp437);
    // The server's opening: it echoes and suppresses go-ahead, binary both
    // ways, and asks for window size and terminal type.
    for (const char* option : {"WILL 1", "WILL 3", "WILL 0", "DO 0", "DO 31", "DO 24"})
        EXPECT_NE(std::find(anna->negotiation().begin(), anna->negotiation().end(), option),
                  anna->negotiation().end())
            << option;
    enter_chat(*anna, 1, "Anna");
    auto bob = logged_in("Bob", true, Terminal::Cp437);
    enter_chat(*bob, 2, "Bob");
    // Taken after Bob has joined, so that the comparison at the end covers Anna's new bytes and
    // not her join line.
    std::size_t before = read_file(transcript_of(drop, 1)).size();
    // Five data bytes, a, b, c, 255 and d, wrapped in commands. The window size is 0 'd' 0 28 hex,
    // that is 100 columns by 40 rows; its 'd' would turn up as a key if the block leaked. The
    // zeros are added as single chars because a zero inside a literal would cut the string short.
    anna->send_raw(std::string("a") + kIac + "\xF1" /* NOP */ + "b" + kIac + "\xFA\x1F" + '\0' + "d" + '\0' +
                   "\x28" + kIac + "\xF0" /* window size */ + "c" + kIac + "\xFB\x18" /* WILL TTYPE */ +
                   kIac + kIac /* the byte 255 */ + "d");
    // "\xFF" and "d" are kept apart since d is a hex digit and would be read as part of the
    // escape.
    ASSERT_TRUE(bob->wait_for(std::string("abc\xFF") + "d"));
    // Bob's join made Anna's next key start a new header.
    EXPECT_EQ(read_file(transcript_of(drop, 1)).substr(before), std::string("\n*** Anna ***\nabc\xFF") + "d");
}

TEST_F(Bbs, DebianTelnetClientChats) {
    start();
    auto bob = logged_in("Bob", true);
    enter_chat(*bob, 1, "Bob");
    // The real client brings its own negotiation and terminal handling, which the scripted callers
    // of the other tests only imitate. Bob holds node 1, so Tom gets node 2.
    PtyProcess tom({"/usr/bin/telnet", "127.0.0.1", std::to_string(server.port)}, {});
    // A pseudo-terminal answers no cursor position report: the charset is asked.
    ASSERT_TRUE(tom.wait_for("Sprache / Language")) << tom.output();
    tom.write("e");
    ASSERT_TRUE(tom.wait_for("Press 1 or 2: "));
    tom.write("1");
    ASSERT_TRUE(tom.wait_for("Your name: "));
    tom.write("Tom\r");
    ASSERT_TRUE(tom.wait_for("Register as a new user? (Y/N) ")) << tom.output();
    tom.write("y");
    ASSERT_TRUE(tom.wait_for("Choose a password: "));
    tom.write(test_password("Tom") + "\r");
    ASSERT_TRUE(tom.wait_for("Password again: "));
    tom.write(test_password("Tom") + "\r");
    ASSERT_TRUE(tom.wait_for("Your choice: ")) << tom.output();
    // The UTF-8 box corner confirms what answer 1 to the charset question stands for.
    EXPECT_NE(tom.output().find("\xE2\x95\x94\xE2\x95\x90"), std::string::npos);
    tom.write("1");
    ASSERT_TRUE(wait_past_chat_start(drop, 2, "Tom", [&tom] { tom.settle(20ms); })) << tom.output();
    // Measured once the join line is stored. Nobody else has written since, so Tom's text follows
    // without a speaker header and can be compared exactly.
    std::size_t before = read_file(transcript_of(drop, 2)).size();
    tom.write("hello there");
    ASSERT_TRUE(bob->wait_for("hello there")) << bob->output();
    EXPECT_EQ(read_file(transcript_of(drop, 2)).substr(before), "hello there");
    bob->type("hi tom");
    EXPECT_TRUE(tom.wait_for("hi tom"));
    tom.write("\x1b");
    ASSERT_TRUE(tom.wait_for("returning to BBS..."));
    tom.write("5");
    EXPECT_TRUE(tom.wait_for("Goodbye, Tom!"));
    // This line is printed by the telnet client itself and shows that the server closed the
    // connection.
    EXPECT_TRUE(tom.wait_for("Connection closed by foreign host."));
    // -1 means that the process is still running. The client's own exit status does not matter
    // here.
    EXPECT_NE(tom.wait_exit(), -1);
    // rfind with position 0 can match only at the start, so this tests a prefix. The terminal type
    // after it depends on where the test runs and is left open.
    EXPECT_EQ(log_line("Tom on node 2: login").rfind("Tom on node 2: login, English, UTF-8", 0), 0u) << server.log();
    EXPECT_FALSE(files_left(2));
}

TEST_F(Bbs, StoppingTheServerEndsEveryNodeCleanly) {
    start({"--nodes", "3"});
    // The three callers are stopped in three different states: Anna in the chat, Bob at the menu
    // in German, Carl before he has chosen a language.
    auto anna = logged_in("Anna", true);
    enter_chat(*anna, 1, "Anna");
    auto bob = logged_in("Bob", false);
    auto carl = call();
    ASSERT_TRUE(carl->wait_for("Sprache / Language"));
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(), 0);
    for (auto* caller : {anna.get(), bob.get(), carl.get()}) EXPECT_TRUE(caller->wait_closed());
    // The log is copied after its last line has arrived; a copy taken earlier could miss the lines
    // checked below.
    EXPECT_TRUE(server.process->wait_for("stopped"));
    std::string log = plain(server.log());
    EXPECT_NE(log.find("stopping: ending 3 node(s)"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos);
    EXPECT_EQ(log.find("removed"), std::string::npos) << "each node left by itself\n" << log;
    for (int node = 1; node <= 3; ++node) EXPECT_FALSE(files_left(node)) << node;
    // Anna's node left the chat in the ordinary way before the connection closed, as it does after
    // Escape.
    EXPECT_NE(anna->output().find("returning to BBS..."), std::string::npos);
    // Each is told why, in the language chosen; before the choice in both.
    EXPECT_NE(anna->output().find("The BBS is shutting down.\r\nGoodbye!"), std::string::npos) << anna->output();
    EXPECT_NE(bob->output().find("Die Box wird heruntergefahren.\r\nAuf Wiedersehen!"), std::string::npos)
        << bob->output();
    EXPECT_NE(carl->output().find("The BBS is shutting down.\r\nDie Box wird heruntergefahren.\r\n"),
              std::string::npos)
        << carl->output();
    // The server has already exited, so its record is emptied before TearDown runs.
    server = {};
}

TEST_F(Bbs, IdleCallersAreWarnedAndLoggedOffInTheMenuAndInTheChat) {
    // With a limit of 4 seconds the warning names 2, so it is due after about 2 seconds without
    // input. The logins have to answer faster than that.
    start({"--nodes", "2", "--idle", "4"});
    auto bob = logged_in("Bob", true);
    enter_chat(*bob, 1, "Bob");
    auto anna = logged_in("Anna", true);
    // No marks here: Bob has been idle since before Anna's login, and his messages may have
    // arrived while she is being checked.
    for (auto* caller : {anna.get(), bob.get()}) {
        EXPECT_TRUE(caller->wait_for("*** No input: you will be logged off in 2 seconds. ***"));
        EXPECT_TRUE(caller->wait_for("*** No input for too long: logged off. ***"));
        EXPECT_TRUE(caller->wait_closed());
    }
    EXPECT_FALSE(files_left(1));
    EXPECT_FALSE(files_left(2));
}

// The last colour a screen switched to before `end`: "0" for the terminal's own.
std::string last_colour(const std::string& screen, std::size_t end = std::string::npos) {
    // rfind also accepts a match that starts exactly at `end`. For "\x1b[0;36m" the code cut out
    // is "0;36", and dropping its first two characters gives "36"; "\x1b[0m" gives "0".
    std::size_t at = screen.rfind("\x1b[0", end);
    if (at == std::string::npos) return "none";
    std::size_t m = screen.find('m', at);
    std::string code = screen.substr(at + 2, m - at - 2);
    return code == "0" ? "0" : code.substr(2);
}

TEST_F(Bbs, ColoursAreTheTerminalsOwnAfterTheChatAndAtTheDisconnect) {
    start();
    auto anna = logged_in("Anna", true);
    auto bob = logged_in("Bob", true);
    enter_chat(*anna, 1, "Anna");
    enter_chat(*bob, 2, "Bob");
    bob->type("hi");
    ASSERT_TRUE(anna->wait_for("hi"));
    EXPECT_EQ(last_colour(anna->output()), "36") << "Bob's text in node 2's colour";
    std::size_t mark = anna->output_size();
    anna->type("\x1b");
    ASSERT_TRUE(anna->wait_for("Main menu", 10s, mark));
    // Looks back from the menu's title, so it checks the colour in force when the menu was drawn
    // and not one set later.
    EXPECT_EQ(last_colour(anna->output(), anna->output().find("Main menu", mark)), "0");
    bob->type("\x1b");
    ASSERT_TRUE(bob->wait_for("Your choice: ", 10s, bob->output_size()));
    bob->type("5");
    ASSERT_TRUE(bob->wait_closed());
    EXPECT_EQ(last_colour(bob->output()), "0") << "left in its own colours";
}

TEST_F(Bbs, BackspaceErasesAndControlBytesAreStoredButNotShown) {
    start();
    auto anna = logged_in("Anna", true);
    auto bob = logged_in("Bob", true);
    enter_chat(*anna, 1, "Anna");
    enter_chat(*bob, 2, "Bob");
    std::size_t mark = bob->output_size();
    // Shift out would switch Anna's terminal to another character set.
    bob->type("ab\x08" "c\x0e\x07\x0c" "d");
    // A backspace is shown as back, blank, back, which wipes the b and leaves "acd" on the screen.
    // Nothing may stand between c and d, where three control bytes were typed.
    ASSERT_TRUE(anna->wait_for("ab\b \bcd")) << anna->output();
    EXPECT_TRUE(bob->wait_for("ab\b \bcd", 10s, mark)) << "the caller's own echo erases too";
    for (char control : {'\x0e', '\x07', '\x0c'}) {
        EXPECT_EQ(anna->output().find(control), std::string::npos);
        EXPECT_EQ(bob->output().find(control, mark), std::string::npos);
    }
    std::string stored = read_file(transcript_of(drop, 2));
    // The transcript keeps the keys as typed: a, b, 08, c, 0E, 07, 0C and d are the 8 bytes
    // compared. The literal is split because c and d would be taken as hex digits of the escapes
    // before them.
    EXPECT_EQ(stored.substr(stored.size() - 8), "ab\x08" "c\x0e\x07\x0c" "d");
}

TEST_F(Bbs, ALineModeClientsEnterAnswersOnlyTheQuestionItCameWith) {
    start();
    auto anna = logged_in("Anna", true);
    auto bob = call();
    // As from nc: each answer is sent with its line end.
    ASSERT_TRUE(bob->wait_for("Sprache / Language"));
    // One key is enough for this question. If the line end were kept for the next one, it would
    // answer the name prompt with an empty name.
    bob->type("e\r\n");
    ASSERT_TRUE(bob->wait_for("Your name: "));
    bob->type("Bob\r\n");
    ASSERT_TRUE(bob->wait_for("(Y/N) "));
    bob->type("y\r\n");
    ASSERT_TRUE(bob->wait_for("Choose a password: "));
    bob->type(test_password("Bob") + "\r\n");
    ASSERT_TRUE(bob->wait_for("Password again: "));
    bob->type(test_password("Bob") + "\r\n");
    ASSERT_TRUE(bob->wait_for("Your choice: "));

    std::size_t mark = bob->output_size();
    // The who list waits for any key, so this is where a left-over line end would do harm: it
    // would dismiss the list at once.
    bob->type("4\r\n");
    ASSERT_TRUE(bob->wait_for("Press a key to go on.", 10s, mark));
    bob->type("x\r\n");
    ASSERT_TRUE(bob->wait_for("Your choice: ", 10s, mark));
    bob->type("2\r\n");
    ASSERT_TRUE(bob->wait_for("send msg to node: ", 10s, mark));
    bob->type("1\r\n");
    ASSERT_TRUE(bob->wait_for("Text :", 10s, mark));
    // A new mark, because the menu shown after the who list already lies behind `mark` and would
    // satisfy the wait below.
    std::size_t sent = bob->output_size();
    bob->type("hallo\r\n");
    ASSERT_TRUE(bob->wait_for("Your choice: ", 10s, sent));
    bob->type("5\r\n");
    ASSERT_TRUE(bob->wait_for("Goodbye, Bob!", 10s, mark));
    // A menu after the who list and one after the message: no Enter answered another prompt.
    const std::string seen = bob->output().substr(mark);
    std::size_t menus = 0;
    for (std::size_t at = seen.find("Your choice: "); at != std::string::npos; at = seen.find("Your choice: ", at + 1))
        ++menus;
    // The login's prompt lies before `mark` and is not counted. A third one would mean that a
    // stray Enter had the menu drawn again.
    EXPECT_EQ(menus, 2u) << seen;
    EXPECT_NE(read_file(drop.file("msg.$BA")).find("hallo"), std::string::npos) << "for node 1, from node 2";
}

TEST_F(Bbs, APortInUseIsARunTimeFailureInOneLine) {
    start();
    // The second server gets its own drop directory, so the port is all the two have in conflict.
    TempDir other;
    RunResult second = run_program(
        {bin_path("torvel-bbs"), "--listen", "127.0.0.1:" + std::to_string(server.port)},
        {{"TORVEL_DROP_DIR", other.path()}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err.rfind("torvel-bbs: cannot listen on 127.0.0.1:", 0), 0u) << second.err;
    // The first line break is the last byte, so the message is exactly one line.
    EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << second.err;
}

}  // namespace
}  // namespace torvel::testing
