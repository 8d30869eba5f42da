// Log lines an outside party can cause: the same event from the same source
// is written once, and what more of it comes within a minute is one summary
// line at the minute's end. Sources are bounded: the oldest is forgotten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace torvel {

class LogLimiter {
public:
    using Write = std::function<void(const std::string&)>;
    using Clock = std::function<std::int64_t()>;  // milliseconds, never going back

    static constexpr std::int64_t kWindowMs = 60'000;
    static constexpr std::size_t kMaxKeys = 64;

    explicit LogLimiter(Write write, Clock clock = steady_ms, std::int64_t window_ms = kWindowMs,
                        std::size_t max_keys = kMaxKeys);
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;
    ~LogLimiter() { flush(); }

    // `line` is written unless `event` from `source` was within the window.
    void log(std::string_view event, std::string_view source, const std::string& line);
    // The summaries of windows that are over.
    void tick();
    // When tick() has a summary to write (clock's time), -1 when none waits:
    // nothing to wake for.
    std::int64_t next_due_ms() const;
    // Every summary now, as at the end.
    void flush();

    static std::int64_t steady_ms();

private:
    using Key = std::pair<std::string, std::string>;  // event, source
    struct Window {
        std::int64_t start_ms = 0;
        std::size_t unsaid = 0;
    };

    void summarise(const Key& key, Window& window, std::int64_t now_ms);
    void make_room(std::int64_t now_ms);

    Write write_;
    Clock clock_;
    std::int64_t window_ms_;
    std::size_t max_keys_;
    std::map<Key, Window, std::less<>> windows_;
};

}  // namespace torvel
