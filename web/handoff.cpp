#include "web/handoff.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace torvel::web {
namespace {

constexpr auto kSendPatience = std::chrono::seconds(5);
// Longer peer texts are cut: they are for logs only.
constexpr std::size_t kMaxPeer = 200;

// A zero-length message would read as the other end's close: the peer text
// always goes with its terminating NUL.
std::string payload_of(const std::string& peer) {
    std::string text = peer.substr(0, kMaxPeer);
    text.push_back('\0');
    return text;
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    return n > 0 || (n < 0 && errno == EINTR);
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

    const auto deadline = std::chrono::steady_clock::now() + kSendPatience;
    for (;;) {
        if (::sendmsg(control_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_for(control_fd, POLLOUT, static_cast<int>(left.count()))) return false;
    }
}

std::optional<Handed> receive_socket(int control_fd) {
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(control_fd, POLLIN, -1);
            continue;
        }
        if (errno != EINTR) return std::nullopt;
    }
    std::vector<int> fds = descriptors_in(message);
    const bool whole = got > 0 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && text[got - 1] == '\0';
    if (!whole || fds.size() != 1) {
        close_all(fds);
        return std::nullopt;
    }
    return Handed{fds[0], std::string(text, static_cast<std::size_t>(got - 1))};
}

}  // namespace torvel::web
