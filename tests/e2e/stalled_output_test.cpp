// A caller whose line takes no more output: the chat blocks writing to it,
// and a hang-up must still end it and clean up.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tests/support/door.h"
#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

// Whether a program writing into a pipe nobody reads is stuck there: the
// kernel tells where it sleeps, or failing that the pipe is all but full
// (the chat's small writes leave a little of each page unused) with much
// more still to come.
bool stuck_writing(pid_t pid, int read_fd, int capacity) {
    if (read_file("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") != std::string::npos)
        return true;
    int waiting = 0;
    return ::ioctl(read_fd, FIONREAD, &waiting) == 0 && waiting >= capacity - capacity / 8;
}

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int fds[2];
};

TEST(StalledOutput, HangUpEndsANodeBlockedOnItsOutput) {
    TempDir drop;
    TempDir logs;
    Pipe input, output;
    ASSERT_GE(input.fds[0], 0);
    ASSERT_GE(output.fds[0], 0);
    const int capacity = ::fcntl(output.fds[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    Door anna({bin_path("torvelchat"), "--node", "1", "--user", "Anna", "e"},
              {"TORVEL_DROP_DIR=" + drop.path()}, input.fds[0], output.fds[1], -1, logs.file("stderr"));
    ::close(input.fds[0]);
    ::close(output.fds[1]);
    input.fds[0] = output.fds[1] = -1;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(transcript_of(drop, 1)).rfind("\nAnna ", 0) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(20'000);
    ASSERT_EQ(read_file(transcript_of(drop, 1)).rfind("\nAnna ", 0), 0u) << read_file(logs.file("stderr"));

    auto bob = join_chat(drop, {2, "Bob", true});
    // 200 pieces of 1000 bytes, each waited for in Bob's echo so that his
    // terminal never fills either.
    for (int piece = 0; piece < 200; ++piece) {
        std::string marker = "<" + std::to_string(piece) + ">";
        std::string text = marker + std::string(1000 - marker.size() - 1, static_cast<char>('a' + piece % 26)) + "\r";
        std::size_t mark = bob->output_size();
        bob->write(text);
        ASSERT_TRUE(bob->wait_for(marker, 10s, mark)) << "piece " << piece;
    }
    // Anna's line is full: her chat is stuck writing to it.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!stuck_writing(anna.pid(), output.fds[0], capacity) && std::chrono::steady_clock::now() < deadline)
        ::usleep(20'000);
    ASSERT_TRUE(stuck_writing(anna.pid(), output.fds[0], capacity));

    std::size_t mark = bob->output_size();
    anna.signal(SIGHUP);
    EXPECT_EQ(anna.wait_exit(10s), 0) << read_file(logs.file("stderr"));
    EXPECT_FALSE(file_exists(transcript_of(drop, 1)));
    EXPECT_FALSE(file_exists(presence_of(drop, 1)));
    EXPECT_FALSE(file_exists(drop.file("torvel.ndA")));
    EXPECT_TRUE(bob->wait_for("...user at line 1 left TORVEL...", 10s, mark));
}

}  // namespace
}  // namespace torvel::testing
