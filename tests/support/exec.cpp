/*
 * Keeps the argument and environment strings and builds the null-terminated pointer arrays execve
 * wants, all in the constructor, so that exec() allocates nothing after a fork.
 */
#include "tests/support/exec.h"

#include <cstdlib>
#include <unistd.h>

namespace torvel::testing {

namespace {

std::vector<std::string> as_strings(const std::map<std::string, std::string>& env) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    return strings;
}

// Under a sanitizer build, the programs started report the way the tests
// were told to (say, halting on the first error).
void add_sanitizer_options(std::vector<std::string>& env) {
    for (const std::string name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name.c_str());
        bool given = false;
        // rfind at position 0 tests for a prefix: an ASAN_OPTIONS=x given by the caller wins over
        // this process's value.
        for (const auto& e : env) given = given || e.rfind(name + "=", 0) == 0;
        if (value && !given) env.push_back(name + "=" + value);
    }
}

}  // namespace

ExecCommand::ExecCommand(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
    : ExecCommand(std::move(argv), as_strings(env)) {}

ExecCommand::ExecCommand(std::vector<std::string> argv, std::vector<std::string> env)
    : argv_(std::move(argv)), env_(std::move(env)) {
    add_sanitizer_options(env_);
    // The pointers lead into argv_ and env_, so neither may change from here on; the sanitizer
    // options had to be added first.
    for (auto& a : argv_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void ExecCommand::exec() const {
    // execve searches no PATH, so argv[0] must be a path.
    if (argp_[0]) ::execve(argp_[0], argp_.data(), envp_.data());
    ::_exit(127);
}

std::map<std::string, std::string> clean_environment(const std::map<std::string, std::string>& extra,
                                                     std::map<std::string, std::string> base) {
    // insert() leaves keys already in base alone and the loop overwrites: extra beats base, base
    // beats these defaults.
    base.insert({{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
}

}  // namespace torvel::testing
