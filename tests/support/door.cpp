/*
 * Forks and execs a program with the given descriptors as its standard ones, and lets the parent
 * poll for its end. Once wait_exit has reaped the child, the status is kept: later calls return it
 * at once, and the destructor leaves the pid alone, as the system may have given it to another
 * process.
 */
#include "tests/support/door.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/exec.h"

namespace torvel::testing {

Door::Door(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
           int keep, const std::string& stderr_path) {
    const ExecCommand command(argv, env);
    pid_ = ::fork();
    if (pid_ != 0) return;
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(err, 2);
    // Nothing else of ours, such as other nodes' terminals, goes along.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) ::close(fd);
    // Clears close-on-exec, which would otherwise close the descriptor at the exec.
    if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
    command.exec();
}

Door::~Door() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Door::signal(int sig) { ::kill(pid_, sig); }

int Door::wait_exit(std::chrono::milliseconds timeout, const std::function<bool()>& meanwhile) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // Death by a signal is told as in a shell: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (!meanwhile || !meanwhile()) ::usleep(5000);
    }
    return -1;
}

}  // namespace torvel::testing
