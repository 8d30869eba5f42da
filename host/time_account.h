// The caller's time in minutes: an allowance, less the minutes online.
#pragma once

#include "host/clock.h"

namespace torvel {

class TimeAccount {
public:
    TimeAccount(const Clock& clock, int allowance_minutes)
        : clock_(clock), start_ms_(clock.now_ms()), allowance_(allowance_minutes) {}

    int time_online() const { return static_cast<int>((clock_.now_ms() - start_ms_) / 60'000); }
    int time_left() const { return allowance_ - time_online(); }
    void adjust(int minutes) { allowance_ += minutes; }
    bool used_up() const { return time_left() <= 0; }
    // When the time left reaches 0.
    std::int64_t ends_at_ms() const { return start_ms_ + static_cast<std::int64_t>(allowance_) * 60'000; }

private:
    const Clock& clock_;
    std::int64_t start_ms_;
    int allowance_;
};

}  // namespace torvel
