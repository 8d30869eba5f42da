// A program started the way BBS software starts a door: given descriptors
// as standard input and output, stderr to a file, only the environment
// given, and nothing else of ours open.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace torvel::testing {

using namespace std::chrono_literals;

class Door {
public:
    // `in` and `out` become its standard input and output (-1: /dev/null);
    // `keep` stays open under its own number; `env` is "NAME=value" strings.
    Door(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
         int keep, const std::string& stderr_path);
    ~Door();
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    void signal(int sig);
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when it did not end in time (it is killed at
    // the end of the test). `meanwhile` runs between looks, say to read the
    // door's output; when it returns false, the wait sleeps a little.
    int wait_exit(std::chrono::milliseconds timeout = 10s,
                  const std::function<bool()>& meanwhile = {});

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace torvel::testing
