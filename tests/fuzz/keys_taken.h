// Takes what a key decoder has ready, as the host does, and checks what
// it promises: keys are bytes, never 0 (which means "none"); cursor
// reports are numbers of at most five digits; nothing waits past its time.
#pragma once

#include <cstdint>

#include "host/terminal/key_decoder.h"
#include "tests/fuzz/fuzz_check.h"

namespace torvel::fuzz {

inline void take_keys(KeyDecoder& keys, std::int64_t now) {
    while (keys.has_keys()) {
        int key = keys.take(now);
        FUZZ_CHECK(key >= 1 && key <= 255);
    }
    while (auto report = keys.take_cursor_report())
        FUZZ_CHECK(report->row >= 0 && report->row <= 99999 && report->column >= 0 &&
                   report->column <= 99999);
    // Anything due by now has become keys already.
    std::int64_t deadline = keys.pending_deadline();
    FUZZ_CHECK(deadline == -1 || deadline > now);
}

// The caller's stream ends: nothing may wait any longer.
inline void take_keys_at_end(KeyDecoder& keys, std::int64_t now) {
    keys.end_of_input();
    FUZZ_CHECK(keys.pending_deadline() == -1);
    take_keys(keys, now);
    FUZZ_CHECK(!keys.has_keys() && keys.take(now) == 0);
}

}  // namespace torvel::fuzz
