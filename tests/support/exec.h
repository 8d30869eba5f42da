// A program's arguments and environment made ready for execve before a
// fork, so the child has nothing left to do but exec.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace torvel::testing {

class ExecCommand {
public:
    // `env` is the whole environment, as a map or as "NAME=value" strings,
    // but for the sanitizers' options of this process, which go along.
    ExecCommand(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
    ExecCommand(std::vector<std::string> argv, std::vector<std::string> env);
    ExecCommand(const ExecCommand&) = delete;
    ExecCommand& operator=(const ExecCommand&) = delete;

    // In the child: execs, or ends it with status 127.
    [[noreturn]] void exec() const;

private:
    std::vector<std::string> argv_;
    std::vector<std::string> env_;
    std::vector<char*> argp_;
    std::vector<char*> envp_;
};

// `extra` over a small clean environment (PATH, LANG=C.UTF-8, and `base`).
std::map<std::string, std::string> clean_environment(const std::map<std::string, std::string>& extra,
                                                     std::map<std::string, std::string> base = {});

}  // namespace torvel::testing
