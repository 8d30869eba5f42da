// Huge files under the drop directory's names, as anyone who may write
// there can leave them: the real programs read what each format allows,
// print no more than that gives and go on.
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/nodes.h"
#include "tests/support/run.h"
#include "tests/support/telnet_caller.h"

namespace torvel::testing {
namespace {

constexpr off_t kHugeSize = off_t{4} << 30;
constexpr off_t kFallbackSize = off_t{1} << 30;
// Far below any huge file, far above what the programs print here.
constexpr std::size_t kOutputMax = 4096;
constexpr auto kQuick = 5s;

// `head`, then zeros that take no disk space up to 4 GB (1 GB where the
// file system stops short of that).
bool make_huge(const std::string& path, const std::string& head) {
    write_file(path, head);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool made = ::ftruncate(fd, kHugeSize) == 0 || ::ftruncate(fd, kFallbackSize) == 0;
    ::close(fd);
    return made;
}

TEST(HugeFiles, ProgramsReadOnlyTheirBoundAndFinishQuickly) {
    struct Row {
        const char* name;
        std::string file;
        std::string head;
        std::vector<std::string> command;  // program and arguments
        std::string shown;
    };
    // A node record of this very process: its node counts as busy.
    const std::string record = "Dora\n38400\nchat\n" + std::to_string(::getpid()) + "\n1700000000\n0\n";
    const Row rows[] = {
        {"vogmsg, a message whose first line never ends", "msg.$BA", "Anna",
         {bin_path("vogmsg"), "--node", "1", "--user", "Bob", "e"}, "*** Message from Anna"},
        {"torvel-bbs who, a node record", "torvel.ndD", record, {bin_path("torvel-bbs"), "who"}, "   4  Dora"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir drop;
        ASSERT_TRUE(make_huge(drop.file(row.file), row.head));
        auto started = std::chrono::steady_clock::now();
        RunResult run = run_program(row.command, {{"TORVEL_DROP_DIR", drop.path()}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, kQuick);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(row.shown), std::string::npos) << run.out.substr(0, kOutputMax);
        EXPECT_LT(run.out.size() + run.err.size(), kOutputMax);
    }
}

TEST(HugeFiles, ChatJoinsPastAHugePresenceFileAndShowsTheNameCut) {
    TempDir drop;
    const std::string name(100, 'x');
    ASSERT_TRUE(make_huge(presence_of(drop, 2), name + "\n"));
    // Within join_chat's deadline, which reading all of the file would overrun.
    auto anna = join_chat(drop, {1, "Anna", true});
    const std::string shown = plain(anna->output());
    EXPECT_NE(shown.find("*** " + name.substr(0, 59) + " is in Chat\n"), std::string::npos) << shown;
    EXPECT_LT(shown.size(), kOutputMax);
    anna->write("\x1b");
    EXPECT_EQ(anna->wait_exit(), 0);
}

}  // namespace
}  // namespace torvel::testing
