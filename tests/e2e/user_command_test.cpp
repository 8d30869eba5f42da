// The sysop's "torvel-bbs user ...": accounts added, listed, locked, given
// new passwords and deleted from a script or at a terminal; the password
// asked with echo off, never taken from the command line.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

#include "tests/support/pty_process.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {
namespace {

// Runs the user command as a separate process and checks its exit status, its exact words and the
// account database it leaves. user() feeds passwords through standard input, while the terminal
// tests start a PtyProcess with the same argv() and env() and answer the prompts. Both work on
// users.db in the test's own drop directory, which sqlite() opens from outside, so that a result
// does not rest on the command's own word alone.
class UserCommandLine : public ::testing::Test {
protected:
    TempDir drop;
    std::string database() const { return drop.file("users.db"); }
    std::map<std::string, std::string> env() const { return {{"TORVEL_DROP_DIR", drop.path()}}; }
    std::vector<std::string> argv(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {bin_path("torvel-bbs"), "user"};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }
    // Without a terminal: the passwords one a line on standard input.
    RunResult user(const std::vector<std::string>& words, const std::string& input = "") const {
        return run_program(argv(words), env(), input);
    }
    // What sqlite3 shows of the file.
    std::string sqlite(const std::string& sql) const {
        RunResult result = run_program({"/usr/bin/sqlite3", database(), sql}, {});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

TEST_F(UserCommandLine, AScriptAddsListsLocksChangesAndDeletes) {
    RunResult added = user({"add", "J\xC3\xBCrgen", "--sysop"}, "geheim-123\ngeheim-123\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "J\xC3\xBCrgen added as a sysop\n");
    EXPECT_EQ(added.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(database().c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner
    // and nothing for others, as password hashes are in there.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Readable in sqlite3 as it was typed, and no password in it.
    EXPECT_EQ(sqlite("SELECT name, sysop FROM accounts"), "J\xC3\xBCrgen|1\n");
    // A dump holds every table, so the password would be found in whatever column it stood.
    EXPECT_EQ(sqlite(".dump").find("geheim"), std::string::npos);

    // Neither case nor the full stop makes it a new name; the message gives the stored spelling,
    // not the typed one.
    RunResult again = user({"add", "j\xC3\xBCrgen."}, "geheim-456\ngeheim-456\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "torvel-bbs: there is already an account named J\xC3\xBCrgen\n");
    // A script written with CR LF lines.
    ASSERT_EQ(user({"add", "Bob"}, "geheim-456\r\ngeheim-456\r\n").status, 0);

    RunResult listed = user({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // regex_match wants the whole output to fit, so an extra line fails as well. Bob comes before
    // Jürgen although he was added second.
    static const std::regex kListing(
        "Name +Created +Last login\n"
        "Bob +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  never\n"
        "J\xC3\xBCrgen +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  never +sysop\n");
    EXPECT_TRUE(std::regex_match(listed.out, kListing)) << listed.out;

    // The order matters: the new password is set while Bob is locked, and the last step leaves him
    // unlocked for the check below. Each step spells the name its own way, and the answer still
    // says Bob.
    const struct {
        std::vector<std::string> words;
        std::string input;
        std::string out;
    } steps[] = {
        {{"lock", "bob"}, "", "Bob locked\n"},
        {{"passwd", "BOB"}, "neues-pw-1\nneues-pw-1\n", "Bob has a new password\n"},
        {{"unlock", "Bob!"}, "", "Bob unlocked\n"},
    };
    const std::string hash_before = sqlite("SELECT password_hash FROM accounts WHERE name = 'Bob'");
    for (const auto& step : steps) {
        RunResult result = user(step.words, step.input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, step.out);
        // The lock shows in the listing only until the third step lifts it, so it is looked for
        // right away.
        if (step.words[0] == "lock") {
            EXPECT_TRUE(
                std::regex_search(user({"list"}).out, std::regex("\nBob +[-\\d]+ [:\\d]+  never +locked\n")));
        }
    }
    EXPECT_NE(sqlite("SELECT password_hash FROM accounts WHERE name = 'Bob'"), hash_before);
    EXPECT_EQ(sqlite("SELECT locked FROM accounts WHERE name = 'Bob'"), "0\n");

    RunResult deleted = user({"delete", "bob"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Bob deleted\n");
    // With no account left to take a spelling from, the message repeats the name as typed.
    RunResult gone = user({"delete", "bob"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "torvel-bbs: no account named bob\n");
    EXPECT_EQ(sqlite("SELECT name FROM accounts"), "J\xC3\xBCrgen\n");
}

TEST_F(UserCommandLine, ABadCommandLineIsStatusTwoAndMakesNoFile) {
    // None of these may get as far as making the database. The bytes E2 82 AC are the euro sign,
    // which CP437 lacks.
    const struct {
        std::vector<std::string> words;
        const char* said;
    } rows[] = {
        {{}, "user needs one of list, add, passwd, lock, unlock or delete"},
        {{"show"}, "not a user command: show"},
        {{"add"}, "usage: torvel-bbs user add NAME [--sysop]"},
        {{"add", "Anna", "geheim-123"}, "a password is asked for, never given here"},
        {{"add", "Bob (guest)"}, "Bob (guest) is marked as a guest's name"},
        {{"add", "\xE2\x82\xACuro"}, "not a name a caller can log in with"},
        {{"list", "all"}, "user list takes nothing more, not all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.said);
        // Good passwords are supplied, so the refusal can only come from the words.
        RunResult result = user(row.words, "geheim-123\ngeheim-123\n");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("torvel-bbs: ")) << result.err;
        EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
        EXPECT_FALSE(file_exists(database()));
    }
}

TEST_F(UserCommandLine, AtATerminalThePasswordIsAskedTwiceAndNotShown) {
    PtyProcess command(argv({"add", "Anna"}), env());
    ASSERT_TRUE(command.wait_for("New password for Anna: "));
    std::size_t mark = command.output_size();
    command.write("geheim-123\r");
    ASSERT_TRUE(command.wait_for("The same again: ", 10s, mark));
    command.write("geheim-123\r");
    ASSERT_TRUE(command.wait_for("Anna added\r\n"));
    EXPECT_EQ(command.wait_exit(), 0);
    // The output holds whatever the terminal echoed, so this shows that echo was off for both
    // answers.
    EXPECT_EQ(command.output().find("geheim"), std::string::npos) << command.output();
    EXPECT_TRUE(command.terminal_is_sane());
    EXPECT_NE(user({"list"}).out.find("Anna "), std::string::npos);
}

// However the prompt ends, the terminal echoes again and nothing was made.
TEST_F(UserCommandLine, AtATerminalAnAnswerBrokenOffChangesNothing) {
    // \x03 is Ctrl-C and \x04 Ctrl-D, which at the start of a line means end of input. 128 +
    // SIGINT is 130, the shell's number for a program ended by that signal. "kurz" has 4
    // characters, under the least of 6, so the second question does not come.
    const struct {
        const char* what;
        const char* first;
        const char* second;  // nullptr: not asked
        int status;
        const char* said;
    } rows[] = {
        {"interrupted", "\x03", nullptr, 128 + SIGINT, ""},
        {"end of input", "\x04", nullptr, 1, "torvel-bbs: no password given; nothing was changed"},
        {"interrupted the second time", "geheim-123\r", "\x03", 128 + SIGINT, ""},
        {"two that differ", "geheim-123\r", "geheim-999\r", 1, "torvel-bbs: the two passwords differ"},
        {"too short", "kurz\r", nullptr, 1, "torvel-bbs: not a password of 6 to 64 characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PtyProcess command(argv({"add", "Anna"}), env());
        ASSERT_TRUE(command.wait_for("New password for Anna: "));
        std::size_t mark = command.output_size();
        command.write(row.first);
        if (row.second) {
            ASSERT_TRUE(command.wait_for("The same again: ", 10s, mark));
            command.write(row.second);
        }
        // An interrupt has no message to wait for.
        if (*row.said) {
            EXPECT_TRUE(command.wait_for(row.said, 10s, mark)) << command.output();
        }
        EXPECT_EQ(command.wait_exit(), row.status);
        EXPECT_TRUE(command.terminal_is_sane());
        EXPECT_EQ(user({"list"}).out, "No accounts yet.\n");
    }
}

}  // namespace
}  // namespace torvel::testing
