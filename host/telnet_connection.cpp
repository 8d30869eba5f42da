#include "host/telnet_connection.h"

#include <cerrno>
#include <chrono>
#include <libtelnet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/signals.h"

namespace torvel {
namespace {

// What we agree to when the client asks, and what the opening asks for.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// A client that takes nothing for this long is gone. Once a hang-up or
// termination signal has come, the BBS kills us a few seconds later, so
// leaving must not wait on a dead line that long.
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr auto kStallLimitWhileEnding = std::chrono::seconds(1);

// Terminal types end up in logs: printable ASCII only, and not much of it.
std::string sanitized_terminal_type(const char* name) {
    std::string out;
    for (const char* p = name; *p && out.size() < 40; ++p)
        if (*p > ' ' && *p < 127) out += *p;
    return out;
}

}  // namespace

TelnetConnection::TelnetConnection(int socket_fd, bool negotiate) : fd_(socket_fd) {
    telnet_ = telnet_init(kTelopts, &TelnetConnection::on_event, 0, this);
    if (!telnet_) {
        open_ = false;
        return;
    }
    if (!negotiate) return;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

TelnetConnection::~TelnetConnection() {
    if (telnet_) telnet_free(telnet_);
    if (fd_ >= 0) ::close(fd_);
}

void TelnetConnection::on_event(telnet_t*, telnet_event_t* event, void* self) {
    static_cast<TelnetConnection*>(self)->handle(*event);
}

void TelnetConnection::handle(const telnet_event_t& event) {
    switch (event.type) {
    case TELNET_EV_DATA:
        if (inbox_) inbox_->append(event.data.buffer, event.data.size);
        break;
    case TELNET_EV_SEND: write_socket(event.data.buffer, event.data.size); break;
    case TELNET_EV_WILL:
        // The client agreed to tell its terminal type: ask for it.
        if (event.neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet_);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (event.sub.telopt == TELNET_TELOPT_NAWS && event.sub.size >= 4) {
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(event.sub.buffer[i]); };
            width_ = byte(0) << 8 | byte(1);
            height_ = byte(2) << 8 | byte(3);
        }
        break;
    case TELNET_EV_TTYPE:
        if (event.ttype.cmd == TELNET_TTYPE_IS && event.ttype.name)
            terminal_type_ = sanitized_terminal_type(event.ttype.name);
        break;
    case TELNET_EV_ERROR: open_ = false; break;
    default: break;
    }
}

bool TelnetConnection::receive(std::string& out) {
    if (!open_) return false;
    inbox_ = &out;
    char buffer[4096];
    // Up to what is waiting, so an end of file right behind the data counts
    // at once; bounded, so a flood cannot keep us in here.
    for (int chunk = 0; open_ && chunk < 16; ++chunk) {
        // Per call, not O_NONBLOCK: in a door the BBS shares this socket's
        // file status and must get it back as it was.
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            open_ = false;
            break;
        }
        telnet_recv(telnet_, buffer, static_cast<std::size_t>(got));
    }
    inbox_ = nullptr;
    return open_;
}

void TelnetConnection::send(std::string_view bytes) {
    if (open_ && !bytes.empty()) telnet_send(telnet_, bytes.data(), bytes.size());
}

void TelnetConnection::write_socket(const char* data, std::size_t size) {
    using Clock = std::chrono::steady_clock;
    auto stalled_since = Clock::now();
    while (open_ && size > 0) {
        ssize_t put = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            data += put;
            size -= static_cast<std::size_t>(put);
            stalled_since = Clock::now();
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto limit = session_signal_pending() ? kStallLimitWhileEnding : kStallLimit;
            if (Clock::now() - stalled_since >= limit) {
                open_ = false;
                return;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        // EPIPE, ECONNRESET and the like: the caller is gone.
        open_ = false;
    }
}

}  // namespace torvel
