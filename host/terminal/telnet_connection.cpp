/*
 * Strips telnet from a socket by way of libtelnet, so that callers see plain bytes. What receive()
 * reads goes through telnet_recv, which calls back into handle(): data lands in the caller's
 * string, replies leave by write_socket(), and client reports set the window size and terminal
 * type. Output from send() takes the same callback. Once open_ is false, later calls of receive()
 * and send() do nothing.
 */
#include "host/terminal/telnet_connection.h"

#include <cerrno>
#include <libtelnet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/terminal/send_all.h"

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

// Terminal types end up in logs: printable ASCII only, and not much of it.
std::string sanitized_terminal_type(const char* name) {
    std::string out;
    // The limit counts kept characters only: "vt 100" gives "vt100", five of the 40.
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
    // These calls write at once through on_event, so fd_ and open_ must be set by now.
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
        // Two big-endian 16-bit numbers: bytes 1, 44, 0, 50 give 300 by 50. Unsigned, since a
        // negative char would spoil the result. A shorter report leaves the last size standing.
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
    const bool still_open = receive_waiting(
        fd_, [this](const char* data, std::size_t size) { telnet_recv(telnet_, data, size); });
    // A callback may have cleared open_ during the read; a good read must not set it again.
    open_ = open_ && still_open;
    inbox_ = nullptr;
    // Even with false, out may hold bytes that came before the end.
    return open_;
}

void TelnetConnection::send(std::string_view bytes) {
    // telnet_send doubles a data byte of 255, which would otherwise start a command.
    if (open_ && !bytes.empty()) telnet_send(telnet_, bytes.data(), bytes.size());
}

void TelnetConnection::write_socket(const char* data, std::size_t size) {
    // Per call, not O_NONBLOCK, for the same reason as in receive().
    auto put = [](int fd, const char* bytes, std::size_t count) {
        // O_NONBLOCK would also change the socket for a BBS that shares it. Without MSG_NOSIGNAL,
        // writing after the client has gone could kill the process by SIGPIPE.
        return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    if (open_ && !send_all(fd_, std::string_view(data, size), put)) open_ = false;
}

}  // namespace torvel
