// The telnet connection byte for byte over a socket pair: only the caller's
// data comes in, data goes out with byte 255 doubled, options are answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/terminal/key_decoder.h"
#include "host/terminal/telnet_connection.h"

namespace torvel {
namespace {

using namespace std::string_literals;

// Drives a TelnetConnection from the client's side and compares the bytes seen at each end. Peer
// makes the socket pair, hands one descriptor to the connection and keeps the other for writing,
// reading and hanging up. The free function receive() waits for input before taking it, while
// Peer::read() takes what is already there, so a test must let the connection receive a request
// before it reads the answer. Most tests pass false as the second constructor argument, which
// suppresses the opening negotiation and leaves the client's end empty at the start.
constexpr char IAC = '\xff', SB = '\xfa', SE = '\xf0', WILL = '\xfb', WONT = '\xfc', DO = '\xfd',
               DONT = '\xfe';
// The trailing underscore avoids the ECHO macro of the terminal headers. BINARY is a zero byte,
// which is why commands are built by adding single chars to a std::string: as part of a C string
// it would end the text.
constexpr char ECHO_ = '\x01', SGA = '\x03', BINARY = '\x00', NAWS = '\x1f', TTYPE = '\x18';

// The client's end of the connection.
class Peer {
public:
    Peer() {
        int pair[2];
        // Throws because a gtest ASSERT cannot be used in a constructor.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        ours_ = pair[0];
        fd_ = pair[1];
    }
    // Closes the client's end only; the other descriptor belongs to the connection, and closing it
    // here too could hit a descriptor number already reused.
    ~Peer() { close(); }
    // Handed to the connection, which closes it.
    int connection_end() const { return ours_; }
    void write(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // What the connection has sent so far; a send on a local socket pair has
    // arrived once it returns.
    std::string read() {
        std::string out;
        char buffer[4096];
        ssize_t got;
        // Ends on 0 (the other end closed) or -1 (nothing waiting), so an idle connection gives an
        // empty string instead of blocking the test.
        while ((got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting the descriptor lets a test hang up early and the destructor run later without
        // a second close.
        fd_ = -1;
    }

private:
    int ours_ = -1;
    int fd_ = -1;
};

// Waits (10 s at most) until the connection has input, then takes it.
std::string receive(TelnetConnection& connection) {
    // A timeout is not reported here: the connection is then read anyway, and the caller's
    // comparison fails on the missing data.
    pollfd p{connection.input_fd(), POLLIN, 0};
    ::poll(&p, 1, 10'000);
    std::string out;
    connection.receive(out);
    return out;
}

TEST(TelnetConnection, OpensWithItsOptions) {
    Peer peer;
    TelnetConnection connection(peer.connection_end());
    std::string opening = peer.read();
    for (std::string command : {""s + IAC + WILL + ECHO_, ""s + IAC + WILL + SGA, ""s + IAC + WILL + BINARY,
                                ""s + IAC + DO + BINARY, ""s + IAC + DO + NAWS, ""s + IAC + DO + TTYPE})
        EXPECT_NE(opening.find(command), std::string::npos) << static_cast<int>(command[2]);
    // Six commands of three bytes each, so nothing else was sent.
    EXPECT_EQ(opening.size(), 18u);
    // A client's usual answers need no more answers from us, and are no data.
    peer.write(""s + IAC + DO + ECHO_ + IAC + DO + SGA + IAC + DO + BINARY + IAC +
               WILL + BINARY + IAC + WILL + NAWS + IAC + WONT + TTYPE + "k");
    // Each answer confirms or refuses what the opening asked for. Answering it again could start
    // an endless exchange. The refused terminal type must not lead to a question about it either.
    EXPECT_EQ(receive(connection), "k");
    EXPECT_EQ(peer.read(), "");
    EXPECT_TRUE(connection.is_open());
}

TEST(TelnetConnection, ADoorSendsNoOpeningButAnswersTheClient) {
    Peer peer;
    TelnetConnection connection(peer.connection_end(), false);
    connection.send("x");
    EXPECT_EQ(peer.read(), "x");
    // Option 0x27 is one the connection does not offer, so it is refused with WONT, while SGA is
    // granted.
    peer.write(""s + IAC + DO + SGA + IAC + DO + '\x27' + "y");
    EXPECT_EQ(receive(connection), "y");
    EXPECT_EQ(peer.read(), ""s + IAC + WILL + SGA + IAC + WONT + '\x27');
}

TEST(TelnetConnection, OnlyDataReachesTheCaller) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each one arrives before the next
        std::string data;
    };
    // The literals are split, as in "\xf1" "b", because a hex escape would otherwise take the
    // following b as another digit. Those holding a NUL need the s suffix to keep what comes after
    // it.
    const Case cases[] = {
        {"plain text", {"hello"}, "hello"},
        {"byte 255 doubled", {"a"s + IAC + IAC + "b"}, "a\xff" "b"},
        {"commands", {"a"s + IAC + '\xf1' + IAC + '\xf6' + IAC + '\xf9' + IAC + '\xf8' + "b"}, "ab"},
        {"negotiation", {"a"s + IAC + WONT + ECHO_ + IAC + DONT + '\x27' + "b"}, "ab"},
        {"window size", {"a"s + IAC + SB + NAWS + '\0' + 'P' + '\0' + '\x18' + IAC + SE + "b"}, "ab"},
        {"unknown subnegotiation", {"a"s + IAC + SB + '\x27' + "\x01stuff" + IAC + SE + "b"}, "ab"},
        {"command split between reads", {"a"s + IAC, "\xf1" "b"}, "ab"},
        {"subnegotiation split between reads", {"a"s + IAC + SB + NAWS + '\0', "P"s + '\0' + '\x18' + IAC, ""s + SE + "b"}, "ab"},
        {"doubled 255 split between reads", {"a"s + IAC, ""s + IAC + "b"}, "a\xff" "b"},
        {"CR NUL stays for the key decoder", {"a\r\0b"s}, "a\r\0b"s},
        {"CR LF stays for the key decoder", {"a\r\nb"}, "a\r\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        TelnetConnection connection(peer.connection_end(), false);
        std::string data;
        for (const std::string& bytes : c.writes) {
            peer.write(bytes);
            // Taking each write before sending the next forces the parser to carry its state over:
            // after "a" and a lone IAC, the next byte still has to count as part of the command.
            data += receive(connection);
        }
        EXPECT_EQ(data, c.data);
        EXPECT_TRUE(connection.is_open());
    }
}

TEST(TelnetConnection, EnterInItsTelnetFormsIsOneKey) {
    for (std::string enter : {"\r\0"s, "\r\n"s, "\r"s}) {
        // The last byte, 0, 10 or 13, tells the three forms apart in a failure message.
        SCOPED_TRACE(static_cast<int>(enter.back()));
        Peer peer;
        TelnetConnection connection(peer.connection_end(), false);
        peer.write("a" + enter + "b" + enter);
        KeyDecoder keys(Charset::Cp437);
        // The connection leaves the byte after CR in its data, so it is the decoder that has to
        // fold CR NUL and CR LF into a single 13.
        keys.feed(receive(connection), 0);
        std::vector<int> got;
        while (int key = keys.take(1000)) got.push_back(key);
        EXPECT_EQ(got, (std::vector<int>{'a', 13, 'b', 13}));
    }
}

TEST(TelnetConnection, DataOutHasByte255Doubled) {
    Peer peer;
    TelnetConnection connection(peer.connection_end(), false);
    // Two bytes of 255 become four; 0x81 and the CR LF pass unchanged.
    connection.send("gr\x81\xff\xff" "e\r\n");
    EXPECT_EQ(peer.read(), "gr\x81\xff\xff\xff\xff" "e\r\n");
}

TEST(TelnetConnection, KeepsTheTerminalTypeAndWindowSize) {
    Peer peer;
    TelnetConnection connection(peer.connection_end());
    // Drains the opening so that the next read holds only the answer to the client.
    peer.read();
    EXPECT_EQ(connection.terminal_type(), "");
    EXPECT_EQ(connection.window_width(), 0);
    peer.write(""s + IAC + WILL + TTYPE + IAC + WILL + NAWS);
    EXPECT_EQ(receive(connection), "");
    // Agreeing to tell it is not telling it: we ask.
    EXPECT_EQ(peer.read(), ""s + IAC + SB + TTYPE + '\x01' + IAC + SE);
    // Sizes are two bytes each, high byte first, and a 255 inside them is doubled as well: 0 and
    // 255 give a width of 255, 1 and 2 give 1 * 256 + 2 = 258 rows.
    peer.write(""s + IAC + SB + TTYPE + '\0' + "xterm-256color" + IAC + SE + IAC + SB + NAWS + '\0' +
               IAC + IAC + '\x01' + '\x02' + IAC + SE);
    EXPECT_EQ(receive(connection), "");
    EXPECT_EQ(connection.terminal_type(), "xterm-256color");
    EXPECT_EQ(connection.window_width(), 255);
    EXPECT_EQ(connection.window_height(), 258);
    // A resized window reports again.
    peer.write(""s + IAC + SB + NAWS + '\0' + 'x' + '\0' + '\x19' + IAC + SE);
    receive(connection);
    // 'x' is 120, and 0x19 is 25.
    EXPECT_EQ(connection.window_width(), 120);
    EXPECT_EQ(connection.window_height(), 25);
}

TEST(TelnetConnection, AClosedSocketIsAHangUp) {
    Peer peer;
    TelnetConnection connection(peer.connection_end(), false);
    peer.write("bye");
    peer.close();
    std::string data;
    // False reports the hang-up, but the bytes sent before it are still delivered, so a caller has
    // to use the data before acting on the result.
    EXPECT_FALSE(connection.receive(data));
    EXPECT_EQ(data, "bye");
    EXPECT_FALSE(connection.is_open());
    EXPECT_FALSE(connection.receive(data));
}

TEST(TelnetConnection, SendingToAClosedSocketIsAHangUpNotASignal) {
    Peer peer;
    TelnetConnection connection(peer.connection_end(), false);
    peer.close();
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    connection.send("anyone there?");
    EXPECT_FALSE(connection.is_open());
}

TEST(TelnetConnection, NothingWaitingIsNoHangUp) {
    Peer peer;
    TelnetConnection connection(peer.connection_end(), false);
    std::string data;
    // Calls the connection directly: the helper would first wait out its 10 seconds. True with no
    // data has to stay distinct from the false of a hang-up.
    EXPECT_TRUE(connection.receive(data));
    EXPECT_EQ(data, "");
    EXPECT_TRUE(connection.is_open());
}

}  // namespace
}  // namespace torvel
