// What every program's main does: read the host options, check the drop
// directory, open the caller's connection and run one extension.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace torvel {

// The caller's session was ended by the host, not the caller: the sysop
// logged them off, their time ran out, or they sent nothing for too long.
// BBS software should hang up.
inline constexpr int kStatusLoggedOff = 3;

// Exit status 0 when the caller left or hung up, 1 on an unexpected error,
// 2 for bad options, an unusable drop directory or caller stream, or a
// node in use, and kStatusLoggedOff. The extensions must have been
// registered first. `check_settings`, after the config file is read, checks
// what it names; its error line stops the program as a bad config file does.
int run_program(int argc, char** argv, std::string_view extension,
                const std::function<std::string()>& check_settings = {});

}  // namespace torvel
