// BBS software started from the sysop's own terminal: a program on a
// pseudo-terminal of its own, holding the BBS's end of a caller's socket
// as its descriptor 3.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace torvel::testing {

using namespace std::chrono_literals;

class SysopTerminal {
public:
    // Takes `socket`: ours is closed, so only the program holds that end.
    // `env` is added to a small clean environment.
    SysopTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  int socket);
    ~SysopTerminal();
    SysopTerminal(const SysopTerminal&) = delete;
    SysopTerminal& operator=(const SysopTerminal&) = delete;

    // Keys typed by the sysop.
    void type(std::string_view bytes);
    // The exit status, or -1 if it did not end in time (it is killed at the
    // end of the test). The terminal is read meanwhile.
    int wait_exit(std::chrono::milliseconds timeout = 10s);
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

}  // namespace torvel::testing
