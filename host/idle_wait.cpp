/*
 * Sleeps in one poll() on the caller's input, the session's signals and the drop directory's
 * watch, then says what woke it. Each wait also passes on the directory's going and coming back:
 * to the log, to the host's callback and to a queue that take_directory_events() empties.
 */
#include "host/idle_wait.h"

#include <poll.h>

#include "host/signals.h"

namespace torvel {

IdleWait::IdleWait(const std::string& drop_dir, DropScan scan, std::function<void(std::string_view)> log,
                   std::function<void()> directory_back)
    : drop_dir_(drop_dir),
      changes_(drop_dir, scan.sharing),
      scan_interval_ms_(scan.interval_ms),
      log_(std::move(log)),
      directory_back_(std::move(directory_back)) {}

// Unwatched, `timed_out` may come before the caller's own deadline: with a scan interval of 500
// ms, a wait of -1 returns after 500 ms.
IdleWait::Woken IdleWait::wait(int input_fd, int timeout_ms) {
    // Unwatched, the directory is looked at on every scan.
    if (!watching() && (timeout_ms < 0 || timeout_ms > scan_interval_ms_)) timeout_ms = scan_interval_ms_;
    // poll() skips negative descriptors and leaves their `revents` at 0.
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}, {changes_.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout_ms);
    Woken woken;
    // Any event counts, not just POLLIN, so a hangup also wakes the reader.
    woken.input = ready > 0 && fds[0].revents;
    woken.signal = ready > 0 && fds[1].revents;
    // A poll() cut short by a signal returns -1, which is not a timeout.
    woken.timed_out = ready == 0;
    // A directory that is gone is looked for on every wait.
    if ((ready > 0 && fds[2].revents) || changes_.directory_gone() || !watching()) {
        changes_.take_changes();
        woken.change = changes_.wanted_change();
    }
    report_directory_events();
    return woken;
}

std::vector<DropWatch::DirectoryEvent> IdleWait::take_directory_events() {
    std::vector<DropWatch::DirectoryEvent> taken;
    taken.swap(for_extension_);
    return taken;
}

void IdleWait::report_directory_events() {
    for (DropWatch::DirectoryEvent event : changes_.take_directory_events()) {
        for_extension_.push_back(event);
        bool back = event == DropWatch::DirectoryEvent::Back;
        if (log_) log_("drop directory " + drop_dir_ + (back ? " is back" : " was removed; waiting for it"));
        if (back && directory_back_) directory_back_();
    }
}

}  // namespace torvel
