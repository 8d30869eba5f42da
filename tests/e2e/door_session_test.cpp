// A door chat's session as the BBS around it cannot see it: the sysop's
// dropped commands, the inactivity limit, pages, and the keys a caller sent
// just before hanging up.
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/door.h"
#include "tests/support/door_line.h"
#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

class DoorSession : public ::testing::Test {
protected:
    TempDir drop;
    TempDir work;  // the BBS's node directory

    DoorSession() { write_file(work.file("door32.sys"), door32(2, -1, "Bert", 2)); }

    std::map<std::string, std::string> env() const { return {{"TORVEL_DROP_DIR", drop.path()}}; }

    // Bert on node 2, a door on a terminal of the BBS's making.
    std::unique_ptr<PtyProcess> door(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {bin_path("torvelchat"), "--dropfile", work.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("e");
        auto process = std::make_unique<PtyProcess>(argv, env());
        EXPECT_TRUE(joined(2, "Bert", [&process] { process->settle(10ms); })) << process->output();
        return process;
    }

    // Until the caller's join line heads the node's transcript.
    template <typename ReadSome>
    bool joined(int node, const std::string& name, ReadSome read_some) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_file(transcript_of(drop, node)).rfind("\n" + name + " ", 0) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            read_some();
        }
        return true;
    }

    // As the sysop's tools write it: whole, under its final name at once.
    void drop_command(const std::string& command) {
        write_file(drop.file("vosys.tmp"), command);
        ASSERT_EQ(std::rename(drop.file("vosys.tmp").c_str(), drop.file("vosys.$$B").c_str()), 0);
    }

    bool consumed_within(std::chrono::milliseconds limit, PtyProcess& process) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (file_exists(drop.file("vosys.$$B"))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            process.settle(10ms);
        }
        return true;
    }

    // The drop file's caller on a pair of pipes, stderr kept as the BBS's log.
    struct PipedDoor {
        explicit PipedDoor(const DoorSession& test)
            : fds(pipes()),
              door({bin_path("torvelchat"), "--dropfile", test.work.path(), "e"},
                   {"TORVEL_DROP_DIR=" + test.drop.path()}, fds[0], fds[3], -1, test.work.file("stderr")),
              line(fds[2], fds[1]) {
            ::close(fds[0]);
            ::close(fds[3]);
        }
        // Reads the door's output meanwhile, so it never blocks on it.
        int wait_exit() {
            return door.wait_exit(10s, [this] { return line.read_some(10); });
        }
        static std::array<int, 4> pipes() {
            int in[2] = {-1, -1}, out[2] = {-1, -1};
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
            return {in[0], in[1], out[0], out[1]};
        }
        std::array<int, 4> fds;  // door's stdin, our writing end, our reading end, door's stdout
        Door door;
        Line line;
    };

    bool node_files_gone(int node) const {
        const std::string letter(1, static_cast<char>(64 + node));
        return !file_exists(transcript_of(drop, node)) && !file_exists(presence_of(drop, node)) &&
               !file_exists(drop.file("torvel.nd" + letter));
    }
};

TEST_F(DoorSession, SysopCommandsTakeEffectInsideTheChat) {
    auto anna = join_chat(drop, {1, "Anna", true});
    auto bert = door();
    drop_command("+\n10\n");
    // Within a second as a rule; the margin is for a busy machine.
    EXPECT_TRUE(consumed_within(3s, *bert));
    std::size_t mark = bert->output_size();
    bert->write("#i");
    EXPECT_TRUE(bert->wait_for("Time available : 70", 10s, mark)) << plain(bert->output().substr(mark));
    bert->write(" ");

    drop_command("l\n");
    EXPECT_TRUE(bert->wait_for("The sysop has logged you off.")) << plain(bert->output());
    EXPECT_EQ(bert->wait_exit(), 3) << "the BBS is told to hang up";
    EXPECT_TRUE(node_files_gone(2));
    EXPECT_TRUE(anna->wait_for("...user at line 2 left TORVEL..."));
}

TEST_F(DoorSession, InactivityLimitWarnsThenEndsASilentDoor) {
    auto anna = join_chat(drop, {1, "Anna", true});
    auto bert = door({"--idle", "3"});
    EXPECT_TRUE(bert->wait_for("*** No input: you will be logged off in 2 seconds. ***"));
    EXPECT_TRUE(bert->wait_for("*** No input for too long: logged off. ***"));
    EXPECT_EQ(bert->wait_exit(), 3);
    EXPECT_TRUE(node_files_gone(2));
    EXPECT_TRUE(anna->wait_for("...user at line 2 left TORVEL..."));
}

TEST_F(DoorSession, PagesReachTheLogAndThePageLogButNeverTheCallersScreen) {
    // Standard error is the caller's own terminal here: only the page log has it.
    auto bert = door({"--page-log", work.file("pages.log")});
    bert->write("#c");
    EXPECT_TRUE(bert->wait_for("The sysop has been paged."));
    EXPECT_EQ(bert->output().find("pages the sysop"), std::string::npos);
    const std::string pages = read_file(work.file("pages.log"));
    EXPECT_NE(pages.find(" node 2: the caller Bert pages the sysop\n"), std::string::npos) << pages;
    EXPECT_EQ(pages.find('\n'), pages.size() - 1) << "one line per page";

    // Under a BBS that keeps standard error as its log, the page is there.
    write_file(work.file("door32.sys"), door32(0, -1, "Carla", 3));
    PipedDoor carla(*this);
    ASSERT_TRUE(joined(3, "Carla", [&carla] { carla.line.read_some(10); })) << carla.line.output();
    carla.line.write("#c");
    EXPECT_TRUE(carla.line.wait_for("The sysop has been paged."));
    carla.line.write("\x1b");
    EXPECT_EQ(carla.wait_exit(), 0);
    EXPECT_NE(read_file(work.file("stderr")).find("node 3: the caller Carla pages the sysop"),
              std::string::npos)
        << read_file(work.file("stderr"));
}

TEST_F(DoorSession, KeysSentRightBeforeTheHangUpArriveAsTyped) {
    auto anna = join_chat(drop, {1, "Anna", true});
    PipedDoor bert(*this);
    ASSERT_TRUE(joined(2, "Bert", [&bert] { bert.line.read_some(10); })) << bert.line.output();
    // A UTF-8 caller under a BBS that passes input raw to a CP437 door, and
    // CP437 bytes, then the end of the line, all in one write.
    bert.line.write("gr\xC3\xBC\xC3\x9F \x84\x94 ok\r");
    bert.line.close_writing();
    EXPECT_EQ(bert.wait_exit(), 0);
    EXPECT_TRUE(anna->wait_for("gr\xC3\xBC\xC3\x9F \xC3\xA4\xC3\xB6 ok")) << anna->output();
    EXPECT_TRUE(anna->wait_for("...user at line 2 left TORVEL..."));
    EXPECT_TRUE(node_files_gone(2));
}

}  // namespace
}  // namespace torvel::testing
