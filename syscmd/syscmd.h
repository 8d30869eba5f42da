// The sysop's command file for a node, "vosys.$$" plus the node letter:
// line 1 starts with the command ("l" log off, "+" more time, "-" less),
// line 2 holds the minutes. It is written outside the chat and read once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/drop_dir.h"
#include "host/host.h"

namespace torvel {

// Each line is read with at most this many characters.
inline constexpr std::size_t kCommandLineMax = 59;

std::string command_file_path(const DropDir& drop, int node);

// The first two lines as a line read of at most 59 characters takes them:
// the rest of a longer line is what the next read gets. Fewer when the
// bytes end first.
std::vector<std::string> command_lines(std::string_view bytes);

// Applies the command file of the own node and removes it. A file that the
// drop directory does not trust is neither applied nor removed.
void apply_command_file(Host& host);

}  // namespace torvel
