// Runs a program to its end with no terminal, for what it prints and returns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace torvel::testing {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Status of a child that could not take on the user it was to run as.
inline constexpr int kCannotSwitchUser = 126;

// With `as_user`, the program runs under that user id and its group of the
// same number, with no supplementary groups (needs root).
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input = "",
                      std::optional<uid_t> as_user = std::nullopt);

// Whether this process may start programs as `user`.
bool can_switch_user(uid_t user);

}  // namespace torvel::testing
