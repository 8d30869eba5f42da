// Guesses at one account, from whatever addresses: past so many failed
// logins within the window, each further try waits, twice as long after
// each failure, up to the longest. Only tries whose password was checked
// count, so a refused one neither lengthens the wait nor keeps the owner
// out past it.
#pragma once

#include <cstdint>
#include <vector>

namespace torvel::accounts {

struct GuessPolicy {
    int free_failures = 5;
    std::int64_t window_ms = 15 * 60'000;
    std::int64_t first_wait_ms = 1'000;
    std::int64_t longest_wait_ms = 60'000;
};

// How long a try at `now_ms` must still wait, 0 none; `failures_ms` the
// account's failed logins, oldest first.
std::int64_t guess_wait_ms(const std::vector<std::int64_t>& failures_ms, std::int64_t now_ms,
                           const GuessPolicy& policy = {});

// Whole seconds, rounded up, as the caller is told them.
std::int64_t wait_seconds(std::int64_t wait_ms);

}  // namespace torvel::accounts
