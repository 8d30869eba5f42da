#include "host/idle_wait.h"

#include <poll.h>

#include "common/environment.h"
#include "host/signals.h"

namespace torvel {

IdleWait::IdleWait(const std::string& drop_dir, std::function<void(std::string_view)> log,
                   std::function<void()> directory_back)
    : drop_dir_(drop_dir),
      changes_(drop_dir),
      log_(std::move(log)),
      directory_back_(std::move(directory_back)) {}

bool IdleWait::wait(int input_fd, int timeout_ms) {
    if (timeout_ms <= 0) return true;
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}, {changes_.fd(), POLLIN, 0}};
    // Without a watch the slice simply runs out.
    nfds_t count = changes_.fd() >= 0 ? 3 : 2;
    int ready = ::poll(fds, count, timeout_ms);
    // A directory that is gone is looked for on every wait.
    if ((ready > 0 && fds[2].revents) || changes_.directory_gone()) changes_.take_changes();
    report_directory_events();
    return ready > 0 && (fds[0].revents || fds[1].revents);
}

void IdleWait::report_directory_events() {
    for (DropWatch::DirectoryEvent event : changes_.take_directory_events()) {
        bool back = event == DropWatch::DirectoryEvent::Back;
        if (log_) log_("drop directory " + drop_dir_ + (back ? " is back" : " was removed; waiting for it"));
        if (back && directory_back_) directory_back_();
    }
}

void IdleWait::wait_for_input(int input_fd, int timeout_ms) {
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
}

// A bad value has stopped the program at its start already.
int idle_slice_ms() { return idle_slice_from_environment().value_or(static_cast<int>(kIdleSliceMs.high)); }

}  // namespace torvel
