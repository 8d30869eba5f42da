// Waiting on a program's output with a deadline.
#pragma once

#include <chrono>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <string_view>

namespace torvel::testing {

// Appends what `fd` has within `timeout_ms`; false when nothing came or it
// was closed.
inline bool read_available(int fd, std::string& out, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
    return true;
}

inline bool contains_from(const std::string& output, std::string_view needle, std::size_t from) {
    return output.size() >= from && output.find(needle, from) != std::string::npos;
}

// Calls `read_more(milliseconds left)` until `done()` holds or time is up.
// `read_more` returns false when nothing more can ever arrive.
template <typename Done, typename ReadMore>
bool read_until(Done done, ReadMore read_more, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!read_more(static_cast<int>(left.count()))) return done();
    }
}

// Looks at `done()` until it holds or time is up; `meanwhile()` runs between
// looks and should wait a little, say by reading a program's output.
template <typename Done, typename Meanwhile>
bool eventually(Done done, Meanwhile meanwhile,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        meanwhile();
    }
    return true;
}

}  // namespace torvel::testing
