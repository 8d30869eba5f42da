// torvel-bbs under a caller who means harm or a sysop who looks away: a log
// nobody reads, a server and its nodes killed outright and started again,
// one address taking every line or calling again and again.
#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/piped_process.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

using Terminal = TelnetCaller::Terminal;

// Both languages at once, as the caller is turned away before the language question. The tests
// wait for the two lines as one piece.
constexpr std::string_view kTooMany =
    "Too many connections from your address.\r\nZu viele Verbindungen von deiner Adresse.\r\n";

// The stat file reads "pid (name) state ...". The name may itself hold spaces and brackets, so the
// last ')' is the one that ends it: in "42 (a) b) Z 1" the state stands two characters after the
// second bracket. Text without a ')' counts as no zombie.
bool is_zombie(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// The node processes of a killed server become this process's children and
// stay zombies until it reaps them, as under an init that reaps late or never.
class OrphansKeptUnreaped {
public:
    // Orphans go to the nearest subreaper among their ancestors at the moment their parent dies,
    // so this object must exist before the server is killed.
    OrphansKeptUnreaped() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Killing a zombie again does nothing, and its pid cannot have been given to another process,
    // since only the waitpid here releases it. The subreaper role is given up last, once the
    // orphans are reaped.
    ~OrphansKeptUnreaped() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The member hides the system call of the same name, which is why the calls in this class are
    // written ::kill.
    void kill(pid_t pid) {
        pids_.push_back(pid);
        ::kill(pid, SIGKILL);
    }

private:
    std::vector<pid_t> pids_;
};

// A connection from 127.0.0.2: another address than the callers' 127.0.0.1.
class OtherAddress {
public:
    // Does not throw or report: a failed step leaves connected_ false, and greeted() then answers
    // false.
    explicit OtherAddress(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        // The sum is made in host byte order, 0x7f000001 + 1 = 0x7f000002, and only then
        // converted. The source port stays 0, so the kernel picks a free one at bind.
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        // The order matters: bind fixes the source address, which connect would otherwise choose
        // by itself.
        connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~OtherAddress() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    OtherAddress(const OtherAddress&) = delete;
    OtherAddress& operator=(const OtherAddress&) = delete;

    // The BBS's greeting came, telnet negotiation and all.
    bool greeted() {
        // What arrives is gathered in received_ and searched as a whole, so a greeting split over
        // two reads is still found.
        return connected_ && read_until([this] { return received_.find("TORVEL-BBS") != std::string::npos; },
                                        [this](int left_ms) {
                                            pollfd p{fd_, POLLIN, 0};
                                            // A timeout or an error ends the reading, and so does
                                            // a recv of 0, which means that the other side has
                                            // closed.
                                            if (::poll(&p, 1, left_ms) <= 0) return false;
                                            char buffer[1024];
                                            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
                                            if (got <= 0) return false;
                                            received_.append(buffer, static_cast<std::size_t>(got));
                                            return true;
                                        },
                                        10s);
    }
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

// The helpers are public because the tables of lambdas in the tests reach them through a BbsLimits
// reference.
class BbsLimits : public BbsFixture {
public:
    // The pid is on the fourth line of the node's record: the loop steps past three newlines, and
    // atoi reads from there to the end of the digits. Ask while the node is logged in, when its
    // record exists.
    pid_t node_pid(int node) const {
        std::string record = read_file(node_file("torvel.nd", node));
        std::size_t line = 0, at = 0;
        while (line < 3 && (at = record.find('\n', at)) != std::string::npos) ++at, ++line;
        return static_cast<pid_t>(std::atoi(record.c_str() + at));
    }
    // The server killed outright: its nodes go on, or are killed by the test.
    void kill_server() {
        // SIGKILL cannot be caught, so the server gets no chance to tidy up its node files.
        // Waiting for the exit keeps the old server from overlapping with a restarted one.
        server.process->signal(SIGKILL);
        ASSERT_NE(server.process->wait_exit(), -1);
    }
    void wait_zombie(pid_t pid) {
        // A signal is delivered some time after kill returns, so the state is polled, with 10 ms
        // between looks.
        ASSERT_TRUE(eventually([pid] { return is_zombie(pid); }, [] { ::usleep(10'000); })) << pid;
    }
    void restart(const std::vector<std::string>& options) {
        // The old server's state is dropped first, so nothing of it is carried into the new start.
        server = {};
        start(options);
    }
    void expect_refused(TelnetCaller& caller) {
        EXPECT_TRUE(caller.wait_for(kTooMany)) << caller.output();
        // The check for the missing greeting comes after the close, when no more output can
        // follow.
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_EQ(caller.output().find("TORVEL-BBS"), std::string::npos) << "no node for it";
    }
    // A call that hangs up at the first question; returns once the server has seen it end.
    void hang_up_at_the_login() {
        // Taken before the call, so that the disconnect of an earlier call is not found in its
        // place.
        std::size_t mark = server.log().size();
        auto caller = call();
        ASSERT_TRUE(caller->wait_for("Sprache / Language"));
        caller->hang_up();
        ASSERT_NE(log_line("disconnect (127.0.0.1:", mark), "") << server.log();
    }
};

// --- the log ---------------------------------------------------------------

// The log lines in `log` but for the notices of dropped ones, whose counts add up in `dropped`.
std::vector<std::string> log_lines(const std::string& log, std::uint64_t& dropped) {
    // Takes both "(1 log line dropped)" and "(12 log lines dropped)"; the count is the first
    // group.
    static const std::regex kNotice(R"(\((\d+) log lines? dropped\)$)");
    std::vector<std::string> lines;
    // Reset on each call, so a log that is read again from its start is not counted twice.
    dropped = 0;
    std::size_t at = 0;
    // Only text ended by a newline counts as a line: "a\n(3 log lines dropped)\nb" gives the one
    // line "a" and 3 dropped, and "b" waits for a later call.
    for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = log.substr(at, end - at);
        // A log read through a terminal ends its lines in CR LF, one read through a pipe in LF
        // alone.
        if (line.ends_with('\r')) line.pop_back();
        std::smatch count;
        if (std::regex_search(line, count, kNotice))
            dropped += std::stoull(count[1]);
        else
            lines.push_back(line);
    }
    return lines;
}

// A caller who logs in and leaves; false when the BBS kept it waiting.
bool call_and_leave(int port) {
    // Waits for the connection to close, so calls made in a row do not overlap.
    TelnetCaller caller(port);
    if (!caller.log_in("Caller", true)) return false;
    caller.type("5");
    return caller.wait_closed();
}

// While nobody reads the log: a new caller is answered at once, and the node logs in and out.
void expect_served_while_nobody_reads(int port) {
    TelnetCaller late(port);
    // The short limit is the point here: a server stuck in a write to its log would not get round
    // to greeting.
    EXPECT_TRUE(late.wait_for("TORVEL-BBS", 1s)) << "the server answers at once";
    EXPECT_TRUE(late.log_in("Late", true)) << late.output();
    late.type("5");
    EXPECT_TRUE(late.wait_closed());
}

// Once the log is read again from `read_again` on: the dropped lines are
// said, every line is whole, and each one is in the log or counted: four
// at the start, and a connect, a name and a disconnect for each of `calls`.
template <typename ReadMore>
void expect_every_line_logged_or_counted(const std::string& log, std::size_t read_again, int calls,
                                         ReadMore read_more) {
    // Twelve calls give 4 + 3 * 12 = 40 lines, whether they were written or only counted.
    const std::size_t expected = 4 + 3 * static_cast<std::size_t>(calls);
    std::uint64_t dropped = 0;
    auto counted = [&] { return log_lines(log, dropped).size() + dropped; };
    // Waits for at least the expected number; the exact comparison that follows also catches a
    // line that was both logged and counted, or logged twice.
    eventually([&] { return counted() >= expected; }, read_more);
    EXPECT_EQ(counted(), expected) << dropped << " dropped\n" << log;
    // Without a dropped line the log was never really blocked, and the test would have shown
    // nothing.
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(log.find(" log lines dropped)", read_again), std::string::npos) << log.substr(read_again);
    static const std::regex kStamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d (info|warning|error|debug) +\S.*)");
    // The whole line must match, so a remainder that lost its time stamp or level to a broken
    // write fails. Notices are not among these lines.
    for (const std::string& line : log_lines(log, dropped)) EXPECT_TRUE(std::regex_match(line, kStamped)) << line;
}

TEST(BbsLog, ALogPipeNobodyReadsHoldsUpNeitherTheServerNorItsNodes) {
    TempDir drop;
    // One page of pipe: a few dozen calls fill it.
    PipedProcess server({bin_path("torvel-bbs"), "--listen", "127.0.0.1:0", "--nodes", "4", "--per-address", "0"},
                        {{"TORVEL_DROP_DIR", drop.path()}}, 4096);
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    ASSERT_TRUE(server.wait_for(marker)) << server.output();
    // Waits for the end of the line that holds the port; otherwise half of the digits could be
    // read as a smaller port.
    ASSERT_TRUE(server.wait_for("\n", 10s, server.output().find(marker)));
    const int port = std::atoi(server.output().c_str() + server.output().find(marker) + marker.size());
    ASSERT_GT(port, 0);

    // From here on nobody reads the log until the pipe has been full a while.
    const int full = server.pipe_size() - 256;
    int calls = 0;
    // The bound of 500 ends the loop if the pipe never fills, and the next check then says so.
    for (; server.unread() < full && calls < 500; ++calls) ASSERT_TRUE(call_and_leave(port)) << "call " << calls;
    ASSERT_GE(server.unread(), full) << calls << " calls";
    // Ten more calls against a full pipe, so that there are lines to drop. They go on with the
    // same counter, as the sum at the end needs every call.
    for (int more = 0; more < 10; ++more, ++calls) ASSERT_TRUE(call_and_leave(port)) << "call " << calls;
    expect_served_while_nobody_reads(port);

    // Taken before the drain, so all that was waiting in the pipe lies after this mark.
    const std::size_t read_again = server.output().size();
    server.drain();
    ASSERT_TRUE(call_and_leave(port));
    // The two extra calls are the late caller and the one made after the drain.
    expect_every_line_logged_or_counted(server.output(), read_again, calls + 2,
                                        [&] { server.wait_for("\n", 100ms, server.output().size()); });
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(BbsLimits, TheServersTerminalHeldWithCtrlSHoldsUpNeitherTheServerNorItsNodes) {
    start({"--nodes", "4", "--per-address", "0"});
    // Ctrl-S makes the terminal hold back its output until Ctrl-Q, sent below as 0x11.
    server.process->write("\x13");
    int calls = 0;
    for (; calls < 10; ++calls) ASSERT_TRUE(call_and_leave(server.port)) << "call " << calls;
    expect_served_while_nobody_reads(server.port);

    // Takes in what came out before the hold, so the mark that follows separates it from what
    // comes after the release.
    server.process->drain();
    const std::size_t read_again = server.log().size();
    server.process->write("\x11");
    ASSERT_TRUE(call_and_leave(server.port));
    expect_every_line_logged_or_counted(server.log(), read_again, calls + 2,
                                        [&] { server.process->wait_for("\n", 100ms, server.log().size()); });
    // Nothing got out while the terminal was held: the count comes first.
    std::uint64_t dropped = 0;
    // Only the first line after the mark is looked at. It must be a notice: log_lines then returns
    // no line and a count above 0.
    EXPECT_TRUE(log_lines(server.log().substr(read_again, server.log().find('\n', read_again) + 1 - read_again),
                          dropped)
                    .empty() &&
                dropped > 0)
        << server.log().substr(read_again);
}

// --- ghosts of a killed server ------------------------------------------------

TEST_F(BbsLimits, KilledServerAndNodesRestartedAtOnceLeaveNoGhost) {
    // Declared first and so destroyed last: the zombies remain until the callers of this test are
    // gone.
    OrphansKeptUnreaped orphans;
    start({"--nodes", "3"});
    auto ghost = logged_in("G0", true);
    enter_chat(*ghost, 1, "G0");
    auto xena = logged_in("Xena", true);
    // Read now, because the restarted server removes the records they come from.
    const pid_t pids[] = {node_pid(1), node_pid(2)};
    kill_server();
    for (pid_t pid : pids) orphans.kill(pid);
    // A zombie's pid still exists, so a restarted server that merely asks whether the process is
    // there would take it for a living node.
    for (pid_t pid : pids) wait_zombie(pid);
    // Makes sure there is something to sweep; without it the checks after the restart could pass
    // for nothing.
    ASSERT_TRUE(files_left(1));

    restart({"--nodes", "3"});
    EXPECT_FALSE(files_left(1));
    EXPECT_FALSE(files_left(2));
    EXPECT_NE(log_line("G0 on node 1: process " + std::to_string(pids[0])).find(" is gone; its files removed"),
              std::string::npos)
        << server.log();

    // Dora gets node 1 and Carl node 2, the nodes of G0 and Xena, so both are free again.
    auto dora = logged_in("Dora", true);
    EXPECT_NE(dora->output().find("Main menu  Node 1"), std::string::npos) << dora->output();
    enter_chat(*dora, 1, "Dora");
    auto carl = logged_in("Carl", true);
    EXPECT_NE(carl->output().find("Main menu  Node 2"), std::string::npos) << carl->output();
    enter_chat(*carl, 2, "Carl");
    // Node by node: G0 would have come before Dora.
    ASSERT_TRUE(carl->wait_for("*** Dora is in Chat"));
    // Means something only after Dora's line has come, since G0 on the lower node would have been
    // listed ahead of her.
    EXPECT_EQ(carl->output().find("G0 is in Chat"), std::string::npos) << plain(carl->output());
}

TEST_F(BbsLimits, ANodeThatOutlivedItsServerIsSweptOnceItIsGone) {
    OrphansKeptUnreaped orphans;
    start({"--nodes", "2"});
    auto ghost = logged_in("G0", true);
    enter_chat(*ghost, 1, "G0");
    const pid_t pid = node_pid(1);
    // Only the server dies here. The node of G0 runs on, and its files must survive the restart.
    kill_server();

    restart({"--nodes", "2"});
    EXPECT_TRUE(files_left(1)) << "G0 is still on";
    auto anna = logged_in("Anna", true);
    // Node 1 is still taken, so Anna gets the second and last node.
    EXPECT_NE(anna->output().find("Main menu  Node 2"), std::string::npos) << anna->output();

    orphans.kill(pid);
    wait_zombie(pid);
    // Nobody takes the node meanwhile: the server finds it gone by itself.
    EXPECT_NE(log_line("G0 on node 1: process " + std::to_string(pid)).find(" is gone; its files removed"),
              std::string::npos)
        << server.log();
    EXPECT_FALSE(files_left(1));
    // Bob's getting node 1 shows that the line itself was given back, not just the files removed.
    auto bob = logged_in("Bob", true);
    EXPECT_NE(bob->output().find("Main menu  Node 1"), std::string::npos) << bob->output();
}

// --- one address ------------------------------------------------------------

TEST_F(BbsLimits, ConnectionsFromOneAddressAreLimited) {
    struct Row {
        const char* per_address;
        int served;
        std::string_view told;
    } rows[] = {
        {"3", 3, kTooMany},
        {"1", 1, kTooMany},
        {"0", 4, "All lines are busy, please call again later."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.per_address);
        start({"--nodes", "4", "--per-address", row.per_address});
        // Holds the connections open; a caller destroyed early would give its line back.
        std::vector<std::unique_ptr<TelnetCaller>> callers;
        for (int i = 0; i < row.served; ++i) {
            callers.push_back(call());
            // Each call is seen through to its first question before the next starts, so the extra
            // one is surely the last to arrive.
            ASSERT_TRUE(callers.back()->wait_for("Sprache / Language")) << i;
        }
        std::size_t mark = server.log().size();
        auto one_more = call();
        EXPECT_TRUE(one_more->wait_for(row.told)) << one_more->output();
        EXPECT_TRUE(one_more->wait_closed());
        EXPECT_EQ(one_more->output().find("TORVEL-BBS"), std::string::npos) << "no node for it";
        if (row.told == kTooMany) {
            EXPECT_TRUE(server.process->wait_for(
                ": refused, already " + std::string(row.per_address) + " connections from 127.0.0.1\r\n", 10s, mark))
                << server.log();
            // Another address has lines of its own.
            OtherAddress other(server.port);
            EXPECT_TRUE(other.greeted()) << other.received();
            const std::string connect = log_line("connect from 127.0.0.2:", mark);
            EXPECT_NE(connect, "");
            EXPECT_EQ(connect.find("refused"), std::string::npos) << connect;
            // A line given back lets the next call from the address in.
            mark = server.log().size();
            callers.front()->hang_up();
            // The next call must wait for this line, or it could arrive while the old connection
            // still counts.
            ASSERT_NE(log_line("node 1: disconnect", mark), "");
            auto next = call();
            EXPECT_TRUE(next->wait_for("Sprache / Language")) << next->output();
        }
        // The callers go before their server. TearDown is called by hand to end the row, and the
        // test framework calls it again after the test, so it must cope with a server already
        // emptied.
        callers.clear();
        one_more.reset();
        TearDown();
        server = {};
    }
}

TEST_F(BbsLimits, ACallerNotThroughTheLoginInTimeIsToldAndCut) {
    struct Row {
        const char* name;
        Terminal terminal;
        std::function<void(TelnetCaller&)> reach;
        std::string told;
        // A caller who has chosen English is told in English alone; one who has chosen nothing is
        // told in both languages.
        bool german_too;
    } rows[] = {
        {"silent", Terminal::Silent, [](TelnetCaller&) {},
         "*** Login not finished within 2 seconds: disconnected. ***\r\n"
         "*** Anmeldung nicht in 2 Sekunden beendet: Verbindung getrennt. ***\r\n",
         true},
        {"at the name", Terminal::Utf8,
         [](TelnetCaller& c) {
             ASSERT_TRUE(c.wait_for("Sprache / Language"));
             c.type("e");
             ASSERT_TRUE(c.wait_for("Your name: "));
             // No return follows, so the name is begun but never sent: typing does not count as
             // finishing.
             c.type("Bo");
         },
         "*** Login not finished within 2 seconds: disconnected. ***\r\n", false},
    };
    start({"--nodes", "3", "--login-timeout", "2"});
    // In before the others' time starts: the deadline is the login's alone.
    auto anna = logged_in("Anna", true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t mark = server.log().size();
        // Taken before the call, so the time measured covers all of the server's two seconds and
        // cannot fall short of them.
        auto called = std::chrono::steady_clock::now();
        auto caller = call(row.terminal);
        row.reach(*caller);
        // A failed ASSERT inside a lambda leaves only that lambda, so the test has to stop itself
        // here.
        if (HasFatalFailure()) return;
        EXPECT_TRUE(caller->wait_for(row.told)) << caller->output();
        EXPECT_TRUE(caller->wait_closed());
        EXPECT_GE(std::chrono::steady_clock::now() - called, 2s);
        EXPECT_EQ(caller->output().find("Anmeldung") != std::string::npos, row.german_too);
        // Anna holds node 1 throughout, so each of these callers lands on node 2.
        EXPECT_NE(log_line("node 2: login not finished within 2 s (127.0.0.1:", mark), "") << server.log();
        EXPECT_NE(log_line("node 2: disconnect (127.0.0.1:", mark), "");
    }
    // Two rows of at least 2 s each have passed, so Anna has been on for longer than the login
    // limit by now.
    std::size_t mark = anna->output_size();
    anna->type("4");
    EXPECT_TRUE(anna->wait_for("Press a key to go on.", 10s, mark)) << "still on";
}

TEST_F(BbsLimits, AnAddressWhoseCallsKeepFailingIsTurnedAwayForAWhile) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::function<void(BbsLimits&)> fail_five;
    } rows[] = {
        {"hung up at the login", {"--nodes", "4"},
         [](BbsLimits& t) {
             // Four failures, then a good call, then one more failure. Were the good call counted,
             // the limit of five would be reached before the last hang-up, and the check in
             // between would find it in the log.
             for (int i = 0; i < 4; ++i) t.hang_up_at_the_login();
             // A call that got in counts for nothing.
             auto anna = t.logged_in("Anna", true);
             std::size_t mark = t.server.log().size();
             anna->type("5");
             ASSERT_TRUE(anna->wait_closed());
             // Waits until the server has dealt with the good call; only then does the missing
             // notice prove anything.
             ASSERT_NE(t.log_line("Anna on node 1: disconnect", mark), "");
             EXPECT_EQ(t.server.log().find("failed calls"), std::string::npos) << t.server.log();
             t.hang_up_at_the_login();
         }},
        {"sent away after three wrong passwords", {"--nodes", "4"},
         [](BbsLimits& t) {
             // Anna calls once beforehand, so that the guesser meets a name with a password.
             auto anna = t.logged_in("Anna", true);
             anna->type("5");
             ASSERT_TRUE(anna->wait_closed());
             // Four hang-ups and the guesser make five failures: three wrong passwords in one call
             // count once.
             for (int i = 0; i < 4; ++i) t.hang_up_at_the_login();
             auto guesser = t.call();
             ASSERT_TRUE(guesser->wait_for("Sprache / Language"));
             guesser->type("eAnna\r");
             for (int i = 0; i < 3; ++i) {
                 // Searches from the present end of the output, so that the prompt already
                 // answered is not taken for a new one.
                 ASSERT_TRUE(guesser->wait_for("Password: ", 10s, guesser->output_size()));
                 guesser->type("guess" + std::to_string(i) + "\r");
             }
             EXPECT_TRUE(guesser->wait_closed());
         }},
        {"refused and out of time", {"--nodes", "4", "--login-timeout", "1"},
         [](BbsLimits& t) {
             std::vector<std::unique_ptr<TelnetCaller>> silent;
             // All five are held open together: three get a node and run out of time, two are
             // refused for the address. Both kinds count, 3 + 2 = 5.
             for (int i = 0; i < 5; ++i) silent.push_back(t.call(Terminal::Silent));
             for (auto& caller : silent) EXPECT_TRUE(caller->wait_closed());
             int refused = 0;
             for (auto& caller : silent) refused += caller->output().find(kTooMany) != std::string::npos;
             EXPECT_EQ(refused, 2);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.options);
        row.fail_five(*this);
        // The same failures must have happened in full, or the notice checked next would be
        // missing for another reason.
        if (HasFatalFailure()) return;
        EXPECT_NE(log_line("127.0.0.1: 5 failed calls within 60 s; refused for 30 s"), "") << server.log();
        std::size_t mark = server.log().size();
        auto turned_away = call();
        expect_refused(*turned_away);
        // The caller reads the same text as for too many open connections, so only the log shows
        // which rule turned the call away.
        EXPECT_TRUE(server.process->wait_for(": refused, 127.0.0.1 is backed off for ", 10s, mark)) << server.log();
        // The back-off belongs to the one address: a call from another is still greeted while it
        // lasts.
        OtherAddress other(server.port);
        EXPECT_TRUE(other.greeted()) << other.received();
        turned_away.reset();
        TearDown();
        server = {};
    }
}

}  // namespace
}  // namespace torvel::testing
