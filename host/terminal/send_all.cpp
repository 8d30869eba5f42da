/*
 * Writes to and reads from a caller's descriptor with a bound on how long either may take. Sending
 * alternates between an attempt and a short wait for room, while receiving stops at the first sign
 * that nothing waits.
 */
#include "host/terminal/send_all.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include "host/signals.h"

namespace torvel {
namespace {

constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr auto kStallLimitWhileEnding = std::chrono::seconds(1);

}  // namespace

bool send_all(int fd, std::string_view bytes, PutBytes put) {
    using Clock = std::chrono::steady_clock;
    auto stalled_since = Clock::now();
    while (!bytes.empty()) {
        ssize_t sent = put(fd, bytes.data(), bytes.size());
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            // Progress restarts the count, so a slow but steady reader may take longer than the
            // limit in total.
            stalled_since = Clock::now();
            continue;
        }
        if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Chosen anew each round, and poll() waits at most 100 ms, so a signal shortens a stall
        // already under way.
        auto limit = session_signal_pending() ? kStallLimitWhileEnding : kStallLimit;
        if (Clock::now() - stalled_since >= limit) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

bool receive_waiting(int fd, const std::function<void(const char*, std::size_t)>& take) {
    char buffer[4096];
    // At most 16 pieces of 4096 bytes, 64 KiB; what is left stays in the socket for the next call.
    for (int chunk = 0; chunk < 16; ++chunk) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;
        take(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace torvel
