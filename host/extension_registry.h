// The extensions that menu function 60 can start by name, in this process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace torvel {

void register_extension(std::string_view name, ExtensionEntry entry);
// Menu function 60's data: the extension's name, then its arguments, split
// at blanks.
std::vector<std::string> split_command(std::string_view command);

// nullptr when no extension of that name is installed.
ExtensionEntry find_extension(std::string_view name);

}  // namespace torvel
