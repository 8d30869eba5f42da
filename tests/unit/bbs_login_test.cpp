// The BBS login on a fake connection: the charset probe, the language, the
// name and the check that nobody else is online under it.
#include <deque>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bbs/login.h"
#include "host/terminal_host.h"
#include "common/drop_dir.h"
#include "host/node/node_record.h"
#include "tests/support/fake_connection.h"
#include "tests/support/temp_dir.h"

namespace torvel::bbs {
namespace {

using torvel::testing::FakeConnection;

// The logins here run on the real clock, so a probe that gets no answer costs this much time in
// each test.
constexpr std::int64_t kShortProbeMs = 50;

// What is left of a login once its host and connection are gone. `claimed` holds each name that
// got as far as the claim, in order, those refused as taken included.
struct LoginRun {
    std::optional<LoginResult> result;
    std::vector<std::string> claimed;
    std::string sent;
};

// The login on a host over `connection`, as torvel-bbs runs it.
LoginRun run_login_on(std::unique_ptr<FakeConnection> owned, std::optional<int> taken_for = std::nullopt,
                      const std::string& taken_name = "") {
    // The host owns the connection from the move below onwards. This reference stays good because
    // `host` lives to the end of the function.
    FakeConnection& connection = *owned;
    testing::TempDir dir;
    SteadyClock clock;
    CallerValues caller;
    caller.node = 1;
    TerminalHost host(caller, DropDir(dir.path()), std::move(owned), clock);
    LoginRun run;
    Login login;
    login.probe_timeout_ms = kShortProbeMs;
    // Answers with the node that has the name already, or with nothing when the caller may have
    // it. Only then does the host learn the user's name.
    login.claim = [&](const std::string& name) -> std::optional<int> {
        run.claimed.push_back(name);
        if (name == taken_name) return taken_for;
        host.set_user(name);
        return std::nullopt;
    };
    run.result = bbs::run_login(host, login).in;
    // Output the host still holds back has to go out first, or `sent` would lack its end.
    host.flush_output();
    run.sent = connection.sent;
    return run;
}

LoginRun run_login(const std::string& input, std::optional<int> taken_for = std::nullopt,
                   const std::string& taken_name = "") {
    auto connection = std::make_unique<FakeConnection>();
    connection->input = input;
    // When the input is used up the caller hangs up, so a login that asks for more than the test
    // typed ends instead of waiting.
    connection->hang_up_when_empty = true;
    return run_login_on(std::move(connection), taken_for, taken_name);
}

// Trimming takes blanks off both ends and never shortens a name: thirty-one letters come back
// whole and are then refused. The letters are in code page 437, one byte each, so \x81 is one of
// the thirty. A name of blanks alone is refused because nothing is left of it.
TEST(BbsLogin, NamesAreTrimmedAndChecked) {
    struct Row {
        const char* name;
        std::string typed;
        bool acceptable;
        std::string trimmed;
    } rows[] = {
        {"plain", "Anna", true, "Anna"},
        {"blanks around", "  Anna Lena  ", true, "Anna Lena"},
        {"only blanks", "   ", false, ""},
        {"empty", "", false, ""},
        {"thirty characters", std::string(30, 'x'), true, std::string(30, 'x')},
        {"thirty-one", std::string(31, 'x'), false, std::string(31, 'x')},
        {"umlaut", "J\x81rgen", true, "J\x81rgen"},
        {"control code", "An\x07na", false, "An\x07na"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string trimmed = trim_name(row.typed);
        EXPECT_EQ(trimmed, row.trimmed);
        EXPECT_EQ(is_acceptable_name(trimmed), row.acceptable);
    }
}

// The terminal reports its cursor before and after the letter, as ESC [ line ; column R. From
// column 1 to 2 it drew one letter and reads UTF-8; from 1 to 3 it drew each byte by itself.
// Anything else decides nothing: a missing or broken report, no movement, or a letter that wrapped
// from column 80 to the next line, where the difference in columns means nothing.
TEST(BbsLogin, ProbeAnswersDecideTheCharset) {
    struct Row {
        const char* name;
        std::string answers;
        std::optional<Charset> expected;
    } rows[] = {
        {"one column: UTF-8", "\x1b[5;1R\x1b[5;2R", Charset::Utf8},
        {"two columns: CP437", "\x1b[5;1R\x1b[5;3R", Charset::Cp437},
        {"among keys and an arrow key", "a\x1b[5;1Rb\x1b[A\x1b[5;2R", Charset::Utf8},
        {"no answer", "", std::nullopt},
        {"one answer only", "\x1b[5;1R", std::nullopt},
        {"cut short", "\x1b[5;1R\x1b[5;2", std::nullopt},
        {"cursor did not move", "\x1b[5;1R\x1b[5;1R", std::nullopt},
        {"another line", "\x1b[5;80R\x1b[6;1R", std::nullopt},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        SteadyClock clock;
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection& connection = *owned;
        connection.input = row.answers;
        CallerValues caller;
        caller.node = 1;
        TerminalHost host(caller, DropDir(dir.path()), std::move(owned), clock);
        EXPECT_EQ(host.probe_charset(kShortProbeMs), row.expected);
        host.flush_output();
        // The probe asks twice around one two-byte UTF-8 letter, then blanks it.
        EXPECT_EQ(connection.sent.rfind("\r\x1b[6n\xC3\xBC\x1b[6n", 0), 0u);
        // Written over with blanks from the start of the line, so that neither form of the letter
        // is left standing.
        EXPECT_NE(connection.sent.find("\r        \r"), std::string::npos);
    }
}

TEST(BbsLogin, UtfEightCallerIsGreetedInTheChosenLanguage) {
    // Both reports, then the key for English, then the name. The name arrives in UTF-8 with blanks
    // around it and is kept trimmed and in code page 437, where \xC3\xBC is \x81. The claim gets
    // it in that form too.
    LoginRun run = run_login("\x1b[1;1R\x1b[1;2R" "e" "  J\xC3\xBCrgen \r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->charset, Charset::Utf8);
    EXPECT_EQ(run.result->language, Language::English);
    EXPECT_EQ(run.result->name, "J\x81rgen");
    EXPECT_EQ(run.claimed, std::vector<std::string>{"J\x81rgen"});
    EXPECT_NE(run.sent.find("Your name: "), std::string::npos);
    // The echo and the welcome come out in UTF-8.
    EXPECT_NE(run.sent.find("\r\nWelcome, J\xC3\xBCrgen!\r\n"), std::string::npos) << run.sent;
    EXPECT_EQ(run.sent.find("charset"), std::string::npos);
}

TEST(BbsLogin, WithoutProbeAnswerTheCharsetIsAsked) {
    // No cursor reports, so the probe runs out, and the keys that arrived meanwhile must not be
    // lost: "d" picks German, "2" the second sample line and with it code page 437, and the rest
    // is the name, read in that charset.
    LoginRun run = run_login("d2J\x81rgen\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->charset, Charset::Cp437);
    EXPECT_EQ(run.result->language, Language::German);
    EXPECT_EQ(run.result->name, "J\x81rgen");
    // The sample letter once in UTF-8, once in code page 437.
    EXPECT_NE(run.sent.find("Welche Zeile zeigt ein u mit zwei Punkten?\r\n  1  \xC3\xBC\r\n  2  \x81\r\n"),
              std::string::npos);
    EXPECT_NE(run.sent.find("\r\nWillkommen, J\x81rgen!\r\n"), std::string::npos);
}

TEST(BbsLogin, BadAndTakenNamesAreAskedAgain) {
    std::string backspaced = "Bobx\x7f";
    // Three names in turn. The blank one is turned down before any claim, so it is missing from
    // `claimed`. "Bobx" loses its x to the delete key and is refused for node 2, and "Carl" goes
    // through.
    LoginRun run = run_login("\x1b[1;1R\x1b[1;2R" "e" "   \r" + backspaced + "\r" + "Carl\r", 2, "Bob");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->name, "Carl");
    EXPECT_EQ(run.claimed, (std::vector<std::string>{"Bob", "Carl"}));
    EXPECT_NE(run.sent.find("Please give a name of 1 to 30 characters."), std::string::npos);
    EXPECT_NE(run.sent.find("Bob is already online on node 2."), std::string::npos);
}

TEST(BbsLogin, ALineModeClientsEnterAnswersNoSecondQuestion) {
    // Each one-key answer comes with its Enter, as from nc or a telnet client in line mode.
    LoginRun run = run_login("e\r\n" "2\n" "Anna\r\n");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->language, Language::English);
    EXPECT_EQ(run.result->charset, Charset::Cp437);
    EXPECT_EQ(run.result->name, "Anna");
    // An Enter left over from a one-key answer would have come to the name question as an empty
    // name.
    EXPECT_EQ(run.sent.find("Please give a name"), std::string::npos) << run.sent;
}

TEST(BbsLogin, AWrongKeyAtTheLanguageQuestionAsksAgain) {
    // "x" is no answer, and neither is the Enter behind it: the question must come again and may
    // not fall back on a language.
    LoginRun run = run_login("\x1b[1;1R\x1b[1;2R" "x\r" "e" "Anna\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->language, Language::English);
    const std::string question = "Sprache / Language:";
    std::size_t first = run.sent.find(question);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(run.sent.find(question, first + 1), std::string::npos) << "asked a second time";
    EXPECT_EQ(run.sent.find("Deutsch\r\n"), std::string::npos) << "no German by default";
}

// Hands out one queued chunk per read, as separate segments would come.
class ChunkedConnection : public FakeConnection {
public:
    // The connection stays open while it hands out the last chunk. Only the read after that closes
    // it, so the last chunk is not lost with the hang-up.
    bool receive(std::string& out) override {
        if (chunks.empty()) {
            open = false;
        } else {
            out += chunks.front();
            chunks.pop_front();
        }
        return open;
    }
    // Every look finds the next chunk, or the hang-up after the last.
    std::int64_t wake_at_ms() const override { return 0; }
    std::deque<std::string> chunks;
};

TEST(BbsLogin, EnterSplitAcrossReadsIsOneKeyWhenTheCharsetIsSet) {
    // "d" and Enter answer the language question, as a client in line mode
    // sends them; Enter's second byte comes in the next read, after the
    // charset has been set.
    struct Row {
        const char* name;
        std::string probe_answers;
        // The NUL is built with a count because a plain literal would end at it and be empty.
        std::string second_byte;
    } rows[] = {
        {"UTF-8, CR LF", "\x1b[1;1R\x1b[1;2R", "\n"},
        {"CP437, CR NUL", "\x1b[1;1R\x1b[1;3R", std::string(1, '\0')},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto connection = std::make_unique<ChunkedConnection>();
        // Three reads: the probe's answers, "d" with the first half of Enter, then the second half
        // in front of the name. The host must still know after the change of charset that a
        // carriage return came last, or the second byte would count as a key of its own at the
        // name question.
        connection->chunks = {row.probe_answers, "d\r", row.second_byte + "Anna\r"};
        LoginRun run = run_login_on(std::move(connection));
        ASSERT_TRUE(run.result) << run.sent;
        EXPECT_EQ(run.result->language, Language::German);
        EXPECT_EQ(run.result->name, "Anna");
        EXPECT_EQ(run.claimed, std::vector<std::string>{"Anna"});
        EXPECT_EQ(run.sent.find("Bitte gib einen Namen"), std::string::npos) << run.sent;
    }
}

TEST(BbsLogin, WhatWasTypedAheadIsReadInTheChosenCharset) {
    // The name comes in the same read as the answers, in UTF-8.
    LoginRun run = run_login("\x1b[1;1R\x1b[1;2R" "eJ\xC3\xBCrgen\r");
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->name, "J\x81rgen");
}

TEST(BbsLogin, NamesLongerThanThirtyAreNotTaken) {
    LoginRun run = run_login("\x1b[1;1R\x1b[1;2R" "e" + std::string(40, 'y') + "\r");
    ASSERT_TRUE(run.result);
    // Keys past the thirtieth are dropped while typing, and Enter then gives the first thirty, so
    // the name is neither refused nor asked again.
    EXPECT_EQ(run.result->name, std::string(30, 'y'));
}

TEST(BbsLogin, HangUpAtAnyQuestionEndsTheLogin) {
    // The line goes dead during the probe, at the language question, at the charset question after
    // "e", and in the middle of a name. A name without its Enter is never claimed.
    for (std::string input : {"", "\x1b[1;1R\x1b[1;2R", "e", "\x1b[1;1R\x1b[1;2R" "eAnn"}) {
        SCOPED_TRACE(input);
        LoginRun run = run_login(input);
        EXPECT_FALSE(run.result);
        EXPECT_TRUE(run.claimed.empty());
    }
}

TEST(BbsLogin, NameOnlineOnAnotherLiveNodeIsFound) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    // The test's own process stands in for a live node.
    publish_node_record(drop, {2, "Bob", 38400, "chat", ::getpid(), 0, false});
    // A record whose process is gone does not hold its name.
    pid_t gone = ::fork();
    // With _exit the child leaves without running the test program's own clean-up. The wait below
    // collects it, since an uncollected child would keep its process number in use.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    publish_node_record(drop, {3, "Ghost", 38400, "chat", gone, 0, false});
    EXPECT_EQ(node_with_name(drop, "Bob", 1), 2);
    // Upper and lower case make no difference.
    EXPECT_EQ(node_with_name(drop, "bOB", 1), 2);
    // The last argument is the asking node, whose own record does not count against it.
    EXPECT_EQ(node_with_name(drop, "Bob", 2), std::nullopt);
    EXPECT_EQ(node_with_name(drop, "Ghost", 1), std::nullopt);
    EXPECT_EQ(node_with_name(drop, "Anna", 1), std::nullopt);
}

}  // namespace
}  // namespace torvel::bbs
