/*
 * Plays the BBS's end of a door's line for the tests: bytes go out through one descriptor, what
 * comes back piles up in output_, and waiting for a text means reading on until it is there.
 */
#include "tests/support/door_line.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace torvel::testing {

void Line::write(std::string_view bytes) {
    while (!bytes.empty() && write_fd_ >= 0) {
        ssize_t put = ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A socket must not raise SIGPIPE when the door has gone, hence send(); a pipe refuses
        // that with ENOTSOCK and takes write() instead.
        if (put < 0 && errno == ENOTSOCK) put = ::write(write_fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool Line::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches all output so far, so text that came earlier matches at once, even with a zero
    // timeout.
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
}

bool Line::read_some(int timeout_ms) { return read_available(read_fd_, output_, timeout_ms); }

void Line::close_writing() {
    // A socket serving both ways stays open for reading; write_fd_ at -1 turns later writes into
    // no-ops.
    if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
    write_fd_ = -1;
}

void Line::close() {
    close_writing();
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = write_fd_ = -1;
}

std::string door32(int comm_type, int handle, const std::string& name, int node) {
    return std::to_string(comm_type) + "\r\n" + std::to_string(handle) +
           "\r\n38400\r\nTest BBS\r\n9\r\n" + name + " Real\r\n" + name + "\r\n20\r\n60\r\n1\r\n" +
           std::to_string(node) + "\r\n";
}

}  // namespace torvel::testing
