#include "common/log_limiter.h"

#include <algorithm>
#include <chrono>

namespace torvel {

LogLimiter::LogLimiter(Write write, Clock clock, std::int64_t window_ms, std::size_t max_keys)
    : write_(std::move(write)),
      clock_(std::move(clock)),
      window_ms_(window_ms),
      max_keys_(std::max<std::size_t>(1, max_keys)) {}

std::int64_t LogLimiter::steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LogLimiter::log(std::string_view event, std::string_view source, const std::string& line) {
    const std::int64_t now = clock_();
    tick();
    Key key{std::string(event), std::string(source)};
    if (auto found = windows_.find(key); found != windows_.end()) {
        ++found->second.unsaid;
        return;
    }
    make_room(now);
    windows_.emplace(std::move(key), Window{now, 0});
    write_(line);
}

void LogLimiter::tick() {
    const std::int64_t now = clock_();
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start_ms < window_ms_) {
            ++it;
            continue;
        }
        // A window with something to say starts another, so that a flood
        // that goes on is one line a minute; a quiet one is forgotten.
        const bool said = it->second.unsaid > 0;
        summarise(it->first, it->second, now);
        it = said ? std::next(it) : windows_.erase(it);
    }
}

std::int64_t LogLimiter::next_due_ms() const {
    std::int64_t next = -1;
    for (const auto& [key, window] : windows_)
        if (window.unsaid > 0 && (next < 0 || window.start_ms + window_ms_ < next))
            next = window.start_ms + window_ms_;
    return next;
}

void LogLimiter::flush() {
    const std::int64_t now = clock_();
    for (auto& [key, window] : windows_) summarise(key, window, now);
    windows_.clear();
}

void LogLimiter::summarise(const Key& key, Window& window, std::int64_t now_ms) {
    if (window.unsaid > 0) {
        const std::int64_t seconds = (std::max<std::int64_t>(0, now_ms - window.start_ms) + 500) / 1000;
        write_("dropped " + std::to_string(window.unsaid) + " more \"" + key.first +
               (window.unsaid == 1 ? "\" line" : "\" lines") +
               (key.second.empty() ? "" : " from " + key.second) + " in " + std::to_string(seconds) + " s");
    }
    window = {now_ms, 0};
}

// The oldest window goes, its count said first: a count is never lost.
void LogLimiter::make_room(std::int64_t now_ms) {
    if (windows_.size() < max_keys_) return;
    auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
        return a.second.start_ms < b.second.start_ms;
    });
    summarise(oldest->first, oldest->second, now_ms);
    windows_.erase(oldest);
}

}  // namespace torvel
