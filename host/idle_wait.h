// Gives up the processor while the chat polls with nothing to do, until a
// key arrives, a file in the drop directory changes, a signal comes, or the
// slice is over.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/drop_watch.h"

namespace torvel {

class IdleWait {
public:
    // `log` is told when the drop directory goes away and when it is back;
    // `directory_back` then puts back what the host keeps there.
    explicit IdleWait(const std::string& drop_dir, std::function<void(std::string_view)> log = {},
                      std::function<void()> directory_back = {});

    // Returns early when `input_fd` becomes readable or a drop file changes;
    // true when there may be input (or a signal) to look at.
    bool wait(int input_fd, int timeout_ms);
    // Like wait(), but only input or a signal ends it early.
    static void wait_for_input(int input_fd, int timeout_ms);

private:
    void report_directory_events();

    std::string drop_dir_;
    DropWatch changes_;
    std::function<void(std::string_view)> log_;
    std::function<void()> directory_back_;
};

// The longest idle slice: TORVEL_IDLE_MS, 20 ms by default.
int idle_slice_ms();

}  // namespace torvel
