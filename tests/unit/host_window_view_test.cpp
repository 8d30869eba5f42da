// What the host tells about the caller's window and chosen view, and how it
// draws: the view from options and the config file, the window size from a
// telnet client's NAWS and from a terminal, escape sequences passed through.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/config.h"
#include "host/options.h"
#include "host/terminal/stdio_connection.h"
#include "host/terminal/telnet_connection.h"
#include "host/terminal_host.h"
#include "tests/support/fake_connection.h"
#include "tests/support/run.h"
#include "tests/support/telnet_caller.h"
#include "tests/support/temp_dir.h"

namespace torvel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A row with a view is checked in this process, through parse_host_options, read_config and
// chat_view_from. A row without one runs the built torvelchat as a child, since a bad value ends
// the program and has to be seen from outside as status 2 and a message on stderr.
TEST(ChatViewChoice, TheOptionWinsOverTheConfigFileAndBadValuesStopTheProgram) {
    struct Row {
        std::vector<std::string> args;
        std::string config;  // the [chat] view line, or none
        // Empty means that the program must refuse the row, and sends the row down the child
        // process path below.
        std::optional<ChatView> view;
        std::string error;  // what torvelchat says
        bool file_at_fault = false;  // then after "FILE:"
    } rows[] = {
        {{}, "", ChatView::Classic, ""},
        {{"--view", "tidy"}, "", ChatView::Tidy, ""},
        {{"--view=classic"}, "", ChatView::Classic, ""},
        {{}, "view = tidy", ChatView::Tidy, ""},
        {{}, "view = classic", ChatView::Classic, ""},
        {{"--view", "classic"}, "view = tidy", ChatView::Classic, ""},
        {{"--view", "wide"}, "", std::nullopt, "--view: must be classic or tidy, not wide (see --help)"},
        {{"--view", "Tidy"}, "view = tidy", std::nullopt, "--view: must be classic or tidy, not Tidy (see --help)"},
        {{}, "view = wide", std::nullopt, "2: chat.view: must be one of classic, tidy, not wide", true},
    };
    // The two bad option rows also show that values are compared with their case ("Tidy" is
    // refused) and that a valid view in the config file does not rescue a bad option.
    for (const Row& row : rows) {
        SCOPED_TRACE((row.args.empty() ? "" : row.args.front()) + " / " + row.config);
        TempDir dir;
        const std::string config_file = dir.file("torvel.conf");
        testing::write_file(config_file, "[chat]\n" + row.config + "\n");
        std::vector<std::string> argv = {testing::bin_path("torvelchat"), "--config", config_file};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        if (row.view) {
            ParsedOptions parsed = parse_host_options(argv);
            ConfigResult config = read_config(config_file);
            ASSERT_EQ(parsed.error, "");
            ASSERT_EQ(config.error, "");
            EXPECT_EQ(chat_view_from(parsed.options.view, config.values), *row.view);
            continue;
        }
        argv.insert(argv.end(), {"--node", "1", "--user", "Anna"});
        // The temporary directory serves as the child's drop directory, so the run cannot touch a
        // real one.
        testing::RunResult r = testing::run_program(argv, {{"TORVEL_DROP_DIR", dir.path()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // A bad option is told without a place, a bad config value with its file and line:
        // "torvelchat: ", the path of torvel.conf, then ":2: chat.view: ...".
        const std::string where = row.file_at_fault ? config_file + ":" : "";
        EXPECT_EQ(r.err, "torvelchat: " + where + row.error + "\n");
    }
}

// A listening socket on the loopback; the telnet caller connects to it.
class Listener {
public:
    // The port is left at 0, so the system picks a free one and tests running side by side do not
    // collide.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        // The order matters: getsockname can tell the chosen port only after bind, and it writes
        // that port over the 0 in the same address. A backlog of 1 is enough for the single
        // caller.
        if (::bind(fd_, any, length) != 0 || ::listen(fd_, 1) != 0 || ::getsockname(fd_, any, &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
    }
    // Closes the listening socket only. A descriptor handed out by accept() is the business of
    // whoever took it.
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // Blocks until a caller has connected. The kernel completes a connection while it waits in the
    // backlog, so one thread can connect first and accept afterwards.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Lets the host take in what arrived until its window is `wanted`.
bool host_sees_window(TerminalHost& host, int columns, int rows) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const WindowSize size = host.window_size();
        if (size.columns == columns && size.rows == rows) return true;
        // The wait is bounded so that the loop gets back to its deadline even when the caller
        // sends nothing.
        host.wait_for_activity(200);
        // The key itself is dropped; the call is made for the input it takes in on the way.
        host.poll_key();
    }
    return false;
}

TEST(WindowSize, TheHostFollowsATelnetCallersWindow) {
    TempDir dir;
    Listener listener;
    // The caller has to connect before listener.accept() runs below. The other way round, this
    // single thread would block in accept with nobody left to connect.
    testing::TelnetCaller caller(listener.port());
    CallerValues values;
    values.node = 2;
    values.name = "Anna";
    values.text_dir = dir.path();
    SteadyClock clock;
    TerminalHost host(values, DropDir(dir.path()), std::make_unique<TelnetConnection>(listener.accept()), clock);
    // Nothing has been read from the caller yet, so there is no size, and none is made up.
    EXPECT_FALSE(host.window_size().known());
    host.write_text("ready");
    host.flush_output();
    // The caller answers the server's DO NAWS as it reads.
    ASSERT_TRUE(caller.wait_for("ready"));
    ASSERT_TRUE(host_sees_window(host, 80, 24));
    // 255 goes doubled inside the subnegotiation.
    for (auto [columns, rows] : {std::pair{132, 50}, std::pair{255, 300}, std::pair{40, 10}}) {
        // NAWS sends each size as two bytes, high one first: 300 goes as 1 and 44, so both bytes
        // have to be used. The last pair is smaller than the ones before, so the window must
        // shrink as well as grow.
        caller.send_window_size(columns, rows);
        EXPECT_TRUE(host_sees_window(host, columns, rows)) << columns << "x" << rows;
    }
}

TEST(WindowSize, AStdioConnectionReportsItsTerminalAndWakesTheHostOnAChange) {
    int master = -1, slave = -1;
    // A winsize starts with the rows, then the columns: this is 30 rows of 100 columns.
    winsize size{30, 100, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    {
        // The inner block ends the connection before the two descriptors it was given are closed.
        StdioConnection connection(slave, slave);
        EXPECT_EQ(connection.window_size().columns, 100);
        EXPECT_EQ(connection.window_size().rows, 30);
        // -1 stands for no wake-up wanted, 0 for one that is due now.
        EXPECT_EQ(connection.wake_at_ms(), -1);
        winsize bigger{50, 132, 0, 0};
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &bigger), 0);
        // The new size is there before the signal is raised, so it is asked from the terminal on
        // each call. The signal only serves to wake the host.
        EXPECT_EQ(connection.window_size().columns, 132);
        EXPECT_EQ(connection.window_size().rows, 50);
        // This process is not the terminal's session, so the signal comes by hand.
        ::raise(SIGWINCH);
        EXPECT_EQ(connection.wake_at_ms(), 0);
        std::string input;
        // Nothing was typed, yet receive succeeds, and it takes back the wake-up. If the 0 stayed,
        // a host that waits by this value would not get to rest.
        EXPECT_TRUE(connection.receive(input));
        EXPECT_EQ(connection.wake_at_ms(), -1);
    }
    ::close(master);
    ::close(slave);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    {
        StdioConnection piped(pipe_fds[0], pipe_fds[1]);
        // A pipe is no terminal and has no size to ask for, so the window stays unknown.
        EXPECT_FALSE(piped.window_size().known());
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// Text goes in as code page 437, where byte 0x81 is ü. A UTF-8 terminal gets C3 BC for it, a CP437
// terminal the byte itself. The escape sequences, the "\n\r" in its unusual order, the backspace
// and the bell arrive unchanged for both.
TEST(WriteScreen, ControlBytesPassAsGivenAndCharactersAsTheTerminalSpeaks) {
    struct Row {
        Charset charset;
        std::string sent;
    } rows[] = {
        {Charset::Utf8, "\x1b[2;23r\x1b[24;1H\n\r\xC3\xBC\b\x07\x1b[0m"},
        {Charset::Cp437, "\x1b[2;23r\x1b[24;1H\n\r\x81\b\x07\x1b[0m"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        auto fake = std::make_unique<testing::FakeConnection>();
        // Taken before the pointer is moved into the host, which owns the connection from then on.
        // The reference is good only as long as the host lives.
        testing::FakeConnection& connection = *fake;
        CallerValues values;
        values.node = 1;
        values.name = "Anna";
        values.charset = row.charset;
        values.text_dir = dir.path();
        FakeClock clock;
        TerminalHost host(values, DropDir(dir.path()), std::move(fake), clock);
        host.write_screen("\x1b[2;23r\x1b[24;1H\n\r\x81\b\x07\x1b[0m");
        host.flush_output();
        EXPECT_EQ(connection.sent, row.sent);
    }
}

}  // namespace
}  // namespace torvel
