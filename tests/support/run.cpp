/*
 * Runs a program in a forked child whose three standard descriptors are pipes to the parent. The
 * parent hands over the input, reads both outputs by poll until they end, then reaps the child for
 * its status. The switch of user happens in a child too, so the test process keeps its own
 * identity.
 */
#include "tests/support/run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/exec.h"

namespace torvel::testing {

namespace {

// The user id goes last: once root is given up, the groups can no longer be changed.
bool become(uid_t user) {
    const auto group = static_cast<gid_t>(user);
    return ::setgroups(0, nullptr) == 0 && ::setgid(group) == 0 && ::setuid(user) == 0;
}

// The program may end before it reads its input (a bad command line): that
// is no SIGPIPE for the test.
void give_input(int fd, const std::string& input) {
    sigset_t pipe_signal, before;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    if (::write(fd, input.data(), input.size()) < 0 && errno == EPIPE) {
        // Takes the pending SIGPIPE without waiting; left pending, it would strike as soon as the
        // old mask returns.
        const timespec none{};
        ::sigtimedwait(&pipe_signal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

bool can_switch_user(uid_t user) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(become(user) && ::geteuid() == user ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      std::optional<uid_t> as_user) {
    const ExecCommand command(argv, clean_environment(env));
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the write end of its own input, whose end it
    // would then never see.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (as_user && !become(*as_user)) ::_exit(kCannotSwitchUser);
        command.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty()) give_input(in[1], input);
    ::close(in[1]);
    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 30'000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                // poll passes over a negative descriptor, so the finished pipe is not reported
                // again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace torvel::testing
