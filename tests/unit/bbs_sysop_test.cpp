// The sysop's commands, the server's command line and its listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbs/server.h"
#include "bbs/settings.h"
#include "bbs/sysop.h"
#include "common/drop_dir.h"
#include "host/node_record.h"
#include "tests/support/temp_dir.h"

namespace torvel::bbs {
namespace {

pid_t finished_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class BbsSysop : public ::testing::Test {
protected:
    void SetUp() override {
        publish_node_record(drop, {1, "J\x81rgen", 38400, "chat", ::getpid(), 1'700'000'000, false});
        publish_node_record(drop, {2, "Ghost", 38400, "main menu", finished_process(), 1'700'000'000, false});
    }
    testing::TempDir dir;
    DropDir drop{dir.path()};
};

TEST_F(BbsSysop, CommandFilesForALoggedInCaller) {
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string content;
        std::string said;
    } rows[] = {
        {"more time", {"time", "1", "+15"}, "+\n15\n", "gets 15 more minutes"},
        {"less time", {"time", "1", "-5"}, "-\n5\n", "loses 5 minutes"},
        {"log off", {"logoff", "1"}, "l\n0\n", "is logged off"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        SysopOutcome outcome = run_sysop_command(drop, row.words, true);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(testing::read_file(dir.file("vosys.$$A")), row.content);
        EXPECT_EQ(outcome.output, "node 1 (J\xC3\xBCrgen) " + row.said + " within a second\n");
        // As the caller's host takes it.
        EXPECT_TRUE(drop.remove(dir.file("vosys.$$A")));
    }
}

TEST_F(BbsSysop, BadCommandsAreRefusedAndWriteNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string said;
    } rows[] = {
        {"node 0", {"logoff", "0"}, "not a valid node: 0"},
        {"node 192", {"time", "192", "+5"},
         "not a valid node: 192 (torvel-bbs's own lines are 1 to 12; door nodes may be 1 to 191)"},
        {"door node nobody is on", {"logoff", "13"}, "nobody is online on node 13"},
        {"not a number", {"logoff", "one"}, "not a valid node: one"},
        {"negative node", {"logoff", "-1"}, "not a valid node: -1"},
        {"no sign", {"time", "1", "15"}, "not +MIN or -MIN"},
        {"zero minutes", {"time", "1", "+0"}, "not +MIN or -MIN"},
        {"too many minutes", {"time", "1", "+1441"}, "not +MIN or -MIN"},
        {"missing amount", {"time", "1"}, "usage: torvel-bbs time NODE +MIN|-MIN"},
        {"extra word", {"logoff", "1", "now"}, "usage: torvel-bbs logoff NODE"},
        {"nobody there", {"logoff", "3"}, "nobody is online on node 3"},
        {"stale record", {"time", "2", "+5"}, "nobody is online on node 2"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        SysopOutcome outcome = run_sysop_command(drop, row.words, true);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find(row.said), std::string::npos) << outcome.output;
    }
    for (const char* letter : {"A", "B", "C", "M", "@"})
        EXPECT_FALSE(testing::file_exists(dir.file(std::string("vosys.$$") + letter)));
}

TEST_F(BbsSysop, SecondCommandWaitsUntilTheFirstIsApplied) {
    ASSERT_EQ(run_sysop_command(drop, {"logoff", "1"}, true).status, 0);
    SysopOutcome second = run_sysop_command(drop, {"time", "1", "+5"}, true);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.output,
              "a command is already waiting for node 1; try again in a second\n");
    // The log-off is still there for the caller's host to take.
    EXPECT_EQ(testing::read_file(dir.file("vosys.$$A")), "l\n0\n");
    // Once vosget has taken it, the next one is written.
    ASSERT_TRUE(drop.remove(dir.file("vosys.$$A")));
    EXPECT_EQ(run_sysop_command(drop, {"time", "1", "+5"}, true).status, 0);
    EXPECT_EQ(testing::read_file(dir.file("vosys.$$A")), "+\n5\n");
}

TEST_F(BbsSysop, RecordBytesNeverReachTheSysopsTerminalRaw) {
    publish_node_record(drop, {3, "\x1b[2JJ\x81rgen\x07", 38400, "chat\x1b]0;x", ::getpid(), 1'700'000'000, false});
    struct Row {
        const char* name;
        bool utf8;
        std::string line_start;
    } rows[] = {
        {"UTF-8 locale", true, "   3  ?[2JJ\xC3\xBCrgen?" + std::string(20, ' ') + "chat?]0;x"},
        {"other locale", false, "   3  ?[2JJ?rgen?" + std::string(20, ' ') + "chat?]0;x"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string who = run_sysop_command(drop, {"who"}, row.utf8).output;
        EXPECT_EQ(who.find('\x1b'), std::string::npos);
        EXPECT_EQ(who.find('\x07'), std::string::npos);
        EXPECT_NE(who.find("\n" + row.line_start), std::string::npos) << who;
        if (!row.utf8) {
            for (unsigned char c : who) EXPECT_LT(c, 0x80) << who;
            EXPECT_NE(who.find("   1  J?rgen "), std::string::npos) << who;
        }
        SysopOutcome told = run_sysop_command(drop, {"logoff", "3"}, row.utf8);
        EXPECT_EQ(told.output.find('\x1b'), std::string::npos) << told.output;
        drop.remove(dir.file("vosys.$$C"));
    }
}

TEST_F(BbsSysop, WhoListsEveryNodeAndMarksStaleOnes) {
    SysopOutcome outcome = run_sysop_command(drop, {"who"}, true);
    EXPECT_EQ(outcome.status, 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = outcome.output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(outcome.output.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << outcome.output;
    EXPECT_EQ(lines[0].rfind("Node  Name", 0), 0u);
    EXPECT_EQ(lines[1].rfind("   1  J\xC3\xBCrgen" + std::string(25, ' ') + "chat", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].find("stale"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("   2  Ghost", 0), 0u);
    EXPECT_NE(lines[2].find("main menu"), std::string::npos);
    EXPECT_NE(lines[2].find("stale"), std::string::npos);

    testing::TempDir empty;
    EXPECT_EQ(run_sysop_command(DropDir(empty.path()), {"who"}, true).output, "Nobody is online.\n");
}

TEST(BbsCommandLine, OptionsAndCommands) {
    using Kind = BbsCommand::Kind;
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
        EXPECT_EQ(command.settings.host, row.host);
        EXPECT_EQ(command.settings.port, row.port);
        EXPECT_EQ(command.settings.nodes, row.nodes);
        EXPECT_EQ(command.settings.idle_limit_ms, row.idle_ms);
    }
    BbsCommand time = parse_bbs_command({"torvel-bbs", "time", "3", "-5"});
    EXPECT_EQ(time.words, (std::vector<std::string>{"time", "3", "-5"}));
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
