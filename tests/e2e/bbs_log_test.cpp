// What the sysop reads of a call: the server's log lines for it, and the
// caller history that "torvel-bbs last" lists.
#include <functional>
#include <gtest/gtest.h>
#include <regex>

#include "tests/support/bbs_fixture.h"
#include "tests/support/run.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

// Adds to the shared fixture two ways to read a log line with its time and level. The tests here
// note the log's size before a call and search from that mark, so that what an earlier call logged
// cannot match. The history is checked from outside, by running the "last" command on the same
// drop directory.
class CallLog : public BbsFixture {
public:
    // The whole line of the log at `where`, time and level included.
    std::string whole_line(std::size_t where) const {
        const std::string& log = server.log();
        // The newline at or before `where` ends the line before. In "ab\ncd\r\n" with `where` 4,
        // it is at 2, so the line starts at 3, ends before the "\r" at 5 and comes back as "cd". A
        // line with no end yet runs to the end of the log.
        std::size_t start = log.rfind('\n', where);
        start = start == std::string::npos ? 0 : start + 1;
        return log.substr(start, log.find_first_of("\r\n", where) - start);
    }
    // The line that says `what` from `from` on, once it has come, whole.
    std::string logged(const std::string& what, std::size_t from) {
        // log_line does the waiting; the second search then finds the text that has already come.
        // Without the empty check, a missing text would hand npos to whole_line.
        if (log_line(what, from).empty()) return {};
        return whole_line(server.log().find(what, from));
    }
};

TEST_F(CallLog, ACallShowsEachStepWithNodeAndNameAndLastListsIt) {
    start({"--nodes", "2"});
    std::size_t mark = server.log().size();
    auto anna = logged_in("Anna", true);
    enter_chat(*anna, 1, "Anna");
    // The menu prompt already stands in the output from the login, so only what comes after this
    // size proves the return from the chat.
    std::size_t seen = anna->output_size();
    anna->type("\x1b");
    ASSERT_TRUE(anna->wait_for("Your choice: ", 10s, seen));
    anna->type("5");
    ASSERT_TRUE(anna->wait_closed());

    // regex_match needs the whole line to fit: time with UTC offset, the padded level, then some
    // text.
    static const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d info    .+)");
    for (const std::string what :
         {"node 1: connect from 127.0.0.1:", "Anna on node 1: login, English, UTF-8",
          "Anna on node 1: entered the chat", "Anna on node 1: left the chat",
          "Anna on node 1: disconnect (127.0.0.1:"}) {
        std::string line = logged(what, mark);
        ASSERT_NE(line, "") << what << "\n" << server.log().substr(mark);
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        // In the order they happened.
        mark = server.log().find(what, mark);
    }
    EXPECT_NE(logged("Anna on node 1: disconnect", 0).find(", logged off"), std::string::npos);

    CommandResult last = run_bbs_command(drop, {"last"});
    EXPECT_EQ(last.status, 0) << last.output;
    // "[\s\S]*" also runs over newlines, which "." does not, so the call has to be the last row of
    // the listing.
    static const std::regex kCall(R"([\s\S]*\n\d{4}-\d\d-\d\d \d\d:\d\d +1  Anna +0  logged off\n)");
    EXPECT_TRUE(std::regex_match(last.output, kCall)) << last.output;
}

// A short call while the server is held up (a loaded machine): its node
// record comes and goes unseen, yet the call is listed as soon as the line
// closes, once, and the disconnect line names the caller.
TEST_F(CallLog, AShortCallTheServerDidNotWatchIsListedAndNamed) {
    start({"--nodes", "2"});
    auto anna = call();
    ASSERT_TRUE(anna->wait_for("Sprache / Language"));
    server.process->signal(SIGSTOP);
    ASSERT_TRUE(anna->log_in("Anna", true)) << anna->output();
    anna->type("5");
    EXPECT_TRUE(anna->wait_closed());
    CommandResult before = run_bbs_command(drop, {"last"});
    server.process->signal(SIGCONT);
    EXPECT_NE(before.output.find("  Anna "), std::string::npos) << before.output;
    EXPECT_NE(log_line("Anna on node 1: disconnect (127.0.0.1:"), "") << server.log();
    CommandResult after = run_bbs_command(drop, {"last"});
    EXPECT_EQ(after.output.find("  Anna "), after.output.rfind("  Anna ")) << "listed once:\n" << after.output;
}

// Each ending is said in the disconnect line and kept in the history.
TEST_F(CallLog, HowACallEndedIsLoggedAndListedNewestFirst) {
    // Each ending gets the fixture as well as the caller, because two of them are sysop commands
    // that need its drop directory.
    const struct {
        const char* ended;
        std::function<void(CallLog&, TelnetCaller&)> end;
    } rows[] = {
        {"logged off", [](CallLog&, TelnetCaller& c) { c.type("5"); }},
        {"hung up", [](CallLog&, TelnetCaller& c) { c.hang_up(); }},
        {"logged off by the sysop",
         [](CallLog& t, TelnetCaller&) { EXPECT_EQ(run_bbs_command(t.drop, {"logoff", "1"}).status, 0); }},
        {"time up",
         [](CallLog& t, TelnetCaller& c) {
             EXPECT_EQ(run_bbs_command(t.drop, {"time", "1", "-60"}).status, 0);
             c.type("x");
         }},
    };
    // With one node each caller is on node 1, which the commands and the expected lines name. That
    // is why each round waits for its call to close.
    start({"--nodes", "1"});
    int call = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ended);
        const std::string name = "Caller" + std::to_string(++call);
        std::size_t mark = server.log().size();
        auto caller = logged_in(name, true);
        row.end(*this, *caller);
        EXPECT_TRUE(caller->wait_closed());
        std::string line = log_line(name + " on node 1: disconnect (127.0.0.1:", mark);
        EXPECT_NE(line.find(std::string(", ") + row.ended), std::string::npos) << server.log().substr(mark);
        CommandResult newest = run_bbs_command(drop, {"last", "1"});
        EXPECT_NE(newest.output.find(name), std::string::npos) << newest.output;
        // The newline matters: "logged off" also begins "logged off by the sysop", and only the
        // end of the row tells the two apart.
        EXPECT_NE(newest.output.find(std::string("  ") + row.ended + "\n"), std::string::npos) << newest.output;
    }
    CommandResult all = run_bbs_command(drop, {"last"});
    EXPECT_EQ(all.status, 0);
    EXPECT_LT(all.output.find("Caller4"), all.output.find("Caller1")) << all.output;
    // A count of zero and a second argument are both refused with status 2.
    EXPECT_EQ(run_bbs_command(drop, {"last", "0"}).status, 2);
    EXPECT_EQ(run_bbs_command(drop, {"last", "1", "2"}).status, 2);
}

}  // namespace
}  // namespace torvel::testing
