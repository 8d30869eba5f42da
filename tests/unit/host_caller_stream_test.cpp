// Which stream a door's caller is on: the choice from what was found, and
// what a named descriptor is found to be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/door/caller_stream.h"

namespace torvel {
namespace {

// Tests the two halves of one decision. decide_caller_stream gets an IoMode and facts filled in by
// hand, so a case such as another process holding the socket needs no such process; this number is
// part of those facts and the test opens nothing under it. gather_stream_facts is tried on real
// descriptors, and its verdict on the socket is what gets checked. That verdict, socket_problem,
// links the halves: empty means usable, and other text turns up in the reason or the error.
constexpr int kSocket = 5;

// holder_shares_stdin has three states: true, false, and empty for no holder found. When it is
// empty the holder is 0, otherwise it is the made-up process 4321, which the reasons have to
// quote.
StreamFacts facts(StdinKind kind, std::optional<bool> holder_shares_stdin = std::nullopt,
                  std::string problem = "") {
    StreamFacts f;
    f.handle = kSocket;
    f.socket_problem = std::move(problem);
    f.stdin_kind = kind;
    f.holder = holder_shares_stdin ? 4321 : 0;
    f.holder_shares_stdin = holder_shares_stdin;
    return f;
}

TEST(CallerStream, ExactlyOneStreamIsChosen) {
    struct Case {
        const char* name;
        IoMode mode;
        StreamFacts facts;
        int socket;
        std::string reason;  // a part of it
        std::string error;
    };
    // A socket of -1 means that standard input is used. The hard rows are Auto with a stream on
    // standard input: if the socket's holder shares that stream, it is the holder's own terminal
    // and the socket wins; if not, or if no holder is seen, standard input wins.
    const Case cases[] = {
        {"socket handed over, standard input /dev/null", IoMode::Auto, facts(StdinKind::NotTheCaller),
         kSocket, "standard input is no terminal", ""},
        {"standard input is the socket itself", IoMode::Auto, facts(StdinKind::TheSocket), kSocket,
         "standard input is that socket", ""},
        {"BBS in the sysop's terminal hands the socket over", IoMode::Auto,
         facts(StdinKind::Stream, true), kSocket, "own terminal of process 4321", ""},
        {"terminal made for the door, socket still named", IoMode::Auto,
         facts(StdinKind::Stream, false), -1, "process 4321 holds the socket", ""},
        {"nobody seen holding the socket", IoMode::Auto, facts(StdinKind::Stream), -1,
         "give --io socket", ""},
        {"no usable socket", IoMode::Auto, facts(StdinKind::NotTheCaller, {}, "descriptor 5 is not open"),
         -1, "descriptor 5 is not open", ""},
        {"stdio given", IoMode::Stdio, facts(StdinKind::NotTheCaller), -1, "--io stdio", ""},
        {"socket given", IoMode::Socket, facts(StdinKind::Stream, false), kSocket, "--io socket", ""},
        {"socket given but none usable", IoMode::Socket,
         facts(StdinKind::Stream, {}, "descriptor 5 is not a socket"), -1, "",
         "--io socket: descriptor 5 is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamChoice choice = decide_caller_stream(c.mode, c.facts);
        EXPECT_EQ(choice.socket_fd, c.socket);
        EXPECT_EQ(choice.error, c.error);
        // The row without a reason is the one that ends in an error, which is compared above in
        // full.
        if (!c.reason.empty()) {
            EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << choice.reason;
        }
    }
}

// Owns the descriptors a test makes.
struct Fds {
    // A failed ASSERT returns from the test, so closing is left to the destructor, which covers
    // that way out too once the list is filled.
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) ::close(fd);
    }
};

TEST(CallerStream, OnlyAConnectedStreamSocketIsUsable) {
    Fds own;
    int pair[2], pipe_ends[2], datagram[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram), 0);
    int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    own.fds = {pair[0], pair[1], pipe_ends[0], pipe_ends[1], datagram[0], datagram[1], unconnected};
    // A number that was valid a moment ago and no longer is. The next open takes the lowest free
    // number, so a descriptor opened in this test after this point could land on it and spoil the
    // case.
    int closed = ::dup(pair[0]);
    ::close(closed);

    struct Case {
        const char* name;
        int handle;
        std::string problem;
    };
    const Case cases[] = {
        {"connected stream socket", pair[1], ""},
        {"none named", -1, "no socket is named"},
        {"a pipe", pipe_ends[0], "is not a socket"},
        {"a datagram socket", datagram[0], "is not a stream socket"},
        {"a socket nobody is on", unconnected, "is not a connected socket"},
        {"closed descriptor", closed, "is not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFacts f = gather_stream_facts(c.handle);
        // A search for an empty string succeeds in any text, so the case without a problem needs
        // the exact comparison.
        if (c.problem.empty())
            EXPECT_EQ(f.socket_problem, "");
        else
            EXPECT_NE(f.socket_problem.find(c.problem), std::string::npos) << f.socket_problem;
    }
}

}  // namespace
}  // namespace torvel
