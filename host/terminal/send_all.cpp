#include "host/terminal/send_all.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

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
            stalled_since = Clock::now();
            continue;
        }
        if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto limit = session_signal_pending() ? kStallLimitWhileEnding : kStallLimit;
        if (Clock::now() - stalled_since >= limit) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

}  // namespace torvel
