// The drop directory's file rules: links, directories and other users'
// files in a world-writable directory count as absent and are never
// written through, replaced or deleted.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/chat.h"
#include "common/drop_dir.h"
#include "host/scripted_host.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets DropDir against a directory with mode 01777 and checks both sides of its rule: a planted
// file that is not plainly ours is refused by the calls tried here, while our own files are
// written, read and removed. Each case is a function that plants one bad file at a path and may
// write a second file elsewhere for it to lead to. The tests then look at the disk without
// DropDir, so a refusal that still did damage shows up. The last test carries the rule up to Chat.
struct Untrusted {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> make;
};

// A world-writable, sticky directory like /tmp, inside the test's own one.
std::string shared_dir(const TempDir& dir) {
    std::string path = dir.file("shared/");
    // The mode is set in a separate step because the umask would strip write permission for others
    // from a directory at its creation.
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 01777);
    return path;
}

std::vector<Untrusted> untrusted_files() {
    std::vector<Untrusted> cases = {
        {"symbolic link", [](const std::string& p, const std::string& target) {
             write_file(target, "secret");
             std::filesystem::create_symlink(target, p);
         }},
        {"directory", [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); }},
        {"FIFO", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }},
        {"hard link to another file of ours", [](const std::string& p, const std::string& target) {
             // This one is a regular file and our user owns it, so neither of these facts gives it
             // away; what sets it apart is a link count of 2.
             write_file(target, "secret");
             std::filesystem::create_hard_link(target, p);
         }},
    };
    // Only root can give a file away, so other users run without this case: a failed chown would
    // leave a plain file of ours.
    if (::geteuid() == 0)
        cases.push_back({"another user's file", [](const std::string& p, const std::string&) {
                             write_file(p, "theirs");
                             [[maybe_unused]] int ignored = ::chown(p.c_str(), 12345, 12345);
                         }});
    return cases;
}

TEST(DropDir, UntrustedFilesAreAbsentAndNeverWrittenThroughReplacedOrDeleted) {
    for (const Untrusted& c : untrusted_files()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DropDir drop(shared_dir(dir));
        ASSERT_TRUE(drop.world_writable());
        const std::string path = drop.file("torvel.tmB");
        const std::string target = dir.file("target");
        c.make(path, target);
        EXPECT_FALSE(drop.open_for_reading(path));
        EXPECT_FALSE(drop.read_file(path));
        EXPECT_FALSE(drop.open_for_append(path));
        EXPECT_FALSE(drop.create(path));
        EXPECT_FALSE(drop.remove(path));
        EXPECT_FALSE(drop.publish(path, "ours"));
        EXPECT_TRUE(file_exists(path));
        // The link cases are the ones that make a target. Its content proves that append, create
        // and publish did not go through the link.
        if (file_exists(target)) {
            EXPECT_EQ(read_file(target), "secret");
        }
    }
}

TEST(DropDir, OwnFilesAreUsedAndPublishedWhole) {
    TempDir dir;
    DropDir drop(shared_dir(dir));
    const std::string path = drop.file("torvel.onA");
    ASSERT_TRUE(drop.publish(path, "Anna"));
    EXPECT_EQ(drop.read_file(path), "Anna");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only our user in a world-writable directory";
    ASSERT_TRUE(drop.publish(path, "Anna2"));
    EXPECT_EQ(drop.read_file(path), "Anna2");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drop.path()), {}), 1)
        << "no temporary file left behind";
    EXPECT_TRUE(drop.remove(path));
    EXPECT_FALSE(file_exists(path));
}

TEST(DropDir, ChatTreatsALinkedTranscriptAsAbsent) {
    TempDir dir;
    DropDir drop(shared_dir(dir));
    write_file(dir.file("target"), "secret");
    // Both names lead to one target: its text in the output would mean a link was read, and a
    // changed target that one was written through.
    std::filesystem::create_symlink(dir.file("target"), drop.file("torvel.tmB"));
    std::filesystem::create_symlink(dir.file("target"), drop.file("torvel.tmA"));
    ScriptedHost host(1, "Anna", drop);
    Chat chat(host, Language::English);
    chat.start_chat();
    chat.show_others();
    EXPECT_EQ(host.output.find("secret"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("target")), "secret");
}

}  // namespace
}  // namespace torvel
