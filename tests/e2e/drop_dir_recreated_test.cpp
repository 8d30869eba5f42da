// The drop directory removed with everything in it (a cleaner of /tmp, a
// sysop) or moved away, and made again while callers are in the chat.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "common/drop_files.h"
#include "tests/support/bbs_fixture.h"
#include "tests/support/nodes.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

namespace fs = std::filesystem;

fs::path directory_of(const TempDir& drop) { return fs::path(drop.path()).parent_path(); }

void remove_and_make_again(const TempDir& drop) {
    fs::remove_all(directory_of(drop));
    fs::create_directory(directory_of(drop));
}

void move_away_and_make_again(const TempDir& drop) {
    fs::path dir = directory_of(drop);
    fs::path aside = dir.string() + ".old";
    fs::rename(dir, aside);
    fs::create_directory(dir);
    fs::remove_all(aside);
}

struct Recreation {
    const char* name;
    std::function<void(const TempDir&)> recreate;
    // A rename takes every file away at once, with the directory; rm -rf
    // takes them one by one, and a look between two may see a caller gone.
    bool every_file_at_once;
};

void PrintTo(const Recreation& way, std::ostream* out) { *out << way.name; }

class DropDirRecreated : public ::testing::TestWithParam<Recreation> {
protected:
    TempDir drop;
};

TEST_P(DropDirRecreated, NodesShowEachOthersTextAgainAndAreSeenByNewCallers) {
    auto anna = join_chat(drop, {1, "Anna", true});
    auto bob = join_chat(drop, {2, "Bob", true});
    bob->write("before\r");
    ASSERT_TRUE(anna->wait_for("before")) << anna->output();
    std::size_t anna_mark = anna->output_size();
    std::size_t bob_mark = bob->output_size();

    GetParam().recreate(drop);
    bob->write("after\r");
    EXPECT_TRUE(anna->wait_for("after", 20s, anna_mark)) << anna->output().substr(anna_mark);
    anna->write("reply\r");
    EXPECT_TRUE(bob->wait_for("reply", 20s, bob_mark)) << bob->output().substr(bob_mark);
    if (GetParam().every_file_at_once) {
        EXPECT_EQ(plain(anna->output().substr(anna_mark)).find("left TORVEL"), std::string::npos)
            << "nobody left: " << plain(anna->output().substr(anna_mark));
    }

    // Both tell again that they are here; a new caller is shown both, and
    // the node's host holds its node again.
    auto settle_both = [&] {
        anna->settle(20ms);
        bob->drain();
    };
    ASSERT_TRUE(
        eventually([&] { return file_exists(presence_of(drop, 1)) && file_exists(presence_of(drop, 2)); },
                   settle_both, 20s));
    auto carl = join_chat(drop, {3, "Carl", true});
    EXPECT_TRUE(carl->wait_for("*** Anna is in Chat\r\n*** Bob is in Chat\r\n")) << carl->output();
    ASSERT_TRUE(eventually([&] { return file_exists(drop.file(drop_file_name(DropFile::NodeRecord, 1))); },
                           settle_both, 20s));
    auto second_anna = start_program("torvelchat", drop, {1, "Anne", true});
    EXPECT_EQ(second_anna->wait_exit(), 2);
    EXPECT_NE(second_anna->output().find("node 1 is in use"), std::string::npos) << second_anna->output();
}

INSTANTIATE_TEST_SUITE_P(Ways, DropDirRecreated,
                         ::testing::Values(Recreation{"RemovedWithEverything", remove_and_make_again, false},
                                           Recreation{"MovedAway", move_away_and_make_again, true}),
                         [](const ::testing::TestParamInfo<Recreation>& way) {
                             return std::string(way.param.name);
                         });

class DropDirGone : public BbsFixture {};

std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// The host says it once when the directory goes and once when it is back,
// however many times it looked meanwhile. One caller: the server's log is
// its terminal here, and two nodes writing to it at one instant may lose a
// line.
TEST_F(DropDirGone, HostLogsItsGoingAndItsComingBackOnce) {
    start({"--nodes", "1"});
    auto anna = logged_in("Anna");
    enter_chat(*anna, 1, "Anna");
    std::size_t mark = server.log().size();

    fs::remove_all(directory_of(drop));
    const std::string removed = "node 1: drop directory " + drop.path() + " was removed; waiting for it";
    ASSERT_EQ(log_line(removed, mark), removed) << server.log();
    // The chat goes on meanwhile.
    anna->type("into the void");
    ASSERT_TRUE(anna->wait_for("into the void")) << anna->output();
    fs::create_directory(directory_of(drop));
    const std::string back = "node 1: drop directory " + drop.path() + " is back";
    ASSERT_EQ(log_line(back, mark), back) << server.log();
    // The node holds its node again, and its transcript comes back as the
    // caller types.
    anna->type(" and back");
    ASSERT_TRUE(eventually([&] { return read_file(transcript_of(drop, 1)) == " and back"; },
                           [&] { anna->settle(20ms); }, 20s))
        << read_file(transcript_of(drop, 1));
    CommandResult who = run_bbs_command(drop, {"who"});
    std::size_t listed = who.output.find("   1  Anna");
    ASSERT_NE(listed, std::string::npos) << who.output;
    EXPECT_NE(who.output.substr(listed, who.output.find('\n', listed) - listed).find("chat"),
              std::string::npos)
        << who.output;
    const std::string log = server.log().substr(mark);
    EXPECT_EQ(occurrences(log, removed), 1u) << log;
    EXPECT_EQ(occurrences(log, back), 1u) << log;
}

}  // namespace
}  // namespace torvel::testing
