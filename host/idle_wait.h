// Gives up the processor while the chat polls with nothing to do, until a
// key arrives, a file in the drop directory changes, a signal comes, or the
// slice is over.
#pragma once

#include <string>

#include "common/drop_watch.h"

namespace torvel {

class IdleWait {
public:
    explicit IdleWait(const std::string& drop_dir);

    // Returns early when `input_fd` becomes readable or a drop file changes;
    // true when there may be input (or a signal) to look at.
    bool wait(int input_fd, int timeout_ms);
    // Like wait(), but only input or a signal ends it early.
    static void wait_for_input(int input_fd, int timeout_ms);

private:
    DropWatch changes_;
};

// The longest idle slice: TORVEL_IDLE_MS, 20 ms by default.
int idle_slice_ms();

}  // namespace torvel
