// torvelchat as a door under other BBS software: a DOOR32.SYS socket spoken
// telnet on, or standard input and output as pipes, started with no PATH
// or HOME, and chatting with a node on a pseudo-terminal.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/door.h"
#include "tests/support/door_line.h"
#include "tests/support/nodes.h"
#include "tests/support/run.h"

namespace torvel::testing {
namespace {

using namespace std::string_literals;

class Door32Chat : public ::testing::Test {
protected:
    TempDir drop;
    TempDir work;  // the BBS's node directory

    std::vector<std::string> env() const { return {"TORVEL_DROP_DIR=" + drop.path()}; }

    // Until the door's caller has joined: its join line heads its transcript.
    bool joined(Line& line, int node, const std::string& name) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_file(transcript_of(drop, node)).rfind("\n" + name + " ", 0) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            line.read_some(20);
        }
        return true;
    }

    void expect_left_cleanly(int node, PtyProcess& other, const std::string& departure) {
        EXPECT_FALSE(file_exists(transcript_of(drop, node)));
        EXPECT_FALSE(file_exists(presence_of(drop, node)));
        EXPECT_FALSE(file_exists(drop.file(std::string("torvel.nd") + static_cast<char>(64 + node))));
        EXPECT_TRUE(other.wait_for(departure));
    }
};

TEST_F(Door32Chat, OnTheSocketFromDoor32SysWithTelnetAndAHangUpCleansUp) {
    auto anna = join_chat(drop, {1, "Anna", true});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    write_file(work.file("DOOR32.SYS"), door32(2, pair[1], "Bert", 2));
    Door door({bin_path("torvelchat"), "--dropfile", work.path(), "e"}, env(), -1, -1, pair[1],
              work.file("stderr"));
    ::close(pair[1]);
    Line caller(pair[0], pair[0]);

    ASSERT_TRUE(caller.wait_for("*** Anna is in Chat")) << caller.output();
    ASSERT_TRUE(joined(caller, 2, "Bert"));
    // The text screen, found with no PATH or HOME, in code page 437 as it is.
    EXPECT_NE(caller.output().find("\xc9\xcd\xcd"), std::string::npos);
    // The BBS negotiated the session: a door sends no options of its own.
    EXPECT_EQ(caller.output().find('\xff'), std::string::npos);

    // Commands, a window size and a doubled 255 among the keys; CR NUL is Enter.
    caller.write("h\xff\xf1i\xff\xfa\x1f\0P\0\x18\xff\xf0\xff\xff\r\0"s);
    ASSERT_TRUE(anna->wait_for("Bert is already in chat\r\nhi\xc2\xa0\r\r\n")) << anna->output();
    EXPECT_EQ(read_file(transcript_of(drop, 2)), "\nBert is already in chat\nhi\xff\r\n");
    // The echo has byte 255 doubled for telnet.
    EXPECT_TRUE(caller.wait_for("hi\xff\xff\r\r\n")) << caller.output();

    anna->write("hallo Bert\r");
    ASSERT_TRUE(caller.wait_for("*** Anna ***\r\nhallo Bert")) << caller.output();

    caller.close();
    EXPECT_EQ(door.wait_exit(10s, [&caller] { return caller.read_some(10); }), 0);
    expect_left_cleanly(2, *anna, "...user at line 2 left TORVEL...");
}

TEST_F(Door32Chat, OnPipesWithHandleMinusOneUntilEndOfFileOrSighup) {
    const std::string sample = read_file(std::string(TORVEL_TESTS_DIR) + "/dropfiles/enigma/door32.sys");
    ASSERT_FALSE(sample.empty());
    write_file(work.file("door32.sys"), sample);
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGHUP and no end of file" : "end of file");
        auto anna = join_chat(drop, {1, "Anna", true});
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Door door({bin_path("torvelchat"), "--dropfile", work.path(), "e"}, env(), in[0], out[1], -1,
                  work.file("stderr"));
        ::close(in[0]);
        ::close(out[1]);
        Line caller(out[0], in[1]);

        ASSERT_TRUE(caller.wait_for("*** Anna is in Chat")) << caller.output();
        ASSERT_TRUE(joined(caller, 2, "carla"));
        EXPECT_NE(caller.output().find("\xc9\xcd\xcd"), std::string::npos);
        caller.write("moin\n");
        ASSERT_TRUE(anna->wait_for("carla is already in chat\r\nmoin\r\r\n")) << anna->output();
        // Code page 437 by default under a BBS: the umlaut goes out as one byte.
        anna->write("t\xc3\xbc\x64\x65\r");
        ASSERT_TRUE(caller.wait_for("*** Anna ***\r\nt\x81" "de")) << caller.output();

        if (by_signal)
            door.signal(SIGHUP);
        else
            caller.close_writing();
        EXPECT_EQ(door.wait_exit(10s, [&caller] { return caller.read_some(10); }), 0);
        expect_left_cleanly(2, *anna, "...user at line 2 left TORVEL...");
        anna->write("\x1b");
        EXPECT_EQ(anna->wait_exit(), 0);
    }
}

// The other programs read the same drop files, so they can sit on BBS menus.
TEST(DoorPrograms, TakeEachStyleOfDropFile) {
    for (const std::string program : {"vogmsg", "vosget"}) {
        for (const std::string sample : {"magicka/DOOR.SYS", "talisman/DORINFO1.DEF", "mystic", "enigma"}) {
            SCOPED_TRACE(program + " with " + sample);
            TempDir drop;
            RunResult r = run_program(
                {bin_path(program), "--dropfile", std::string(TORVEL_TESTS_DIR) + "/dropfiles/" + sample},
                {{"TORVEL_DROP_DIR", drop.path()}});
            EXPECT_EQ(r.status, 0);
            // The log says which stream the caller is on, and nothing more.
            EXPECT_NE(r.err.find(": caller on standard input and output: "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

TEST(DoorPrograms, UnusableDropFileIsOneLineOnStderrAndExit2) {
    TempDir work, empty;
    write_file(work.file("DOOR.SYS"), "COM1:\r\n38400\r\n8\r\n3\r\n");
    write_file(work.file("notes.txt"), "Hello\r\nWorld\r\n");
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing", work.file("DOOR32.SYS"), "cannot read"},
        {"not a drop file", work.file("notes.txt"), "not a DOOR32.SYS, DOOR.SYS or DORINFOn.DEF"},
        {"no name", work.file("DOOR.SYS"), "no caller name"},
        {"empty folder", empty.path(), "no DOOR32.SYS, DOOR.SYS or DORINFOn.DEF in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir drop;
        RunResult r = run_program({bin_path("torvelchat"), "--dropfile", c.path},
                                  {{"TORVEL_DROP_DIR", drop.path()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
}  // namespace torvel::testing
