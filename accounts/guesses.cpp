/*
 * Works out from an account's failure times how long its next try must wait.
 */
#include "accounts/guesses.h"

#include <algorithm>

namespace torvel::accounts {

std::int64_t guess_wait_ms(const std::vector<std::int64_t>& failures_ms, std::int64_t now_ms,
                           const GuessPolicy& policy) {
    const auto recent =
        std::ranges::count_if(failures_ms, [&](std::int64_t at) { return at > now_ms - policy.window_ms; });
    if (recent < policy.free_failures || failures_ms.empty()) return 0;
    std::int64_t wait = policy.first_wait_ms;
    // With the defaults, 5 failures give 1000 ms and 7 give 4000; 11 reach 64000, which is cut to
    // 60000 below.
    for (auto past = recent - policy.free_failures; past > 0 && wait < policy.longest_wait_ms; --past)
        wait *= 2;
    wait = std::min(wait, policy.longest_wait_ms);
    return std::max<std::int64_t>(0, failures_ms.back() + wait - now_ms);
}

std::int64_t wait_seconds(std::int64_t wait_ms) { return (wait_ms + 999) / 1000; }

}  // namespace torvel::accounts
