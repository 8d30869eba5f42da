// The BBS's lock in the drop directory: on a file of its own, never on the
// directory, and never waiting for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "bbs/drop_lock.h"
#include "common/drop_dir.h"
#include "tests/support/temp_dir.h"

namespace torvel::bbs {
namespace {

constexpr std::int64_t kShortWaitMs = 100;

struct OpenFd {
    explicit OpenFd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
    ~OpenFd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

TEST(BbsLock, ALockOnTheDirectoryItselfHoldsNobodyUp) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    OpenFd directory(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(directory.fd, LOCK_EX), 0);
    DropLock lock(drop, kShortWaitMs);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(testing::file_exists(dir.file(kLockFileName)));
}

TEST(BbsLock, HeldLockIsWaitedForThenGivenUp) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    {
        DropLock first(drop, kShortWaitMs);
        ASSERT_TRUE(first.held());
        DropLock second(drop, kShortWaitMs);
        EXPECT_FALSE(second.held());
    }
    // Released with its holder.
    DropLock again(drop, kShortWaitMs);
    EXPECT_TRUE(again.held());
}

TEST(BbsLock, LockFileThatBreaksTheRulesIsNotUsed) {
    testing::TempDir dir;
    DropDir drop(dir.path());
    testing::write_file(dir.file("elsewhere"), "keep");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(kLockFileName).c_str()), 0);
    DropLock lock(drop, kShortWaitMs);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(testing::read_file(dir.file("elsewhere")), "keep");
    // Nothing got locked through the link either.
    OpenFd target(dir.file("elsewhere"), O_RDONLY);
    EXPECT_EQ(::flock(target.fd, LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace torvel::bbs
