#include "web/handoff.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace torvel::web {
namespace {

// Longer peer texts are cut: they are for logs only.
constexpr std::size_t kMaxPeer = 200;

// A zero-length message would read as the other end's close: the peer text
// always goes with its terminating NUL.
std::string payload_of(const std::string& peer) {
    std::string text = peer.substr(0, kMaxPeer);
    text.push_back('\0');
    return text;
}

// Every descriptor the message carried; more than one, or none, is a fault.
std::vector<int> descriptors_in(msghdr& message) {
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return fds;
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

}  // namespace

bool send_socket(int control_fd, int fd, const std::string& peer) {
    std::string text = payload_of(peer);
    iovec part{text.data(), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);

    for (;;) {
        if (::sendmsg(control_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

Received receive_socket(int control_fd) {
    char text[kMaxPeer + 2];
    iovec part{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    ssize_t got;
    for (;;) {
        message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        got = ::recvmsg(control_fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got >= 0) break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno != EINTR) return {std::nullopt, true};
    }
    // An empty message is never sent: it is the other end's close.
    if (got == 0) return {std::nullopt, true};
    std::vector<int> fds = descriptors_in(message);
    const bool whole = got > 0 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && text[got - 1] == '\0';
    if (!whole || fds.size() != 1) {
        close_all(fds);
        return {};
    }
    return {Handed{fds[0], std::string(text, static_cast<std::size_t>(got - 1))}, false};
}

}  // namespace torvel::web
