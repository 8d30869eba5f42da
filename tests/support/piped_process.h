// A program whose standard output and error are a pipe that the test reads
// only when it says so, as a log nobody reads (a pipeline whose reader is
// stuck, a terminal held with Ctrl-S).
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/exec.h"
#include "tests/support/wait.h"

namespace torvel::testing {

class PipedProcess {
public:
    // `pipe_bytes` shrinks the pipe (a page at least), so that less output fills it.
    PipedProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 int pipe_bytes = 0) {
        const ExecCommand command(argv, clean_environment(env));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe_bytes > 0) ::fcntl(fds[0], F_SETPIPE_SZ, pipe_bytes);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            command.exec();
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
    }
    ~PipedProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // Reads until `needle` has appeared at or after `from` bytes of output.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0) {
        return read_until([&] { return contains_from(output_, needle, from); },
                          [this](int left_ms) { return read_some(left_ms); }, timeout);
    }
    // Reads what is in the pipe now, without waiting for more.
    void drain() {
        while (read_some(0)) {
        }
    }
    const std::string& output() const { return output_; }
    int pipe_size() const { return ::fcntl(read_fd_, F_GETPIPE_SZ); }
    // Bytes written and not read yet.
    int unread() const {
        int bytes = 0;
        return ::ioctl(read_fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status (128 + signal), or -1 if it did not end in time. The
    // pipe is read meanwhile, so that the program is not kept waiting on it.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            read_some(20);
        }
        return status_;
    }

private:
    // False once nothing came within `timeout_ms`, or the pipe was closed.
    bool read_some(int timeout_ms) { return read_available(read_fd_, output_, timeout_ms); }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

}  // namespace torvel::testing
