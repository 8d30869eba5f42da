// Callers whose door died without cleaning up: a door killed outright
// leaves its files, a door whose caller vanished keeps running. Neither
// may show up as somebody in the chat, nor keep its node from a new caller.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/door.h"
#include "tests/support/door_line.h"
#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

std::string record_of(const TempDir& drop, int node) {
    return drop.file(std::string("torvel.nd") + static_cast<char>(64 + node));
}

TEST(Ghosts, AKilledDoorsFilesAreSweptAndItsCallerIsNotInChat) {
    struct Case {
        bool english;
        const char* in_chat;
    };
    for (const Case c : {Case{true, " is in Chat"}, Case{false, " ist im Chat"}}) {
        SCOPED_TRACE(c.in_chat);
        TempDir drop;
        auto carl = join_chat(drop, {3, "Carl", c.english});
        // Left by hand, with no record: nothing tells that its caller is gone.
        write_file(presence_of(drop, 4), "Dora");
        auto ghost = join_chat(drop, {2, "Ghost", c.english});
        ghost->signal(SIGKILL);
        ASSERT_NE(ghost->wait_exit(), -1);
        ASSERT_TRUE(file_exists(presence_of(drop, 2)));
        ASSERT_TRUE(file_exists(transcript_of(drop, 2)));
        ASSERT_TRUE(file_exists(record_of(drop, 2)));

        auto anna = join_chat(drop, {1, "Anna", c.english});
        const std::string screen = plain(anna->output());
        EXPECT_NE(screen.find("*** Carl" + std::string(c.in_chat)), std::string::npos) << screen;
        EXPECT_NE(screen.find("*** Dora" + std::string(c.in_chat)), std::string::npos) << screen;
        EXPECT_EQ(screen.find("*** Ghost is in Chat"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("*** Ghost ist im Chat"), std::string::npos) << screen;
        EXPECT_FALSE(file_exists(presence_of(drop, 2)));
        EXPECT_FALSE(file_exists(transcript_of(drop, 2)));
        EXPECT_FALSE(file_exists(record_of(drop, 2)));
        EXPECT_EQ(read_file(presence_of(drop, 3)), "Carl");
        EXPECT_TRUE(file_exists(record_of(drop, 3)));
        EXPECT_EQ(read_file(presence_of(drop, 4)), "Dora");
    }
}

// A door on pipes, as BBS software starts one from DOOR32.SYS.
struct PipedDoor {
    TempDir work;  // the BBS's node directory
    std::unique_ptr<Door> door;
    std::unique_ptr<Line> line;

    PipedDoor(const TempDir& drop, const std::string& name, int node) {
        write_file(work.file("DOOR32.SYS"), door32(0, -1, name, node));
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        door = std::make_unique<Door>(
            std::vector<std::string>{bin_path("torvelchat"), "--dropfile", work.path(), "e"},
            std::vector<std::string>{"TORVEL_DROP_DIR=" + drop.path()}, in[0], out[1], -1,
            work.file("stderr"));
        ::close(in[0]);
        ::close(out[1]);
        line = std::make_unique<Line>(out[0], in[1]);
    }
    std::string stderr_text() const { return read_file(work.file("stderr")); }
};

bool joined(const TempDir& drop, Line& line, int node, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(transcript_of(drop, node)).rfind("\n" + name + " ", 0) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        line.read_some(20);
    }
    return true;
}

TEST(Ghosts, ANewDoorOnTheNodeEndsTheDoorWhoseCallerIsGone) {
    TempDir drop;
    auto anna = join_chat(drop, {1, "Anna", true});
    // Its line stays open: it never sees a hang-up nor an end of file.
    PipedDoor ghost(drop, "Ghost", 2);
    ASSERT_TRUE(ghost.door);
    ASSERT_TRUE(joined(drop, *ghost.line, 2, "Ghost")) << ghost.stderr_text();
    ASSERT_TRUE(anna->wait_for("Ghost is already in chat")) << anna->output();

    PipedDoor bert(drop, "Bert", 2);
    ASSERT_TRUE(bert.door);
    EXPECT_EQ(ghost.door->wait_exit(3s, [&ghost] { return ghost.line->read_some(10); }), 0);
    ASSERT_TRUE(bert.line->wait_for("*** Anna is in Chat"))
        << bert.line->output() << bert.stderr_text();
    EXPECT_EQ(bert.line->output().find("Ghost"), std::string::npos) << bert.line->output();
    EXPECT_TRUE(joined(drop, *bert.line, 2, "Bert"));
    EXPECT_TRUE(anna->wait_for("...user at line 2 left TORVEL...")) << anna->output();
    EXPECT_TRUE(anna->wait_for("Bert is already in chat")) << anna->output();
    const std::string logged =
        "ended ghost process " + std::to_string(ghost.door->pid()) + " on node 2";
    EXPECT_NE(bert.stderr_text().find(logged), std::string::npos) << bert.stderr_text();
}

}  // namespace
}  // namespace torvel::testing
