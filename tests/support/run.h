// Runs a program to its end with no terminal, for what it prints and returns.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace torvel::testing {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input = "");

}  // namespace torvel::testing
