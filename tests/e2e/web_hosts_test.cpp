// The browser terminal of a real torvel-bbs: its page and its WebSocket
// answer only the Host names of the board, whatever the Origin (a page of
// another site whose name points to us must not reach a caller's session),
// and its process comes back after every death.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/bbs_fixture.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// A page request waits in the listen queue while the process is down.
constexpr auto kPatience = 90s;

// An `Answer` that keeps status 0 means no usable reply: the connection or the send failed, or no
// complete head with a readable status line came. The checks compare with 200, 101 or 403, so each
// of these failures shows as a wrong status.
struct Answer {
    int status = 0;
    std::string head;  // in lower case
    std::string body;
};

// The cast to `unsigned char` matters: `std::tolower` is defined only for values of that type and
// EOF, and a byte above 0x7F would be negative where `char` is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Binds the socket to `from` before connecting, so the server sees that address as the caller's.
// The source port stays 0 and the kernel picks a free one. The caller must close the returned
// descriptor; -1 means that bind or connect failed.
int connect_from(const std::string& from, const std::string& to, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own, from `from`: the answer's head,
// and its body as long as it says.
Answer ask(const std::string& from, const std::string& to, int port, const std::string& request) {
    Answer answer;
    int fd = connect_from(from, to, port);
    if (fd < 0) return answer;
    // With MSG_NOSIGNAL a connection the server has already closed gives an error here; the
    // SIGPIPE sent otherwise would end the whole test program. A send cut short counts as a
    // failure too, since the server would then wait for the rest of the request.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    std::string got;
    const int patience_ms = static_cast<int>(std::chrono::milliseconds(kPatience).count());
    read_until([&] { return got.find("\r\n\r\n") != std::string::npos; },
               [&](int left_ms) { return read_available(fd, got, left_ms); }, kPatience);
    // The read above may have taken in part of the body along with the head, so `got` is split at
    // the blank line and what follows it is kept as the start of the body.
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
        // The `+ 2` keeps the line end of the last header, so each header line stands between two
        // "\r\n". Lower case lets the searches below and in is_opened() work however the server
        // writes its header names.
        answer.head = lower(got.substr(0, end + 2));
        // `%*d` reads the minor version and throws it away: "http/1.1 403 forbidden" gives 403. If
        // the line does not match, the status stays 0.
        std::sscanf(answer.head.c_str(), "http/1.%*d %d", &answer.status);
        answer.body = got.substr(end + 4);
        // Stays 0 when the head names no length, so the loop below does not wait for a body. An
        // opened WebSocket needs this: the connection stays open after the 101 and no body
        // follows.
        std::size_t length = 0;
        // 18 is the length of the searched text: 2 for the line end, 14 for the name, 2 for the
        // colon and blank. `std::stoul` then stops by itself at the "\r" after the digits.
        if (std::size_t at = answer.head.find("\r\ncontent-length: "); at != std::string::npos)
            length = std::stoul(answer.head.substr(at + 18));
        while (answer.body.size() < length && read_available(fd, answer.body, patience_ms)) {
        }
    }
    ::close(fd);
    return answer;
}

// An empty `host` leaves the whole header out, which is a different request from one with an empty
// value. HTTP/1.1 demands the header, and the "no Host" cases expect a 403.
std::string page_request(const std::string& host) {
    return "GET / HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n";
}

std::string upgrade_request(const std::string& host, const std::string& origin) {
    return "GET /ws HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nOrigin: " +
           origin + "\r\n\r\n";
}

// Status 200 alone is not enough: the body must hold the terminal's script tag, so some other page
// served with 200 does not pass for it.
bool is_the_page(const Answer& answer) {
    return answer.status == 200 && answer.body.find("<script src=\"/terminal.js\"") != std::string::npos;
}

// Switched, with the key's answer as RFC 6455 gives it for that very key.
bool is_opened(const Answer& answer) {
    return answer.status == 101 &&
           answer.head.find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=") != std::string::npos;
}

// `page` and `socket` differ in just one row of the tables below, our name with another site's
// page: the Host decides both answers, the Origin only the WebSocket's.
struct HostCase {
    const char* name;
    std::string host;    // empty: no Host header
    std::string origin;  // the page's that opens the WebSocket
    bool page;           // the page is served
    bool socket;         // the WebSocket opens
};

// start_web() has to come first in a test: with_port() and check() use the address and port that
// it fills in, and the port is not known before the server has logged it.
class WebHosts : public BbsFixture {
public:
    // The board on `address`, its web terminal's port found in the log.
    void start_web(const std::string& address, std::vector<std::string> options = {}) {
        // Port 0 lets the kernel choose a free port, so test runs side by side do not collide. The
        // real number is then read back from the server's log.
        options.insert(options.end(), {"--web-listen", address + ":0"});
        start(options);
        const std::string line = log_line("web terminal on http://" + address + ":");
        ASSERT_NE(line, "") << server.log();
        web_address = address;
        web_port = std::atoi(line.c_str() + line.rfind(':') + 1);
        ASSERT_GT(web_port, 0) << line;
    }
    std::string with_port(const std::string& name) const { return name + ":" + std::to_string(web_port); }

    // Each case from a loopback address of its own: an upgrade that never
    // logs in counts as a failed call of its address.
    void check(const std::vector<HostCase>& cases) {
        int source = 10;
        for (const HostCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string from = "127.0.0." + std::to_string(source++);
            Answer page = ask(from, web_address, web_port, page_request(c.host));
            // EXPECT and not ASSERT, so one wrong row does not hide the results of the rows after
            // it.
            EXPECT_EQ(page.status, c.page ? 200 : 403) << page.head;
            EXPECT_EQ(is_the_page(page), c.page) << page.body;
            Answer socket = ask(from, web_address, web_port, upgrade_request(c.host, c.origin));
            EXPECT_EQ(socket.status, c.socket ? 101 : 403) << socket.head;
            EXPECT_EQ(is_opened(socket), c.socket) << socket.head;
        }
    }

    std::string web_address;
    int web_port = 0;
};

TEST_F(WebHosts, ByDefaultTheListenAddressAndTheLoopbackNames) {
    start_web("127.0.0.2");
    const std::string own = with_port("127.0.0.2");
    const std::vector<HostCase> cases = {
        {"the listen address with its port", own, "http://" + own, true, true},
        {"the listen address alone", "127.0.0.2", "http://127.0.0.2", true, true},
        {"localhost", with_port("localhost"), "http://" + with_port("localhost"), true, true},
        {"localhost in capitals", with_port("LocalHost"), "http://" + with_port("LocalHost"), true, true},
        {"127.0.0.1", with_port("127.0.0.1"), "http://" + with_port("127.0.0.1"), true, true},
        {"::1 in brackets", with_port("[::1]"), "http://" + with_port("[::1]"), true, true},
        {"::1 without its port", "[::1]", "http://[::1]", true, true},
        {"our name, another site's page", own, "http://evil.example", true, false},
        {"another name, its own page", with_port("evil.example"), "http://" + with_port("evil.example"),
         false, false},
        {"another name, our page", with_port("evil.example"), "http://" + own, false, false},
        {"a name the sysop did not list", with_port("bbs.example.net"),
         "http://" + with_port("bbs.example.net"), false, false},
        {"our address inside another name", with_port("127.0.0.2.evil.example"),
         "http://" + with_port("127.0.0.2.evil.example"), false, false},
        {"::1 without brackets", "::1", "http://::1", false, false},
        {"a port that is no number", "127.0.0.2:x", "http://127.0.0.2:x", false, false},
        {"no Host", "", "http://" + own, false, false},
    };
    check(cases);
}

// The listen address and localhost, both accepted in the test before, are refused here: a list
// takes the place of the defaults and does not add to them. The names are listed without a port
// and match both with the board's port and with none.
TEST_F(WebHosts, TheSysopsListReplacesTheDefault) {
    TempDir etc;
    const std::string config = etc.file("torvel.conf");
    write_file(config, "[web]\nhosts = bbs.example.net, [::1]\n");
    start_web("127.0.0.2", {"--config", config});
    const std::string listed = with_port("bbs.example.net");
    const std::vector<HostCase> cases = {
        {"the listed name with its port", listed, "http://" + listed, true, true},
        {"the listed name alone, in capitals", "BBS.Example.NET", "http://BBS.Example.NET", true, true},
        {"the listed ::1", with_port("[::1]"), "http://" + with_port("[::1]"), true, true},
        {"the listen address, not listed", with_port("127.0.0.2"), "http://" + with_port("127.0.0.2"), false,
         false},
        {"localhost, not listed", with_port("localhost"), "http://" + with_port("localhost"), false, false},
        {"another name", with_port("evil.example"), "http://" + with_port("evil.example"), false, false},
        {"no Host", "", "http://" + listed, false, false},
    };
    check(cases);
}

TEST_F(WebHosts, ARefusalIsLoggedOnceAndAFloodOfThemCounted) {
    // A terminal drops a line written while another process writes: the
    // count, said as the server stops, is looked for in the log file.
    const std::string config = drop.file("torvel.conf"), log_file = drop.file("bbs.log");
    write_file(config, "[log]\nfile = " + log_file + "\n");
    start_web("127.0.0.1", {"--config", config});
    const std::string evil = with_port("evil.example");
    const int sent = 20;
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(ask("127.0.0.1", web_address, web_port, page_request(evil)).status, 403);
    // Within the minute the count is said when the board stops.
    server.process->signal(SIGTERM);
    // The count is written only while the server stops, so the log file must not be read before
    // the process has ended.
    server.process->wait_exit();
    const std::string log = read_file(log_file);
    const std::string said = "web terminal: Host " + evil + " from 127.0.0.1:";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    // Searching again from one past the first hit finds a second such line if there is one. What
    // follows the address in the line is not fixed here, so the words after it are looked for
    // separately.
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "a line for each refusal\n" << log;
    EXPECT_NE(log.find(" refused, not in [web] hosts", log.find(said)), std::string::npos) << log;
    // The first refusal has its own line and the others are only counted: 20 sent gives "dropped
    // 19 more".
    const std::string counted = "dropped " + std::to_string(sent - 1) +
                                " more \"web terminal: Host refused\" lines from 127.0.0.1 in ";
    EXPECT_NE(log.find(counted), std::string::npos) << log;
}

// The web terminal's process: with no caller on, the server's only child.
std::vector<pid_t> children_of(pid_t parent) {
    // Linux lists children by the thread that started them, so every thread of the parent is
    // asked. A directory that cannot be opened gives an empty list, which the size check in the
    // test below reports.
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task/";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return children;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream listed(read_file(tasks + entry->d_name + "/children"));
        for (pid_t pid; listed >> pid;) children.push_back(pid);
    }
    ::closedir(dir);
    return children;
}

// The five pauses alone take 1 + 2 + 4 + 8 + 16 = 31 seconds. The longest single one stays well
// below `kPatience`, which a page request may spend waiting.
TEST_F(WebHosts, TheWebTerminalComesBackAfterEveryKillWithGrowingPauses) {
    start_web("127.0.0.1");
    ASSERT_TRUE(is_the_page(ask("127.0.0.1", web_address, web_port, page_request(with_port("127.0.0.1")))));
    // 0 is no child's process id, so the first round passes the "not started again" check; later
    // rounds compare with the process killed just before.
    pid_t gateway = 0;
    for (int pause : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE("the pause of " + std::to_string(pause) + " s");
        const std::vector<pid_t> children = children_of(server.process->pid());
        ASSERT_EQ(children.size(), 1u) << "the web terminal's process, and nothing else";
        ASSERT_NE(children.front(), gateway) << "not started again";
        gateway = children.front();
        // Taken before the kill, so that the two log searches below find this round's messages and
        // not those of an earlier round.
        const std::size_t mark = server.log().size();
        ASSERT_EQ(::kill(gateway, SIGKILL), 0);
        EXPECT_NE(log_line("the web terminal's process ended (killed by signal 9); starting it again in " +
                               std::to_string(pause) + " s",
                           mark),
                  "")
            << server.log().substr(mark);
        // Asked while the process is down: answered once it is back.
        EXPECT_TRUE(
            is_the_page(ask("127.0.0.1", web_address, web_port, page_request(with_port("127.0.0.1")))));
        EXPECT_NE(log_line("the web terminal's process started again", mark), "")
            << server.log().substr(mark);
    }
}

TEST(WebHostsSetting, ANameWithAPortOrNoNameStopsTheServer) {
    struct Row {
        const char* name;
        std::string hosts;
        std::string error;  // after "FILE:2: web.hosts: "
    } rows[] = {
        {"a port", "bbs.example.net:8023", "not a host name without a port: bbs.example.net:8023"},
        {"a URL", "http://bbs.example.net", "not a host name without a port: http://bbs.example.net"},
        {"an IPv6 address with its port", "[::1]:8023", "not a host name without a port: [::1]:8023"},
        {"nothing but commas", ", ,", "give a host name, or several"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir drop;
        const std::string config = drop.file("torvel.conf");
        write_file(config, "[web]\nhosts = " + row.hosts + "\n");
        RunResult r = run_program({bin_path("torvel-bbs"), "--config", config, "--listen", "127.0.0.1:0",
                                   "--web-listen", "127.0.0.1:0"},
                                  {{"TORVEL_DROP_DIR", drop.path()}});
        EXPECT_EQ(r.status, 2);
        // The whole of stderr is compared, so a second message or a start-up line before the error
        // would fail the row as well.
        EXPECT_EQ(r.err, "torvel-bbs: " + config + ":2: web.hosts: " + row.error + "\n");
    }
}

}  // namespace
}  // namespace torvel::testing
