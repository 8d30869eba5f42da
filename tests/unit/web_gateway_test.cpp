// The browser terminal's gateway in its own process, as the server runs it:
// the test accepts real TCP connections, hands them over the control socket
// and talks HTTP and WebSocket on them, and plays the node on the streams
// the gateway hands back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"
#include "web/gateway.h"
#include "web/handoff.h"
#include "web/stream_connection.h"

namespace torvel::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;
const std::string kPageDir = std::string(TORVEL_TESTS_DIR) + "/../web/page";

int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Appends what comes within the deadline; false at end of file or time up.
bool read_more(int fd, std::string& out, Clock::time_point deadline) {
    if (!readable(fd, left_ms(deadline))) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// True once the other end has closed (whatever came before is dropped).
bool sees_end_of_file(int fd, Clock::time_point deadline) {
    std::string ignored;
    while (read_more(fd, ignored, deadline)) ignored.clear();
    return Clock::now() < deadline;
}

void send_everything(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string file_text(const std::string& path) { return testing::read_file(path); }

// The gateway, forked with its control socket; ended at the end of the test.
class Gateway {
public:
    explicit Gateway(WebSettings settings = {}) {
        if (settings.page_dir.empty()) settings.page_dir = kPageDir;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            // exit(), not _exit(): under the leak checker the gateway's
            // process is checked at its end too.
            std::exit(run_web_gateway(pair[1], settings));
        }
        ::close(pair[1]);
        control_ = pair[0];
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~Gateway() {
        if (control_ >= 0) ::close(control_);
        ::close(listener_);
        if (pid_ > 0 && !exit_status(kPatience)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A browser's connection, accepted and handed over as the server does.
    int connect(std::string* peer_text = nullptr) {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockaddr_in peer{};
        length = sizeof peer;
        int accepted = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        const std::string text = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
        EXPECT_TRUE(send_socket(control_, accepted, text));
        ::close(accepted);
        if (peer_text) *peer_text = text;
        return client;
    }

    // The next stream the gateway hands back for a WebSocket.
    std::optional<Handed> next_stream() {
        if (!readable(control_, static_cast<int>(std::chrono::milliseconds(kPatience).count())))
            return std::nullopt;
        return receive_socket(control_).handed;
    }

    void close_control() {
        ::close(control_);
        control_ = -1;
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    // How the process ended, once it has within `timeout`.
    std::optional<int> exit_status(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            ::poll(nullptr, 0, 10);
        }
    }
    const std::string& host() const { return host_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int listener_ = -1;
    std::string host_;
};

struct Response {
    int status = 0;
    std::string head;  // status line and headers, names in lower case
    std::string body;
    bool has(const std::string& header_line) const { return head.find(header_line) != std::string::npos; }
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One request on a fresh connection; the response as far as it came.
Response fetch(Gateway& gateway, const std::string& request) {
    int fd = gateway.connect();
    send_everything(fd, request);
    const auto deadline = Clock::now() + kPatience;
    std::string got;
    Response r;
    std::size_t end_of_head = std::string::npos;
    while ((end_of_head = got.find("\r\n\r\n")) == std::string::npos && read_more(fd, got, deadline)) {
    }
    if (end_of_head != std::string::npos) {
        r.head = lower(got.substr(0, end_of_head + 2));
        std::sscanf(r.head.c_str(), "http/1.%*d %d", &r.status);
        std::size_t length = 0;
        if (std::size_t at = r.head.find("\r\ncontent-length: "); at != std::string::npos)
            length = std::stoul(r.head.substr(at + 18));
        r.body = got.substr(end_of_head + 4);
        while (r.body.size() < length && read_more(fd, r.body, deadline)) {
        }
    }
    ::close(fd);
    return r;
}

Response get(Gateway& gateway, const std::string& path) {
    return fetch(gateway, "GET " + path + " HTTP/1.1\r\nHost: " + gateway.host() + "\r\n\r\n");
}

// The browser's side of a WebSocket, frames written out by hand.
class Browser {
public:
    enum Opcode : unsigned char { Continuation = 0, Text = 1, Binary = 2, Close = 8 };
    struct Frame {
        unsigned char opcode = 0;
        std::string payload;
    };

    Browser(Gateway& gateway, const std::string& origin, const std::string& path = "/ws")
        : fd_(gateway.connect(&peer_)) {
        send_everything(fd_,
                        "GET " + path + " HTTP/1.1\r\nHost: " + gateway.host() +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                            (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n");
        const auto deadline = Clock::now() + kPatience;
        std::size_t end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos && read_more(fd_, buffer_, deadline)) {
        }
        if (end == std::string::npos) return;
        head_ = lower(buffer_.substr(0, end + 2));
        buffer_.erase(0, end + 4);
    }
    ~Browser() { hang_up(); }

    // The key's answer as RFC 6455 gives it for this very key.
    bool opened() const {
        return head_.starts_with("http/1.1 101") &&
               head_.find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=") != std::string::npos;
    }
    const std::string& head() const { return head_; }
    const std::string& peer() const { return peer_; }
    int fd() const { return fd_; }

    static std::string frame(unsigned char opcode, std::string_view payload, bool final = true) {
        std::string out;
        out += static_cast<char>((final ? 0x80 : 0) | opcode);
        const std::size_t n = payload.size();
        if (n < 126) {
            out += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            out += static_cast<char>(0x80 | 126);
            for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
        } else {
            out += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
        }
        const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        out.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < n; ++i)
            out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
        return out;
    }
    void send(unsigned char opcode, std::string_view payload, bool final = true) {
        send_everything(fd_, frame(opcode, payload, final));
    }

    // The next whole frame from the gateway; nothing at its end of file.
    std::optional<Frame> read_frame(Clock::time_point deadline = Clock::now() + kPatience) {
        for (;;) {
            if (std::optional<Frame> f = parse_frame()) return f;
            if (!read_more(fd_, buffer_, deadline)) return std::nullopt;
        }
    }
    // Binary payloads joined until `count` bytes came, or a frame of another kind.
    std::string read_data(std::size_t count) {
        std::string data;
        while (data.size() < count) {
            std::optional<Frame> f = read_frame();
            if (!f || f->opcode != Binary) break;
            data += f->payload;
        }
        return data;
    }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::optional<Frame> parse_frame() {
        if (buffer_.size() < 2) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        std::size_t length = byte(1) & 0x7f, at = 2;
        if (length == 126 || length == 127) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (buffer_.size() < 2 + bytes) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(2 + i);
            at += bytes;
        }
        if (buffer_.size() < at + length) return std::nullopt;
        Frame f{static_cast<unsigned char>(byte(0) & 0x0f), buffer_.substr(at, length)};
        buffer_.erase(0, at + length);
        return f;
    }

    std::string peer_;
    int fd_;
    std::string head_;
    std::string buffer_;
};

// Reads `count` bytes from a node's stream within the deadline.
std::string read_stream(int fd, std::size_t count) {
    const auto deadline = Clock::now() + kPatience;
    std::string got;
    while (got.size() < count && read_more(fd, got, deadline)) {
    }
    return got;
}

std::string origin_of(const Gateway& gateway) { return "http://" + gateway.host(); }

TEST(WebGateway, ServesOnlyItsFixedFilesWithTheSecurityHeaders) {
    Gateway gateway;
    const std::string xterm_module = file_text("/usr/share/nodejs/xterm/lib/public/Terminal.js");
    ASSERT_FALSE(xterm_module.empty()) << "node-xterm is not installed";
    struct Case {
        const char* path;
        int status;
        const char* content_type;
        std::string body;  // the whole body, or for xterm.js a part of it
    };
    const Case cases[] = {
        {"/", 200, "text/html", file_text(kPageDir + "/index.html")},
        {"/terminal.js", 200, "text/javascript", file_text(kPageDir + "/terminal.js")},
        {"/terminal.css", 200, "text/css", file_text(kPageDir + "/terminal.css")},
        {"/xterm.css", 200, "text/css", file_text("/usr/share/javascript/xterm/xterm.css")},
        {"/font.ttf", 200, "font/ttf", file_text("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")},
        {"/xterm.js", 200, "text/javascript",
         xterm_module.substr(0, xterm_module.find("//# sourceMappingURL"))},
        {"/?from=bookmark", 200, "text/html", file_text(kPageDir + "/index.html")},
        {"/index.htm", 404, nullptr, {}},
        {"/web/terminal.js", 404, nullptr, {}},
        // Dot segments are taken out as a browser would before the table is
        // asked, so none of these can climb out to a real file.
        {"/../../../../etc/passwd", 404, nullptr, {}},
        {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, nullptr, {}},
        {"/terminal.js/../../../../usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 404, nullptr, {}},
        {"/..%2f..%2f..%2fetc%2fpasswd", 404, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = get(gateway, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.has("\r\ncontent-security-policy: default-src 'self'")) << r.head;
        EXPECT_TRUE(r.has("\r\nx-content-type-options: nosniff\r\n")) << r.head;
        if (c.status != 200) continue;
        EXPECT_TRUE(r.has(std::string("\r\ncontent-type: ") + c.content_type)) << r.head;
        if (std::string(c.path) == "/xterm.js") {
            EXPECT_NE(r.body.find(c.body), std::string::npos);
            EXPECT_NE(r.body.find("window.Terminal = load(\"public/Terminal\").Terminal"), std::string::npos);
        } else {
            ASSERT_FALSE(c.body.empty());
            EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes, not " << c.body.size();
        }
    }
}

TEST(WebGateway, AnswersOnlyAPlainGetOfASmallRequest) {
    Gateway gateway;
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"a post", "POST / HTTP/1.1\r\nHost: " + gateway.host() + "\r\nContent-Length: 3\r\n\r\nabc"},
        {"headers past the limit",
         "GET / HTTP/1.1\r\nHost: " + gateway.host() + "\r\nCookie: " + std::string(8000, 'c') + "\r\n\r\n"},
        {"an upgrade to HTTP/2", "GET / HTTP/1.1\r\nHost: " + gateway.host() +
                                     "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                                     "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = fetch(gateway, c.request);
        EXPECT_NE(r.status, 200) << r.head;
        EXPECT_NE(r.status, 101) << r.head;
    }
    // And it still serves.
    EXPECT_EQ(get(gateway, "/").status, 200);
}

TEST(WebGateway, OpensAWebSocketOnlyForItsOwnPage) {
    Gateway gateway;
    struct Case {
        const char* name;
        std::string origin;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"another site", "http://evil.example", "/ws", 403},
        {"another port", "http://127.0.0.1:1", "/ws", 403},
        {"a sandboxed page", "null", "/ws", 403},
        {"no origin", "", "/ws", 403},
        {"our host inside another's", "http://" + gateway.host() + ".evil.example", "/ws", 403},
        {"another path", origin_of(gateway), "/socket", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser browser(gateway, c.origin, c.path);
        EXPECT_FALSE(browser.opened());
        int status = 0;
        std::sscanf(browser.head().c_str(), "http/1.%*d %d", &status);
        EXPECT_EQ(status, c.status) << browser.head();
    }
    // None of them got a stream: the first one handed back is this one's.
    Browser browser(gateway, origin_of(gateway));
    ASSERT_TRUE(browser.opened()) << browser.head();
    std::optional<Handed> stream = gateway.next_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->peer, browser.peer());
    ::close(stream->fd);
}

TEST(WebGateway, RelaysBothWaysAndClosesWhenTheNodeEnds) {
    Gateway gateway;
    Browser browser(gateway, origin_of(gateway));
    ASSERT_TRUE(browser.opened()) << browser.head();
    std::optional<Handed> stream = gateway.next_stream();
    ASSERT_TRUE(stream);
    // "Grüß" with both of its two-byte characters split between writes.
    send_everything(stream->fd, "Gr\xc3");
    EXPECT_EQ(browser.read_data(3), "Gr\xc3");
    send_everything(stream->fd, "\xbc\xc3");
    send_everything(stream->fd, "\x9f\r\n");
    EXPECT_EQ(browser.read_data(5), "\xbc\xc3\x9f\r\n");

    browser.send(Browser::Text, "h\xc3\xa4llo\r");
    // One message in two frames is the same bytes.
    browser.send(Browser::Text, "\xc3", false);
    browser.send(Browser::Continuation, "\xb6!");
    EXPECT_EQ(read_stream(stream->fd, 10), "h\xc3\xa4llo\r\xc3\xb6!");

    // A busy BBS: its notice, then the end.
    send_everything(stream->fd, "All lines are busy.\r\n");
    ::close(stream->fd);
    EXPECT_EQ(browser.read_data(21), "All lines are busy.\r\n");
    std::optional<Browser::Frame> close = browser.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, Browser::Close);
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xe8", 2));  // 1000, a normal close
    browser.send(Browser::Close, close->payload.substr(0, 2));
    EXPECT_TRUE(sees_end_of_file(browser.fd(), Clock::now() + kPatience));
}

TEST(WebGateway, ClosesTheStreamWhenTheBrowserGoes) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"hangs up", {}},
        {"says goodbye", {Browser::frame(Browser::Close, "\x03\xe8")}},
        {"sends a message too big", {Browser::frame(Browser::Text, std::string(9000, 'x'))}},
        {"sends too big a message in pieces",
         {Browser::frame(Browser::Text, std::string(5000, 'x'), false),
          Browser::frame(Browser::Continuation, std::string(5000, 'x'))}},
        {"sends text that is not UTF-8", {Browser::frame(Browser::Text, "\xc3(")}},
    };
    Gateway gateway;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Browser browser(gateway, origin_of(gateway));
        ASSERT_TRUE(browser.opened()) << browser.head();
        std::optional<Handed> stream = gateway.next_stream();
        ASSERT_TRUE(stream);
        if (c.frames.empty()) browser.hang_up();
        for (const std::string& f : c.frames) send_everything(browser.fd(), f);
        EXPECT_TRUE(sees_end_of_file(stream->fd, Clock::now() + kPatience));
        ::close(stream->fd);
    }
}

// Bytes that show where they belong: byte i is i % 251, as ASCII letters
// for the text frames the browser sends.
std::string pattern(std::size_t from, std::size_t count, bool ascii) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = ascii ? static_cast<char>('a' + (from + i) % 26) : static_cast<char>((from + i) % 251);
    return out;
}

// A sender that nobody reads must be held up long before this much: what
// the gateway holds is bounded, as are the sockets' buffers on the way.
constexpr std::size_t kUnboundedMark = 64u << 20;
// How long no room counts as held up. Only the passing side waits it out;
// a gateway that is merely slow still has everything arrive intact below.
constexpr int kHeldUpMs = 1000;

// Writes to `fd` without blocking until no room comes for a while; the
// bytes written, or more than kUnboundedMark.
std::size_t write_until_held_up(int fd, const std::function<std::string(std::size_t)>& next,
                                std::string& unsent) {
    std::size_t written = 0;
    while (written <= kUnboundedMark) {
        if (unsent.empty()) unsent = next(written);
        ssize_t sent = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            unsent.erase(0, static_cast<std::size_t>(sent));
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kHeldUpMs) == 0) break;
    }
    return written;
}

TEST(WebGateway, HoldsUpTheNodeWhileTheBrowserDoesNotRead) {
    Gateway gateway;
    Browser browser(gateway, origin_of(gateway));
    ASSERT_TRUE(browser.opened());
    std::optional<Handed> stream = gateway.next_stream();
    ASSERT_TRUE(stream);
    std::string unsent;
    const std::size_t chunk = 65536;
    std::size_t written = write_until_held_up(
        stream->fd, [&](std::size_t at) { return pattern(at, chunk, false); }, unsent);
    ASSERT_LE(written, kUnboundedMark) << "the gateway read on with nobody to take it";
    const std::size_t total = written + unsent.size();
    // The browser reads now; the node finishes its last write meanwhile.
    std::thread finish([&] { send_everything(stream->fd, unsent); });
    std::string received = browser.read_data(total);
    finish.join();
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == pattern(0, total, false));
    ::close(stream->fd);
}

TEST(WebGateway, HoldsUpTheBrowserWhileTheNodeDoesNotRead) {
    Gateway gateway;
    Browser browser(gateway, origin_of(gateway));
    ASSERT_TRUE(browser.opened());
    std::optional<Handed> stream = gateway.next_stream();
    ASSERT_TRUE(stream);
    // Messages as a paste arrives from the page: 1 KiB of text each.
    const std::size_t message = 1024;
    std::size_t messages = 0;
    auto next = [&](std::size_t) {
        return Browser::frame(Browser::Text, pattern(message * messages++, message, true));
    };
    std::string unsent;
    std::size_t written = write_until_held_up(browser.fd(), next, unsent);
    ASSERT_LE(written, kUnboundedMark) << "the gateway read on with nobody to take it";
    // The node reads now; the browser finishes its last frame meanwhile.
    std::thread finish([&] { send_everything(browser.fd(), unsent); });
    std::string received = read_stream(stream->fd, messages * message);
    finish.join();
    ASSERT_EQ(received.size(), messages * message);
    EXPECT_TRUE(received == pattern(0, messages * message, true));
    ::close(stream->fd);
}

TEST(WebGateway, ClosesConnectionsPastItsLimit) {
    WebSettings settings;
    settings.max_connections = 2;
    Gateway gateway(settings);
    Browser first(gateway, origin_of(gateway));
    ASSERT_TRUE(first.opened());
    std::optional<Handed> stream = gateway.next_stream();
    ASSERT_TRUE(stream);
    int idle = gateway.connect();
    int extra = gateway.connect();
    EXPECT_TRUE(sees_end_of_file(extra, Clock::now() + kPatience));
    ::close(extra);
    // Both that it kept still work.
    send_everything(idle, "GET /terminal.css HTTP/1.1\r\nHost: " + gateway.host() + "\r\n\r\n");
    std::string answer;
    const auto deadline = Clock::now() + kPatience;
    while (answer.find("\r\n\r\n") == std::string::npos && read_more(idle, answer, deadline)) {
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    send_everything(stream->fd, "x");
    EXPECT_EQ(first.read_data(1), "x");
    // Once one has gone, there is room again.
    ::close(idle);
    bool served = false;
    while (!served && Clock::now() < deadline) served = get(gateway, "/").status == 200;
    EXPECT_TRUE(served);
    ::close(stream->fd);
}

TEST(WebGateway, EndsWithTheServerOrOnSigterm) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "control socket closed");
        Gateway gateway;
        Browser browser(gateway, origin_of(gateway));
        ASSERT_TRUE(browser.opened());
        std::optional<Handed> stream = gateway.next_stream();
        ASSERT_TRUE(stream);
        if (by_signal)
            gateway.terminate();
        else
            gateway.close_control();
        std::optional<int> status = gateway.exit_status(kPatience);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        // The node's stream and the browser see the end.
        EXPECT_TRUE(sees_end_of_file(stream->fd, Clock::now() + kPatience));
        EXPECT_TRUE(sees_end_of_file(browser.fd(), Clock::now() + kPatience));
        ::close(stream->fd);
    }
}

TEST(WebHandoff, PassesASocketWithItsPeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_TRUE(send_socket(pair[0], pipe_fds[1], "[::1]:5555"));
    ::close(pipe_fds[1]);
    std::optional<Handed> handed = receive_socket(pair[1]).handed;
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->peer, "[::1]:5555");
    EXPECT_EQ(::fcntl(handed->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(handed->fd, "ok", 2), 2);
    ::close(handed->fd);
    char got[3] = {};
    EXPECT_EQ(::read(pipe_fds[0], got, sizeof got), 2);
    EXPECT_STREQ(got, "ok");
    ::close(pipe_fds[0]);
    // Nothing there, a message without a socket, a closed end: no hand-off,
    // and only the last says the other end is gone.
    Received nothing = receive_socket(pair[1]);
    EXPECT_FALSE(nothing.handed || nothing.gone);
    ASSERT_EQ(::send(pair[0], "x", 2, 0), 2);
    Received no_socket = receive_socket(pair[1]);
    EXPECT_FALSE(no_socket.handed || no_socket.gone);
    ::close(pair[0]);
    EXPECT_TRUE(receive_socket(pair[1]).gone);
    ::close(pair[1]);
}

TEST(WebStreamConnection, PassesBytesAndSeesTheEnd) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    StreamConnection connection(pair[0]);
    std::string in;
    EXPECT_TRUE(connection.receive(in));
    EXPECT_EQ(in, "");
    send_everything(pair[1], "\xc3\xa4\r");
    ASSERT_TRUE(readable(connection.input_fd(), 10'000));
    EXPECT_TRUE(connection.receive(in));
    EXPECT_EQ(in, "\xc3\xa4\r");
    // More than the socket holds, to a reader that comes late: nothing lost.
    const std::string big = pattern(0, 4u << 20, false);
    std::string out;
    std::thread reader([&] { out = read_stream(pair[1], big.size()); });
    connection.send(big);
    reader.join();
    EXPECT_TRUE(out == big) << out.size();
    EXPECT_TRUE(connection.is_open());
    ::close(pair[1]);
    ASSERT_TRUE(readable(connection.input_fd(), 10'000));
    EXPECT_FALSE(connection.receive(in));
    EXPECT_FALSE(connection.is_open());
}

}  // namespace
}  // namespace torvel::web
