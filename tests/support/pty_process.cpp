/*
 * Runs a program on a pseudo-terminal so that a test can act as the person at its keyboard and
 * screen. The constructor forks the child. After that, waiting, settling and draining all go
 * through read_some, which appends what the program printed to one growing output buffer. Waiting
 * for text or for the exit also keeps reading the terminal, as a program whose output nobody takes
 * would block. After hang_up the master descriptor is -1.
 */
#include "tests/support/pty_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/exec.h"
#include "tests/support/wait.h"

namespace torvel::testing {

std::string bin_path(const std::string& program) { return std::string(TORVEL_BIN_DIR) + "/" + program; }

PtyProcess::PtyProcess(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, int socket, PtySize size) {
    // Built before the fork, so the child has only descriptors to arrange before it execs.
    const ExecCommand command(argv, clean_environment(env, {{"HOME", "/tmp"}, {"TERM", "xterm"}}));
    winsize window{static_cast<unsigned short>(size.rows), static_cast<unsigned short>(size.columns), 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &window);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        if (socket >= 0) {
            // The program finds the socket as descriptor 3. dup2 leaves close-on-exec off on the
            // copy, but does nothing when both numbers are equal, so there the flag is cleared by
            // hand.
            if (socket == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(socket, 3);
            for (int fd = 4; fd < 1024; ++fd) ::close(fd);
        }
        command.exec();
    }
    // The socket now belongs to the child; keeping our copy open would hide the child's closing of
    // it from the other end.
    if (socket >= 0) ::close(socket);
    // Programs started later must not hold this terminal open: its hang-up
    // would never reach the program on it.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

// forkpty makes the child a session leader, so its pid is also its process group's id and the
// negated pid reaches the whole group.
PtyProcess::~PtyProcess() {
    // What it started in its own process group goes too.
    if (!exited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void PtyProcess::write(std::string_view bytes) {
    while (!bytes.empty() && master_ >= 0) {
        ssize_t put = ::write(master_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool PtyProcess::read_some(int timeout_ms) { return read_available(master_, output_, timeout_ms); }

bool PtyProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout,
                          std::size_t from) {
    return read_until([&] { return contains_from(output_, needle, from); },
                      [this](int left_ms) {
                          if (master_ < 0) return false;
                          if (read_some(left_ms)) return true;
                          // The program is gone and its output all read.
                          pollfd p{master_, POLLIN, 0};
                          // A hang-up may be reported while output is still unread, so it counts
                          // as the end only without POLLIN.
                          return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) &&
                                   !(p.revents & POLLIN));
                      },
                      timeout);
}

void PtyProcess::settle(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0, which would make this loop spin; 1 keeps
        // it waiting.
        read_some(static_cast<int>(std::max<long>(1, left.count())));
    }
}

void PtyProcess::drain() {
    while (read_some(0)) {
    }
}

void PtyProcess::hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

bool PtyProcess::terminal_is_sane() const {
    termios settings{};
    if (master_ < 0 || ::tcgetattr(master_, &settings) != 0) return false;
    return (settings.c_lflag & ICANON) && (settings.c_lflag & ECHO) && (settings.c_oflag & ONLCR);
}

void PtyProcess::signal(int sig) { ::kill(pid_, sig); }

void PtyProcess::resize(int rows, int columns) {
    winsize window{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &window);
}

// A status can be reaped only once, so it is kept for later calls. On a timeout the child is left
// running, for the destructor to kill.
int PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            // A program killed by SIGTERM (15) gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What it wrote just before it ended may not have been read yet.
            drain();
            return status_;
        }
        // Keep the terminal drained so the program never blocks on output.
        if (!read_some(10)) ::usleep(5000);
    }
    return -1;
}

std::string plain(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // Skips to the sequence's final byte, which the for loop then steps over: ESC[1;31mHi
            // becomes Hi. A sequence cut off at the end swallows the rest.
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
            continue;
        }
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        out += c;
    }
    return out;
}

}  // namespace torvel::testing
