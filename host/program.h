// What every program's main does: read the host options, check the drop
// directory, open the caller's connection and run one extension.
#pragma once

#include <string_view>

namespace torvel {

// Exit status 2 for bad options or an unusable drop directory, 0 otherwise.
// The extensions must have been registered first.
int run_program(int argc, char** argv, std::string_view extension);

}  // namespace torvel
