#include "host/idle_wait.h"

#include <poll.h>

#include "common/environment.h"
#include "host/signals.h"

namespace torvel {

IdleWait::IdleWait(const std::string& drop_dir) : changes_(drop_dir) {}

bool IdleWait::wait(int input_fd, int timeout_ms) {
    if (timeout_ms <= 0) return true;
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}, {changes_.fd(), POLLIN, 0}};
    // Without a watch the slice simply runs out.
    nfds_t count = changes_.fd() >= 0 ? 3 : 2;
    if (::poll(fds, count, timeout_ms) <= 0) return false;
    if (fds[2].revents) changes_.take_changes();
    return fds[0].revents || fds[1].revents;
}

void IdleWait::wait_for_input(int input_fd, int timeout_ms) {
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
}

// A bad value has stopped the program at its start already.
int idle_slice_ms() {
    return idle_slice_from_environment().value_or(static_cast<int>(kIdleSliceMs.high));
}

}  // namespace torvel
