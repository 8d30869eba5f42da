// Bad options and unusable drop directories stop a program before the
// caller sees anything, and leave nothing behind.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "tests/support/pty_process.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {
namespace {

// The overload used here throws on a missing path instead of answering false, so a drop directory
// that has vanished fails the test as well.
bool is_empty_dir(const std::string& path) {
    return std::filesystem::is_empty(path);
}

// Whether a user of no group of ours can walk down to `path`.
bool others_can_reach(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    // The walk goes up one parent at a time: /tmp/a is checked as /tmp/a, /tmp and /. The root is
    // its own parent, so the loop must break there; a relative path ends when its parent is empty.
    for (fs::path dir = path; !dir.empty(); dir = dir.parent_path()) {
        // Execute permission on a directory is the right to pass through it, so one ancestor
        // without it blocks everything below.
        if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
        if (dir == dir.root_path()) break;
    }
    return true;
}

// The build may lie where another user cannot go (a home directory of mode
// 0700): the program and its text screens are copied to `dir`.
std::string copy_program_to(const std::string& program, const std::string& dir) {
    namespace fs = std::filesystem;
    // Names are joined without a separator, so `dir` must end in a slash. copy_file keeps the
    // permission bits, and the copy stays executable.
    fs::copy_file(bin_path(program), dir + program);
    fs::copy(bin_path("text"), dir + "text", fs::copy_options::recursive);
    return dir + program;
}

TEST(BadInput, BadHostOptionsAreOneLineOnStderrAndExit2) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // Each row spoils one thing in an otherwise usable command line. "1x" starts with a digit, so
    // a parser that stops at the first odd character would take it for node 1.
    const Case cases[] = {
        {"no node", {"--user", "Anna"}},
        {"no name", {"--node", "1"}},
        {"node 0", {"--node", "0", "--user", "Anna"}},
        {"node 192", {"--node", "192", "--user", "Anna"}},
        {"node not a number", {"--node", "1x", "--user", "Anna"}},
        {"empty name", {"--node", "1", "--user", ""}},
        {"speed 0", {"--node", "1", "--user", "Anna", "--speed", "0"}},
        {"time negative", {"--node", "1", "--user", "Anna", "--time", "-3"}},
        {"unknown charset", {"--node", "1", "--user", "Anna", "--charset", "latin1"}},
        {"unknown option", {"--node", "1", "--user", "Anna", "--colour"}},
        {"option without value", {"--node", "1", "--user"}},
    };
    // Four programs with eleven rows make 44 runs, each with a fresh drop directory, so a file
    // left by one run cannot be blamed on another.
    for (const std::string program : {"torvelchat", "vommsg", "vogmsg", "vosget"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(program + ": " + c.name);
            TempDir drop;
            std::vector<std::string> argv = {bin_path(program)};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            RunResult r = run_program(argv, {{"TORVEL_DROP_DIR", drop.path()}});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // This has to stop the row: for an empty string size() - 1 wraps around to npos, which
            // is also what find returns, and the next check would pass.
            ASSERT_FALSE(r.err.empty());
            // The first newline is also the last character, so there is exactly one line and it is
            // finished.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_TRUE(is_empty_dir(drop.path()));
        }
    }
}

TEST(BadInput, UnusableDropDirectoryIsAClearErrorAtStart) {
    TempDir base;
    write_file(base.file("plain-file"), "x");
    // One path does not exist, the other exists but is a regular file; both must be refused with
    // the same words.
    for (const std::string& dir : {base.file("missing"), base.file("plain-file")}) {
        SCOPED_TRACE(dir);
        RunResult r = run_program({bin_path("torvelchat"), "--node", "1", "--user", "Anna"},
                                  {{"TORVEL_DROP_DIR", dir}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("drop directory"), std::string::npos) << r.err;
    }
}

TEST(BadInput, ReadOnlyDropDirectoryIsRefused) {
    // Root may write anywhere: as root, the program runs as nobody.
    constexpr uid_t kNobody = 65534;
    // Stays empty unless the test runs as root; the program then runs as the current user, whom
    // the mode bits do bind.
    std::optional<uid_t> as_user;
    if (::geteuid() == 0) {
        if (!can_switch_user(kNobody)) GTEST_SKIP() << "cannot run the program as another user";
        as_user = kNobody;
    }
    namespace fs = std::filesystem;
    TempDir base;
    // Mode 0755: the other user must be able to pass through the base directory to reach both the
    // program copy and "ro".
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(base.file("ro"));
    // Mode 0555: the directory can be entered and listed, so the missing write permission is the
    // only thing wrong with it.
    fs::permissions(base.file("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    std::string program = bin_path("torvelchat");
    if (as_user) {
        if (!others_can_reach(base.path())) GTEST_SKIP() << base.path() << " is out of another user's reach";
        program = copy_program_to("torvelchat", base.path());
    }
    RunResult r = run_program({program, "--node", "1", "--user", "Anna"},
                              {{"TORVEL_DROP_DIR", base.file("ro")}}, "", as_user);
    // Checked before the expected status, so that a failed change of user is not mistaken for the
    // program's own refusal.
    ASSERT_NE(r.status, kCannotSwitchUser) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
    EXPECT_TRUE(is_empty_dir(base.file("ro")));
}

}  // namespace
}  // namespace torvel::testing
