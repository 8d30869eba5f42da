// A real program on a pseudo-terminal, driven as a caller would drive it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace torvel::testing {

using namespace std::chrono_literals;

// Where the built programs are.
std::string bin_path(const std::string& program);

struct PtySize {
    int rows = 24;
    int columns = 80;
};

class PtyProcess {
public:
    // `env` is added to a small clean environment (PATH, HOME, LANG=C.UTF-8).
    // `socket`, when given, becomes the program's descriptor 3 and ours is
    // closed, as BBS software started from a sysop's terminal holds a caller.
    // The terminal has `size` before the program starts.
    PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               int socket = -1, PtySize size = {});
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    void write(std::string_view bytes);
    // Reads until `needle` has appeared at or after `from` bytes of output.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                  std::size_t from = 0);
    // Reads what has arrived, without waiting.
    void drain();
    // Reads whatever arrives within `time`.
    void settle(std::chrono::milliseconds time = 200ms);
    const std::string& output() const { return output_; }
    std::size_t output_size() const { return output_.size(); }
    // Closes our side of the terminal: the program sees a hang-up.
    void hang_up();
    void signal(int sig);
    // The window changes, as a caller's terminal does: the program gets SIGWINCH.
    void resize(int rows, int columns);
    // The exit status, or -1 if it did not end in time (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = 10s);
    pid_t pid() const { return pid_; }
    // The terminal echoes and edits lines again, as a shell expects it.
    bool terminal_is_sane() const;

private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// Output with ANSI escape sequences taken out, CR LF as LF.
std::string plain(std::string_view terminal_bytes);

}  // namespace torvel::testing
