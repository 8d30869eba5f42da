// The clock under time accounting and key timing, so tests can move time.
#pragma once

#include <chrono>
#include <cstdint>
#include <unistd.h>

namespace torvel {

// The sooner of two times on the clock, each -1 for none.
constexpr std::int64_t sooner(std::int64_t a, std::int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;
    // A pause; a signal may end it early.
    virtual void sleep_ms(std::int64_t ms) const = 0;
};

class SteadyClock : public Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_ms(std::int64_t ms) const override { ::usleep(static_cast<useconds_t>(ms) * 1000); }
};

class FakeClock : public Clock {
public:
    std::int64_t now_ms() const override { return now_; }
    void sleep_ms(std::int64_t ms) const override { now_ += ms; }
    void advance_ms(std::int64_t ms) { now_ += ms; }

private:
    mutable std::int64_t now_ = 1'000'000;
};

}  // namespace torvel
