/*
 * Starts a program on a new pseudo-terminal and plays the person at it. The constructor forks,
 * places the socket at descriptor 3 and closes those above it; typing then writes to the master
 * side, and waiting for the exit reads from it into the output buffer. The exit status is kept
 * once the child is reaped, which also tells the destructor to leave that process id alone.
 */
#include "tests/support/sysop_terminal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/exec.h"

namespace torvel::testing {

SysopTerminal::SysopTerminal(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env, int socket) {
    const ExecCommand command(argv, clean_environment(env, {{"HOME", "/tmp"}, {"TERM", "xterm"}}));
    winsize size{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so this case
        // clears the flag instead.
        if (socket == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(socket, 3);
        for (int fd = 4; fd < 1024; ++fd) ::close(fd);
        command.exec();
    }
    ::close(socket);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

// forkpty makes the child a session leader, so its pid also names its process group, which the
// negative pid addresses.
SysopTerminal::~SysopTerminal() {
    // What it started in its own process group goes too; a door on a
    // pseudo-terminal of its own gets the hang-up of that terminal.
    if (!exited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void SysopTerminal::type(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(master_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool SysopTerminal::read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

int SysopTerminal::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Reading keeps the child from blocking on a full terminal. The sleep prevents a busy loop
        // when the read fails at once.
        if (!read_some(5)) ::usleep(2000);
    }
    return -1;
}

}  // namespace torvel::testing
