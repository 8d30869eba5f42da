// Accounts at the telnet login: a new name registers, a known one needs its
// password, look-alike names are one name, and nothing of a password is
// kept or logged in the clear.
#include <chrono>
#include <gtest/gtest.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/run.h"

namespace torvel::testing {
namespace {

// Drives a real server from outside: tests start it, talk to it through telnet callers, then check
// the screens, the log, the database and what the command line programs report. start() comes
// first in each test, because the callers need a running server. at_the_name() leaves a caller at
// the name prompt, and log_off() expects one at the main menu. The database is read both as an SQL
// dump and as raw bytes, so that text left behind outside the rows would show as well.
class Accounts : public BbsFixture {
public:
    std::string database() const { return drop.file("users.db"); }
    // What sqlite3 shows of the whole database.
    std::string dump() const {
        // A separate process reads the database, so the dump shows what the server has committed,
        // not what it still holds in memory.
        RunResult result = run_program({"/usr/bin/sqlite3", database(), ".dump"}, {});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    // Up to the name, in English, on a UTF-8 terminal.
    std::unique_ptr<TelnetCaller> at_the_name() {
        auto caller = call();
        // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, which a
        // function with a result cannot do.
        EXPECT_TRUE(caller->wait_for("Sprache / Language"));
        caller->type("e");
        EXPECT_TRUE(caller->wait_for("Your name: "));
        return caller;
    }
    void log_off(TelnetCaller& caller) {
        caller.type("5");
        EXPECT_TRUE(caller.wait_closed());
    }
};

TEST_F(Accounts, ANewNameRegistersAndComesBackWithItsPassword) {
    start({"--nodes", "2"});
    auto first = at_the_name();
    // The bytes C3 BC are "ü" in UTF-8, and \r is the Return key. A \x escape takes in every hex
    // digit that follows it, so a letter from a to f right after one would need a split literal.
    first->type("J\xC3\xBCrgen\r");
    ASSERT_TRUE(first->wait_for("J\xC3\xBCrgen is not known here. Register as a new user? (Y/N) "));
    first->type("y");
    ASSERT_TRUE(first->wait_for("Choose a password: "));
    // Too short, then two that differ, then the same twice.
    first->type("abc\r");
    ASSERT_TRUE(first->wait_for("Please choose at least 6 characters."));
    first->type("sch\xC3\xB6nes Wetter\r");
    ASSERT_TRUE(first->wait_for("Password again: "));
    // The umlaut spelled out as "oe" has to count as a different password: spellings are not
    // folded together here as they are for names.
    first->type("schoenes Wetter\r");
    ASSERT_TRUE(first->wait_for("The two passwords differ."));
    // "Password again: " is already on the screen from the first try; searching from the mark
    // makes sure that the new prompt is the one found.
    std::size_t mark = first->output_size();
    first->type("sch\xC3\xB6nes Wetter\r");
    ASSERT_TRUE(first->wait_for("Password again: ", 10s, mark));
    first->type("sch\xC3\xB6nes Wetter\r");
    ASSERT_TRUE(first->wait_for("Welcome, J\xC3\xBCrgen!"));
    ASSERT_TRUE(first->wait_for("Your choice: "));
    // The screen showed stars, never the password.
    EXPECT_EQ(first->output().find("Wetter"), std::string::npos) << first->output();
    // The password has 14 characters in 15 bytes, so a star for each character gives a run in
    // which these 13 are found.
    EXPECT_NE(first->output().find("*************"), std::string::npos);
    log_off(*first);

    // Back, as "jürgen." on a CP437 terminal: the same account.
    auto again = call(TelnetCaller::Terminal::Cp437);
    ASSERT_TRUE(again->wait_for("Sprache / Language"));
    again->type("e");
    ASSERT_TRUE(again->wait_for("Your name: "));
    // 81 is "ü" in CP437, as 94 is "ö" in the password below. Both must be converted from the
    // terminal's character set before they are compared, or neither the name nor the password
    // would match what was registered in UTF-8.
    again->type("j\x81rgen.\r");
    ASSERT_TRUE(again->wait_for("Password: "));
    again->type("sch\x94nes Wetter\r");
    // The greeting has the capital J and no dot: it shows the name as registered, not as typed
    // this time.
    ASSERT_TRUE(again->wait_for("Welcome, J\x81rgen!")) << again->output();
    ASSERT_TRUE(again->wait_for("Your choice: "));
    log_off(*again);

    const std::string rows = dump();
    EXPECT_NE(rows.find("J\xC3\xBCrgen"), std::string::npos) << rows;
    // An encoded Argon2id hash starts with this tag, so finding it shows that a hash was stored.
    EXPECT_NE(rows.find("$argon2id$"), std::string::npos) << rows;
    // "Wetter" is the plain ASCII part of the password, so the search finds it whichever character
    // set the text was kept in.
    for (const std::string& where : {rows, read_file(database()), server.log()})
        EXPECT_EQ(where.find("Wetter"), std::string::npos) << where;
}

TEST_F(Accounts, ThreeWrongPasswordsEndTheCallAndEachIsLoggedWithoutIt) {
    start({"--nodes", "2"});
    // The temporary caller lives until the end of this statement, long enough for log_off() to see
    // the line close; then it is destroyed.
    log_off(*logged_in("Anna", true));
    auto guesser = at_the_name();
    // Other case and a trailing blank still mean Anna's account, and the log lines checked below
    // carry the registered spelling.
    guesser->type("ANNA \r");
    for (const char* guess : {"hunter2", "letmein", "Anna-secre"}) {
        ASSERT_TRUE(guesser->wait_for("Password: ", 10s, guesser->output_size())) << guesser->output();
        guesser->type(std::string(guess) + "\r");
        ASSERT_TRUE(guesser->wait_for("Wrong password.", 10s, guesser->output_size()));
    }
    ASSERT_TRUE(guesser->wait_for("Three wrong passwords: goodbye."));
    EXPECT_TRUE(guesser->wait_closed());
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(log_line("wrong password for Anna (" + std::to_string(attempt) + " of 3, 127.0.0.1:"), "")
            << server.log();
    // The colon and blank in front keep this from matching the three lines above, which read
    // "wrong password for Anna". It is a separate line about the call as a whole.
    EXPECT_NE(log_line(": wrong password (127.0.0.1:"), "") << server.log();
    for (const char* guess : {"hunter2", "letmein", "Anna-secre"})
        EXPECT_EQ(server.log().find(guess), std::string::npos) << server.log();
    // Not a call that got in: Anna's own call is the only one listed.
    CommandResult last = run_bbs_command(drop, {"last"});
    EXPECT_EQ(last.status, 0);
    EXPECT_NE(last.output.find("Anna"), std::string::npos) << last.output;
    EXPECT_EQ(last.output.find("wrong password"), std::string::npos) << last.output;
}

// Which of `answers` came first after `from`, or empty when none did in time.
std::string first_answer(TelnetCaller& caller, const std::vector<std::string>& answers, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& answer : answers)
            if (caller.output().find(answer, from) != std::string::npos) return answer;
        caller.settle(20ms);
    }
    return {};
}

constexpr const char* kMustWait = "Too many failed logins for Anna; wait ";

// One guess from each of many addresses: past five the account's tries wait,
// its owner gets in after the wait and is told of the guesses once.
TEST_F(Accounts, GuessesFromManyAddressesMakeTheAccountWaitAndItsOwnerIsTold) {
    // A line for every caller: a guesser's node may still be ending.
    start({"--nodes", "12"});
    log_off(*logged_in("Anna", true));
    int checked = 0;
    std::string last_guesser;
    bool waited = false;
    for (int n = 2; n <= 11 && !waited; ++n) {
        const std::string from = "127.0.0." + std::to_string(n);
        TelnetCaller guesser(server.port, TelnetCaller::Terminal::Utf8, "127.0.0.1", from);
        ASSERT_TRUE(guesser.wait_for("Sprache / Language")) << guesser.output() << server.log();
        guesser.type("e");
        ASSERT_TRUE(guesser.wait_for("Your name: "));
        std::size_t mark = guesser.output_size();
        guesser.type("Anna\r");
        const std::string answer = first_answer(guesser, {"Password: ", kMustWait}, mark);
        ASSERT_FALSE(answer.empty()) << guesser.output();
        waited = answer == kMustWait;
        if (waited) {
            EXPECT_TRUE(guesser.wait_for("s before trying again.", 10s, mark)) << guesser.output();
            // Answered at once: the caller may give another name.
            EXPECT_TRUE(guesser.wait_for("Your name: ", 10s, mark + 1)) << guesser.output();
            continue;
        }
        guesser.type("guess-" + from + "\r");
        ASSERT_TRUE(guesser.wait_for("Wrong password.", 10s, mark)) << guesser.output();
        ++checked;
        last_guesser = from;
    }
    ASSERT_TRUE(waited) << server.log();
    EXPECT_GE(checked, 5);
    const std::string logged = "too many failed logins for Anna";
    ASSERT_NE(log_line(logged), "") << server.log();
    EXPECT_EQ(server.log().find(logged, server.log().find(logged) + 1), std::string::npos) << server.log();

    // The owner tries again until the wait is over; refused tries do not lengthen it.
    auto owner = std::make_unique<TelnetCaller>(server.port, TelnetCaller::Terminal::Utf8, "127.0.0.1", "127.0.0.20");
    ASSERT_TRUE(owner->wait_for("Sprache / Language"));
    owner->type("e");
    ASSERT_TRUE(owner->wait_for("Your name: "));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string answer;
    while (answer != "Password: " && std::chrono::steady_clock::now() < deadline) {
        std::size_t mark = owner->output_size();
        owner->type("Anna\r");
        answer = first_answer(*owner, {"Password: ", "s before trying again."}, mark);
        if (answer == "Password: ") break;
        ASSERT_TRUE(owner->wait_for("Your name: ", 10s, mark + 1));
        owner->settle(200ms);
    }
    ASSERT_EQ(answer, "Password: ") << owner->output();
    std::size_t mark = owner->output_size();
    owner->type(test_password("Anna") + "\r");
    ASSERT_TRUE(owner->wait_for("Your choice: ", 10s, mark)) << owner->output();
    EXPECT_NE(owner->output().find(std::to_string(checked) + " failed logins since your last call, the last from " +
                                       last_guesser + ".",
                                   mark),
              std::string::npos)
        << owner->output();
    log_off(*owner);
    auto again = logged_in("Anna", true);
    EXPECT_EQ(again->output().find("failed login"), std::string::npos) << again->output();
    log_off(*again);
}

TEST_F(Accounts, RegistrationOffAndGuests) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        bool asks_to_register;
        const char* answer;  // to the guest question, or nothing when none comes
        const char* expected;
    } rows[] = {
        {"closed", {"--registration", "no"}, false, nullptr, "Bob has no account here."},
        {"guests", {"--registration", "no", "--guests", "yes"}, false, "y", "Welcome, Bob (guest)!"},
        {"guests and registration, guest chosen", {"--guests", "yes"}, true, "y", "Welcome, Bob (guest)!"},
    };
    // Each row gets a server with its own options, so the server has to be started and ended
    // inside the loop.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> options = {"--nodes", "2"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        start(options);
        auto bob = at_the_name();
        bob->type("Bob\r");
        if (row.asks_to_register) {
            ASSERT_TRUE(bob->wait_for("Register as a new user? (Y/N) "));
            bob->type("n");
        }
        if (row.answer) {
            ASSERT_TRUE(bob->wait_for("Bob has no account here. Come in as a guest? (Y/N) "));
            bob->type(row.answer);
        }
        ASSERT_TRUE(bob->wait_for(row.expected)) << bob->output();
        if (row.answer) {
            ASSERT_TRUE(bob->wait_for("Your choice: "));
            EXPECT_NE(run_bbs_command(drop, {"who"}).output.find("Bob (guest)"), std::string::npos);
            // A guest makes no account, and nobody can register a guest's name.
            EXPECT_EQ(dump().find("Bob"), std::string::npos);
        }
        // The caller goes before the server it is connected to. googletest calls TearDown() again
        // after the test body, and the fresh `server` leaves that call and the next start()
        // nothing of this row's process.
        bob.reset();
        TearDown();
        server = {};
    }
}

TEST_F(Accounts, ASysopsAccountModeratesFromTheMainMenu) {
    start({"--nodes", "2"});
    // The account is added while the server runs, so the login below also shows that no restart is
    // needed. The password goes in twice on standard input.
    RunResult added = run_program({bin_path("torvel-bbs"), "user", "add", "Chef", "--sysop"},
                                  {{"TORVEL_DROP_DIR", drop.path()}}, "chef-secret\nchef-secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    // Bob has to call before the sysop does: that puts him on node 1 and Chef on node 2, the
    // numbers that "logoff 1" and the log lines rely on.
    auto bob = logged_in("Bob", true);
    EXPECT_EQ(bob->output().find("7  Sysop"), std::string::npos);
    auto chef = call();
    ASSERT_TRUE(chef->wait_for("Sprache / Language"));
    chef->type("e");
    ASSERT_TRUE(chef->wait_for("Your name: "));
    chef->type("chef\r");
    ASSERT_TRUE(chef->wait_for("Password: "));
    chef->type("chef-secret\r");
    ASSERT_TRUE(chef->wait_for("Your choice: ")) << chef->output();
    EXPECT_NE(chef->output().find("7  Sysop: who, time, log off"), std::string::npos) << chef->output();
    EXPECT_NE(log_line("Chef on node 2: login").find(", sysop"), std::string::npos) << server.log();

    std::size_t mark = chef->output_size();
    chef->type("7");
    ASSERT_TRUE(chef->wait_for("Sysop command: ", 10s, mark));
    chef->type("logoff 1\r");
    ASSERT_TRUE(chef->wait_for("node 1 (Bob) logged off", 10s, mark)) << chef->output();
    EXPECT_TRUE(bob->wait_closed());
    EXPECT_NE(log_line("Chef on node 2: sysop command: logoff 1"), "") << server.log();
}

// The view of the chat is the caller's choice in the main menu, kept with
// the account for the next call.
TEST_F(Accounts, TheChosenViewIsKeptWithTheAccount) {
    start({"--nodes", "2"});
    auto anna = logged_in("Anna", true);
    EXPECT_NE(anna->output().find("V  View of the chat: classic"), std::string::npos) << anna->output();
    // The menu is drawn again after the key, so only output from here on can show the changed
    // view.
    std::size_t mark = anna->output_size();
    anna->type("v");
    ASSERT_TRUE(anna->wait_for("V  View of the chat: tidy", 10s, mark)) << anna->output();
    log_off(*anna);
    auto again = logged_in("Anna", true);
    EXPECT_NE(again->output().find("V  View of the chat: tidy"), std::string::npos) << again->output();
    // The quotes belong to the SQL dump, where a text value stands in single quotes; this finds
    // the stored value and not just the word.
    EXPECT_NE(dump().find("'tidy'"), std::string::npos) << dump();
    // In the chat the window the telnet client told (80 by 24) is drawn
    // with a scroll region above the own live line.
    const std::string title = "Main menu  Node ";
    // The last menu title on the screen is the current one. The number starts right behind it, and
    // atoi stops at the first character that is not a digit.
    const int node = std::atoi(again->output().c_str() + again->output().rfind(title) + title.size());
    mark = again->output_size();
    enter_chat(*again, node, "Anna");
    // This sequence sets the scroll region to rows 1 to 23. Of the 24 rows, that leaves row 24
    // outside it for the live line.
    EXPECT_TRUE(again->wait_for("\x1b[1;23r", 10s, mark)) << again->output().substr(mark);
}

// A database that cannot be read must not open the door to every name.
TEST_F(Accounts, WithoutItsAccountsTheBbsLetsNobodyIn) {
    start({"--nodes", "2"});
    // Overwritten after the start, so the server comes up normally and the failure is met when a
    // caller arrives.
    write_file(database(), "not a database at all, but long enough to look like one's header");
    auto caller = call();
    ASSERT_TRUE(caller->wait_for("The BBS cannot log anyone in just now.")) << caller->output();
    EXPECT_TRUE(caller->wait_closed());
    EXPECT_EQ(caller->output().find("Your name"), std::string::npos);
    EXPECT_NE(log_line("node 1: the accounts cannot be read: "), "") << server.log();
}

TEST_F(Accounts, NobodyRegistersANameThatLooksLikeAnother) {
    start({"--nodes", "2"});
    log_off(*logged_in("Userd1", true));
    // Each spelling differs from "Userd1" just in case, blanks or punctuation, so each must lead
    // to the password prompt of the existing account.
    for (const char* look_alike : {"userd1.", "  USERD1!", "Userd1 ?"}) {
        SCOPED_TRACE(look_alike);
        auto caller = at_the_name();
        caller->type(std::string(look_alike) + "\r");
        ASSERT_TRUE(caller->wait_for("Password: ")) << caller->output();
        EXPECT_EQ(caller->output().find("Register"), std::string::npos);
    }
    auto guest = at_the_name();
    // At 11 characters the name is well within the length limit, so it is the "(guest)" ending
    // that gets it refused. Otherwise an account could pass for a guest in the list of callers.
    guest->type("Eve (guest)\r");
    ASSERT_TRUE(guest->wait_for("Please give a name of 1 to 30 characters.")) << guest->output();
}

}  // namespace
}  // namespace torvel::testing
