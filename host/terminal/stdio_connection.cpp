#include "host/terminal/stdio_connection.h"

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/terminal/send_all.h"

namespace torvel {
namespace {

struct SavedTerminal {
    int fd = -1;
    termios settings{};
};
SavedTerminal saved;
std::atomic<bool> window_changed{false};

extern "C" void note_window_change(int) { window_changed = true; }

// The signal breaks the host's wait; SA_RESTART keeps it out of the rest.
void follow_window_changes() {
    struct sigaction action {};
    action.sa_handler = note_window_change;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

// A crash must not leave the caller's terminal in raw mode either.
extern "C" void restore_and_die(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void make_raw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return;
    if (saved.fd < 0) {
        saved.fd = fd;
        saved.settings = settings;
        std::atexit(restore_terminal);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, restore_and_die);
    }
    ::cfmakeraw(&settings);
    // Keep the output side as the caller's terminal expects: we send CR LF.
    settings.c_oflag |= OPOST;
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

void restore_terminal() {
    if (saved.fd >= 0) ::tcsetattr(saved.fd, TCSANOW, &saved.settings);
}

StdioConnection::StdioConnection(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
    if (::isatty(in_fd_)) make_raw(in_fd_);
    if (::isatty(out_fd_)) follow_window_changes();
}

StdioConnection::~StdioConnection() { restore_terminal(); }

// Once per change: a host that cannot take input now (type-ahead full)
// must not be woken again and again.
std::int64_t StdioConnection::wake_at_ms() const { return window_changed.exchange(false) ? 0 : -1; }

WindowSize StdioConnection::window_size() const {
    winsize size{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_col, size.ws_row};
}

bool StdioConnection::receive(std::string& out) {
    window_changed = false;
    if (!open_) return false;
    // Up to what is waiting, so an end of file right behind the data counts
    // at once; bounded, so a flood cannot keep us in here.
    for (int chunk = 0; chunk < 16; ++chunk) {
        pollfd p{in_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        if (!(p.revents & POLLIN)) {
            // POLLHUP or POLLERR with nothing left to read.
            open_ = false;
            return false;
        }
        char buffer[512];
        ssize_t got = ::read(in_fd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            open_ = false;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer) return true;
    }
    return true;
}

void StdioConnection::send(std::string_view bytes) {
    // Small writes after poll() said there is room do not block, and a
    // signal interrupts one that does: a caller who stopped reading cannot
    // keep the session from ending.
    auto put = [](int fd, const char* data, std::size_t size) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) {
            errno = EAGAIN;
            return ssize_t{-1};
        }
        return ::write(fd, data, std::min<std::size_t>(size, 512));
    };
    if (open_ && !send_all(out_fd_, bytes, put)) open_ = false;
}

}  // namespace torvel
