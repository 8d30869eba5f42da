// The sysop's command file on the scripted host, and the decimal reading
// its amount shares with the node number of a message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/decimal.h"
#include "extensions/entries.h"
#include "host/scripted_host.h"
#include "syscmd/syscmd.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::file_exists;
using testing::TempDir;
using testing::write_file;

// Checks how a number is read from text, how a command file is cut into lines, and what vosget
// does with such a file. The first two tests call their functions directly. The others share a
// fixture: they write a file into a temporary directory, run the entry on a fresh scripted host,
// then look at the host's counters and at whether the file is still there. A command must take
// effect once, so the file's disappearance is checked along with its effect.
TEST(DecimalValue, ReadsLikeTheCLibrary) {
    struct Row {
        const char* text;
        int value;
    };
    const Row rows[] = {
        {"15", 15},          {"02", 2},           {"", 0},
        {"x", 0},            {"-5", -5},          {"+7", 7},
        {"  \t42", 42},      {"12abc", 12},       {"3 4", 3},
        {"- 5", 0},          {"+-5", 0},          {"\n", 0},
        {"15\r\n", 15},      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const Row& row : rows) EXPECT_EQ(decimal_value(row.text), row.value) << '"' << row.text << '"';
}

TEST(CommandLines, LongLineLeavesItsRestToTheNextRead) {
    // One read takes at most 59 characters: the plus sign and 58 of the 70 x's fill the first, the
    // other 12 and the line end make the second. Two reads are all there are, so the 7 is not
    // returned.
    const std::string long_line = "+" + std::string(70, 'x') + "\n7\n";
    EXPECT_EQ(command_lines(long_line),
              (std::vector<std::string>{"+" + std::string(58, 'x'), std::string(12, 'x') + "\n"}));
    EXPECT_EQ(command_lines("+\n15\nrest\n"), (std::vector<std::string>{"+\n", "15\n"}));
    EXPECT_EQ(command_lines("l"), (std::vector<std::string>{"l"}));
    EXPECT_TRUE(command_lines("").empty());
}

class VosgetTest : public ::testing::Test {
protected:
    // Runs vosget on node 1 of `where`; true when it ended normally or by logging off.
    bool run(const std::string& where) {
        // A new host for each run starts the counters afresh; it stays in the fixture so that a
        // test can inspect it after the run.
        host = std::make_unique<ScriptedHost>(1, "Anna", DropDir(where));
        return host->run(vosget_entry, {"e"});
    }

    // Must stay declared before `file`, whose initialiser calls it.
    TempDir dir;
    const std::string file = dir.file("vosys.$$A");
    std::unique_ptr<ScriptedHost> host;
};

TEST_F(VosgetTest, CommandTable) {
    struct Row {
        const char* name;
        std::string content;
        int time_change;
        int logoffs;
    };
    const std::string filler(58, 'x');
    const Row rows[] = {
        {"plus", "+\n15\n", 15, 0},
        {"minus", "-\n15\n", -15, 0},
        {"minus a negative adds", "-\n-5\n", 5, 0},
        {"upper-case L", "L\n15\n", 0, 0},
        {"log off", "l\n", 0, 1},
        {"log off ignores line 2", "l rest\n+15\n", 0, 1},
        {"empty file", "", 0, 0},
        {"one line", "+\n", 0, 0},
        {"unknown command", "?\n15\n", 0, 0},
        {"rest of line 1 read as line 2", "+" + filler + "12\n30\n", 12, 0},
        {"line 1 of 59 leaves only its line end", "+" + filler + "\n15\n", 0, 0},
        {"blanks and words around the amount", "+ more time\n  7 minutes\n", 7, 0},
        {"DOS line ends", "-\r\n20\r\n", -20, 0},
        {"huge amount is bounded", "+\n99999999\n", 32767, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(file, row.content);
        EXPECT_TRUE(run(dir.path()));
        EXPECT_EQ(host->time_adjusted, row.time_change);
        EXPECT_EQ(host->actions_136, row.logoffs);
        EXPECT_EQ(host->output, "");
        EXPECT_FALSE(file_exists(file));
        // Consumed: a second run does nothing.
        EXPECT_TRUE(run(dir.path()));
        // The second run has its own host, so zero here means the command was not applied again.
        EXPECT_EQ(host->time_adjusted, 0);
        EXPECT_EQ(host->actions_136, 0);
    }
}

TEST_F(VosgetTest, OtherNodesFileIsNotOurs) {
    // Node 1 reads the name ending in A; a file ending in B must be neither applied nor removed.
    write_file(dir.file("vosys.$$B"), "+\n15\n");
    EXPECT_TRUE(run(dir.path()));
    EXPECT_EQ(host->time_adjusted, 0);
    EXPECT_TRUE(file_exists(dir.file("vosys.$$B")));
}

TEST_F(VosgetTest, SymbolicLinkIsNeitherAppliedNorRemoved) {
    write_file(dir.file("target"), "+\n15\n");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), file.c_str()), 0);
    EXPECT_TRUE(run(dir.path()));
    EXPECT_EQ(host->time_adjusted, 0);
    EXPECT_TRUE(file_exists(file));
    EXPECT_TRUE(file_exists(dir.file("target")));
}

TEST_F(VosgetTest, InAWorldWritableDirectoryOnlyOurOwnFileCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    const std::string shared = dir.file("shared/");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Set by chmod because the umask would take bits away from the mode given to mkdir.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string command = shared + "vosys.$$A";
    struct Row {
        const char* name;
        uid_t owner;
        int time_change;
        bool gone;
    };
    const Row rows[] = {
        {"another user's", 65534, 0, false},
        {"our own", ::geteuid(), 15, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(command, "+\n15\n");
        // A group of -1 leaves the group unchanged. The owner is set before the run, since it
        // decides whether the file counts. The unlink at the end of the loop clears the file that
        // the first row leaves behind.
        ASSERT_EQ(::chown(command.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
        EXPECT_TRUE(run(shared));
        EXPECT_EQ(host->time_adjusted, row.time_change);
        EXPECT_EQ(file_exists(command), !row.gone);
        ::unlink(command.c_str());
    }
}

}  // namespace
}  // namespace torvel
