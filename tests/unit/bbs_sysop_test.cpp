// The sysop's commands, the server's run file, what a session owns in the
// drop directory, the server's command line and its listener.
#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bbs/run_file.h"
#include "bbs/server.h"
#include "bbs/settings.h"
#include "bbs/sysop.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"
#include "host/node/node_record.h"
#include "host/door/session_files.h"
#include "tests/support/temp_dir.h"

namespace torvel::bbs {
namespace {

// Runs the sysop's commands, the run file, the session files, the command line and the loopback
// check against real files in temporary directories. The fixture publishes one live node record,
// one stale one and a run file, then calls run_sysop_command, while a FakeNode thread may answer
// through the same directory. What the two sides share is the command file and the node record, so
// the order in which these appear and vanish decides each outcome. The function below yields the
// id of a child that has ended, which the tests put into records that must count as stale.
pid_t finished_process() {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio flushing that the child inherited, so buffered test
    // output is not printed twice.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for, so its id does not even name a zombie any more; an unreaped
    // child would still look like an existing process.
    return pid;
}

// Files whose name begins with `prefix`, in the directory.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened leaves `d` null, so the loop ends at once and the result
    // is empty. rfind with position 0 matches at the start of the name only.
    while (const dirent* e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.emplace_back(e->d_name);
    if (d) ::closedir(d);
    return names;
}

// Stands in for the caller's host on a node: once the command file is
// there it takes it, as vosget does, and on a log-off ends the session
// (removes the record) unless told to stay. `leave_instead` ends the
// session without taking the file.
class FakeNode {
public:
    // Take and TakeAndStay both read and remove the command file; they differ only for a log-off,
    // where Take also removes the node record. A time command such as "+\n15\n" leaves the record
    // in place either way.
    enum class Does { Take, TakeAndStay, LeaveInstead };
    // The thread keeps a reference to `drop`, so the DropDir must outlive this object. Polling
    // begins as soon as the object exists, before the command has been written.
    FakeNode(const DropDir& drop, int node, Does does)
        : thread_([this, &drop, node, does] { serve(drop, node, does); }) {}
    // The flag releases a thread that never saw a command; without it the join would wait for
    // ever. Joining here also keeps the thread from using members that are being destroyed.
    ~FakeNode() {
        stop_ = true;
        thread_.join();
    }
    // What it took; only once the command has returned.
    const std::string& taken() const { return taken_; }

private:
    void serve(const DropDir& drop, int node, Does does) {
        // The last character of the name stands for the node: 64 + 1 is 'A' for node 1, and 64 +
        // 12 is 'L' for node 12.
        const std::string path = drop.file("vosys.$$") + static_cast<char>(64 + node);
        while (!stop_ && !testing::file_exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (stop_) return;
        // The command file stays where it is in this case, so the command under test has to notice
        // the missing record and take its own file back.
        if (does == Does::LeaveInstead) {
            remove_node_record(drop, node);
            return;
        }
        // The content is stored before the file is removed, because the removal is what the
        // waiting command can see. Once that command returns, the test may read what was taken.
        taken_ = testing::read_file(path);
        drop.remove(path);
        // The record goes after the file, so a log-off is seen as taken first and as carried out
        // second. Only content beginning with "l" ends the session.
        if (does == Does::Take && taken_.rfind("l", 0) == 0) remove_node_record(drop, node);
    }

    // Set by the test's thread and read by the polling one, hence atomic.
    std::atomic<bool> stop_{false};
    std::string taken_;
    // Declared last because members are initialised in this order: the thread uses `stop_` and
    // `taken_` from its first moment.
    std::thread thread_;
};

// Gives each test its own drop directory with node 1 online, node 2 stale and a server that counts
// as running, because the run file names the test process itself.
class BbsSysop : public ::testing::Test {
protected:
    void SetUp() override {
        publish_jurgen();
        // Node 2's record names a process that has ended, so it is listed as stale and commands to
        // it are refused as if nobody were there.
        publish_node_record(drop, {2, "Ghost", 38400, "main menu", finished_process(), 1'700'000'000, false});
        // A server runs here.
        publish_server_run(drop, {::getpid(), process_start_ticks(::getpid()), "127.0.0.1:2323"});
    }
    void publish_jurgen() {
        // The test process stands for the caller's host, so the record stays live for the whole
        // test. Process id and start time are stored together, so a later process with the same id
        // can be told apart.
        publish_node_record(drop, {1, "J\x81rgen", 38400, "chat", ::getpid(), 1'700'000'000, false,
                                   process_start_ticks(::getpid())});
    }
    // Rows in which nobody answers pass short waits here, as the command would otherwise use up
    // the full default wait before giving up.
    SysopOutcome run(const std::vector<std::string>& words, std::int64_t answer_wait_ms = kAnswerWaitMs,
                     std::int64_t end_wait_ms = kSessionEndWaitMs, bool utf8 = true) {
        SysopOptions options;
        options.utf8 = utf8;
        options.answer_wait_ms = answer_wait_ms;
        options.session_end_wait_ms = end_wait_ms;
        return run_sysop_command(drop, words, options);
    }
    bool command_waiting(char letter = 'A') const {
        return testing::file_exists(dir.file(std::string("vosys.$$") + letter));
    }
    // Temporary names of publishing or taking back, none of which may stay.
    std::vector<std::string> temporaries() const { return names_starting(dir.path(), ".torvel-"); }

    // `dir` comes before `drop`, which is built from its path, and is destroyed after it.
    testing::TempDir dir;
    DropDir drop{dir.path()};
};

TEST_F(BbsSysop, CommandIsReportedOnceTheNodeHasTakenIt) {
    // `content` is the exact command file: a sign or "l" on the first line, the amount on the
    // second. "+15" becomes "+\n15\n", and a log-off carries the amount 0. The rows with one
    // minute check the singular wording.
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string content;
        std::string said;
    } rows[] = {
        {"more time", {"time", "1", "+15"}, "+\n15\n", "got 15 more minutes"},
        {"one more minute", {"time", "1", "+1"}, "+\n1\n", "got 1 more minute"},
        {"less time", {"time", "1", "-5"}, "-\n5\n", "lost 5 minutes"},
        {"one minute less", {"time", "1", "-1"}, "-\n1\n", "lost 1 minute"},
        {"log off", {"logoff", "1"}, "l\n0\n", "logged off"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Published anew for each row, as a node that takes a log-off removes the record and a
        // following row would find nobody online.
        publish_jurgen();
        SysopOutcome outcome;
        std::string taken;
        {
            // The node lives only in this block: its thread has been joined before the files are
            // checked, so it cannot change them during the checks.
            FakeNode node(drop, 1, FakeNode::Does::Take);
            outcome = run(row.words);
            taken = node.taken();
        }
        EXPECT_EQ(outcome.status, 0);
        // The record holds the u umlaut as the single byte 0x81; with `utf8` set the sysop sees it
        // as the two bytes C3 BC.
        EXPECT_EQ(outcome.output, "node 1 (J\xC3\xBCrgen) " + row.said + "\n");
        EXPECT_EQ(taken, row.content);
        EXPECT_FALSE(command_waiting());
    }
    EXPECT_TRUE(temporaries().empty());
}

// Status 1 stands for a command that was valid and written but did not have its effect; a refusal
// before anything is written gives 2. In each row the command file must be gone afterwards,
// whoever removed it.
TEST_F(BbsSysop, CommandNotTakenIsTakenBackAndSaysSo) {
    struct Row {
        const char* name;
        std::vector<std::string> words;
        // nullopt starts no node at all, so the command waits until its time is up.
        std::optional<FakeNode::Does> node;
        std::string said;
    } rows[] = {
        {"no answer to more time", {"time", "1", "+15"}, std::nullopt, "did not answer; nothing was changed"},
        {"no answer to a log-off", {"logoff", "1"}, std::nullopt, "did not answer; nothing was changed"},
        {"caller left first", {"time", "1", "-5"}, FakeNode::Does::LeaveInstead,
         "left before taking it; nothing was changed"},
        {"log-off taken, session stays", {"logoff", "1"}, FakeNode::Does::TakeAndStay,
         "took the log-off but is still online"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row in which the caller leaves removes the record, so the next one needs it back.
        publish_jurgen();
        SysopOutcome outcome;
        {
            std::optional<FakeNode> node;
            // Built in place, since a FakeNode can be neither copied nor moved: it holds an
            // atomic, and its thread has captured `this`.
            if (row.node) node.emplace(drop, 1, *row.node);
            // 300 ms for the answer and 300 ms for the end of the session. The rows without a node
            // use up the first wait, the node that stays online uses up the second.
            outcome = run(row.words, 300, 300);
        }
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "node 1 (J\xC3\xBCrgen) " + row.said + "\n");
        EXPECT_FALSE(command_waiting());
        // The message is evaluated only when the check fails, that is when there is a name for
        // front() to return.
        EXPECT_TRUE(temporaries().empty()) << temporaries().front();
    }
}

// Taking back goes by the identity of the file and not by its path: between publishing and
// withdrawing, the node may have taken the command and another one may have been put under the
// same name.
TEST_F(BbsSysop, TakingBackLeavesAFileThatIsNotOursAlone) {
    const std::string path = dir.file("vosys.$$A");
    struct Row {
        const char* name;
        bool replaced;  // someone else's file is there now
        bool gone;      // the node took ours
        Withdrawal expected;
    } rows[] = {
        {"still ours", false, false, Withdrawal::Withdrawn},
        {"taken meanwhile", false, true, Withdrawal::Taken},
        {"taken, and another command is there", true, true, Withdrawal::Taken},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(drop.publish(path, "+\n5\n"));
        // Noted while the file is surely ours; the steps below may remove it or put another in its
        // place.
        auto ours = identify(path);
        ASSERT_TRUE(ours);
        if (row.gone) { ASSERT_TRUE(drop.remove(path)); }
        if (row.replaced) { ASSERT_TRUE(drop.publish(path, "l\n0\n")); }
        EXPECT_EQ(withdraw_command(drop, path, *ours), row.expected);
        // A missing file reads as an empty string, so the first two rows expect "". In the third
        // the other sysop's log-off must still be there, byte for byte.
        EXPECT_EQ(testing::read_file(path), row.replaced ? "l\n0\n" : "");
        // Clears away the foreign command that the last row leaves behind; in the other rows there
        // is nothing left to remove.
        drop.remove(path);
        EXPECT_TRUE(temporaries().empty());
    }
}

TEST_F(BbsSysop, BadCommandsAreRefusedAndWriteNothing) {
    // The rows cover node numbers, amounts, word counts and nodes without a caller. Node 13 is a
    // valid door node and so gets "nobody is online", while 192 is past the highest node and is
    // refused as a number.
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string said;
    } rows[] = {
        {"node 0", {"logoff", "0"}, "not a valid node: 0"},
        {"node 192", {"time", "192", "+5"},
         "not a valid node: 192 (torvel-bbs's own lines are 1 to 12; door nodes may be 1 to 191)"},
        {"door node nobody is on", {"logoff", "13"}, "nobody is online on node 13\n"},
        {"not a number", {"logoff", "one"}, "not a valid node: one"},
        {"negative node", {"logoff", "-1"}, "not a valid node: -1"},
        {"no sign", {"time", "1", "15"}, "not +MIN or -MIN"},
        {"zero minutes", {"time", "1", "+0"}, "not +MIN or -MIN"},
        {"too many minutes", {"time", "1", "+1441"}, "not +MIN or -MIN"},
        {"missing amount", {"time", "1"}, "usage: torvel-bbs time NODE +MIN|-MIN"},
        {"extra word", {"logoff", "1", "now"}, "usage: torvel-bbs logoff NODE"},
        {"nobody there", {"logoff", "3"}, "nobody is online on node 3\n"},
        {"stale record", {"time", "2", "+5"}, "nobody is online on node 2\n"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        SysopOutcome outcome = run(row.words);
        EXPECT_EQ(outcome.status, 2);
        // Some rows give only the beginning of the message, so this looks for a part and does not
        // compare the whole.
        EXPECT_NE(outcome.output.find(row.said), std::string::npos) << outcome.output;
        // The first line break must also be the last character, which means the refusal is exactly
        // one line.
        EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << "one line";
    }
    // The letters belong to nodes the rows tried: 'A' to 'C' are nodes 1 to 3, 'M' is 64 + 13, and
    // '@' is 64 + 0, the name node 0 would have had.
    for (char letter : {'A', 'B', 'C', 'M', '@'}) EXPECT_FALSE(command_waiting(letter));
    EXPECT_FALSE(testing::file_exists(dir.file("torvel.lck")));
}

TEST_F(BbsSysop, SecondCommandIsRefusedWhileTheFirstWaits) {
    // Written by hand, with no FakeNode to take it, so it is certainly still waiting when the
    // second command looks.
    ASSERT_TRUE(drop.publish(dir.file("vosys.$$A"), "l\n0\n"));
    SysopOutcome second = run({"time", "1", "+5"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.output, "a command is already waiting for node 1; try again in a second\n");
    // The log-off is still there for the caller's host to take.
    EXPECT_EQ(testing::read_file(dir.file("vosys.$$A")), "l\n0\n");
}

// Without a live server `who` still lists the nodes and returns 0, adding a line about the
// directory; `time` and `logoff` for an empty node say where they looked. Both help a sysop whose
// terminal points at the wrong directory.
TEST_F(BbsSysop, DropDirectoryWithoutAServerIsNamed) {
    const std::string server_file = dir.file(kRunFileName);
    const std::string no_server = "no torvel-bbs runs with drop directory " + dir.path() + " (TORVEL_DROP_DIR)\n";
    struct Row {
        const char* name;
        // The raw content of the run file, or nullopt for no file. The row with a reused process
        // id names a running process but a start time one tick off, so it must not pass for the
        // server.
        std::optional<std::string> run_file;
        bool server_runs;
    } rows[] = {
        {"live server", format_server_run({::getpid(), process_start_ticks(::getpid()), "127.0.0.1:2323"}), true},
        {"no run file", std::nullopt, false},
        {"server gone", format_server_run({finished_process(), 0, "127.0.0.1:2323"}), false},
        {"process id reused", format_server_run({::getpid(), process_start_ticks(::getpid()) + 1, ":2323"}), false},
        {"not a run file", std::string("hello\n"), false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes away the run file of SetUp or of the row before, so that the row without one
        // really has none.
        drop.remove(server_file);
        if (row.run_file) { ASSERT_TRUE(drop.publish(server_file, *row.run_file)); }
        SysopOutcome who = run({"who"});
        EXPECT_EQ(who.status, 0);
        EXPECT_NE(who.output.find("   1  J\xC3\xBCrgen"), std::string::npos) << who.output;
        // Compares two truths: the notice must be present exactly when no server runs, so the live
        // row also checks that it is absent.
        EXPECT_EQ(who.output.find(no_server) != std::string::npos, !row.server_runs) << who.output;
        for (const auto& words : std::vector<std::vector<std::string>>{{"logoff", "3"}, {"time", "3", "+5"}}) {
            SysopOutcome refused = run(words);
            EXPECT_EQ(refused.status, 2);
            EXPECT_EQ(refused.output, "nobody is online on node 3" +
                                          (row.server_runs ? std::string()
                                                           : " (looked in " + dir.path() + "; no torvel-bbs runs there)") +
                                          "\n");
        }
    }
    EXPECT_FALSE(command_waiting('C'));
    // Named as the sysop's terminal named it.
    testing::TempDir empty;
    SysopOptions options;
    // Replaces the text in parentheses after the directory, which otherwise reads TORVEL_DROP_DIR.
    options.drop_named_by = "TORVEL_DROP_DIR is not set";
    EXPECT_EQ(run_sysop_command(DropDir(empty.path()), {"who"}, options).output,
              "Nobody is online.\nno torvel-bbs runs with drop directory " + empty.path() +
                  " (TORVEL_DROP_DIR is not set)\n");
}

TEST(BbsRunFile, ReadBackOnlyWhenWhole) {
    struct Row {
        const char* name;
        std::string text;
        bool parsed;
    } rows[] = {
        {"whole", "123\n456\n127.0.0.1:2323\n", true},
        {"no start time known", "123\n0\n[::1]:23\n", true},
        {"cut short", "123\n456\n127.0.0.1:23", false},
        {"two lines", "123\n456\n", false},
        {"pid not a number", "12x\n456\n:23\n", false},
        {"pid 0", "0\n456\n:23\n", false},
        {"empty", "", false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto run = parse_server_run(row.text);
        ASSERT_EQ(run.has_value(), row.parsed);
        // Formatting what was parsed must give the same text again, so no field is lost or changed
        // on the way, including a start time of 0.
        if (run) { EXPECT_EQ(format_server_run(*run), row.text); }
    }
}

TEST(BbsRunFile, RemovedOnlyByItsOwnServer) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    ASSERT_TRUE(publish_server_run(drop, {::getpid(), process_start_ticks(::getpid()), "127.0.0.1:2323"}));
    // A process id other than the one in the file must leave the file alone, so a server that is
    // ending cannot remove the entry of another.
    remove_server_run(drop, ::getpid() + 1);
    // Fatal on failure, since the next line dereferences the result.
    ASSERT_TRUE(live_server_run(drop));
    EXPECT_EQ(live_server_run(drop)->listen, "127.0.0.1:2323");
    remove_server_run(drop, ::getpid());
    EXPECT_FALSE(testing::file_exists(dir.file(kRunFileName)));
}

// After "msg.$" come exactly two letters, the sender's and then the recipient's. Names that are
// shorter, longer or begin differently are not messages, and "msg.$CA" is from node 3, not for it.
TEST(SessionFiles, MessagesForANodeAreFoundByTheRecipientsLetter) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    // The literal is split before "C" because a hex escape takes every hex digit that follows, and
    // C is one. The byte 0xBF is 191, the letter of node 127 (64 + 127), so senders may lie beyond
    // node 12.
    for (const char* name : {"msg.$AC", "msg.$LC", "msg.$\xBF" "C", "msg.$CA", "msg.$AB", "msg.$A", "msg.$ACX",
                             "xmsg.$AC", "msg.$AL", "msg.$A\xC0"})
        testing::write_file(dir.file(name), "Anna\nhi\n");
    EXPECT_EQ(messages_for_node(drop, 3),
              (std::vector<std::string>{dir.file("msg.$AC"), dir.file("msg.$LC"), dir.file("msg.$\xBF" "C")}));
    // Nodes 1 to 12 only: "\xC0" is node 128's letter.
    EXPECT_EQ(nodes_with_messages(drop), (std::vector<int>{1, 2, 3, 12}));
    // The removed paths are returned, three here. The checks below make sure that a message from
    // node 3 and a name that is too long have survived.
    EXPECT_EQ(remove_messages_for_node(drop, 3).size(), 3u);
    EXPECT_TRUE(messages_for_node(drop, 3).empty());
    EXPECT_TRUE(testing::file_exists(dir.file("msg.$CA")));
    EXPECT_TRUE(testing::file_exists(dir.file("msg.$ACX")));
}

// begin_door_run compares the new caller with the last one noted for the node, ignoring case but
// over the whole name, so "Annabel" is not "Anna". For someone else, waiting messages and a
// waiting command are dropped, lest they reach the wrong caller.
TEST(SessionFiles, DoorRunOfAnotherCallerDropsWhatWasLeftForTheOneBefore) {
    struct Row {
        const char* name;
        std::optional<std::string> last;  // the node's last caller
        std::string caller;
        bool kept;
    } rows[] = {
        {"first run on the node", std::nullopt, "Anna", true},
        {"same caller back", "Anna", "Anna", true},
        {"same caller, other case", "ANNA", "Anna", true},
        {"another caller", "Anna", "Bert", false},
        {"a longer name", "Anna", "Annabel", false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        DropDir drop(dir.path());
        if (row.last) { ASSERT_TRUE(drop.publish(last_caller_path(drop, 3), *row.last + "\n")); }
        testing::write_file(dir.file("msg.$AC"), "Carl\nhi\n");
        testing::write_file(dir.file("vosys.$$C"), "+\n5\n");
        // Addressed to node 4, so it has to stay whoever comes to node 3.
        testing::write_file(dir.file("msg.$AD"), "Carl\nfor node 4\n");
        begin_door_run(drop, 3, row.caller);
        EXPECT_EQ(testing::file_exists(dir.file("msg.$AC")), row.kept);
        EXPECT_EQ(testing::file_exists(dir.file("vosys.$$C")), row.kept);
        EXPECT_TRUE(testing::file_exists(dir.file("msg.$AD")));
        // A returning caller leaves the noted name as it was: with "ANNA" noted and "Anna"
        // calling, "ANNA" remains. On a first run or a change of caller the new name is noted.
        EXPECT_EQ(last_caller(drop, 3), row.kept && row.last ? *row.last : row.caller);
    }
}

TEST_F(BbsSysop, RecordBytesNeverReachTheSysopsTerminalRaw) {
    // Name and activity carry terminal control sequences: ESC [2J clears a screen, ESC ]0; begins
    // a window title, and 0x07 is the bell. Each control byte must come out as "?", with the
    // harmless rest left readable.
    publish_node_record(drop, {3, "\x1b[2JJ\x81rgen\x07", 38400, "chat\x1b]0;x", ::getpid(), 1'700'000'000, false});
    struct Row {
        const char* name;
        bool utf8;
        // The name column is 31 characters wide, counted in characters and not bytes: 11 for
        // "?[2JJ\xC3\xBCrgen?" plus 20 blanks, although the umlaut takes two bytes.
        std::string line_start;
    } rows[] = {
        {"UTF-8 locale", true, "   3  ?[2JJ\xC3\xBCrgen?" + std::string(20, ' ') + "chat?]0;x"},
        {"other locale", false, "   3  ?[2JJ?rgen?" + std::string(20, ' ') + "chat?]0;x"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string who = run({"who"}, kAnswerWaitMs, kSessionEndWaitMs, row.utf8).output;
        EXPECT_EQ(who.find('\x1b'), std::string::npos);
        EXPECT_EQ(who.find('\x07'), std::string::npos);
        EXPECT_NE(who.find("\n" + row.line_start), std::string::npos) << who;
        if (!row.utf8) {
            // Without UTF-8 the output has to be pure ASCII, so the umlaut becomes "?" as well.
            for (unsigned char c : who) EXPECT_LT(c, 0x80) << who;
            EXPECT_NE(who.find("   1  J?rgen "), std::string::npos) << who;
        }
        // Nobody answers on node 3, so short waits end it with status 1. What matters is that the
        // name in this message is cleaned just as in the table.
        SysopOutcome told = run({"logoff", "3"}, 50, 50, row.utf8);
        EXPECT_EQ(told.status, 1);
        EXPECT_EQ(told.output.rfind("node 3 (?[2JJ", 0), 0u) << told.output;
        EXPECT_EQ(told.output.find('\x1b'), std::string::npos) << told.output;
    }
}

TEST_F(BbsSysop, WhoListsEveryNodeAndMarksStaleOnes) {
    SysopOutcome outcome = run({"who"});
    EXPECT_EQ(outcome.status, 0);
    std::vector<std::string> lines;
    // Collects the text before each line break; anything after the last break would be left out.
    for (std::size_t at = 0, end; (end = outcome.output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(outcome.output.substr(at, end - at));
    // The heading and two nodes. SetUp's live run file means no further line about a missing
    // server.
    ASSERT_EQ(lines.size(), 3u) << outcome.output;
    EXPECT_EQ(lines[0].rfind("Node  Name", 0), 0u);
    EXPECT_EQ(lines[1].rfind("   1  J\xC3\xBCrgen" + std::string(25, ' ') + "chat", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].find("stale"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("   2  Ghost", 0), 0u);
    EXPECT_NE(lines[2].find("main menu"), std::string::npos);
    EXPECT_NE(lines[2].find("stale"), std::string::npos);
}

// The callers on other boards follow the table on the bridge's node, safe
// for the sysop's terminal as the records are; none while the bridge is gone.
TEST_F(BbsSysop, WhoListsTheNetworksCallersAfterTheNodes) {
    // The first line names the bridge's node, and each further line is one caller as name@board.
    // The ESC in the second name tests the cleaning of these rows.
    ASSERT_TRUE(drop.publish(drop_file_path(drop, DropFile::Network), "node 12\nAnna@Board\nJ\x81rgen\x1b@Far\n"));
    const struct {
        const char* name;
        bool utf8;
        std::string jurgen;
    } rows[] = {{"UTF-8 locale", true, "J\xC3\xBCrgen?@Far"}, {"other locale", false, "J?rgen?@Far"}};
    publish_node_record(drop, {12, "Network", 0, "chat", ::getpid(), 1'700'000'000, false});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string who = run({"who"}, kAnswerWaitMs, kSessionEndWaitMs, row.utf8).output;
        const std::size_t network = who.find("\n  12  Network");
        ASSERT_NE(network, std::string::npos) << who;
        // Starts the search one past the match, which itself begins with a line break; otherwise
        // only the end of the line before would be found.
        const std::string rows_after = who.substr(who.find('\n', network + 1) + 1);
        // Compares all that follows the bridge's row, so the two callers must be the last rows and
        // nothing may come after them.
        EXPECT_EQ(rows_after, "  12  Anna@Board" + std::string(21, ' ') + "network chat\n" + "  12  " + row.jurgen +
                                  std::string(20, ' ') + "network chat\n");
    }
    // The network file is still there; only the record's process has ended, and that alone must
    // hide the callers.
    publish_node_record(drop, {12, "Network", 0, "chat", finished_process(), 1'700'000'000, false});
    EXPECT_EQ(run({"who"}).output.find("network chat"), std::string::npos);
}

TEST(BbsCommandLine, OptionsAndCommands) {
    using Kind = BbsCommand::Kind;
    // Rows with an error are checked for the message only, so their other fields are fillers. "+3"
    // and " 5" are refused although C's usual number parsing would accept them. Seconds become
    // milliseconds: `--idle=5` gives 5'000.
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        Kind kind;
        std::string error;
        std::string host, port;
        int nodes;
        std::int64_t idle_ms;
    } rows[] = {
        {"defaults", {}, Kind::Serve, "", "127.0.0.1", "2323", 12, 600'000},
        {"listen and nodes", {"--listen", "0.0.0.0:0", "--nodes", "2"}, Kind::Serve, "", "0.0.0.0", "0", 2, 600'000},
        {"with =", {"--listen=[::1]:2424", "--idle=5"}, Kind::Serve, "", "::1", "2424", 12, 5'000},
        {"port alone: loopback", {"--listen", ":23"}, Kind::Serve, "", "127.0.0.1", "23", 12, 600'000},
        {"signed number", {"--nodes", "+3"}, Kind::Serve, "--nodes: from 1 to 12, not +3", "", "", 0, 0},
        {"blank before number", {"--idle", " 5"}, Kind::Serve, "--idle: seconds from 0 to 86400, not  5", "", "", 0, 0},
        {"13 nodes", {"--nodes", "13"}, Kind::Serve, "--nodes: from 1 to 12, not 13", "", "", 0, 0},
        {"0 nodes", {"--nodes", "0"}, Kind::Serve, "--nodes: from 1 to 12, not 0", "", "", 0, 0},
        {"no port", {"--listen", "localhost"}, Kind::Serve, "--listen: not ADDR:PORT: localhost", "", "", 0, 0},
        {"bad port", {"--listen", "1.2.3.4:70000"}, Kind::Serve, "--listen: not ADDR:PORT: 1.2.3.4:70000", "", "", 0, 0},
        {"bare v6", {"--listen", "::1:23"}, Kind::Serve, "--listen: not ADDR:PORT: ::1:23", "", "", 0, 0},
        {"missing value", {"--nodes"}, Kind::Serve, "--nodes needs a value", "", "", 0, 0},
        {"unknown option", {"--port", "1"}, Kind::Serve, "unknown option --port", "", "", 0, 0},
        {"unknown command", {"kick", "1"}, Kind::Serve, "unknown command kick", "", "", 0, 0},
        {"who", {"who"}, Kind::Sysop, "", "127.0.0.1", "2323", 12, 600'000},
        {"help", {"--help"}, Kind::Help, "", "127.0.0.1", "2323", 12, 600'000},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {"torvel-bbs"};
        argv.insert(argv.end(), row.argv.begin(), row.argv.end());
        BbsCommand command = parse_bbs_command(argv);
        EXPECT_EQ(command.error, row.error);
        if (!row.error.empty()) continue;
        EXPECT_EQ(command.kind, row.kind);
        // Exactly one address, so a given `--listen` takes the place of the default and is not
        // added to it.
        ASSERT_EQ(command.settings.listen.size(), 1u);
        EXPECT_EQ(command.settings.listen[0].host, row.host);
        EXPECT_EQ(command.settings.listen[0].port, row.port);
        EXPECT_EQ(command.settings.nodes, row.nodes);
        EXPECT_EQ(command.settings.idle_limit_ms, row.idle_ms);
    }
    // "-5" is an amount and not an option here, and the words are passed on with the command's
    // name first.
    BbsCommand time = parse_bbs_command({"torvel-bbs", "time", "3", "-5"});
    EXPECT_EQ(time.words, (std::vector<std::string>{"time", "3", "-5"}));
}

TEST(BbsOptions, SeveralListenAddressesAndTheOptionsOverTheFile) {
    auto hosts_and_ports = [](const BbsSettings& s) {
        std::vector<std::string> out;
        for (const ListenAddress& a : s.listen) out.push_back(a.host + " " + a.port);
        return out;
    };
    // Repeating `--listen` adds addresses in the order given, and the brackets of an IPv6 address
    // are stripped from the host.
    BbsCommand two = parse_bbs_command({"torvel-bbs", "--listen", "0.0.0.0:23", "--listen", "[::]:23"});
    EXPECT_EQ(hosts_and_ports(two.settings), (std::vector<std::string>{"0.0.0.0 23", ":: 23"}));
    ConfigValues config;
    config.listen = "127.0.0.1:2323, [::1]:2323";
    BbsSettings from_file = settings_from_config(config);
    EXPECT_EQ(hosts_and_ports(from_file), (std::vector<std::string>{"127.0.0.1 2323", "::1 2323"}));
    // One `--listen` on the command line replaces both addresses of the file; the lists are not
    // merged.
    BbsCommand over = parse_bbs_command({"torvel-bbs", "--listen", ":4000"}, from_file);
    EXPECT_EQ(hosts_and_ports(over.settings), (std::vector<std::string>{"127.0.0.1 4000"}));
    EXPECT_EQ(hosts_and_ports(parse_bbs_command({"torvel-bbs"}, from_file).settings), hosts_and_ports(from_file));
}

TEST(BbsListener, LoopbackAddressesAreToldFromOthers) {
    struct Row {
        const char* address;
        bool loopback;
    } rows[] = {
        {"127.0.0.1", true},   {"127.1.2.3", true}, {"0.0.0.0", false},           {"192.168.1.5", false},
        {"::1", true},         {"::", false},       {"::ffff:127.0.0.1", true},   {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.address);
        // Large enough for either family, and zeroed so that the fields not set below have a
        // defined value.
        sockaddr_storage storage{};
        if (std::string(row.address).find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, row.address, &v4->sin_addr), 1);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, row.address, &v6->sin6_addr), 1);
        }
        EXPECT_EQ(is_loopback_address(reinterpret_cast<sockaddr*>(&storage)), row.loopback);
    }
}

}  // namespace
}  // namespace torvel::bbs
