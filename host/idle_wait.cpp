#include "host/idle_wait.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "host/signals.h"

namespace torvel {

IdleWait::IdleWait(const std::string& drop_dir) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return;
    constexpr uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_MOVED_TO | IN_MOVED_FROM;
    if (::inotify_add_watch(inotify_fd_, drop_dir.c_str(), kChanges) < 0) {
        // Timed slices alone, as on a network file system.
        ::close(inotify_fd_);
        inotify_fd_ = -1;
    }
}

IdleWait::~IdleWait() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void IdleWait::drain_events() {
    char buffer[4096];
    while (::read(inotify_fd_, buffer, sizeof buffer) > 0) {
    }
}

void IdleWait::wait(int input_fd, int timeout_ms) {
    if (timeout_ms <= 0) return;
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int count = inotify_fd_ >= 0 ? 3 : 2;
    if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) > 0 && count == 3 && fds[2].revents)
        drain_events();
}

void IdleWait::wait_for_input(int input_fd, int timeout_ms) {
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {session_signal_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
}

int idle_slice_ms() {
    const char* env = std::getenv("TORVEL_IDLE_MS");
    if (!env || !*env) return 20;
    int value = std::atoi(env);
    return value < 0 ? 0 : value > 20 ? 20 : value;
}

}  // namespace torvel
