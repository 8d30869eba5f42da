// The sysop's side of torvel-bbs over real telnet connections: time and
// log-off reported as the caller's node took them, commands nobody takes,
// the drop directory a sysop's command looked in, the server's log, and
// private messages that end with the session they were sent to.
#include <csignal>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/door_line.h"

namespace torvel::testing {
namespace {

// Files for one node end in its letter: 64 + 1 gives 'A', 64 + 3 gives 'C', so node 2's messages
// are in "msg.$AB". Only nodes 1 to 26 give a capital letter.
std::string letter_file(const TempDir& drop, const std::string& base, int node) {
    return drop.file(base + static_cast<char>(64 + node));
}

// Until `path` is gone; `wait_a_little` lets the others go on meanwhile.
bool wait_gone(const std::string& path, const std::function<void()>& wait_a_little) {
    // Gives up after ten seconds. The file is looked for once more after the loop, so one that
    // went during the last wait still counts as gone.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (file_exists(path) && std::chrono::steady_clock::now() < deadline) wait_a_little();
    return !file_exists(path);
}

// Names of the entries that begin with ".torvel-"; rfind from position 0 matches only at the start
// of a name. A directory that can't be opened gives an empty list.
std::vector<std::string> temporaries(const TempDir& drop) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(drop.path().c_str());
    while (const dirent* e = dir ? ::readdir(dir) : nullptr)
        if (std::string(e->d_name).rfind(".torvel-", 0) == 0) names.emplace_back(e->d_name);
    if (dir) ::closedir(dir);
    return names;
}

// Puts real telnet callers, sysop commands and door programs to work on one drop directory, then
// checks what each side says and which node files remain. Helpers that use ASSERT only leave
// themselves on failure, so tests look at HasFatalFailure() after them before going on.
class Moderation : public BbsFixture {
public:
    // Hides the base's start to make a single node the default, so that a lone caller is on node
    // 1.
    void start(const std::vector<std::string>& options = {"--nodes", "1"}) { BbsFixture::start(options); }
    // From the main menu's prompt back to it, a message left on the way.
    void send_message(TelnetCaller& caller, int to, const std::string& text) {
        caller.type("2");
        ASSERT_TRUE(caller.wait_for("send msg to node: "));
        caller.type(std::to_string(to) + "\r");
        ASSERT_TRUE(caller.wait_for("Text :"));
        // Taken before the text is sent: the menu prompt is already in the output from before, and
        // only a new one shows that the message was left.
        std::size_t mark = caller.output_size();
        caller.type(text + "\r");
        ASSERT_TRUE(caller.wait_for("Your choice: ", 10s, mark)) << caller.output();
    }
    // A live process that is no node of ours holds `node`, as a door would.
    std::unique_ptr<PtyProcess> holder(int node, const std::string& name) {
        // The returned process must be kept by the test for as long as the node should look held.
        // The sleep lasts 60 seconds.
        auto sleeper = std::make_unique<PtyProcess>(std::vector<std::string>{"/bin/sleep", "60"},
                                                    std::map<std::string, std::string>{});
        // The caller's name goes on the first line and the process id on the fourth. The id is
        // that of the sleep, so the node belongs to a living process which never reads its files.
        write_file(letter_file(drop, "torvel.nd", node),
                   name + "\n38400\nchat\n" + std::to_string(sleeper->pid()) + "\n1700000000\n0\n");
        return sleeper;
    }
    // One run of a program as a door on a local line (DOOR32.SYS type 0).
    int door_run(const std::string& program, int node, const std::string& name, std::string* output = nullptr) {
        // The door's own drop file gets a directory apart from the shared one, so the shared one
        // holds only what the programs themselves put there.
        TempDir work;
        write_file(work.file("DOOR32.SYS"), door32(0, 0, name, node));
        PtyProcess door({bin_path(program), "--dropfile", work.file("DOOR32.SYS"), "e"},
                        {{"TORVEL_DROP_DIR", drop.path()}});
        int status = door.wait_exit();
        // Output still unread when the program ends is collected before it is copied.
        door.drain();
        if (output) *output = door.output();
        return status;
    }
    // A pause of 20 ms on the server's process, short enough to be the step between two looks in
    // wait_gone.
    void settle_server() { server.process->settle(20ms); }
};

TEST_F(Moderation, TimeAndLogOffReachTheCallerWhereverTheCallerIsAndAreReported) {
    using Reach = std::function<void(Moderation&, TelnetCaller&)>;
    // Nothing to do: logged_in already leaves the caller at the main menu.
    const Reach menu = [](Moderation&, TelnetCaller&) {};
    const Reach chat = [](Moderation& t, TelnetCaller& c) { t.enter_chat(c, 1, "Anna"); };
    const Reach node_question = [](Moderation&, TelnetCaller& c) {
        c.type("2");
        ASSERT_TRUE(c.wait_for("send msg to node: "));
    };
    // The minutes left all count from 60 at login: +15 leaves 75, -5 leaves 55 and +1 leaves 61. A
    // change of one is reported as "minute", the others as "minutes". Each row logs in anew, so no
    // row starts from the time another one left.
    struct Row {
        const char* place;
        Reach reach;
        std::vector<std::string> words;
        std::string report;
        std::string logged;  // the node's line in the server's log
    } rows[] = {
        {"main menu prompt", menu, {"logoff", "1"}, "node 1 (Anna) logged off\n", "node 1: Anna logged off by the sysop"},
        {"chat", chat, {"logoff", "1"}, "node 1 (Anna) logged off\n", "node 1: Anna logged off by the sysop"},
        {"vommsg's node question", node_question, {"logoff", "1"}, "node 1 (Anna) logged off\n",
         "node 1: Anna logged off by the sysop"},
        {"main menu prompt", menu, {"time", "1", "+15"}, "node 1 (Anna) got 15 more minutes\n",
         "node 1: time changed by +15 minutes for Anna, 75 left"},
        {"chat", chat, {"time", "1", "-5"}, "node 1 (Anna) lost 5 minutes\n",
         "node 1: time changed by -5 minutes for Anna, 55 left"},
        {"vommsg's node question", node_question, {"time", "1", "+1"}, "node 1 (Anna) got 1 more minute\n",
         "node 1: time changed by +1 minute for Anna, 61 left"},
    };
    start();
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.place) + ": " + row.words[0]);
        std::size_t mark = server.log().size();
        auto anna = logged_in("Anna");
        row.reach(*this, *anna);
        if (HasFatalFailure()) return;
        // Only output after this point can be the answer to the sysop's command.
        std::size_t seen = anna->output_size();
        CommandResult told = run_bbs_command(drop, row.words);
        EXPECT_EQ(told.status, 0) << told.output;
        EXPECT_EQ(told.output, row.report);
        // No wait is needed here: the command returns after the node has taken its file, so it
        // must be gone already.
        EXPECT_FALSE(file_exists(letter_file(drop, "vosys.$$", 1)));
        EXPECT_NE(log_line(row.logged, mark), "") << server.log().substr(mark);
        if (row.words[0] == "logoff") {
            // Over by the time the sysop is told so.
            EXPECT_FALSE(file_exists(letter_file(drop, "torvel.nd", 1)));
            EXPECT_TRUE(anna->wait_for("The sysop has logged you off.", 10s, seen)) << anna->output().substr(seen);
            EXPECT_TRUE(anna->wait_closed());
        } else {
            // A change of time leaves the session running, so the node file stays and the test has
            // to hang up itself.
            EXPECT_TRUE(file_exists(letter_file(drop, "torvel.nd", 1)));
            EXPECT_FALSE(anna->closed());
            anna->hang_up();
        }
        // Reached by both branches. The next row needs node 1 free again, and this waits for the
        // end of the call.
        EXPECT_NE(log_line("Anna on node 1: disconnect (127.0.0.1:", mark), "")
            << server.log().substr(mark);
    }
}

TEST_F(Moderation, CommandThatNoNodeTakesIsTakenBackAndSaysSo) {
    // The server has nodes 1 and 2, so node 3 is held by a process it does not run.
    start({"--nodes", "2"});
    auto ghost = holder(3, "Ghost");
    for (const auto& words : std::vector<std::vector<std::string>>{{"time", "3", "+5"}, {"logoff", "3"}}) {
        SCOPED_TRACE(words[0]);
        CommandResult told = run_bbs_command(drop, words);
        // Status 1 means that somebody holds the node but did not answer; a node with nobody on it
        // gives 2.
        EXPECT_EQ(told.status, 1);
        EXPECT_EQ(told.output, "torvel-bbs: node 3 (Ghost) did not answer; nothing was changed\n");
        // A command left lying here could reach whoever reads node 3's files next, long after the
        // sysop was told that nothing changed.
        EXPECT_FALSE(file_exists(letter_file(drop, "vosys.$$", 3)));
        EXPECT_TRUE(temporaries(drop).empty());
    }
    // The holder is untouched.
    EXPECT_TRUE(file_exists(letter_file(drop, "torvel.nd", 3)));
    // Signal 0 is not delivered; kill only reports whether the process exists.
    EXPECT_EQ(::kill(ghost->pid(), 0), 0);
}

TEST_F(Moderation, MessageToACallerWhoLeavesIsNotShownToTheNextCaller) {
    struct Row {
        const char* leaves;
        std::function<void(Moderation&, TelnetCaller&)> leave;
    } rows[] = {
        {"hang-up", [](Moderation&, TelnetCaller& c) { c.hang_up(); }},
        {"log off from the menu", [](Moderation&, TelnetCaller& c) { c.type("5"); }},
        {"the sysop's log-off",
         [](Moderation& t, TelnetCaller&) { EXPECT_EQ(run_bbs_command(t.drop, {"logoff", "2"}).status, 0); }},
    };
    start({"--nodes", "2"});
    // Bob stays on node 1 throughout, which leaves node 2 as the only place for Anna and then for
    // Carl. The test depends on both getting the same node.
    auto bob = logged_in("Bob");
    const std::string message = letter_file(drop, "msg.$A", 2);
    for (auto& row : rows) {
        SCOPED_TRACE(row.leaves);
        std::size_t mark = server.log().size();
        auto anna = logged_in("Anna");
        ASSERT_NE(anna->output().find("Node 2"), std::string::npos);
        send_message(*bob, 2, "for Anna only");
        if (HasFatalFailure()) return;
        // Kept while her session lasts.
        settle_server();
        EXPECT_TRUE(file_exists(message));
        row.leave(*this, *anna);
        // The disconnect line counts the dropped message, and the file must be gone by the time
        // that line is logged. Should the line never come, the search in the empty text fails too.
        EXPECT_NE(log_line("Anna on node 2: disconnect", mark).find("1 unread message dropped"), std::string::npos)
            << server.log().substr(mark);
        EXPECT_FALSE(file_exists(message));

        auto carl = logged_in("Carl");
        EXPECT_NE(carl->output().find("Node 2"), std::string::npos);
        // Carl is checked twice: the login must not announce a message, and asking for messages
        // must not bring up Anna's.
        EXPECT_EQ(carl->output().find("Messages are waiting"), std::string::npos);
        std::size_t seen = carl->output_size();
        carl->type("3");
        EXPECT_TRUE(carl->wait_for("No messages are waiting for you.", 10s, seen));
        EXPECT_EQ(carl->output().find("for Anna only"), std::string::npos);
        carl->hang_up();
        // Node 2 has to be free before the next round, or its Anna would not be put there.
        ASSERT_NE(log_line("Carl on node 2: disconnect", mark), "");
    }
}

TEST_F(Moderation, MessageToANodeWithoutASessionLeavesNoFileBehind) {
    start({"--nodes", "2"});
    auto door = holder(3, "Door");
    // Node 9's last door run was Dora's: her next run tells whether it is her.
    ASSERT_EQ(door_run("vogmsg", 9, "Dora"), 0);
    auto anna = logged_in("Anna");
    // The expected log lines name node 1 as the sender.
    ASSERT_NE(anna->output().find("Node 1"), std::string::npos);
    std::size_t mark = server.log().size();
    // The order matters. Nodes 3 and 9 get theirs first, so once the messages to 2 and 7 are gone,
    // the server has had its chance at the earlier two and left them. Node 2 is the server's own
    // but empty; node 7 is beyond its two nodes and has no door.
    for (int to : {3, 9, 2, 7}) {
        send_message(*anna, to, "hello node " + std::to_string(to));
        if (HasFatalFailure()) return;
    }
    for (int to : {2, 7}) {
        SCOPED_TRACE(to);
        EXPECT_TRUE(wait_gone(letter_file(drop, "msg.$A", to), [this] { settle_server(); }));
        EXPECT_NE(log_line("node " + std::to_string(to) + ": message from node 1 dropped: nobody is on node " +
                               std::to_string(to),
                           mark),
                  "");
    }
    // Sent before those were swept away: a live process's node and a door's keep theirs.
    EXPECT_TRUE(file_exists(letter_file(drop, "msg.$A", 3)));
    EXPECT_TRUE(file_exists(letter_file(drop, "msg.$A", 9)));
}

TEST_F(Moderation, SysopCommandsSayWhenNoServerUsesTheirDropDirectory) {
    // The whole output is compared below, so both texts carry the exact directory. It tells a
    // sysop with a wrong TORVEL_DROP_DIR where the command looked.
    const std::string no_server = "no torvel-bbs runs with drop directory " + drop.path() + " (TORVEL_DROP_DIR)\n";
    const std::string nobody =
        "nobody is online on node 3 (looked in " + drop.path() + "; no torvel-bbs runs there)\n";
    // Run for three states that must look alike to the sysop: no server yet, one that was killed
    // and one that stopped in order.
    auto expect_no_server = [&](const char* when, const std::string& listed) {
        SCOPED_TRACE(when);
        CommandResult who = run_bbs_command(drop, {"who"});
        EXPECT_EQ(who.status, 0);
        EXPECT_EQ(who.output, listed + no_server);
        for (const auto& words : std::vector<std::vector<std::string>>{{"time", "3", "+5"}, {"logoff", "3"}}) {
            CommandResult refused = run_bbs_command(drop, words);
            // Refused at once with status 2, as there is nobody to wait for, and no command file
            // is left behind.
            EXPECT_EQ(refused.status, 2);
            EXPECT_EQ(refused.output, "torvel-bbs: " + nobody);
        }
        EXPECT_FALSE(file_exists(letter_file(drop, "vosys.$$", 3)));
    };
    expect_no_server("never started", "Nobody is online.\n");
    {
        // A door's caller is listed all the same.
        auto door = holder(4, "Dora");
        // The list comes from the node files, so it works without a server, and the note about the
        // missing server is added to it. The node file is removed afterwards because the later
        // checks expect an empty list.
        CommandResult who = run_bbs_command(drop, {"who"});
        EXPECT_NE(who.output.find("\n   4  Dora"), std::string::npos) << who.output;
        EXPECT_NE(who.output.find(no_server), std::string::npos) << who.output;
        ::unlink(letter_file(drop, "torvel.nd", 4).c_str());
    }

    start();
    CommandResult served = run_bbs_command(drop, {"who"});
    // With a server running, the same commands leave out the directory and the note.
    EXPECT_EQ(served.output, "Nobody is online.\n");
    CommandResult refused = run_bbs_command(drop, {"logoff", "3"});
    EXPECT_EQ(refused.output, "torvel-bbs: nobody is online on node 3\n");
    // SIGKILL cannot be caught, so the server has no chance to remove its run file. Waiting for
    // the exit also reaps the process; until then its id would still exist.
    server.process->signal(SIGKILL);
    server.process->wait_exit();
    expect_no_server("killed: its run file is stale", "Nobody is online.\n");

    // A new server has to start in spite of the run file left by the killed one.
    start();
    // Stops the server the regular way in the middle of the test. GoogleTest calls TearDown again
    // after the body, so `server` is emptied first.
    TearDown();
    server = {};
    expect_no_server("stopped", "Nobody is online.\n");
}

TEST_F(Moderation, ServerSaysWhereItsDropDirectoryIsAndKeepsItToItself) {
    start();
    EXPECT_EQ(log_line("drop directory "), "drop directory " + drop.path());
    // Its process, when that started, and where it listens.
    std::string run = read_file(drop.file("torvel-bbs.run"));
    // If there is no newline at all, `first` is npos and `first + 1` wraps to 0, so the second
    // search fails as well and one assertion covers both.
    std::size_t first = run.find('\n'), second_line = run.find('\n', first + 1);
    ASSERT_NE(second_line, std::string::npos) << run;
    EXPECT_EQ(run.substr(0, first), std::to_string(server.process->pid()));
    // `second_line` is the place of the second newline: after "4711\n100\n" it is 8, and the
    // address starts at 9. Nothing may follow the address but its newline.
    EXPECT_EQ(run.substr(second_line + 1), "127.0.0.1:" + std::to_string(server.port) + "\n");

    // A second server in the same drop directory would hand out the same nodes.
    PtyProcess second({bin_path("torvel-bbs"), "--listen", "127.0.0.1:0"}, {{"TORVEL_DROP_DIR", drop.path()}});
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_NE(second.output().find("another torvel-bbs (process " + std::to_string(server.process->pid()) +
                                   ", listening on 127.0.0.1:" + std::to_string(server.port) +
                                   ") uses drop directory " + drop.path()),
              std::string::npos)
        << second.output();
    // The refused server must leave the first one's entry as it was, or commands would lose the
    // server that still runs.
    EXPECT_EQ(read_file(drop.file("torvel-bbs.run")), run);

    TearDown();
    EXPECT_FALSE(file_exists(drop.file("torvel-bbs.run")));
    server = {};
}

// No server is started here. The door programs alone must notice, from one run to the next, that
// node 3 has another caller.
TEST_F(Moderation, DoorRunOfAnotherCallerDoesNotGetWhatWasLeftForTheOneBefore) {
    auto leave_message = [&](const std::string& text) {
        auto carl = start_program("vommsg", drop, {1, "Carl", true});
        ASSERT_TRUE(carl->wait_for("send msg to node: "));
        carl->write("3\r");
        ASSERT_TRUE(carl->wait_for("Text :"));
        carl->write(text + "\r");
        ASSERT_EQ(carl->wait_exit(), 0);
    };
    std::string shown;
    // Makes Anna the last known caller of node 3 before anything is left there.
    ASSERT_EQ(door_run("vogmsg", 3, "Anna"), 0);
    leave_message("for Anna");
    ASSERT_EQ(door_run("vogmsg", 3, "Anna", &shown), 0);
    EXPECT_NE(shown.find("for Anna"), std::string::npos) << "the same caller, back in a later run\n" << shown;

    leave_message("for Anna, later");
    // A log-off the sysop meant for Anna, never taken.
    write_file(letter_file(drop, "vosys.$$", 3), "l\n0\n");
    // Bert's first run is vosget, which reads sysop commands, so a log-off taken by mistake would
    // show in its status. This one run must clear both the command and the message, though it is
    // not the program that shows messages.
    EXPECT_EQ(door_run("vosget", 3, "Bert"), 0) << "Bert is not logged off";
    EXPECT_FALSE(file_exists(letter_file(drop, "msg.$A", 3)));
    EXPECT_FALSE(file_exists(letter_file(drop, "vosys.$$", 3)));

    leave_message("for Bert");
    // Bert is now node 3's known caller, so a message left after his first run must survive until
    // this one. The last check makes sure that clearing took Anna's message and not merely her
    // turn to read it.
    ASSERT_EQ(door_run("vogmsg", 3, "Bert", &shown), 0);
    EXPECT_NE(shown.find("for Bert"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("for Anna"), std::string::npos) << shown;
}

}  // namespace
}  // namespace torvel::testing
