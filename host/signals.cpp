#include "host/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace torvel {
namespace {

std::atomic<bool> pending{false};
int wake_pipe[2] = {-1, -1};

extern "C" void on_session_signal(int) {
    int saved_errno = errno;
    pending = true;
    if (wake_pipe[1] >= 0) {
        char b = 1;
        // A full pipe is fine: it is readable already.
        [[maybe_unused]] ssize_t ignored = ::write(wake_pipe[1], &b, 1);
    }
    errno = saved_errno;
}

}  // namespace

void install_session_signals() {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_session_signal;
    // No SA_RESTART: a write blocked on a caller who stopped reading must
    // be interrupted.
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool session_signal_pending() { return pending; }

int session_signal_fd() { return wake_pipe[0]; }

}  // namespace torvel
