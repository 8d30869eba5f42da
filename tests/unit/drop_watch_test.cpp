// The drop directory's watch: which asked-about files changed, and how.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/drop_watch.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::TempDir;
using testing::write_file;

// Changes real files in a temporary directory and checks what DropWatch reports for the names
// asked about. Asking with take_change both answers for a name and makes it known to the watch, so
// a name has to be asked about before its changes count as wanted. After that take_changes gathers
// what has happened, and take_change or wanted_change gives the result. This helper joins the
// gathering and the question.
FileChange after(DropWatch& watch, const std::string& name) {
    watch.take_changes();
    return watch.take_change(name);
}

TEST(DropWatch, TellsWhatBecameOfEachFileAskedAbout) {
    TempDir dir;
    DropWatch watch(dir.path(), DropSharing::Local);
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(watch.take_change("torvel.tmB"), FileChange::Moved) << "nothing known before the first question";
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::None);

    write_file(dir.file("torvel.tmB"), "\nBob is already in chat\n");
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::Moved) << "created";
    {
        FILE* f = std::fopen(dir.file("torvel.tmB").c_str(), "a");
        std::fputs("hi", f);
        std::fclose(f);
    }
    // Appending leaves the same file under the name, hence Written; creating, renaming over and
    // removing alter what the name stands for and give Moved.
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::Written);
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::None) << "taken by the question";

    write_file(dir.file("new"), "x");
    ASSERT_EQ(std::rename(dir.file("new").c_str(), dir.file("torvel.tmB").c_str()), 0);
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::Moved) << "replaced";
    std::remove(dir.file("torvel.tmB").c_str());
    EXPECT_EQ(after(watch, "torvel.tmB"), FileChange::Moved) << "removed";
}

TEST(DropWatch, FilesNobodyAskedAboutWakeNobody) {
    TempDir dir;
    DropWatch watch(dir.path(), DropSharing::Local);
    watch.take_change("torvel.tmB");
    write_file(dir.file("torvel.tmA"), "our own");
    EXPECT_TRUE(watch.take_changes());
    // take_changes is true in both halves since it went through; what tells tmB, asked about, from
    // tmA, not asked about, is wanted_change.
    EXPECT_FALSE(watch.wanted_change());
    write_file(dir.file("torvel.tmB"), "theirs");
    EXPECT_TRUE(watch.take_changes());
    EXPECT_TRUE(watch.wanted_change());
}

TEST(DropWatch, ADirectorySharedWithOtherMachinesIsNeverTrusted) {
    TempDir dir;
    DropWatch watch(dir.path(), DropSharing::Shared);
    EXPECT_FALSE(watch.watching());
    EXPECT_EQ(watch.fd(), -1);
    watch.take_change("torvel.tmB");
    EXPECT_TRUE(watch.take_changes());
    // On a local watch a second question with nothing changed gives None. Here it stays Unknown,
    // because without a watch a change cannot be ruled out.
    EXPECT_EQ(watch.take_change("torvel.tmB"), FileChange::Unknown);
}

TEST(DropWatch, WhileTheDirectoryIsGoneAnythingMayHaveChanged) {
    TempDir parent;
    const std::string dir = parent.file("drop");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    DropWatch watch(dir, DropSharing::Local);
    watch.take_change("torvel.tmB");
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    watch.take_changes();
    EXPECT_TRUE(watch.wanted_change());
    EXPECT_EQ(watch.take_change("torvel.tmB"), FileChange::Unknown);
    EXPECT_EQ(watch.take_directory_events(), std::vector<DropWatch::DirectoryEvent>{DropWatch::DirectoryEvent::Removed});
}

}  // namespace
}  // namespace torvel
