// Gives up the processor while the chat polls with nothing to do, until a
// key arrives, a file in the drop directory changes, a signal comes, or the
// slice is over.
#pragma once

#include <string>

namespace torvel {

class IdleWait {
public:
    explicit IdleWait(const std::string& drop_dir);
    ~IdleWait();
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // Returns early when `input_fd` becomes readable or a drop file changes.
    void wait(int input_fd, int timeout_ms);
    // Like wait(), but only input or a signal ends it early.
    static void wait_for_input(int input_fd, int timeout_ms);

private:
    void drain_events();
    int inotify_fd_ = -1;
};

// The longest idle slice: TORVEL_IDLE_MS, 20 ms by default.
int idle_slice_ms();

}  // namespace torvel
