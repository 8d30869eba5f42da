#include "web/stream_connection.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "host/terminal/send_all.h"

namespace torvel::web {
namespace {

ssize_t put(int fd, const char* bytes, std::size_t count) {
    return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

StreamConnection::StreamConnection(int socket_fd) : fd_(socket_fd) {}

StreamConnection::~StreamConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool StreamConnection::receive(std::string& out) {
    if (!open_) return false;
    char buffer[4096];
    // Up to what is waiting, so an end of file right behind the data counts
    // at once; bounded, so a flood cannot keep us in here.
    for (int chunk = 0; chunk < 16; ++chunk) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            open_ = false;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return open_;
}

void StreamConnection::send(std::string_view bytes) {
    if (open_ && !bytes.empty() && !send_all(fd_, bytes, put)) open_ = false;
}

}  // namespace torvel::web
