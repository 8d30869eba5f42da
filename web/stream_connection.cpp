/*
 * Carries bytes between a node and its stream socket; the first failed receive or send clears
 * open_, and later calls leave the socket alone until the destructor closes it.
 */
#include "web/stream_connection.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "host/terminal/send_all.h"

namespace torvel::web {
namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
ssize_t put(int fd, const char* bytes, std::size_t count) {
    return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

StreamConnection::StreamConnection(int socket_fd) : fd_(socket_fd) {}

StreamConnection::~StreamConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// Appends to `out` without clearing it, so check `out` even on false.
bool StreamConnection::receive(std::string& out) {
    if (!open_) return false;
    open_ = receive_waiting(fd_, [&out](const char* data, std::size_t size) { out.append(data, size); });
    return open_;
}

void StreamConnection::send(std::string_view bytes) {
    if (open_ && !bytes.empty() && !send_all(fd_, bytes, put)) open_ = false;
}

}  // namespace torvel::web
