// The extensions that menu function 60 can start by name, in this process.
#pragma once

#include <string_view>

#include "host/host.h"

namespace torvel {

void register_extension(std::string_view name, ExtensionEntry entry);
// nullptr when no extension of that name is installed.
ExtensionEntry find_extension(std::string_view name);

}  // namespace torvel
