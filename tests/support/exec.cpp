#include "tests/support/exec.h"

#include <unistd.h>

namespace torvel::testing {

namespace {

std::vector<std::string> as_strings(const std::map<std::string, std::string>& env) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    return strings;
}

}  // namespace

ExecCommand::ExecCommand(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
    : ExecCommand(std::move(argv), as_strings(env)) {}

ExecCommand::ExecCommand(std::vector<std::string> argv, std::vector<std::string> env)
    : argv_(std::move(argv)), env_(std::move(env)) {
    for (auto& a : argv_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void ExecCommand::exec() const {
    if (argp_[0]) ::execve(argp_[0], argp_.data(), envp_.data());
    ::_exit(127);
}

std::map<std::string, std::string> clean_environment(const std::map<std::string, std::string>& extra,
                                                     std::map<std::string, std::string> base) {
    base.insert({{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
}

}  // namespace torvel::testing
