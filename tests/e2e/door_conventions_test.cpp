// torvelchat as a door under each way BBS software hands its caller over,
// with door_host in the BBS's place: what the caller types reaches the chat
// once and in order, and Escape or a hang-up ends the door with its files
// gone. And a DOOR32.SYS that names no caller's socket means standard I/O.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tests/support/door.h"
#include "tests/support/door_line.h"
#include "tests/support/nodes.h"

namespace torvel::testing {
namespace {

// The caller door_host writes into door32.sys.
const std::string kCaller = "Bert";
constexpr int kCallerNode = 2;
// No two keys alike, so a lost, doubled or swapped key shows; enough of
// them, typed over long enough, that a second reader of the caller's
// stream takes some.
const std::string kKeys = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The pace of someone typing fast: each key its own write.
constexpr auto kKeyGap = 6ms;
const std::string kDeparture = "...user at line 2 left TORVEL...";

const char* const kConventions[] = {"socket-null", "socket-own-terminal", "pty-relay-socket-named",
                                    "pty-cooked-sighup", "pipes"};

// Anna on node 1 in the chat on a terminal of her own, and the BBS's node
// directory for the door that joins her.
struct Chat {
    TempDir drop;
    TempDir work;
    std::unique_ptr<PtyProcess> anna = join_chat(drop, {1, "Anna", true});

    std::vector<std::string> door_env() const { return {"TORVEL_DROP_DIR=" + drop.path()}; }
    std::vector<std::string> door_argv(std::vector<std::string> options = {}) const {
        std::vector<std::string> argv = {bin_path("torvelchat")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--dropfile", work.path(), "e"});
        return argv;
    }
};

// Until the door's caller has joined: its join line heads its transcript.
bool joined(const TempDir& drop, Line& caller) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(transcript_of(drop, kCallerNode)).rfind("\n" + kCaller + " ", 0) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        caller.read_some(20);
    }
    return true;
}

void type_line(Line& caller) {
    for (char key : kKeys) {
        caller.write(std::string_view(&key, 1));
        std::this_thread::sleep_for(kKeyGap);
    }
    caller.write("\r");
}

// What Anna was shown of the caller's first line, up to its Enter.
std::string first_line_shown(PtyProcess& anna) {
    const std::string join = kCaller + " is already in chat\r\n";
    if (!anna.wait_for(join)) return "(no join line)";
    std::size_t start = anna.output().find(join) + join.size();
    anna.wait_for("\r\r\n", 10s, start);
    std::string shown = anna.output().substr(start);
    return plain(shown.substr(0, shown.find("\r\r\n")));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void expect_typed_line_reaches_chat_once(Chat& chat, Line& caller) {
    type_line(caller);
    EXPECT_EQ(first_line_shown(*chat.anna), kKeys) << plain(chat.anna->output());
    EXPECT_EQ(occurrences(plain(chat.anna->output()), kKeys), 1u);
    EXPECT_EQ(read_file(transcript_of(chat.drop, kCallerNode)),
              "\n" + kCaller + " is already in chat\n" + kKeys + "\r\n");
    EXPECT_TRUE(caller.wait_for(kKeys + "\r\r\n", 5s)) << caller.output();
}

void expect_left_cleanly(const Chat& chat) {
    EXPECT_FALSE(file_exists(transcript_of(chat.drop, kCallerNode)));
    EXPECT_FALSE(file_exists(presence_of(chat.drop, kCallerNode)));
    EXPECT_FALSE(file_exists(chat.drop.file("torvel.ndB")));
    EXPECT_TRUE(chat.anna->wait_for(kDeparture)) << plain(chat.anna->output());
}

enum class Ending { Escape, HangUp };

void chat_under(const std::string& convention, Ending ending) {
    Chat chat;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> argv = {TORVEL_DOOR_HOST, convention, chat.work.path(), "--"};
    for (const std::string& arg : chat.door_argv()) argv.push_back(arg);
    PtyProcess bbs(argv, {{"TORVEL_DROP_DIR", chat.drop.path()}}, pair[1]);
    Line caller(pair[0], pair[0]);
    ASSERT_TRUE(joined(chat.drop, caller)) << caller.output() << bbs.output();

    // The BBS runs on the sysop's terminal, and the door with it: what the
    // sysop types there is not the caller's.
    const bool on_sysop_terminal = convention == "socket-own-terminal";
    if (on_sysop_terminal) bbs.write("sysop here\r");
    expect_typed_line_reaches_chat_once(chat, caller);
    if (on_sysop_terminal) {
        EXPECT_EQ(plain(chat.anna->output()).find("sysop"), std::string::npos);
    }

    if (ending == Ending::Escape) {
        caller.write("\x1b");
        EXPECT_EQ(bbs.wait_exit(), 0);
    } else {
        auto hung_up = std::chrono::steady_clock::now();
        caller.close();
        EXPECT_EQ(bbs.wait_exit(), 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - hung_up);
        EXPECT_LE(took, 2s) << took.count() << " ms from the hang-up to the door's end";
    }
    expect_left_cleanly(chat);
}

TEST(DoorConventions, KeysArriveOnceInOrderAndEscapeLeaves) {
    for (const std::string convention : kConventions) {
        SCOPED_TRACE(convention);
        chat_under(convention, Ending::Escape);
    }
}

TEST(DoorConventions, HangUpEndsTheDoorWithinTwoSeconds) {
    for (const std::string convention : kConventions) {
        SCOPED_TRACE(convention);
        chat_under(convention, Ending::HangUp);
    }
}

// What a DOOR32.SYS may name that is no caller's socket, open in the door
// under the number named.
enum class Named { ClosedDescriptor, Pipe, ListeningSocket };

struct NamedDescriptor {
    int fd = -1;      // -1: nothing open, and the door has nothing under kClosed
    int writer = -1;  // a pipe's other end
    ~NamedDescriptor() {
        if (fd >= 0) ::close(fd);
        if (writer >= 0) ::close(writer);
    }
    static constexpr int kClosed = 9;
    int handle() const { return fd >= 0 ? fd : kClosed; }
};

const std::pair<Named, const char*> kNotASocket[] = {
    {Named::ClosedDescriptor, "a closed descriptor"},
    {Named::Pipe, "a pipe"},
    {Named::ListeningSocket, "a listening socket"},
};

// A pipe holds a byte that a door reading it would take.
void open_named(Named kind, const TempDir& work, NamedDescriptor& named) {
    if (kind == Named::Pipe) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        named.fd = p[0];
        named.writer = p[1];
        ASSERT_EQ(::write(named.writer, "x", 1), 1);
    } else if (kind == Named::ListeningSocket) {
        named.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = work.file("listening");
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(named.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(named.fd, 1), 0);
    }
}

std::string waiting_bytes(int fd) {
    std::string bytes;
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

TEST(Door32NamingNoCallersSocket, TheDoorRunsOnStandardIo) {
    for (const auto& [kind, what] : kNotASocket) {
        SCOPED_TRACE(what);
        Chat chat;
        NamedDescriptor named;
        ASSERT_NO_FATAL_FAILURE(open_named(kind, chat.work, named));
        write_file(chat.work.file("door32.sys"), door32(2, named.handle(), kCaller, kCallerNode));
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Door door(chat.door_argv(), chat.door_env(), in[0], out[1], named.fd, chat.work.file("stderr"));
        ::close(in[0]);
        ::close(out[1]);
        Line caller(out[0], in[1]);
        ASSERT_TRUE(joined(chat.drop, caller)) << caller.output();

        expect_typed_line_reaches_chat_once(chat, caller);
        caller.close_writing();
        EXPECT_EQ(door.wait_exit(10s, [&caller] { return caller.read_some(10); }), 0);
        expect_left_cleanly(chat);
        if (kind == Named::Pipe) {
            EXPECT_EQ(waiting_bytes(named.fd), "x");
        }
    }
}

TEST(Door32NamingNoCallersSocket, IoSocketIsOneLineOnStderrAndExit2) {
    for (const auto& [kind, what] : kNotASocket) {
        SCOPED_TRACE(what);
        TempDir drop, work;
        NamedDescriptor named;
        ASSERT_NO_FATAL_FAILURE(open_named(kind, work, named));
        write_file(work.file("door32.sys"), door32(2, named.handle(), kCaller, kCallerNode));
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Door door({bin_path("torvelchat"), "--io", "socket", "--dropfile", work.path(), "e"},
                  {"TORVEL_DROP_DIR=" + drop.path()}, -1, out[1], named.fd, work.file("stderr"));
        ::close(out[1]);
        Line stdout_of_door(out[0], -1);

        EXPECT_EQ(door.wait_exit(10s, [&] { return stdout_of_door.read_some(10); }), 2);
        while (stdout_of_door.read_some(1000)) {
        }
        EXPECT_EQ(stdout_of_door.output(), "");
        const std::string err = read_file(work.file("stderr"));
        EXPECT_EQ(err.rfind("torvelchat: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        // It says which descriptor is no caller's socket.
        EXPECT_NE(err.find(std::to_string(named.handle())), std::string::npos) << err;
        EXPECT_FALSE(file_exists(transcript_of(drop, kCallerNode)));
    }
}

// The same option with the caller's socket named: the door chats on it.
TEST(Door32NamingNoCallersSocket, IoSocketTakesAConnectedSocket) {
    Chat chat;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    write_file(chat.work.file("door32.sys"), door32(2, pair[1], kCaller, kCallerNode));
    Door door(chat.door_argv({"--io", "socket"}), chat.door_env(), -1, -1, pair[1],
              chat.work.file("stderr"));
    ::close(pair[1]);
    Line caller(pair[0], pair[0]);
    ASSERT_TRUE(joined(chat.drop, caller)) << read_file(chat.work.file("stderr"));

    expect_typed_line_reaches_chat_once(chat, caller);
    caller.close();
    EXPECT_EQ(door.wait_exit(10s), 0);
    expect_left_cleanly(chat);
}

}  // namespace
}  // namespace torvel::testing
